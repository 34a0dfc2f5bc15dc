// The hardware encoder: one VideoToolbox compression session (H.265 or
// H.264) set up for real-time, low-delay screen streaming: no reordering, no
// frame delay, keyframes only on request, rate limits from the session
// bitrate, low-latency rate control when the hardware has it. It takes native
// pixel buffers without copying, keeps at most one picture in flight and
// turns the length-prefixed output into Annex-B with the parameter sets in
// front of every keyframe. Output arrives on VideoToolbox's threads through
// an unbounded channel that `poll` drains without blocking.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "host/encode/encoder.h"
#include "platform/video_toolbox.h"

namespace qs::host::encode {

// One message of the output callback.
struct EncoderOutput {
  enum class Kind { encoded, dropped, failed };
  Kind kind = Kind::dropped;
  std::vector<std::uint8_t> bytes;  // Annex-B access unit
  bool keyframe = false;
  std::int32_t status = 0;
};

// The rate properties for a bitrate and frame rate.
struct RateLimits {
  std::int32_t average_bit_rate = 0;
  platform::vt::DataRateLimits data_rate_limits;
};
RateLimits rate_limits(std::uint32_t kbps, std::uint32_t fps);

// The duration of a picture (µs) from its presentation time, the previous
// one (−1 before the first) and the frame rate.
std::int64_t frame_duration_us(std::int64_t pts_us, std::int64_t prev_us, std::uint32_t fps);

// Turns one output callback's sample into the message it sends.
EncoderOutput output_of(std::int32_t status, const platform::vt::EncodedSample* sample);

class VideoToolboxEncoder final : public VideoEncoder {
 public:
  static Result<std::unique_ptr<VideoToolboxEncoder>> create(const EncoderSettings& settings, bool hevc);
  static Result<std::unique_ptr<VideoToolboxEncoder>> create(const EncoderSettings& settings, bool hevc,
                                                             platform::vt::VideoToolbox& vt, Clock& clock);
  ~VideoToolboxEncoder() override;

  std::string name() const override;
  bool is_hevc() const override { return hevc_; }
  EncoderSettings settings() const override { return settings_; }
  Output encode(const capture::CapturedFrame& frame, bool force_keyframe) override;
  Output poll() override;
  bool is_idle() const override { return !in_flight_captured_; }
  Result<void> set_bitrate(std::uint32_t kbps) override;
  bool is_software() const override { return false; }

  bool low_latency() const { return low_latency_; }
  bool keyframe_pending() const { return keyframe_pending_; }

  // The callback's record: the sending end of the channel.
  struct Channel {
    std::mutex mutex;
    std::deque<EncoderOutput> queue;
    bool sender_closed = false;
    bool hevc = false;
  };

 private:
  VideoToolboxEncoder(const EncoderSettings& s, bool hevc, Clock& clock) : settings_(s), hevc_(hevc), clock_(clock) {}
  static Result<std::unique_ptr<VideoToolboxEncoder>> attempt(const EncoderSettings& s, bool hevc, bool low_latency,
                                                              platform::vt::VideoToolbox& vt, Clock& clock);
  Result<void> apply_rate();

  EncoderSettings settings_;
  bool hevc_;
  Clock& clock_;
  bool low_latency_ = false;
  std::shared_ptr<Channel> channel_;
  std::unique_ptr<platform::vt::CompressionSession> session_;
  std::optional<Instant> base_;
  std::optional<Instant> in_flight_captured_;
  std::optional<Instant> in_flight_submitted_;
  std::int64_t last_pts_us_ = -1;
  bool keyframe_pending_ = false;
  bool in_flight_keyframe_ = false;
};

}  // namespace qs::host::encode
