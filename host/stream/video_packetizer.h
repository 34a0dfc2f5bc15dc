// The video senders of the media task, sans-I/O: what to send for one
// encoded frame and when, with the waits and writes left to the caller.
//
// RTP path (`VideoRtpPacketizer`, `pacing_plan`): the frame's Annex-B bytes
// are cut into H.264 (RFC 6184, mode 1) or H.265 (RFC 7798) payloads of at
// most 1148 bytes, stamped with a 90 kHz timestamp counted from the capture
// instant of the first frame sent (never going back), and each packet
// carries the playout-delay extension 00 00 00 (no delay) when negotiated.
// Frames of 17 packets or more go out in bursts of 16, spread over at most
// half the frame's time on the wire and 75 % of a frame interval.
//
// Shard path (`ShardSender`): while the viewer takes video over its
// `video-v1` channel, H.264 frames are cut into Reed-Solomon protected
// shards; a rate control driven by the channel's send backlog drops frames
// while the channel is congested and asks for a keyframe once it drained:
//
//   backlog > high-water (150 ms, ≥ 256 KiB)  congested: rate × 0.7, drop
//   congested, backlog > low-water             drop
//   congested, drained, not a keyframe         drop, ask for a keyframe once
//   backlog ≤ low-water (20 ms, ≥ 48 KiB)      rate × 1.08 + 250 after 1 s
//   between the marks                          rate × 0.85 after 200 ms
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "host/session/shared.h"
#include "transport/cc/path_state.h"
#include "transport/fec/video_shard.h"
#include "transport/rtp/packet.h"
#include "transport/rtp/payload.h"

namespace qs::host::stream {

inline constexpr std::size_t kMaxVideoPayload = 1148;
inline constexpr std::size_t kVideoBurst = 16;

struct VideoRtpParams {
  std::uint32_t ssrc = 0;
  std::uint8_t h264_payload_type = 0;
  // None when H.265 was not negotiated.
  std::optional<std::uint8_t> h265_payload_type;
  std::optional<std::uint8_t> playout_delay_id;
};

// One frame for a sender.
struct VideoFrame {
  std::span<const std::uint8_t> annex_b;
  bool hevc = false;
  bool keyframe = false;
  Instant captured_at{};
};

class VideoRtpPacketizer {
 public:
  VideoRtpPacketizer(VideoRtpParams params, std::uint16_t first_sequence, std::uint32_t initial_timestamp);
  // With a random first sequence number and initial timestamp.
  static VideoRtpPacketizer with_random_start(VideoRtpParams params);

  // The packets of one frame, into `out` (emptied first). On failure
  // ("H.265 was not negotiated with this viewer", a payloader error, a
  // refused extension) nothing is used up: no sequence number, no time.
  Result<void> packetize(const VideoFrame& frame, std::vector<rtp::Packet>& out);

  // The frame's 90 kHz timestamp; the first call sets the time base.
  std::uint32_t timestamp_for(Instant captured_at);
  std::uint16_t next_sequence() const { return sequencer_.peek(); }
  const VideoRtpParams& params() const { return params_; }

 private:
  VideoRtpParams params_;
  rtp::Sequencer sequencer_;
  std::uint32_t initial_timestamp_;
  std::optional<Instant> base_;
  std::uint64_t last_ticks_ = 0;
  rtp::H264Payloader h264_;
  rtp::H265Payloader h265_;
};

// What the RTP pacing reads of the shared values, at the frame.
struct PacingInputs {
  std::uint8_t fec_share = 0;
  std::uint32_t bitrate_target_kbps = 0;
  std::uint32_t transport_cap_kbps = 4294967295u;
  std::uint32_t path_rate_kbps = 4294967295u;
  std::uint32_t payload_ratio_permille = 1000;
  std::uint32_t fps_target = 0;
};

// The wire rate a frame is paced at (kbit/s, saturating).
std::uint32_t pacing_rate_kbps(const PacingInputs& in);

struct PacingPlan {
  Duration span{};
  std::size_t groups = 1;
  // How long after the first packet packet `i` may go (zero for packets
  // inside a burst: only every 16th packet waits).
  Duration offset_of(std::size_t i) const;
};

// The bursts of a frame of `packets` packets and `frame_bytes` bytes.
PacingPlan pacing_plan(std::size_t packets, std::size_t frame_bytes, const PacingInputs& in);

// The microseconds from `start` to `captured`, truncated to 32 bits (0 for
// an instant before `start`).
std::uint32_t capture_micros(Instant start, Instant captured);

// The backlog rate control of the shard path.
class ShardRateControl {
 public:
  static constexpr std::uint32_t kFloorKbps = 1000;

  // A new shard episode: rate = the bitrate target, not congested.
  void start(Instant now, std::uint32_t bitrate_target_kbps);

  struct Decision {
    bool send = false;
    bool want_keyframe = false;
    // The new rate, after any change (for `transport_cap_kbps`).
    std::optional<std::uint32_t> cap_kbps;
  };
  Decision on_frame(Instant now, std::uint64_t backlog, bool keyframe, std::uint32_t bitrate_target_kbps);

  std::uint32_t rate_kbps() const { return rate_; }
  bool congested() const { return congested_; }
  // The two marks at the current rate, in bytes.
  std::uint64_t low_water() const;
  std::uint64_t high_water() const;

 private:
  std::uint32_t rate_ = 0;
  std::uint32_t floor_ = kFloorKbps;
  Instant last_change_{};
  bool congested_ = false;
  bool keyframe_asked_ = false;
};

// The shard path of a media task: shard mode, the rate control, the frame
// sequence and the cutter.
class ShardSender {
 public:
  explicit ShardSender(Instant stream_start) : stream_start_(stream_start) {}

  struct Output {
    ShardRateControl::Decision decision;
    // The messages to send in order, valid until the next frame.
    std::span<const std::vector<std::uint8_t>> messages;
  };
  // One H.264 frame while `video-v1` is active, with the channel's backlog.
  // Fails only for a frame too long for shards (nothing to send then).
  Result<Output> on_frame(const VideoFrame& frame, Instant now, std::uint64_t backlog,
                          std::uint32_t bitrate_target_kbps, std::uint8_t parity_percent);
  // A frame going by RTP: true when that ends a shard episode (the caller
  // then lifts `transport_cap_kbps` and asks for a keyframe).
  bool leave_for_rtp();

  bool shard_mode() const { return shard_mode_; }
  std::uint32_t next_frame_sequence() const { return frame_sequence_; }
  const ShardRateControl& rate() const { return rate_; }

 private:
  Instant stream_start_;
  bool shard_mode_ = false;
  std::uint32_t frame_sequence_ = 0;
  ShardRateControl rate_;
  fec::ShardCutter cutter_;
};


// The pacing inputs as the shared values stand now.
PacingInputs pacing_inputs(const session::MediaControls& media, const cc::PathHandles& path);

// A frame going by RTP: ends a shard episode if one runs, lifting
// `transport_cap_kbps` and asking for a keyframe. True when it did.
bool leave_shard_mode(ShardSender& shards, session::MediaControls& media);

// Publishes a shard-path decision: the new rate as `transport_cap_kbps`,
// and `keyframe_wanted` when the drained channel waits for a keyframe.
void apply_shard_decision(const ShardRateControl::Decision& d, session::MediaControls& media);

}  // namespace qs::host::stream
