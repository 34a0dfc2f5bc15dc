// The decompression session of VideoToolbox as the viewer's decoder uses it:
// a format description made from the stream's parameter sets (SPS and PPS
// for H.264, VPS, SPS and PPS for H.265), which the decoder itself reads and
// may refuse; a session created for that format (its user makes a new one
// when the parameter sets change), fed samples of 4-byte big-endian
// length-prefixed NAL units, each with a frame id that comes back with its
// picture, its error or the dropped flag. Asynchronous decoding answers on a
// thread of the session's own; synchronous decoding answers on the calling
// thread before the call returns. Pictures are '420v' pixel buffers.
//
// The Linux implementation (platform/linux/) decodes with libavcodec's h264
// and hevc decoders, which also read the parameter sets; the fake
// (platform/fake/) is scripted by tests.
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

// Decode flags (VTDecodeFrameFlags).
inline constexpr std::uint32_t kDecodeFrameEnableAsynchronousDecompression = 1u << 0;
inline constexpr std::uint32_t kDecodeFrame1xRealTimePlayback = 1u << 2;
// Info flags of an answer (VTDecodeInfoFlags).
inline constexpr std::uint32_t kDecodeInfoFrameDropped = 1u << 1;

// The largest picture a session decodes, in pixels: 8192 x 8192. A picture
// announcing more is a decode error of its sample; nothing is allocated for it.
inline constexpr std::uint64_t kMaxDecodePixels = 8192ull * 8192ull;

// CMVideoFormatDescription as made from parameter sets: the sets (without
// start codes or length prefixes) and the picture size when the decoder
// reported one from them (0 x 0 until pictures tell).
struct FormatDescription {
  Codec codec = Codec::h264;
  std::vector<std::vector<std::uint8_t>> parameter_sets;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The shape every format needs: two sets (SPS, PPS) for H.264, three (VPS,
// SPS, PPS) for H.265, none of them empty.
Result<void> check_parameter_set_count(Codec codec, const std::vector<std::vector<std::uint8_t>>& parameter_sets);

// The decoded-frame callback: the context given at creation, the frame id
// given with the sample, a status (kStatusOk or an error), the info flags
// (kDecodeInfoFrameDropped when the decoder dropped the frame) and the
// picture (null on an error or a dropped frame).
using DecompressionOutputCallback = void (*)(void* context, std::uint32_t frame_id, std::int32_t status,
                                            std::uint32_t info_flags, std::shared_ptr<PixelBuffer> image);

class DecompressionSession {
 public:
  // Releasing invalidates (after the pending asynchronous frames answered).
  virtual ~DecompressionSession() = default;
  // kVTDecompressionPropertyKey_RealTime.
  virtual std::int32_t set_real_time(bool on) = 0;
  // VTDecompressionSessionDecodeFrame with decode flags: 0 when taken; an
  // error status (and no callback) when refused. Asynchronous: the answer
  // comes later on the session's thread, frames answering in submission
  // order. Synchronous: the answer comes on this thread before the call
  // returns.
  virtual std::int32_t decode_frame(std::span<const std::uint8_t> sample, std::uint32_t frame_id,
                                    std::uint32_t flags) = 0;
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
  // CMVideoFormatDescriptionCreateFromH264ParameterSets (SPS, PPS) or its
  // HEVC form (VPS, SPS, PPS), with 4-byte NAL lengths: fails when a set is
  // missing or empty or when the decoder cannot read the sets.
  virtual Result<FormatDescription> make_format_description(Codec codec,
                                                            std::vector<std::vector<std::uint8_t>> parameter_sets) = 0;
  // VTDecompressionSessionCreate for a format; `hardware` asks for
  // hardware-accelerated decoding (the decoder-options key
  // EnableHardwareAcceleratedVideoDecoder). The callback answers every frame
  // the session takes.
  virtual std::int32_t create_session(const FormatDescription& format, bool hardware,
                                      DecompressionOutputCallback callback, void* context,
                                      std::unique_ptr<DecompressionSession>& session) = 0;
};

}  // namespace qs::platform::vt
