// Game controllers for the host: a thread named "gamepads" polls up to four
// controllers every 8 ms, gives each a slot 0 … 3 and sends its state as a
// "gp" input message in the standard gamepad layout whenever it changes, at
// least once a second while it is held unchanged, and as an empty state when
// the controller goes away or the window goes to the background.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "platform/game_controllers.h"
#include "protocol/input.h"

namespace qs::viewer::gamepads {

// The window is the key window (written by the window layer); while false
// the controllers are paused.
inline std::atomic<bool> FOCUSED{true};
// Connected controllers, counted on every pass while a session runs (read
// by the statistics).
inline std::atomic<std::uint64_t> CONNECTED{0};

// What the thread needs of the window's connection.
class Link {
 public:
  virtual ~Link() = default;
  // A session runs (the connection's controller slot holds one).
  virtual bool session_running() const = 0;
  // The connection's controller-input switch.
  virtual bool controller_input() const = 0;
  // Queues one input message for the running session.
  virtual void input(protocol::InputMessage message) = 0;
};

// Creates the game-controller context (on the thread that will use it).
using Library = std::function<Result<std::shared_ptr<platform::GameControllers>>()>;

// The library of this platform: evdev devices under /dev/input.
Library system_library();

// One controller's state: 17 button values and 4 axis values, each clamped
// and rounded to two decimals, the Y axes negated (down positive).
std::pair<std::vector<float>, std::vector<float>> snapshot(const platform::GameControllers& pads,
                                                           platform::PadId id);

// USB vendor 1356, or a name saying PlayStation, DualShock, DualSense, PS4
// or PS5 (any case).
bool playstation(std::optional<std::uint16_t> vendor, std::string_view name);

// The thread's state and one polling pass; `run` calls `pass` every 8 ms.
class Poller {
 public:
  Poller(Link& link, platform::GameControllers& pads) : link_(link), pads_(pads) {}
  void pass(Instant now);

 private:
  struct Sent {
    std::vector<float> buttons;
    std::vector<float> axes;
    Instant at;
    std::uint8_t slot = 0;
  };
  void send_empty(std::uint8_t slot);

  Link& link_;
  platform::GameControllers& pads_;
  std::map<platform::PadId, Sent> sent_;
  bool had_session_ = false;
  bool paused_ = false;
};

// The thread body: creates the library context (logging "controllers
// unavailable: {}" and returning when it fails), then polls every 8 ms on
// `clock` until `stop` is requested (never, in the program).
void run(Link& link, const Library& library, Clock& clock, std::stop_token stop = {});

// Spawns the detached "gamepads" thread running `run` on the real clock. A
// failed spawn is logged as "controllers unavailable: {}".
void start(std::shared_ptr<Link> link, Library library = system_library());

}  // namespace qs::viewer::gamepads
