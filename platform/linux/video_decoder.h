// The decompression session on Linux: libavcodec's h264 and hevc decoders.
// A format is made by opening a decoder on the parameter sets (Annex B
// extradata), so libavcodec alone reads them; the format's parameter sets
// become each session's decoder's extradata and each
// length-prefixed sample is rewritten with start codes in place of its
// 4-byte lengths (the same size), which both decoders read exactly as the
// encoders wrote it. Pictures come out as '420v' pixel buffers; a session
// decodes its asynchronous frames on a thread of its own, in order.
//
// For tests only, QUILLSTONE_TEST_NO_HARDWARE_DECODER=1 in the environment
// makes this computer one without a hardware decoder: every session that
// asks for hardware-accelerated decoding is refused
// (kCouldNotFindVideoDecoderErr), so that the window's samples go to its
// display layer; sessions that do not ask (the display layer's own, the
// self-test's) decode as usual. It is read at each session's creation.
#pragma once

#include "platform/video_decoder.h"

namespace qs::platform::linux_impl {

inline constexpr const char* kNoHardwareDecoderVariable = "QUILLSTONE_TEST_NO_HARDWARE_DECODER";

vt::VideoDecoder& video_decoder();

}  // namespace qs::platform::linux_impl
