/*
 * Implements the interceptor stages that watch RTP and RTCP and answer with feedback, reports and
 * resends. Streams enter a stage's map when bound and leave it when unbound; packets of other
 * streams pass through without being tracked. The read and write hooks gather state and, in the
 * periodic stages, arm the timer. handle_timeout then turns that state into RTCP messages and
 * queues them with queue_write. Each hook ends by calling its Interceptor counterpart, which a new
 * hook must do too for the rest of the chain to see the event. ReceiveLog is the sequence-number
 * window beneath NackGenerator.
 */
#include "transport/rtp/stages.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "transport/rtp/extensions.h"

namespace qs::rtp {
namespace {

// Subtracting 1 flips the lowest set bit and those below it, so the AND is zero just when a single
// bit was set: 64 & 63 is 0, 96 & 95 is 64. Zero is excluded separately.
bool power_of_two(size_t n) { return n && (n & (n - 1)) == 0; }

Message rtcp_message(Instant now, rtcp::Compound packets) {
  Message m;
  m.now = now;
  m.body = std::move(packets);
  return m;
}

}  // namespace

// ---- ReceiveLog ----

ReceiveLog::ReceiveLog(size_t size) : size_(size), bits_(size / 64, 0) {}

// The word comes from seq % size_ and the bit from seq % 64, which agree because the size is a
// multiple of 64: with size 512, 1000 falls in slot 488, word 7, bit 40. Clearing a slot also
// resets its request count and time, since the slot now stands for a different packet.
void ReceiveLog::put(uint16_t seq, bool on) {
  uint64_t& w = bits_[(seq % size_) / 64];
  const uint64_t bit = uint64_t(1) << (seq % 64);
  w = on ? (w | bit) : (w & ~bit);
  if (!on && !requests_.empty()) {
    requests_[seq % size_] = 0;
    asked_at_[seq % size_] = Instant{};
  }
}

bool ReceiveLog::received(uint16_t seq) const {
  if (!started_) return false;
  // The distance back from end_ is taken modulo 65536, so a number newer than end_ appears very
  // old and is rejected by the same test.
  if (uint16_t(end_ - seq) >= size_) return false;
  return get(seq);
}

// Slides the window forward for a newer packet, or fills a gap for a late one; less than 0x8000
// ahead counts as newer. Afterwards last_consecutive_ moves over whatever run of received numbers
// now follows it, so one late packet can close a gap and carry it a long way.
void ReceiveLog::add(uint16_t seq) {
  if (!started_) {
    put(seq, true);
    end_ = last_consecutive_ = seq;
    started_ = true;
    return;
  }
  const uint16_t ahead = uint16_t(seq - end_);
  if (ahead == 0) return;
  if (ahead < 0x8000) {
    if (ahead >= size_) {
      // A jump past the whole window: nothing in it can be asked for.
      std::fill(bits_.begin(), bits_.end(), 0);
      std::fill(requests_.begin(), requests_.end(), 0);
      std::fill(asked_at_.begin(), asked_at_.end(), Instant{});
      last_consecutive_ = seq;
    } else {
      // The skipped slots still hold bits from packets size_ earlier. Without clearing them, lost
      // packets would pass for received ones.
      for (uint16_t s = uint16_t(end_ + 1); s != seq; ++s) put(s, false);
      // Gaps that have left the window are given up. With size 64, last_consecutive_ 50 and a new
      // end of 120, it moves to 56, so that 57 to 120 are exactly the 64 numbers the window holds.
      if (uint16_t(seq - last_consecutive_) >= size_) last_consecutive_ = uint16_t(seq - size_);
    }
    end_ = seq;
    put(seq, true);
  } else {
    if (uint16_t(end_ - seq) >= size_) return;  // older than the window
    put(seq, true);
  }
  while (last_consecutive_ != end_ && get(uint16_t(last_consecutive_ + 1))) ++last_consecutive_;
}

// Lists the gaps after last_consecutive_, leaving out the newest skip_last_n numbers, which may
// just be late. With last_consecutive_ 10, end_ 15 and a skip of 2, it checks 11 to 13.
std::vector<uint16_t> ReceiveLog::missing(uint16_t skip_last_n) const {
  std::vector<uint16_t> out;
  if (!started_) return out;
  const uint16_t until = uint16_t(end_ - skip_last_n);
  const uint16_t span = uint16_t(until - last_consecutive_);
  // If the skip reaches back past last_consecutive_, the subtraction wraps to a large value, and
  // there is nothing to report.
  if (span >= 0x8000) return out;
  for (uint16_t k = 1; k <= span; ++k) {
    const uint16_t s = uint16_t(last_consecutive_ + k);
    if (!get(s)) out.push_back(s);
  }
  return out;
}

// Filters missing() by how often and how recently each number was asked for, and records the ones
// it returns. Calling it therefore counts as asking: a second call at the same time can give a
// shorter list.
std::vector<uint16_t> ReceiveLog::request_missing(uint16_t skip_last_n, uint32_t max_requests, Instant now,
                                                  Duration spacing) {
  std::vector<uint16_t> lost = missing(skip_last_n);
  if (max_requests == 0 && spacing <= Duration::zero()) return lost;
  // Allocated on the first call that needs limits, so a log used without them carries just the
  // bits.
  if (requests_.empty()) {
    requests_.assign(size_, 0);
    asked_at_.assign(size_, Instant{});
  }
  const uint32_t cap = max_requests == 0 ? 255 : std::min<uint32_t>(max_requests, 255);
  std::erase_if(lost, [&](uint16_t s) {
    uint8_t& asked = requests_[s % size_];
    if (max_requests != 0 && asked >= cap) return true;
    Instant& at = asked_at_[s % size_];
    // A number held back here keeps its old time and count, so waiting does not use up its
    // requests. With a spacing of 100 ms, one asked for at 0 ms is refused at 40 ms and allowed at
    // 100 ms.
    if (asked > 0 && spacing > Duration::zero() && now - at < spacing) return true;
    // The counter stops at 255; wrapping to 0 would make the number look as if it had not been
    // asked for.
    if (asked < 255) ++asked;
    at = now;
    return false;
  });
  return lost;
}

// ---- NackGenerator ----

error::Result<std::unique_ptr<NackGenerator>> NackGenerator::create(NackGeneratorOptions options) {
  // ReceiveLog stores 64 flags per word, hence the minimum. A power of two divides 65536, so slots
  // stay in step when sequence numbers wrap, and 32768 is half the number space, the furthest its
  // newer/older test can tell apart.
  if (!power_of_two(options.size) || options.size < 64 || options.size > 32768)
    return qs::unexpected(error::Error::OtherRtpErr(
        fmt::format("NACK history of {} packets: must be a power of two from 64 to 32768", options.size)));
  if (options.interval <= Duration::zero())
    return qs::unexpected(error::Error::OtherRtpErr("NACK interval must be positive"));
  return std::unique_ptr<NackGenerator>(new NackGenerator(options));
}

void NackGenerator::bind_remote_stream(const StreamInfo& info) {
  // Binding the same SSRC again replaces the log, so the old history and request counts are lost.
  if (info.has_feedback("nack")) streams_.insert_or_assign(info.ssrc, ReceiveLog(options_.size));
  Interceptor::bind_remote_stream(info);
}

void NackGenerator::unbind_remote_stream(const StreamInfo& info) {
  streams_.erase(info.ssrc);
  Interceptor::unbind_remote_stream(info);
}

error::Result<void> NackGenerator::handle_read(Message m) {
  if (const Packet* p = m.rtp()) {
    auto it = streams_.find(p->header.ssrc);
    if (it != streams_.end()) {
      it->second.add(p->header.sequence_number);
      arm(m.now);
    }
  }
  return Interceptor::handle_read(std::move(m));
}

error::Result<void> NackGenerator::handle_timeout(Instant now) {
  if (due(now)) {
    // The round trip is asked for once per timeout and applied to all streams. Without a callback
    // the spacing is zero, which leaves max_requests as the only limit.
    const Duration spacing = options_.round_trip ? options_.round_trip() : Duration::zero();
    rtcp::Compound nacks;
    for (auto& [ssrc, log] : streams_) {
      auto lost = log.request_missing(options_.skip_last_n, options_.max_requests, now, spacing);
      if (lost.empty()) continue;
      nacks.emplace_back(rtcp::GenericNack{options_.sender_ssrc, ssrc, rtcp::GenericNack::pairs_for(lost)});
    }
    if (!nacks.empty()) queue_write(rtcp_message(now, std::move(nacks)));
  }
  return Interceptor::handle_timeout(now);
}

// ---- NackResponder ----

error::Result<std::unique_ptr<NackResponder>> NackResponder::create(NackResponderOptions options) {
  if (!power_of_two(options.size) || options.size > 32768)
    return qs::unexpected(error::Error::OtherRtpErr(
        fmt::format("NACK send buffer of {} packets: must be a power of two up to 32768", options.size)));
  return std::unique_ptr<NackResponder>(new NackResponder(options));
}

void NackResponder::bind_local_stream(const StreamInfo& info) {
  // The full buffer of empty slots is created here, so handle_write can index it without checking
  // its size.
  if (info.has_feedback("nack"))
    streams_.insert_or_assign(info.ssrc, std::vector<std::optional<Message>>(options_.size));
  Interceptor::bind_local_stream(info);
}

void NackResponder::unbind_local_stream(const StreamInfo& info) {
  streams_.erase(info.ssrc);
  Interceptor::unbind_local_stream(info);
}

error::Result<void> NackResponder::handle_write(Message m) {
  if (const Packet* p = m.rtp()) {
    auto it = streams_.find(p->header.ssrc);
    // Keeps a copy before the message moves on down the chain. The slot is reused by the packet
    // options_.size later, which is how far back a resend can reach.
    if (it != streams_.end()) it->second[p->header.sequence_number % options_.size] = m;
  }
  return Interceptor::handle_write(std::move(m));
}

error::Result<void> NackResponder::handle_read(Message m) {
  if (const rtcp::Compound* c = m.rtcp()) {
    for (const auto& pkt : *c) {
      const auto* nack = pkt.as<rtcp::GenericNack>();
      if (!nack) continue;
      auto it = streams_.find(nack->media_ssrc);
      if (it == streams_.end()) continue;
      for (uint16_t seq : nack->lost()) {
        const auto& slot = it->second[seq % options_.size];
        // Sequence numbers share slots: with 1024 of them, 5 and 1029 both use slot 5. Comparing
        // the stored number avoids resending a newer packet in place of the one asked for.
        if (!slot || slot->rtp()->header.sequence_number != seq) continue;
        Message resend = *slot;
        resend.now = m.now;
        queue_write(std::move(resend));
      }
    }
  }
  return Interceptor::handle_read(std::move(m));
}

// ---- SenderReportStage ----

SenderReportStage::SenderReportStage(SenderReportOptions options)
    : PeriodicStage(options.interval),
      options_(options),
      wall_(options.wall ? *options.wall : time::SystemInstant::now()) {}

void SenderReportStage::bind_local_stream(const StreamInfo& info) {
  StreamStats s;
  s.clock_rate = info.clock_rate;
  streams_.insert_or_assign(info.ssrc, s);
  Interceptor::bind_local_stream(info);
}

void SenderReportStage::unbind_local_stream(const StreamInfo& info) {
  streams_.erase(info.ssrc);
  Interceptor::unbind_local_stream(info);
}

error::Result<void> SenderReportStage::handle_write(Message m) {
  if (const Packet* p = m.rtp()) {
    auto it = streams_.find(p->header.ssrc);
    if (it != streams_.end()) {
      StreamStats& s = it->second;
      // Counts payload bytes, not headers. The timestamp and time of this packet are the base from
      // which handle_timeout extrapolates.
      ++s.packets;
      s.octets += uint32_t(p->payload.size());
      s.sent = true;
      s.last_timestamp = p->header.timestamp;
      s.last_time = m.now;
      arm(m.now);
    }
  }
  return Interceptor::handle_write(std::move(m));
}

error::Result<void> SenderReportStage::handle_timeout(Instant now) {
  if (due(now)) {
    for (const auto& [ssrc, s] : streams_) {
      if (!s.sent) continue;
      rtcp::SenderReport sr;
      sr.ssrc = ssrc;
      sr.ntp_time = wall_.ntp(now);
      const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - s.last_time).count();
      // Carries the media clock on from the last packet to now: 20 ms at 90000 Hz adds 1800 ticks.
      // In 64 bits the product of nanoseconds and that rate would overflow after about 57 hours.
      // Time running backwards adds nothing.
      const unsigned __int128 ticks =
          elapsed > 0 ? (unsigned __int128)(uint64_t(elapsed)) * s.clock_rate / 1'000'000'000u : 0;
      sr.rtp_time = uint32_t(s.last_timestamp + uint32_t(uint64_t(ticks)));
      sr.packet_count = s.packets;
      sr.octet_count = s.octets;
      queue_write(rtcp_message(now, {rtcp::Packet(std::move(sr))}));
    }
  }
  return Interceptor::handle_timeout(now);
}

