// Arbitrary sequences of viewer input messages (and the session's commands
// between them) through the input thread's loop with the recording layer:
// no crash, no undefined behaviour, and at the end nothing stays pressed.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "host/input/thread.h"
#include "platform/fake/display_server.h"
#include "platform/fake/input_injector.h"

namespace {

using qs::host::input::InputCommand;
using Msg = qs::protocol::InputMessage;
namespace command = qs::host::input::command;
namespace fake = qs::platform::fake;

// Any double, NaN and infinities included: raw bytes half of the time.
double any_double(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) {
    // Going through the raw bits reaches every double, including NaN payloads, infinities and
    // denormals that a range could not yield. The memcpy keeps the reinterpretation defined, where
    // a pointer cast would break the aliasing rules.
    std::uint64_t bits = in.ConsumeIntegral<std::uint64_t>();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  // The interval covers 0 to 1, which is where the session's channel checks keep absolute moves,
  // and also goes past both of its ends.
  return in.ConsumeFloatingPointInRange<double>(-2.0, 2.0);
}

// A release only matches a press that used the same code. Two random strings would rarely agree,
// so this short list makes matching down and up pairs likely.
const char* const kCodes[] = {"KeyA", "ShiftLeft", "MetaLeft", "OSLeft", "Fn", "CapsLock", "MediaPlayPause",
                              "IntlYen", "Unidentified", "AudioVolumeMute", "Digit1", ""};

std::string any_code(FuzzedDataProvider& in) {
  // ConsumeIntegralInRange includes both ends, hence the - 1. Without it the index could run one
  // past the array.
  if (in.ConsumeBool()) return kCodes[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kCodes) - 1)];
  return in.ConsumeRandomLengthString(80);
}

// The braces in each case matter: a braced list is evaluated left to right, so the same input
// bytes always build the same message. With a plain function call the order would be unspecified
// and a saved input might replay differently.
Msg any_message(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 8)) {
    case 0: return Msg::MouseMove{any_double(in), any_double(in)};
    case 1: return Msg::MouseRelative{any_double(in), any_double(in)};
    case 2: return Msg::MouseDown{in.ConsumeIntegralInRange<std::uint8_t>(0, 6), any_double(in), any_double(in)};
    case 3: return Msg::MouseUp{in.ConsumeIntegralInRange<std::uint8_t>(0, 6), any_double(in), any_double(in)};
    case 4: return Msg::Wheel{any_double(in), any_double(in)};
    case 5: return Msg::KeyDown{any_code(in), in.ConsumeRandomLengthString(8)};
    case 6: return Msg::KeyUp{any_code(in), in.ConsumeRandomLengthString(8)};
    case 7: return Msg::Probe{any_double(in)};
    default: return Msg::Gamepad{in.ConsumeIntegral<std::uint8_t>(), {}, {}, std::nullopt};
  }
}

// The identity of what a recorded event presses or releases.
std::optional<std::pair<std::string, bool>> press_of(const fake::Posted& p) {
  // The letter in front keeps the kinds apart in one map: key code 5 becomes "k5" and mouse button
  // 5 becomes "b5", so releasing one cannot hide the other still being held.
  if (auto* k = std::get_if<fake::KeyPosted>(&p)) return std::pair{"k" + std::to_string(k->code), k->press};
  if (auto* m = std::get_if<fake::MediaKeyPosted>(&p))
    return std::pair{"m" + std::to_string(static_cast<int>(m->key)), m->press};
  if (auto* u = std::get_if<fake::UnicodePosted>(&p)) {
    std::string id = "u";
    // Each UTF-16 unit is written as a number followed by a comma, so "ab" gives "u97,98,".
    // Without the commas, units 1 and 23 would read the same as 12 and 3.
    for (char16_t c : u->text) id += std::to_string(c) + ",";
    return std::pair{id, u->press};
  }
  if (auto* e = std::get_if<qs::platform::MouseEvent>(&p)) {
    using T = qs::platform::MouseEventType;
    bool down = e->type == T::LeftDown || e->type == T::RightDown || e->type == T::OtherDown;
    bool up = e->type == T::LeftUp || e->type == T::RightUp || e->type == T::OtherUp;
    // Once one of the two is true, down alone tells press from release. Any other mouse event
    // falls through to nullopt and leaves the held state alone.
    if (down || up) return std::pair{"b" + std::to_string(e->button_number), down};
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // Shared with the loop through make_injector, so the recording can still be read after the loop
  // has finished.
  auto injector = std::make_shared<fake::RecordingInjector>();
  auto displays = std::make_shared<fake::FakeDisplayServer>(qs::platform::PixelSize{1920, 1080});
  displays->set_displays({{1, 0, 0, 1920, 1080, true}, {2, -1920, 0, 1920, 1200, false}});
  qs::VirtualClock clock;

  auto [tx, rx] = qs::host::input::make_command_channel<InputCommand>(qs::host::input::kCommandCapacity);
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Events of another generation are dropped; the rest are handled.
  const std::uint64_t current = 1, stale = 0;
  // An exhausted provider keeps returning the low end of a range, which would queue Wake commands
  // endlessly, so the loop also stops when the bytes run out.
  for (int i = 0; i < 400 && in.remaining_bytes() > 0; ++i) {
    InputCommand cmd;
    // Five of the thirteen values are session commands; the other eight, 5 to 12, fall to the
    // default and become viewer events.
    switch (in.ConsumeIntegralInRange(0, 12)) {
      case 0: cmd = command::Wake{}; break;
      case 1: cmd = command::ReleaseAll{}; break;
      case 2: cmd = command::ReleaseAndRefresh{}; break;
      case 3: cmd = command::RefreshDisplays{}; break;
      // The numbers 0 to 3 include the 1 and 2 that head the display entries above, and two that
      // match neither.
      case 4: cmd = command::SetTarget{{static_cast<qs::host::input::TargetDisplay::Kind>(in.ConsumeIntegralInRange(0, 2)),
                                        in.ConsumeIntegralInRange<std::uint32_t>(0, 3)}}; break;
      // One value in ten marks the event with the stale generation.
      default: cmd = command::Event{in.ConsumeIntegralInRange(0, 9) == 0 ? stale : current,
                                    any_message(in)};
    }
    // Nothing reads the channel until the loop runs further down on this same thread, so a send
    // that waited for room would hang. A refused send just ends the filling, and what is already
    // queued still runs.
    if (tx.try_send(std::move(cmd)) != qs::host::input::SendResult::Sent) break;
  }
  // The first command sees the generation move: held input (none yet) is
  // released, as when a session begins.
  generation->store(current);
  { auto drop = std::move(tx); }
  qs::host::input::InputServices services;
  services.make_injector = [&]() -> qs::Result<std::shared_ptr<qs::platform::InputInjector>> { return injector; };
  services.displays = displays;
  services.clock = &clock;
  // Runs on the calling thread, so the recording is complete when it returns. The sender has to be
  // gone by now, since an open channel could leave the loop waiting for more commands.
  qs::host::input::injector_loop(std::move(rx), generation, std::move(services));

  // Later events overwrite earlier ones, so only the final state for each id counts: down, down,
  // up on one key ends as false and passes.
  std::map<std::string, bool> last;
  for (const auto& p : injector->events())
    if (auto id = press_of(p)) last[id->first] = id->second;
  for (const auto& [id, pressed] : last)
    if (pressed) std::abort();  // still held after the thread ended
  return 0;
}
