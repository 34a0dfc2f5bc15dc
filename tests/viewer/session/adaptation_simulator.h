// A trace-driven model of one session's video path for the quality
// adaptation: each second the host sends at the target the viewer asked for,
// the path carries at most its capacity, the excess is lost and queues up as
// extra round-trip time, and the trace adds loss bursts and RTT spikes. The
// adaptation sees what a viewer would measure and answers with `quality`
// messages, which the model applies to the next second.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "viewer/session/adaptation.h"
#include "viewer/session/state.h"

namespace qs::viewer::test {

class NullSink : public Sink {
 public:
  void frame(Frame) override {}
  void status(Status) override {}
};

// One second of the path.
struct PathSecond {
  std::uint32_t capacity_kbps = 20000;
  double burst_loss = 0;  // loss on top of any overload
  double rtt_ms = 30;     // the path's round trip without queueing
};

// A trace of capacity steps: `seconds` seconds at each capacity.
inline std::vector<PathSecond> steps(std::initializer_list<std::pair<std::uint32_t, int>> parts, double rtt = 30) {
  std::vector<PathSecond> out;
  for (auto [capacity, seconds] : parts) {
    for (int i = 0; i < seconds; ++i) out.push_back({capacity, 0, rtt});
  }
  return out;
}

// What one simulated second saw and did.
struct SecondOutcome {
  std::uint32_t target_before = 0;
  std::uint32_t target_after = 0;
  std::uint32_t ceiling = 0;
  std::uint32_t hold_before = 0;
  double loss = 0;
  double rtt = 0;
  std::size_t quality_messages = 0;
  std::optional<std::uint32_t> asked_height;
};

class AdaptationSimulator {
 public:
  // A session at `height` and `fps` whose first bitrate is the ladder's.
  explicit AdaptationSimulator(std::uint32_t height = 1080, std::uint32_t fps = 60, Options options = {})
      : shared_(session::make_shared_state(
            options,
            {.height = height, .bitrate_kbps = rate::bitrate_for_height(height, fps), .fps = fps},
            std::make_shared<NullSink>(), nullptr)),
        adaptation_(Adaptation::for_session(shared_.controller, shared_.cells,
                                            rate::bitrate_for_height(height, fps))),
        fps_(fps) {}

  Adaptation& adaptation() { return adaptation_; }
  QualityShared& quality() { return *shared_.controller.quality; }
  Controller& controller() { return shared_.controller; }

  // Runs one second of the path and the adaptation's answer to it.
  SecondOutcome step(const PathSecond& path) {
    SecondOutcome out;
    out.target_before = adaptation_.target;
    out.hold_before = adaptation_.hold;
    const double sent = adaptation_.target;
    const double capacity = std::max<std::uint32_t>(path.capacity_kbps, 1);
    const double overload = sent > capacity ? (sent - capacity) / sent : 0.0;
    out.loss = std::min(1.0, overload + path.burst_loss);
    // Excess traffic queues up: up to 400 ms more round trip.
    out.rtt = path.rtt_ms + std::min(400.0, sent > capacity ? 400.0 * (sent - capacity) / capacity : 0.0);
    const double delivered = std::min(sent, capacity) * (1.0 - std::min(1.0, path.burst_loss));
    adaptation_.second(out.loss, out.rtt, static_cast<std::uint32_t>(delivered), fps_);
    out.target_after = adaptation_.target;
    out.ceiling = adaptation_.ceiling;
    for (const auto& q : take_sent()) {
      ++out.quality_messages;
      out.asked_height = q.max_height;
    }
    return out;
  }

  // The `quality` messages queued since the last call.
  std::vector<protocol::control::Quality> take_sent() {
    std::vector<protocol::control::Quality> out;
    while (auto m = shared_.queues.control_queue.try_recv()) {
      if (const auto* q = std::get_if<protocol::control::Quality>(&*m)) out.push_back(*q);
    }
    return out;
  }

  std::vector<SecondOutcome> run(const std::vector<PathSecond>& trace) {
    std::vector<SecondOutcome> out;
    out.reserve(trace.size());
    for (const auto& s : trace) out.push_back(step(s));
    return out;
  }

 private:
  session::Shared shared_;
  Adaptation adaptation_;
  std::uint32_t fps_;
};

}  // namespace qs::viewer::test
