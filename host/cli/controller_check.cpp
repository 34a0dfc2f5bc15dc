/*
 * Plays a fixed sequence of controller states through slot 0 so that a person can watch them
 * arrive, then reports whether a controller ever became ready. Each step sends one complete state
 * and waits; the calls give no result of their own, so success comes only from the status
 * observer, which sets a flag that is read after the handle is released.
 */
#include "host/cli/controller_check.h"

#include <array>
#include <atomic>
#include <memory>

#include "base/clock_wait.h"
#include "host/gamepad/handover.h"

namespace qs::host::cli {

namespace {

constexpr auto kFirstHold = std::chrono::seconds(3);
constexpr auto kShowTime = std::chrono::milliseconds(250);
constexpr auto kFinishTime = std::chrono::milliseconds(500);
constexpr std::size_t kButtons = 17;
constexpr std::size_t kAxes = 4;
// Button 8 is "back"/"share"; the DualShock 4 check leaves it out.
constexpr std::size_t kShareButton = 8;

class Check {
 public:
  Check(gamepad::PadKind kind, ControllerCheckEnv& env) : kind_(kind), env_(env) {
    handle_.clock = env.clock;
    handle_.connector = env.connector;
    // Captures the shared flag and the console by value, not `this`, so the callback stays valid
    // even if it outlives the Check.
    handle_.observer = std::make_shared<const std::function<void(const gamepad::PadStatus&)>>(
        [seen = seen_, console = env.console](const gamepad::PadStatus& status) {
          if (std::holds_alternative<gamepad::pad_status::Ready>(status)) {
            *seen = true;
          } else if (console) {
            console->err(gamepad::to_string(status) + "\n");
          }
        });
  }

  Result<void> run() {
    hold(std::nullopt, std::nullopt, kFirstHold);
    for (std::size_t b = 1; b <= 15; ++b) {
      if (b == kShareButton && kind_ == gamepad::PadKind::PlayStation) continue;
      hold(b, std::nullopt, kShowTime);
    }
    hold(std::nullopt, std::pair{std::size_t{0}, 1.0f}, kShowTime);
    hold(std::nullopt, std::pair{std::size_t{1}, -1.0f}, kShowTime);
    hold(std::nullopt, std::pair{std::size_t{2}, 1.0f}, kShowTime);
    hold(std::nullopt, std::pair{std::size_t{3}, -1.0f}, kShowTime);
    // The last step leaves axis 3 at -1, so everything is released and given time before the
    // handle goes.
    gamepad::send_if_running(handle_, gamepad::pad_command::ReleaseAll{});
    sleep(kFinishTime);
    handle_.release();
    if (*seen_) return {};
    return fail("no controller: Xbox Wireless Controller or DualShock 4 via the Quillstone app (macOS 15 or later)");
  }

 private:
  // One state in slot 0: the given button pressed (button 0 with none), all
  // axes at rest but the given one; the kind switched first when it
  // differs; then the wait.
  void hold(std::optional<std::size_t> pressed, std::optional<std::pair<std::size_t, float>> axis, Duration wait) {
    // Built from zero each time, so a step also lets go of the previous one: hold(3, ...) sends
    // button 3 at 1 and button 0 back at 0.
    std::array<float, kButtons> buttons{};
    std::array<float, kAxes> axes{};
    if (!axis) buttons[pressed.value_or(0)] = 1.0f;
    if (axis) axes[axis->first] = axis->second;
    gamepad::switch_kind(handle_, 0, kind_);
    gamepad::take_over(handle_, 0, buttons, axes);
    sleep(wait);
  }

  void sleep(Duration d) {
    if (env_.sleep) return env_.sleep(d);
    block_until(*env_.clock, env_.clock->now() + d);
  }

  gamepad::PadKind kind_;
  ControllerCheckEnv& env_;
  std::shared_ptr<std::atomic<bool>> seen_ = std::make_shared<std::atomic<bool>>(false);
  gamepad::GamepadHandle handle_;
};

}  // namespace

// Matches exactly: "PS" or an unknown text gives Xbox, not an error.
gamepad::PadKind controller_check_kind(const std::string& kind) {
  return kind == "ps" ? gamepad::PadKind::PlayStation : gamepad::PadKind::Xbox;
}

Result<void> controller_check(const std::string& kind, ControllerCheckEnv& env) {
  return Check(controller_check_kind(kind), env).run();
}

}  // namespace qs::host::cli
