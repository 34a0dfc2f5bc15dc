// The media task's reports: `host-video`, the FlexFEC share and the frame
// statistics.
#include "host/stream/media_reports.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/log.h"
#include "base/numbers.h"
#include "host/session/session_log.h"

namespace qs::host::stream {
namespace {

using std::chrono::seconds;

// The two one-second intervals are floors between passes, not timers: nothing here wakes by
// itself, so each check happens when the caller next asks.
constexpr Duration kReportInterval = seconds(1);
constexpr Duration kShareInterval = seconds(1);
constexpr Duration kTenSeconds = seconds(10);
constexpr Duration kMinute = seconds(60);
constexpr std::uint32_t kShareStepsDown = 10;

// Stage times whose two stamps are out of order count as 0 instead of going negative.
double millis_not_negative(Duration d) { return std::max(0.0, millis(d)); }

// The element at round((n - 1) x q) of a sorted list; 0 for an empty one.
double percentile(const std::vector<double>& sorted, double q) {
  // This return must come first, since size() - 1 below would wrap around on an empty list.
  if (sorted.empty()) return 0;
  // With 5 elements and q 0.95, 4 x 0.95 = 3.8 rounds to index 4, the largest, so short lists
  // report their maximum as p95.
  const auto index = round_saturating<std::size_t>(double(sorted.size() - 1) * q);
  return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

// Splitting off whole seconds keeps the sign, as both casts truncate towards zero: -1.5 s becomes
// -1000 plus -500.
double millis(Duration d) {
  const auto whole = std::chrono::duration_cast<seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
  return double(whole.count()) * 1000 + double(nanos.count()) / 1'000'000;
}

// ---- host-video ----

protocol::control::HostVideo host_video_message(Instant now, const FrameFacts& frame, const TransportView& t) {
  protocol::control::HostVideo m;
  m.frame_age_ms = millis(now - frame.captured_at);
  m.capture_queue_ms = millis_not_negative(frame.encode_started_at - frame.captured_at);
  m.encode_ms = millis_not_negative(frame.encoded_at - frame.encode_started_at);
  m.send_queue_ms = millis_not_negative(now - frame.encoded_at);
  m.encoder = frame.encoder;
  if (t.shards) {
    m.transport = "datachannel";
    m.fec_percent = t.parity_percent;
    m.transport_kbps = t.shard_rate_kbps;
  } else {
    m.transport = "rtp";
    // A zero share leaves the field as the message's default has it, and so does an uncapped path
    // for the rate below, which otherwise includes the FlexFEC overhead: 5000 kbit/s at 20 % is
    // reported as 6000.
    if (t.fec_share != 0) m.fec_percent = t.fec_share;
    if (t.path_rate_kbps != cc::kNoCap)
      m.transport_kbps = saturating_mul<std::uint32_t>(t.path_rate_kbps, 100u + t.fec_share) / 100;
  }
  m.send_backlog_kb = t.send_backlog_bytes / 1024;
  return m;
}

std::optional<protocol::ControlMessage> HostVideoReports::check(Instant now, const FrameFacts& frame,
                                                                const TransportView& transport, bool control_open) {
  if (now - last_report_ < kReportInterval) return std::nullopt;
  // The interval is used up even while the control channel is closed, so after it opens the first
  // report can be up to a second away.
  last_report_ = now;
  if (!control_open) return std::nullopt;
  return protocol::ControlMessage{host_video_message(now, frame, transport)};
}

// ---- FlexFEC share ----

void FecShare::packets_sent(std::uint32_t n) { media_sent_ = saturating_add(media_sent_, n); }

// Four times the loss percentage plus 10, rounded to a ten and kept within 10 to 50. A loss of
// 0.05 gives (20 + 10) / 10 = 3, so 30 %; no loss gives 10, and 0.1 or more gives 50.
std::uint8_t FecShare::target_for(double loss_ratio) {
  if (!std::isfinite(loss_ratio)) return 10;
  const double steps = (std::min(loss_ratio, 1.0) * 400 + 10) / 10;
  const auto target = round_saturating<std::int64_t>(steps) * 10;
  return std::uint8_t(std::clamp<std::int64_t>(target, 10, 50));
}

// Rises at once to the target but falls by 10 points only after ten lower targets, so a short
// quiet spell does not strip protection. Returns the share only when it changed.
std::optional<std::uint8_t> FecShare::update(Instant now, std::atomic<std::uint32_t>& nacked_packets,
                                             cc::PathHandles& path, std::atomic<std::uint8_t>& fec_share) {
  if (now - last_update_ < kShareInterval) return std::nullopt;
  // Taking the count before the queue check drops NACKs from a queued interval, so they are not
  // charged to the next one.
  const std::uint32_t lost = nacked_packets.exchange(0);
  const bool queued = cc::queued_recently(path, now);
  bool changed = false;
  // A queued interval, or one without media (which would divide by zero), neither advances nor
  // resets the countdown to a lower share.
  if (!queued && media_sent_ != 0) {
    const std::uint8_t target = target_for(double(lost) / double(media_sent_));
    if (share_ < target) {
      share_ = target;
      lower_count_ = 0;
      changed = true;
    } else if (share_ == target) {
      lower_count_ = 0;
    } else if (++lower_count_ >= kShareStepsDown) {
      lower_count_ = 0;
      share_ = std::uint8_t(share_ - 10);
      changed = true;
    }
    if (changed) {
      if (log::enabled(session::kTarget, log::Level::debug)) {
        const log::Field fields[] = {log::field("percent", share_), log::field("lost", lost),
                                     log::field("media_sent", media_sent_)};
        log::emit(log::Level::debug, session::kTarget, "FlexFEC share", fields);
      }
      fec_share.store(share_);
    }
  }
  media_sent_ = 0;
  last_update_ = now;
  if (!changed) return std::nullopt;
  return share_;
}

// ---- frame statistics ----

void FrameStats::restart(Instant pipeline_start) {
  // The minute's counters and the previous capture time survive a restart, so the pause it causes
  // counts as a gap, while the percentiles cover only frames since then.
  ten_second_start_ = pipeline_start;
  frame_ages_.clear();
  encode_times_.clear();
}

void FrameStats::frame(Instant now, const FrameFacts& f, const Capture& capture) {
  ++frames_sent_;
  if (!minute_start_) minute_start_ = now;
  ++minute_frames_;
  if (f.keyframe) ++minute_keyframes_;
  minute_bytes_ += f.bytes;
  if (previous_capture_) {
    const Duration gap = std::max(Duration::zero(), f.captured_at - *previous_capture_);
    // At a target of 60 a gap counts above 33.3 ms; a target of 0 is treated as 1 fps, giving 2 s
    // and avoiding a division by zero.
    const double fps = capture.fps_target == 0 ? 1.0 : double(capture.fps_target);
    if (std::chrono::duration<double>(gap).count() > 2 / fps) ++gaps_;
    worst_gap_ = std::max(worst_gap_, gap);
  }
  previous_capture_ = f.captured_at;
  frame_ages_.push_back(millis_not_negative(now - f.captured_at));
  encode_times_.push_back(millis_not_negative(f.encoded_at - f.encode_started_at));

  // Runs after this frame has been added, so the lists are not empty and the frame belongs to the
  // minute it closes.
  if (now - *minute_start_ >= kMinute) minute_report(now, capture);
  if (now - ten_second_start_ >= kTenSeconds) {
    QS_DEBUG(session::kTarget, "sent {} frames in the last 10 s", frames_sent_);
    frames_sent_ = 0;
    ten_second_start_ = now;
  }
}

void FrameStats::minute_report(Instant now, const Capture& capture) {
  // The real length is used because a report waits for a frame and may cover more than 60 s; the
  // caller's check keeps it from being zero.
  const double elapsed = std::chrono::duration<double>(now - *minute_start_).count();
  std::sort(frame_ages_.begin(), frame_ages_.end());
  std::sort(encode_times_.begin(), encode_times_.end());
  if (log::enabled(session::kTarget, log::Level::info)) {
    const double age_max = frame_ages_.empty() ? 0 : frame_ages_.back();
    session::log_session(
        log::Level::info,
        fmt::format("video, last minute: {:.1f} fps at {}x{} (target {}), {} gaps over two frames (worst {} ms), "
                    "frame age p50 {:.0f} p95 {:.0f} max {:.0f} ms, encode p95 {:.1f} ms, {:.0f} kbit/s, {} keyframes",
                    minute_frames_ / elapsed, capture.width, capture.height, capture.fps_target, gaps_,
                    std::chrono::duration_cast<std::chrono::milliseconds>(worst_gap_).count(),
                    percentile(frame_ages_, 0.5), percentile(frame_ages_, 0.95), age_max,
                    percentile(encode_times_, 0.95), double(minute_bytes_) * 8 / 1000 / elapsed,
                    minute_keyframes_),
        session_id_);
  }
  // The next frame starts the new minute. Clearing happens even when the info level is off, which
  // keeps the two lists from growing for the whole session.
  minute_start_.reset();
  minute_frames_ = 0;
  minute_keyframes_ = 0;
  minute_bytes_ = 0;
  gaps_ = 0;
  worst_gap_ = Duration::zero();
  frame_ages_.clear();
  encode_times_.clear();
}

}  // namespace qs::host::stream
