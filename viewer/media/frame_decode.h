// The window's video path for one released access unit: its decode start
// recorded (decode_output), converted to a length-prefixed decoder sample
// with its parameter sets apart, and handed to the window path
// (video_decode.h), which delivers its picture to the installed picture sink.
#pragma once

#include <cstdint>
#include <optional>

#include "viewer/media/frame.h"

namespace qs::viewer {

// Submits `frame` under `frame_id`; answers what qs_video_decode or
// qs_video_decode_hevc answered, or none when the access unit held nothing
// but parameter sets and delimiters (nothing is submitted then).
std::optional<int> decode_frame(const Frame& frame, std::uint32_t frame_id);

}  // namespace qs::viewer
