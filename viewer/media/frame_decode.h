// The window's video path for one released access unit: converted to a
// length-prefixed decoder sample with its parameter sets apart, and handed
// to the asynchronous decoder of the window path (video_decode.h), which
// times it and delivers its picture to the installed picture sink.
#pragma once

#include <cstdint>

#include "viewer/media/frame.h"

namespace qs::viewer {

// Submits `frame` under `frame_id`; answers what qs_video_decode or
// qs_video_decode_hevc answered (kDecodeAccepted when it was taken).
int decode_frame(const Frame& frame, std::uint32_t frame_id);

}  // namespace qs::viewer
