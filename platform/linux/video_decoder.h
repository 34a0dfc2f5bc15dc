// The decompression session on Linux: libavcodec's h264 and hevc decoders.
// A format is made by opening a decoder on the parameter sets (Annex B
// extradata), so libavcodec alone reads them; the format's parameter sets
// become each session's decoder's extradata and each
// length-prefixed sample is rewritten with start codes in place of its
// 4-byte lengths (the same size), which both decoders read exactly as the
// encoders wrote it. Pictures come out as '420v' pixel buffers; a session
// decodes its asynchronous frames on a thread of its own, in order.
#pragma once

#include "platform/video_decoder.h"

namespace qs::platform::linux_impl {

vt::VideoDecoder& video_decoder();

}  // namespace qs::platform::linux_impl
