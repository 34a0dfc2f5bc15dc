// Game controllers that tests script: pads appear, change and leave from the
// test's thread; the layer's user sees each change after its next pump, as
// with a real library. Creation can be made to fail.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/game_controllers.h"

namespace qs::platform::fake {

class FakeGameControllers final : public GameControllers {
 public:
  struct Pad {
    std::string name;
    std::optional<std::uint16_t> vendor;
    std::map<PadButton, double> buttons;  // a button not listed is unavailable
    std::map<PadAxis, double> axes;
  };

  // Script (any thread).
  PadId add(std::string name, std::optional<std::uint16_t> vendor = std::nullopt);
  void remove(PadId id);
  void set_button(PadId id, PadButton button, double value);
  void set_axis(PadId id, PadAxis axis, double value);
  int pumps() const;

  // GameControllers
  void pump() override;
  std::vector<PadId> connected() const override;
  std::string name(PadId id) const override;
  std::optional<std::uint16_t> vendor(PadId id) const override;
  std::optional<double> button(PadId id, PadButton button) const override;
  std::optional<double> axis(PadId id, PadAxis axis) const override;

 private:
  mutable std::mutex mutex_;
  PadId next_ = 1;
  int pumps_ = 0;
  std::map<PadId, Pad> scripted_;
  std::map<PadId, Pad> seen_;  // as of the last pump
};

// A factory for the controller thread: hands out `pads` (shared with the
// test), or fails with `failure` when it is set.
struct FakeGameControllersFactory {
  std::shared_ptr<FakeGameControllers> pads = std::make_shared<FakeGameControllers>();
  std::optional<std::string> failure;

  Result<std::shared_ptr<GameControllers>> operator()() const;
};

}  // namespace qs::platform::fake
