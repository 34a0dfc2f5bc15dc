// The path-feedback stage's send side: transport-wide numbering, the resend
// budget, the send history and the payload ratio; and the glue that hands
// incoming feedback to the rate estimate (path_rate.cpp).
#include "transport/cc/path_feedback.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "base/numbers.h"
#include "transport/rtp/extensions.h"

namespace qs::cc {
namespace {

using std::chrono::duration;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr double kResendShare = 0.15;
constexpr double kBucketSeconds = 0.1;
constexpr Duration kHistory = seconds(3);
constexpr Duration kRatioInterval = milliseconds(100);
constexpr Duration kBudgetReportInterval = seconds(5);

// Negative when `to` lies before `from`; spend_budget relies on that and clamps it to zero.
double seconds_between(Instant from, Instant to) { return duration<double>(to - from).count(); }

}  // namespace

PathFeedback::PathFeedback(std::shared_ptr<PathHandles> handles, std::uint32_t initial_rate_kbps)
    : handles_(std::move(handles)), initial_rate_(initial_rate_kbps) {}

void PathFeedback::bind_local_stream(const rtp::StreamInfo& info) {
  // Only streams that carry the transport-wide extension get an entry, and handle_write and
  // leave() treat a stream without one as plain pass-through: no number, no resend budget, no
  // history.
  if (auto id = info.extension_id(rtp::uri::kTransportCc)) extension_ids_.insert_or_assign(info.ssrc, *id);
  Interceptor::bind_local_stream(info);
}

void PathFeedback::unbind_local_stream(const rtp::StreamInfo& info) {
  extension_ids_.erase(info.ssrc);
  // Forgetting the highest sequence makes the first packet count as new if the same SSRC is bound
  // again.
  highest_sequence_.erase(info.ssrc);
  Interceptor::unbind_local_stream(info);
}

// Numbering: a packet whose number could not be written goes on without
// one, and the number serves the next packet.
error::Result<void> PathFeedback::handle_write(rtp::Message m) {
  if (rtp::Packet* p = m.rtp()) {
    auto it = extension_ids_.find(p->header.ssrc);
    if (it != extension_ids_.end()) {
      const auto bytes = rtp::TransportCcExtension{next_number_}.bytes();
      // The counter is shared by all bound streams, so numbers follow the order of writes across
      // them, not within one stream.
      if (p->header.set_extension(it->second, bytes)) ++next_number_;
    }
  }
  return Interceptor::handle_write(std::move(m));
}

// A packet that leave() turns down is dropped here and the next one is tried, so one skipped
// resend does not end the poll while others still wait.
std::optional<rtp::Message> PathFeedback::poll_write() {
  while (auto m = Interceptor::poll_write()) {
    if (leave(*m)) return m;
  }
  return std::nullopt;
}

error::Result<void> PathFeedback::handle_read(rtp::Message m) {
  if (const rtp::rtcp::Compound* compound = m.rtcp()) {
    for (const auto& packet : *compound) {
      const auto* feedback = packet.as<rtp::rtcp::TransportCcFeedback>();
      if (!feedback) continue;
      FeedbackOutcome out;
      {
        // record() changes the same state when packets leave. The lock covers only the estimate;
        // publishing and logging happen after it is released.
        std::lock_guard lock(handles_->state_lock);
        out = apply_feedback(handles_->state, *feedback, m.now, handles_->encoder_target_kbps.load());
      }
      if (!out.published) continue;
      handles_->path_rate_kbps.store(*out.published);
      if (out.decreased)
        QS_INFO(kPathFeedbackTarget, "the path to the viewer queues ({} ms): at most {} kbit/s (sent {}, received {} kbit/s)",
                round_saturating<std::int64_t>(out.queue_delay_ms), *out.published,
                round_saturating<std::int64_t>(out.sent_kbps), round_saturating<std::int64_t>(out.received_kbps));
    }
  }
  return Interceptor::handle_read(std::move(m));
}

// New or resent, by the RTP sequence number against the highest one that
// left for the stream.
bool PathFeedback::is_resend(const rtp::Packet& p) {
  const std::uint16_t seq = p.header.sequence_number;
  auto [it, inserted] = highest_sequence_.try_emplace(p.header.ssrc, seq);
  if (inserted) return false;
  // The difference is taken modulo 65536 and read as signed, so wrapping works: after 65535,
  // sequence 0 gives 1 and is new. Zero or a negative difference counts as a resend and leaves the
  // highest as it was.
  if (std::int16_t(std::uint16_t(seq - it->second)) > 0) {
    it->second = seq;
    return false;
  }
  return true;
}

// Decides whether a packet may go out, and records it if so. False comes only from a resend the
// budget cannot pay for; such a packet never reaches the history or the sent meter.
bool PathFeedback::leave(rtp::Message& m) {
  const rtp::Packet* p = m.rtp();
  if (!p) return true;
  auto id = extension_ids_.find(p->header.ssrc);
  if (id == extension_ids_.end()) return true;
  const Instant now = m.now;
  const bool resend = is_resend(*p);
  const std::uint32_t wire_size = clamp_to<std::uint32_t>(p->size() + kWireOverhead);
  if (resend) {
    const bool room = spend_budget(now, wire_size);
    report_budget(now);
    if (!room) return false;
  }
  const auto ext = p->header.extension(id->second);
  if (!ext || ext->size() < 2) return true;
  // The number is in network byte order: bytes 0x01 0x2C give 300.
  const auto number = std::uint16_t((*ext)[0] << 8 | (*ext)[1]);
  if (auto sent = record(now, number, wire_size, resend)) update_payload_ratio(now, *sent);
  return true;
}

// The resend bucket: refilled at 15 % of the path rate, holding at most
// 100 ms of it; the first use finds it full.
bool PathFeedback::spend_budget(Instant now, std::uint32_t wire_size) {
  const std::uint32_t path_rate = handles_->path_rate_kbps.load();
  const double rate = path_rate == kNoCap ? initial_rate_ : double(path_rate);
  // Kilobits per second become bytes per second, then the share is taken. At 8000 kbit/s that is
  // 1,000,000 bytes/s, a budget of 150,000 bytes/s and a cap of 15,000 bytes, enough for twelve
  // packets of 1250 bytes at once.
  const double budget = rate * 1000 * 0.125 * kResendShare;
  const double cap = budget * kBucketSeconds;
  // If time steps backwards nothing is refilled, and no tokens are taken away.
  const double elapsed = !last_refill_ ? kBucketSeconds : std::max(0.0, seconds_between(*last_refill_, now));
  tokens_ = std::min(tokens_ + budget * elapsed, cap);
  last_refill_ = now;
  if (tokens_ >= wire_size) {
    tokens_ -= wire_size;
    ++resent_;
    return true;
  }
  ++skipped_;
  return false;
}

void PathFeedback::report_budget(Instant now) {
  if (skipped_ == 0) return;
  // Between reports the counts keep adding up, so a report covers everything since the one before
  // it. The first skipped resend is reported at once.
  if (last_budget_report_ && (now < *last_budget_report_ || now - *last_budget_report_ < kBudgetReportInterval))
    return;
  QS_INFO(kPathFeedbackTarget, "the path is full: resent {} lost packets, skipped {} (the viewer asks for a keyframe instead)",
          resent_, skipped_);
  last_budget_report_ = now;
  resent_ = 0;
  skipped_ = 0;
}

// Enters a leaving packet into the state that feedback is matched against. Returns the measured
// wire rate when a ratio sample is due, at most every 100 ms, and nothing otherwise.
std::optional<double> PathFeedback::record(Instant now, std::uint16_t number, std::uint32_t wire_size, bool resend) {
  std::lock_guard lock(handles_->state_lock);
  PathState& s = handles_->state;
  if (!s.started) s.start(now, initial_rate_);
  const std::uint64_t n = unwrap_sequence(s.highest_sent, number);
  // A resend marks the record already held under its number instead of adding a second one; if
  // that record has aged out, only the meter counts the packet.
  if (!resend)
    s.insert_sent({now, n, wire_size, false, SentStatus::Unknown});
  else if (SentRecord* r = s.find_sent(n))
    r->resent = true;
  s.sent_meter.push(now, wire_size);
  const Instant cutoff = now - kHistory;
  s.sent_meter.drop_before(cutoff);
  while (!s.history.empty() && s.history.front().sent < cutoff) s.history.pop_front();
  if (last_ratio_sample_ && now - *last_ratio_sample_ < kRatioInterval) return std::nullopt;
  return s.sent_meter.kbps(now);
}

// The smoothed ratio of the encoder's target (averaged over the last
// second) to the measured wire rate, kept within 0.7..1.0.
void PathFeedback::update_payload_ratio(Instant now, double sent_kbps) {
  // Set before the checks below, so a sample that is rejected also starts a new 100 ms wait.
  last_ratio_sample_ = now;
  target_samples_.emplace_back(now, double(handles_->encoder_target_kbps.load()));
  while (!target_samples_.empty() && target_samples_.front().first < now - seconds(1)) target_samples_.pop_front();
  double sum = 0;
  for (const auto& [at, kbps] : target_samples_) sum += kbps;
  const double average = target_samples_.empty() ? 0 : sum / double(target_samples_.size());
  // While less than half the target is being sent, the ratio says little about overhead and the
  // old value stays. With a positive average this also keeps the division below from dividing by
  // zero.
  if (!(average > 0 && average * 0.5 <= sent_kbps)) return;
  const double r = std::clamp(average / sent_kbps, 0.7, 1.0);
  const double previous = handles_->payload_ratio_permille.load() / 1000.0;
  // Each sample moves the ratio 30 % of the way: target 4000 and sent 5000 give 0.8, so a previous
  // 1.0 becomes 0.94, stored as 940.
  const double next = previous + 0.3 * (r - previous);
  handles_->payload_ratio_permille.store(round_saturating<std::uint32_t>(next * 1000));
}

}  // namespace qs::cc
