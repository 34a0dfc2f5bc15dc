// The decompression session of VideoToolbox as the viewer's decoder uses it:
// a format description made from the stream's parameter sets (SPS and PPS
// for H.264, VPS, SPS and PPS for H.265), a session created for that format
// (its user makes a new one when the parameter sets change), fed samples of
// 4-byte big-endian length-prefixed NAL units, each with a frame id that
// comes back with its picture or its error. Asynchronous decoding answers
// on a thread of the session's own; synchronous decoding answers on the
// calling thread before the call returns. Pictures are '420v' pixel buffers.
//
// The Linux implementation (platform/linux/) decodes with libavcodec's h264
// and hevc decoders; the fake (platform/fake/) is scripted by tests.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"
#include "platform/pixel_buffer.h"
#include "platform/video_toolbox.h"

namespace qs::platform::vt {

inline constexpr std::int32_t kCouldNotFindVideoDecoderErr = -12906;
inline constexpr std::int32_t kVideoDecoderBadDataErr = -12909;
inline constexpr std::int32_t kVideoDecoderUnsupportedDataFormatErr = -12910;
inline constexpr std::int32_t kVideoDecoderMalfunctionErr = -12911;

// The largest picture a session decodes, in pixels: 8192 x 8192. A stream
// announcing more is refused before anything is allocated for it.
inline constexpr std::uint64_t kMaxDecodePixels = 8192ull * 8192ull;

// CMVideoFormatDescription as made from parameter sets: the sets (without
// start codes or length prefixes) and the picture size the SPS announces.
struct FormatDescription {
  Codec codec = Codec::h264;
  std::vector<std::vector<std::uint8_t>> parameter_sets;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// CMVideoFormatDescriptionCreateFromH264ParameterSets (SPS, PPS) or its
// HEVC form (VPS, SPS, PPS): fails when a set is missing or empty, when the
// SPS does not parse, or when it announces more than kMaxDecodePixels.
Result<FormatDescription> make_format_description(Codec codec,
                                                  std::vector<std::vector<std::uint8_t>> parameter_sets);

// The decoded-frame callback: the context given at creation, the frame id
// given with the sample, a status (kStatusOk or an error) and the picture
// (null on an error or when the decoder dropped the frame).
using DecompressionOutputCallback = void (*)(void* context, std::uint32_t frame_id, std::int32_t status,
                                            std::shared_ptr<PixelBuffer> image);

class DecompressionSession {
 public:
  // Releasing invalidates (after the pending asynchronous frames answered).
  virtual ~DecompressionSession() = default;
  // VTDecompressionSessionDecodeFrame: 0 when taken; an error status (and no
  // callback) when refused. Asynchronous: the answer comes later on the
  // session's thread, frames answering in submission order. Synchronous:
  // the answer comes on this thread before the call returns.
  virtual std::int32_t decode_frame(std::span<const std::uint8_t> sample, std::uint32_t frame_id,
                                    bool asynchronous) = 0;
  // VTDecompressionSessionWaitForAsynchronousFrames: returns once every
  // taken frame has answered.
  virtual std::int32_t wait_for_asynchronous_frames() = 0;
  // VTDecompressionSessionInvalidate: pending frames answer first; later
  // decodes return kInvalidSessionErr.
  virtual void invalidate() = 0;
};

class VideoDecoder {
 public:
  virtual ~VideoDecoder() = default;
  // VTIsHardwareDecodeSupported.
  virtual bool hardware_decode_supported(Codec codec) const = 0;
  // VTDecompressionSessionCreate for a format; the callback answers every
  // frame the session takes.
  virtual std::int32_t create_session(const FormatDescription& format, DecompressionOutputCallback callback,
                                      void* context, std::unique_ptr<DecompressionSession>& session) = 0;
};

}  // namespace qs::platform::vt
