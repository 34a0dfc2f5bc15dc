// What the interceptor-chain tests and the RTP benchmark share: the video
// stream the sessions bind, RTP messages, the standard feedback stages, and a
// sender and a receiver chain joined by a lossy in-memory link on a virtual
// clock. Free of the test framework, so that benchmarks can use it too.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "transport/rtp/extensions.h"
#include "transport/rtp/stages.h"

namespace qs::rtp::test {

inline constexpr uint32_t kVideoSsrc = 0x11223344;
inline constexpr uint8_t kTwccId = 3;

inline StreamInfo video_stream() {
  StreamInfo s;
  s.ssrc = kVideoSsrc;
  s.payload_type = 102;
  s.mime_type = "video/H264";
  s.clock_rate = 90000;
  s.rtcp_feedback = {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}};
  s.header_extensions = {{std::string(uri::kTransportCc), kTwccId}};
  return s;
}

// A packet of the video stream with `payload` bytes of the sequence
// number's low byte.
inline Message rtp_message(Instant now, uint16_t seq, uint32_t ts = 0, size_t payload = 100) {
  Packet p;
  p.header.payload_type = 102;
  p.header.sequence_number = seq;
  p.header.timestamp = ts;
  p.header.ssrc = kVideoSsrc;
  p.payload.assign(payload, uint8_t(seq));
  Message m;
  m.now = now;
  m.body = std::move(p);
  return m;
}

inline std::vector<Message> drain_writes(Interceptor& chain) {
  std::vector<Message> out;
  while (auto m = chain.poll_write()) out.push_back(std::move(*m));
  return out;
}

// Appends the report, NACK and transport-wide feedback stages, in the
// order the host builds them.
inline void add_feedback_stages(std::vector<std::unique_ptr<Interceptor>>& v) {
  v.push_back(std::make_unique<SenderReportStage>());
  v.push_back(std::make_unique<ReceiverReportStage>());
  v.push_back(std::move(NackGenerator::create()).value());
  v.push_back(std::move(NackResponder::create()).value());
  v.push_back(std::make_unique<TwccFeedbackStage>());
}

// A sender and a receiver chain joined by an in-memory link that loses
// chosen transmissions; everything crosses the link as bytes. The first
// thing that goes wrong (a stage error, bytes that do not parse back) is
// kept in `failure` and stops the link.
struct LossyLink {
  std::unique_ptr<Interceptor> sender;
  std::unique_ptr<Interceptor> receiver;
  VirtualClock clock;
  // (sequence number, transmission index) pairs the link drops.
  std::set<std::pair<uint16_t, int>> drop;
  // Or a rule for it.
  std::function<bool(uint16_t seq, int transmission)> lose;
  std::map<uint16_t, int> transmissions;
  std::map<uint16_t, Instant> first_sent;
  std::map<uint16_t, std::vector<uint8_t>> delivered;  // seq -> payload
  std::map<uint16_t, Instant> delivered_at;            // seq -> first arrival
  std::map<uint16_t, uint16_t> sent_twcc;              // seq -> first transport-wide number
  std::map<uint16_t, std::vector<uint16_t>> received_twcc;
  int nacks = 0;
  int receiver_reports = 0;
  int twcc_feedbacks = 0;
  int sender_reports = 0;
  std::string failure;

  LossyLink() {
    std::vector<std::unique_ptr<Interceptor>> s;
    s.push_back(std::make_unique<TwccSequenceStage>());
    s.push_back(std::make_unique<SenderReportStage>());
    s.push_back(std::move(NackResponder::create()).value());
    sender = build_chain(std::move(s));
    std::vector<std::unique_ptr<Interceptor>> r;
    r.push_back(std::make_unique<TwccFeedbackStage>(TwccFeedbackOptions{.sender_ssrc = 9}));
    r.push_back(std::make_unique<ReceiverReportStage>(ReceiverReportOptions{.sender_ssrc = 9}));
    r.push_back(std::move(NackGenerator::create({.sender_ssrc = 9})).value());
    receiver = build_chain(std::move(r));
    sender->bind_local_stream(video_stream());
    receiver->bind_remote_stream(video_stream());
  }

  bool ok() const { return failure.empty(); }

  // Sends one packet of the video stream and carries what follows from it.
  void send(uint16_t seq, uint32_t ts) {
    check(sender->handle_write(rtp_message(clock.now(), seq, ts)), "sender write");
    pump();
  }

