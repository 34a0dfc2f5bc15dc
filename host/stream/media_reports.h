// What the media task learns from the frames it sends, between frames (none
// of these has a task or timer of its own; the task calls them with the
// current time):
//
//   HostVideoReports  the `host-video` control message, at most once a
//                     second: how old the frame in hand is, how long it
//                     waited and was encoded, how video travels and at what
//                     rate
//   FecShare          the FlexFEC share (`fec_share`): up at once to what
//                     the viewer's reported losses call for (10..50 %), down
//                     one step of 10 after ten updates in a row that asked
//                     for less; losses reported while the path queues are
//                     not losses of the path and are discarded
//   FrameStats        the log's frame statistics: frames sent every 10 s
//                     (debug), and every minute a line with frame rate,
//                     gaps, frame age and encode time percentiles, rate and
//                     keyframes (info)
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "transport/cc/path_state.h"
#include "protocol/control.h"

namespace qs::host::stream {

// What the reports read of one outgoing frame.
struct FrameFacts {
  Instant captured_at{};
  Instant encode_started_at{};
  Instant encoded_at{};
  std::string encoder;
  bool keyframe = false;
  std::size_t bytes = 0;
};

// Milliseconds as f64 (seconds x 1000 + nanoseconds / 1,000,000).
double millis(Duration d);

// How video travels at the moment of a report.
struct TransportView {
  bool shards = false;  // `video-v1` shards instead of RTP
  std::uint8_t fec_share = 0;
  std::uint32_t path_rate_kbps = cc::kNoCap;
  std::uint8_t parity_percent = 0;                 // shard mode
  std::optional<std::uint32_t> shard_rate_kbps;    // shard mode
  double send_backlog_bytes = 0;                   // at the last shard-mode frame
};

// The `host-video` message for the frame in hand at `now`.
protocol::control::HostVideo host_video_message(Instant now, const FrameFacts& frame, const TransportView& transport);

class HostVideoReports {
 public:
  explicit HostVideoReports(Instant pipeline_start) : last_report_(pipeline_start) {}
  // A pipeline start: the first report waits a second from it.
  void restart(Instant pipeline_start) { last_report_ = pipeline_start; }

  // For every received frame. When a second has passed since the last
  // report check, the check runs: the message to send when a control
  // channel is open (none otherwise), and the timer restarts either way.
  std::optional<protocol::ControlMessage> check(Instant now, const FrameFacts& frame, const TransportView& transport,
                                                bool control_open);

 private:
  Instant last_report_;
};

class FecShare {
 public:
  static constexpr std::uint8_t kStart = 10;
  explicit FecShare(Instant media_start) : last_update_(media_start) {}

  // The RTP path counts each video packet it hands to the track.
  void packets_sent(std::uint32_t n = 1);
  std::uint8_t share() const { return share_; }
  std::uint32_t media_sent() const { return media_sent_; }

  // After packetizing an RTP frame (FlexFEC negotiated): at most once a
  // second takes the reported losses, and when the path did not queue
  // recently moves the share; stores a changed share into `fec_share`.
  // The new share when it changed.
  std::optional<std::uint8_t> update(Instant now, std::atomic<std::uint32_t>& nacked_packets,
                                     cc::PathHandles& path, std::atomic<std::uint8_t>& fec_share);

  // The share the losses call for: 10 below 1.25 %, then a step of 10 per
  // 2.5 %, 50 from 8.75 % (10 when the ratio is not a number).
  static std::uint8_t target_for(double loss_ratio);

 private:
  std::uint8_t share_ = kStart;
  std::uint32_t lower_count_ = 0;
  Instant last_update_;
  std::uint32_t media_sent_ = 0;
};

class FrameStats {
 public:
  FrameStats(std::string session_id, Instant pipeline_start)
      : session_id_(std::move(session_id)), ten_second_start_(pipeline_start) {}
  // A pipeline start: the 10 s count restarts, the age and encode lists too.
  void restart(Instant pipeline_start);

  struct Capture {
    std::uint32_t fps_target = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  // For every frame that reached a sender, sent or dropped.
  void frame(Instant now, const FrameFacts& frame, const Capture& capture);

  std::uint64_t frames_sent() const { return frames_sent_; }

 private:
  void minute_report(Instant now, const Capture& capture);

  std::string session_id_;
  std::uint64_t frames_sent_ = 0;
  Instant ten_second_start_;
  std::optional<Instant> minute_start_;
  std::uint32_t minute_frames_ = 0;
  std::uint32_t minute_keyframes_ = 0;
  std::uint64_t minute_bytes_ = 0;
  std::optional<Instant> previous_capture_;
  std::uint32_t gaps_ = 0;
  Duration worst_gap_{};
  std::vector<double> frame_ages_;
  std::vector<double> encode_times_;
};

}  // namespace qs::host::stream
