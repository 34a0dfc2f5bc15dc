// A recording injector, a fake display layer and a virtual clock around one
// injection state, as the input thread would hold it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "host/input/pointer.h"
#include "host/input/state.h"
#include "host/input/thread.h"
#include "platform/fake/display_server.h"
#include "platform/fake/input_injector.h"

namespace qs::host::input::testing {

// The mouse events the injector recorded since the last take, in order.
inline std::vector<platform::MouseEvent> take_mouse_events(platform::fake::RecordingInjector& injector) {
  std::vector<platform::MouseEvent> out;
  for (auto& e : injector.take_events())
    if (auto* m = std::get_if<platform::MouseEvent>(&e)) out.push_back(*m);
  return out;
}

// What an input thread runs on in tests: the recording injector, the fake
// display layer and the clock.
inline InputServices fake_services(std::shared_ptr<platform::fake::RecordingInjector> injector,
                                   std::shared_ptr<platform::DisplayServer> displays, Clock& clock) {
  InputServices s;
  s.make_injector = [injector = std::move(injector)]() -> Result<std::shared_ptr<platform::InputInjector>> {
    return injector;
  };
  s.displays = std::move(displays);
  s.clock = &clock;
  return s;
}

class InjectorFixture : public ::testing::Test {
 protected:
  InjectorFixture() { refresh_pointer_geometry(state); }

  std::vector<platform::MouseEvent> mouse_events() { return take_mouse_events(injector); }
  void advance(Duration d) { clock.advance(d); }

  platform::fake::RecordingInjector injector;
  platform::fake::FakeDisplayServer displays{{1920, 1080}};
  VirtualClock clock;
  bool visible = true;
  InjectorState state{injector, displays, clock, Environment{[this] { return visible; }}};
};

}  // namespace qs::host::input::testing
