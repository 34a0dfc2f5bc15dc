// The compression session on Linux: libavcodec's libx264 (H.264) and libx265
// (H.265), tuned for zero latency (no reordering, no lookahead), keyframes
// only at the start and on request, and output shaped like VideoToolbox's
// (see platform/video_toolbox.h), delivered by a thread of each session.
#pragma once

#include "platform/video_toolbox.h"

namespace qs::platform::linux_impl {

vt::VideoToolbox& video_toolbox();

// Splits an Annex-B byte stream into its NAL units (without start codes).
std::vector<std::vector<std::uint8_t>> split_annex_b(const std::uint8_t* data, std::size_t size);

}  // namespace qs::platform::linux_impl