// ---- ReceiverReportStage ----

void ReceiverReportStage::bind_remote_stream(const StreamInfo& info) {
  StreamStats s;
  s.clock_rate = info.clock_rate;
  streams_.insert_or_assign(info.ssrc, s);
  Interceptor::bind_remote_stream(info);
}

void ReceiverReportStage::unbind_remote_stream(const StreamInfo& info) {
  streams_.erase(info.ssrc);
  Interceptor::unbind_remote_stream(info);
}

error::Result<void> ReceiverReportStage::handle_read(Message m) {
  if (const Packet* p = m.rtp()) {
    auto it = streams_.find(p->header.ssrc);
    if (it != streams_.end()) {
      StreamStats& s = it->second;
      const uint16_t seq = p->header.sequence_number;
      const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(m.now - s.first_arrival).count();
      if (!s.started) {
        s.started = true;
        s.base_seq = s.max_seq = seq;
        s.first_arrival = m.now;
        s.last_arrival_units = 0;
        s.last_timestamp = p->header.timestamp;
      } else {
        const uint16_t ahead = uint16_t(seq - s.max_seq);
        if (ahead != 0 && ahead < 0x8000) {
          // Ahead of max_seq and yet numerically smaller means the number has wrapped: from 65534
          // to 3 is 5 ahead and adds a cycle. Late packets and duplicates leave max_seq and cycles
          // alone but still count as received.
          if (seq < s.max_seq) ++s.cycles;
          s.max_seq = seq;
        }
        // Interarrival jitter (RFC 3550 6.4.1), in timestamp units.
        const int64_t arrival = int64_t((__int128)since * s.clock_rate / 1'000'000'000);
        // The signed 32-bit cast keeps the timestamp difference small across a wrap. At 90000 Hz,
        // packets 3000 ticks apart that arrive 40 ms apart give 3600 - 3000 = 600, which raises a
        // jitter of 0 to 37.5.
        const int64_t d = (arrival - s.last_arrival_units) - int32_t(p->header.timestamp - s.last_timestamp);
        s.jitter += (std::fabs(double(d)) - s.jitter) / 16.0;
        s.last_arrival_units = arrival;
        s.last_timestamp = p->header.timestamp;
      }
      ++s.received;
      arm(m.now);
    }
  } else if (const rtcp::Compound* c = m.rtcp()) {
    for (const auto& pkt : *c) {
      const auto* sr = pkt.as<rtcp::SenderReport>();
      if (!sr) continue;
      auto it = streams_.find(sr->ssrc);
      if (it == streams_.end()) continue;
      it->second.last_sender_report = uint32_t(sr->ntp_time >> 16);
      it->second.last_sender_report_time = m.now;
    }
  }
  return Interceptor::handle_read(std::move(m));
}

// Has a side effect: the totals are saved as the baseline for the next interval, so call it once
// per report sent. With base 100, highest 199 and 95 received, 100 were expected and 5 are lost.
// Duplicates can push the loss below zero.
rtcp::ReceptionReport ReceiverReportStage::report(uint32_t ssrc, StreamStats& s, Instant now) {
  rtcp::ReceptionReport r;
  r.ssrc = ssrc;
  const uint32_t extended_max = s.cycles * 65536u + s.max_seq;
  r.highest_sequence = extended_max;
  const uint64_t expected = uint64_t(extended_max) - s.base_seq + 1;
  r.set_lost_packets(int64_t(expected) - int64_t(s.received));
  const int64_t expected_interval = int64_t(expected - s.expected_prior);
  const int64_t received_interval = int64_t(s.received - s.received_prior);
  const int64_t lost_interval = expected_interval - received_interval;
  s.expected_prior = expected;
  s.received_prior = s.received;
  // A fraction in 1/256 units: 5 lost of 100 gives 1280 / 100 = 12. max_seq advances only with a
  // packet that is counted as received, so the loss stays below the expected number and the result
  // fits in 8 bits.
  r.fraction_lost = (expected_interval <= 0 || lost_interval <= 0) ? 0 : uint8_t((lost_interval << 8) / expected_interval);
  r.jitter = uint32_t(s.jitter);
  if (s.last_sender_report) {
    r.last_sender_report = *s.last_sender_report;
    const auto d = std::chrono::duration_cast<std::chrono::microseconds>(now - s.last_sender_report_time).count();
    // Microseconds become 1/65536 s units: 1.5 s gives 98304.
    r.delay_since_last_sender_report = d > 0 ? uint32_t(uint64_t(d) * 65536 / 1'000'000) : 0;
  }
  return r;
}

error::Result<void> ReceiverReportStage::handle_timeout(Instant now) {
  if (due(now)) {
    rtcp::ReceiverReport rr;
    rr.ssrc = options_.sender_ssrc;
    rtcp::Compound out;
    for (auto& [ssrc, s] : streams_) {
      if (!s.started) continue;
      rr.reports.push_back(report(ssrc, s, now));
      // The header's count field holds at most 31, so 40 streams make two packets, of 31 and 9
      // reports. The copy leaves rr with its SSRC, ready for the next batch.
      if (rr.reports.size() == 31) {
        out.emplace_back(rr);
        rr.reports.clear();
      }
    }
    if (!rr.reports.empty()) out.emplace_back(std::move(rr));
    if (!out.empty()) queue_write(rtcp_message(now, std::move(out)));
  }
  return Interceptor::handle_timeout(now);
}

// ---- TwccFeedbackStage ----

void TwccFeedbackStage::bind_remote_stream(const StreamInfo& info) {
  if (auto id = info.extension_id(uri::kTransportCc)) streams_.insert_or_assign(info.ssrc, *id);
  Interceptor::bind_remote_stream(info);
}

void TwccFeedbackStage::unbind_remote_stream(const StreamInfo& info) {
  streams_.erase(info.ssrc);
  Interceptor::unbind_remote_stream(info);
}

error::Result<void> TwccFeedbackStage::handle_read(Message m) {
  if (const Packet* p = m.rtp()) {
    auto it = streams_.find(p->header.ssrc);
    if (it != streams_.end()) {
      if (auto data = p->header.extension(it->second)) {
        if (auto ext = TransportCcExtension::parse(*data)) {
          // The first recorded packet sets time zero for all streams, because they share one
          // recorder and their arrival times must be comparable.
          if (!epoch_) epoch_ = m.now;
          const auto us = std::chrono::duration_cast<std::chrono::microseconds>(m.now - *epoch_).count();
          recorder_.record(p->header.ssrc, ext->sequence, us);
          arm(m.now);
        }
      }
    }
  }
  return Interceptor::handle_read(std::move(m));
}

error::Result<void> TwccFeedbackStage::handle_timeout(Instant now) {
  if (due(now) && !recorder_.empty()) {
    for (auto& f : recorder_.build()) queue_write(rtcp_message(now, {rtcp::Packet(std::move(f))}));
  }
  return Interceptor::handle_timeout(now);
}

// ---- TwccSequenceStage ----

void TwccSequenceStage::bind_local_stream(const StreamInfo& info) {
  if (auto id = info.extension_id(uri::kTransportCc)) streams_.insert_or_assign(info.ssrc, *id);
  Interceptor::bind_local_stream(info);
}

void TwccSequenceStage::unbind_local_stream(const StreamInfo& info) {
  streams_.erase(info.ssrc);
  Interceptor::unbind_local_stream(info);
}

error::Result<void> TwccSequenceStage::handle_write(Message m) {
  if (Packet* p = m.rtp()) {
    auto it = streams_.find(p->header.ssrc);
    if (it != streams_.end()) {
      const auto bytes = TransportCcExtension{next_sequence_}.bytes();
      // The counter is shared by all bound streams, giving one numbering across them. It advances
      // only when the extension was actually set, so a failed attempt leaves no gap that would
      // look like a lost packet.
      if (p->header.set_extension(it->second, bytes)) ++next_sequence_;
    }
  }
  return Interceptor::handle_write(std::move(m));
}

}  // namespace qs::rtp