  void to_receiver(const Message& m) {
    const Packet& p = *m.rtp();
    const uint16_t seq = p.header.sequence_number;
    const int n = transmissions[seq]++;
    auto twcc = TransportCcExtension::parse(*p.header.extension(kTwccId))->sequence;
    if (n == 0) {
      sent_twcc[seq] = twcc;
      first_sent[seq] = clock.now();
    }
    if (drop.count({seq, n}) || (lose && lose(seq, n))) return;
    auto parsed = Packet::parse(*p.serialize());
    if (!check(parsed, "RTP bytes")) return;
    Message in;
    in.now = clock.now();
    in.body = std::move(*parsed);
    if (!check(receiver->handle_read(std::move(in)), "receiver read")) return;
    while (auto got = receiver->poll_read()) {
      const Packet& q = *got->rtp();
      delivered[q.header.sequence_number] = q.payload;
      delivered_at.emplace(q.header.sequence_number, clock.now());
      received_twcc[q.header.sequence_number].push_back(
          TransportCcExtension::parse(*q.header.extension(kTwccId))->sequence);
    }
  }

  void to_sender(const Message& m) {
    auto parsed = rtcp::parse(*rtcp::serialize(*m.rtcp()));
    if (!check(parsed, "RTCP bytes")) return;
    for (const auto& p : *parsed) {
      nacks += p.as<rtcp::GenericNack>() != nullptr;
      receiver_reports += p.as<rtcp::ReceiverReport>() != nullptr;
      twcc_feedbacks += p.as<rtcp::TransportCcFeedback>() != nullptr;
    }
    Message in;
    in.now = clock.now();
    in.body = std::move(*parsed);
    if (!check(sender->handle_read(std::move(in)), "sender read")) return;
    while (sender->poll_read()) {
    }
  }

  void pump() {
    for (int round = 0; round < 4 && ok(); ++round) {
      for (auto& m : drain_writes(*sender)) {
        if (m.rtp()) to_receiver(m);
        else sender_reports += 1;
      }
      for (auto& m : drain_writes(*receiver)) to_sender(m);
    }
  }

  void timers() {
    const Instant now = clock.now();
    if (auto d = sender->poll_timeout(); d && *d <= now) check(sender->handle_timeout(now), "sender timeout");
    if (auto d = receiver->poll_timeout(); d && *d <= now) check(receiver->handle_timeout(now), "receiver timeout");
  }

  void step(Duration d) {
    clock.advance(d);
    timers();
    pump();
  }

 private:
  template <class R>
  bool check(const R& r, const char* what) {
    if (r) return true;
    if (failure.empty()) failure = std::string(what) + ": " + r.error().to_string();
    return false;
  }
};

// What one run of the random-loss simulation ends with.
struct LossRun {
  std::string failure;              // empty when every stage and codec step worked
  std::vector<uint16_t> never_delivered;
  int resent = 0;                   // transmissions beyond the first
  // For each packet whose first transmission was lost: from that first
  // transmission to its delivery.
  std::vector<Duration> recovery;
};

// Sends packets 0..`last` of the video stream 2 ms apart over a link that
// loses every transmission, resends included, at `rate` (drawn from
// `seed`). The first and the last packet always arrive: the receiver learns
// of a loss only from arrivals on both sides of it (a stream's lost start is
// the keyframe request's business). Then lets 1.5 s pass for the resends.
inline LossRun run_random_loss(double rate, uint32_t seed, uint16_t last = 400) {
  using namespace std::chrono_literals;
  LossyLink link;
  std::mt19937 rng{seed};
  link.lose = [&](uint16_t seq, int) {
    return seq != 0 && seq != last && std::uniform_real_distribution<>(0, 1)(rng) < rate;
  };
  for (uint16_t seq = 0; seq <= last && link.ok(); ++seq) {
    link.send(seq, seq * 3000u);
    link.step(2ms);
  }
  for (int i = 0; i < 300 && link.ok(); ++i) link.step(5ms);
  LossRun run;
  run.failure = link.failure;
  for (uint16_t seq = 0; seq <= last; ++seq) {
    auto at = link.delivered_at.find(seq);
    if (at == link.delivered_at.end()) {
      run.never_delivered.push_back(seq);
      continue;
    }
    const int sent = link.transmissions[seq];
    run.resent += sent - 1;
    if (sent > 1 && at->second != link.first_sent[seq]) run.recovery.push_back(at->second - link.first_sent[seq]);
  }
  return run;
}

}  // namespace qs::rtp::test
