// The path-feedback stage in a chain of its own, driven on made-up instants:
// packets written (numbered), resends injected further in as the NACK
// responder would, and transport-wide feedback built by the stack's own
// recorder from arrival times the test chooses.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "transport/cc/path_feedback.h"
#include "transport/rtp/extensions.h"
#include "transport/rtp/twcc.h"

namespace qs::cc::testing {

using namespace std::chrono_literals;

// A stage that hands out packets the test gives it, as a stage inside the
// path stage making resends would.
class Injector final : public rtp::Interceptor {
 public:
  std::string_view name() const override { return "injector"; }
  void inject(rtp::Message m) { queue_write(std::move(m)); }
};

inline rtp::Message message(Instant now, rtp::MessageBody body) {
  rtp::Message m;
  m.now = now;
  m.body = std::move(body);
  return m;
}

struct PathHarness {
  static constexpr std::uint32_t kSsrc = 0x11112222;
  static constexpr std::uint8_t kExtensionId = 5;
  // Header 12 + one-byte extension block 8.
  static constexpr std::size_t kHeaderBytes = 20;

  std::shared_ptr<PathHandles> handles = std::make_shared<PathHandles>();
  std::unique_ptr<rtp::Interceptor> chain;
  PathFeedback* stage = nullptr;
  Injector* injector = nullptr;
  Instant t0 = Instant{} + std::chrono::hours(10);
  std::uint16_t next_seq = 1000;

  explicit PathHarness(std::uint32_t initial_rate_kbps) {
    auto s = std::make_unique<PathFeedback>(handles, initial_rate_kbps);
    auto i = std::make_unique<Injector>();
    stage = s.get();
    injector = i.get();
    std::vector<std::unique_ptr<rtp::Interceptor>> stages;
    stages.push_back(std::move(s));
    stages.push_back(std::move(i));
    chain = rtp::build_chain(std::move(stages));
    rtp::StreamInfo info;
    info.ssrc = kSsrc;
    info.header_extensions = {{std::string(rtp::uri::kTransportCc), kExtensionId}};
    chain->bind_local_stream(info);
  }

  // A packet whose wire size (RTP size + 40) is `wire_bytes` once numbered.
  rtp::Packet packet(std::size_t wire_bytes, std::uint32_t ssrc = kSsrc) {
    rtp::Packet p;
    p.header.ssrc = ssrc;
    p.header.payload_type = 102;
    p.header.sequence_number = next_seq++;
    p.payload.assign(wire_bytes - kWireOverhead - kHeaderBytes, 0xAB);
    return p;
  }

  std::vector<rtp::Message> drain() {
    std::vector<rtp::Message> out;
    while (auto m = chain->poll_write()) out.push_back(std::move(*m));
    return out;
  }

  // Writes a new packet at `at` and returns what left the chain.
  std::vector<rtp::Message> send(Instant at, std::size_t wire_bytes = 1000) {
    EXPECT_TRUE(chain->handle_write(message(at, packet(wire_bytes))).has_value());
    return drain();
  }

  // Hands `m` out again from inside at `at`; true when it left.
  bool resend(rtp::Message m, Instant at) {
    m.now = at;
    injector->inject(std::move(m));
    return !drain().empty();
  }

  static std::uint16_t number_of(const rtp::Message& m) {
    auto ext = m.rtp()->header.extension(kExtensionId);
    return std::uint16_t((*ext)[0] << 8 | (*ext)[1]);
  }

  void feedback(Instant now, const rtp::rtcp::TransportCcFeedback& f) {
    EXPECT_TRUE(chain->handle_read(message(now, rtp::rtcp::Compound{f})).has_value());
    while (chain->poll_read()) {
    }
  }

  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lock(handles->state_lock);
    return f(handles->state);
  }
};

// A stream of one packet per millisecond through a path the test shapes:
// each packet reaches the viewer 20 ms after it was sent plus an extra delay
// of the test's choosing, or, with a capacity set, no earlier than the
// previous arrival plus its wire time at that capacity. Feedback reports
// what arrived by the instant it is given.
struct PathFlow {
  PathHarness& h;
  std::size_t wire_bytes = 1000;  // 8000 kbit/s at one packet per ms
  std::function<Duration(Instant)> extra = [](Instant) { return Duration::zero(); };
  std::optional<double> capacity_kbps;
  Instant clock;
  rtp::TwccRecorder recorder{0x99};
  std::deque<std::pair<std::uint16_t, Instant>> in_flight;  // (number, arrival)
  std::optional<Instant> last_arrival;

  explicit PathFlow(PathHarness& harness) : h(harness), clock(harness.t0) {}

  // Sends one packet each millisecond up to (not including) `until`.
  void send_until(Instant until) {
    for (; clock < until; clock += 1ms) {
      auto left = h.send(clock, wire_bytes);
      Instant arrival = clock + 20ms + extra(clock);
      if (capacity_kbps && last_arrival) {
        const auto wire_time = std::chrono::duration_cast<Duration>(
            std::chrono::duration<double, std::micro>(double(wire_bytes) * 8 * 1000 / *capacity_kbps));
        arrival = std::max(arrival, *last_arrival + wire_time);
      }
      last_arrival = arrival;
      for (const auto& m : left) in_flight.emplace_back(PathHarness::number_of(m), arrival);
    }
  }

  // Feedback at `now` for every packet that arrived by then.
  void feedback_at(Instant now) {
    send_until(now);
    bool any = false;
    for (auto it = in_flight.begin(); it != in_flight.end();) {
      if (it->second > now) {
        ++it;
        continue;
      }
      // The viewer's clock: any offset from the host's.
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(it->second - h.t0).count() + 1'000'000'000;
      recorder.record(PathHarness::kSsrc, it->first, us);
      it = in_flight.erase(it);
      any = true;
    }
    if (!any) return;
    for (const auto& f : recorder.build()) h.feedback(now, f);
  }

  // Feedback every `every` from the current instant up to `until`.
  void run(Instant until, Duration every = 10ms) {
    for (Instant t = clock + every; t <= until; t += every) feedback_at(t);
  }
};

}  // namespace qs::cc::testing
