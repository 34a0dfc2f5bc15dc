// A passthrough state on a virtual clock, wired to fake apps: each socket
// the passthrough opens is a new fake app (scripts queued per connection),
// and the statuses it reports are kept.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "host/gamepad/passthrough.h"
#include "tests/host/gamepad/fake_app.h"
#include "tests/support/log_capture.h"

namespace qs::host::gamepad::testing {

class PassthroughFixture : public ::testing::Test {
 protected:
  PassthroughFixture() {
    (void)test::log_lines();
    // The thread would sleep between unplug attempts; here time just moves.
    state.sleep_until = [this](Instant t) {
      if (t > clock.now()) clock.advance(t - clock.now());
    };
  }

  PassthroughState make_fixture_state() {
    return make_state(
        clock,
        [this]() -> Result<PadSocket> {
          if (refuse_connect) return fail(*refuse_connect);
          std::deque<Reply> script;
          if (!scripts.empty()) {
            script = std::move(scripts.front());
            scripts.pop_front();
          }
          apps.push_back(std::make_unique<FakeApp>(std::move(script), &clock));
          auto socket = apps.back()->connect(clock);
          if (socket && all_plugged) socket->plugged = {true, true, true, true};
          return socket;
        },
        std::make_shared<const std::function<void(const PadStatus&)>>(
            [this](const PadStatus& s) { statuses.push_back(s); }));
  }

  Instant now() const { return clock.now(); }
  void apply(PadCommand c) { apply_pad_event(state, std::move(c), clock.now()); }
  std::optional<Instant> pass() { return run_pass(state, clock.now()); }
  // Passes at every wanted instant up to `end`, then time stands at `end`.
  void run_until(Instant end) {
    for (;;) {
      const auto next = pass();
      if (!next || *next > end) break;
      if (*next > clock.now()) clock.advance(*next - clock.now());
    }
    if (end > clock.now()) clock.advance(end - clock.now());
  }
  void run_for(Duration d) { run_until(clock.now() + d); }

  static PadCommand state_cmd(std::uint8_t slot, std::uint16_t buttons, std::int16_t lx = 0) {
    PadState s;
    s.buttons = buttons;
    s.lx = lx;
    return pad_command::State{slot, s};
  }

  FakeApp& app(std::size_t i = 0) { return *apps.at(i); }
  // The frames app `i` received after waiting for `count` of them.
  std::vector<PadFrame> frames(std::size_t count, std::size_t i = 0) { return app(i).frames(count); }

  VirtualClock clock;
  std::deque<std::deque<Reply>> scripts;
  std::vector<std::unique_ptr<FakeApp>> apps;
  std::optional<std::string> refuse_connect;
  bool all_plugged = false;
  std::vector<PadStatus> statuses;
  PassthroughState state = make_fixture_state();
};

inline PadFrame report_frame(std::uint8_t app_slot, std::uint8_t seq, const PadState& s,
                             PadKind kind = PadKind::Xbox) {
  if (kind == PadKind::PlayStation) return make_frame(PadFrameKind::Report, app_slot, seq, playstation_report(s));
  return make_frame(PadFrameKind::Report, app_slot, seq, xbox_report(s));
}

inline PadFrame plug_frame(std::uint8_t app_slot, std::uint8_t seq, PadKind kind = PadKind::Xbox) {
  const auto k = static_cast<std::uint8_t>(kind);
  return make_frame(PadFrameKind::PlugIn, app_slot, seq, std::span(&k, 1));
}

}  // namespace qs::host::gamepad::testing
