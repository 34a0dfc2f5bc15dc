// The compression session of VideoToolbox as the hardware encoder uses it:
// created for a size and codec with encoder settings, configured
// through named properties, fed pixel buffers with presentation times, and
// answering on a thread of its own through an output callback with sample
// buffers shaped like VideoToolbox's: the parameter sets apart in the format
// description, the picture as 4-byte big-endian length-prefixed NAL units,
// and a "NotSync" attachment on pictures that are not keyframes.
//
// The Linux implementation (platform/linux/) encodes with libavcodec's
// libx264 and libx265; the fake (platform/fake/) is scripted by tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/pixel_buffer.h"

namespace qs::platform::vt {

enum class Codec { h264, hevc };

inline constexpr std::int32_t kStatusOk = 0;
inline constexpr std::int32_t kParameterErr = -12902;
inline constexpr std::int32_t kPropertyNotSupportedErr = -12900;
inline constexpr std::int32_t kCouldNotFindVideoEncoderErr = -12908;
inline constexpr std::int32_t kInvalidSessionErr = -12903;
inline constexpr std::int32_t kVideoEncoderMalfunctionErr = -12911;

// "DataRateLimits": [bytes, seconds, bytes, seconds].
struct DataRateLimits {
  std::int64_t bytes1 = 0;
  double seconds1 = 0;
  std::int64_t bytes2 = 0;
  double seconds2 = 0;
  friend bool operator==(const DataRateLimits&, const DataRateLimits&) = default;
};

using PropertyValue = std::variant<bool, std::int32_t, std::string, DataRateLimits>;

// A time value: value / timescale seconds.
struct Time {
  std::int64_t value = 0;
  std::int32_t timescale = 1;
  friend bool operator==(const Time&, const Time&) = default;
};

// One encoded picture as the output callback sees it.
struct EncodedSample {
  // The attachments array's first dictionary: none = no attachments.
  std::optional<std::map<std::string, bool>> attachments;
  // The format description's parameter sets (VPS, SPS, PPS or SPS, PPS);
  // none = no format description. An entry of none fails to be fetched.
  std::optional<std::vector<std::optional<std::vector<std::uint8_t>>>> parameter_sets;
  // The data buffer (length-prefixed NAL units); none = no data buffer.
  std::optional<std::vector<std::uint8_t>> data;
};

// Called with the context given at creation, a status and the sample (null
// when the encoder dropped the picture).
using OutputCallback = void (*)(void* context, std::int32_t status, const EncodedSample* sample);

class CompressionSession {
 public:
  // Releasing invalidates.
  virtual ~CompressionSession() = default;
  virtual std::int32_t set_property(const std::string& key, const PropertyValue& value) = 0;
  virtual std::int32_t prepare_to_encode_frames() = 0;
  // force_keyframe: the frame option kVTEncodeFrameOption_ForceKeyFrame.
  virtual std::int32_t encode_frame(std::shared_ptr<PixelBuffer> image, Time pts, Time duration,
                                    bool force_keyframe) = 0;
  // Emits every picture up to `until` (all when none) before it returns.
  virtual std::int32_t complete_frames(std::optional<Time> until) = 0;
  virtual void invalidate() = 0;
};

class VideoToolbox {
 public:
  virtual ~VideoToolbox() = default;
  // VTCompressionSessionCreate; `encoder_settings` holds the encoder's
  // boolean settings by key.
  virtual std::int32_t create_session(std::uint32_t width, std::uint32_t height, Codec codec,
                                      const std::map<std::string, bool>& encoder_settings, OutputCallback callback,
                                      void* context, std::unique_ptr<CompressionSession>& session) = 0;
};

}  // namespace qs::platform::vt
