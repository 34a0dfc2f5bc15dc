// Game controllers on Linux: evdev devices read through libevdev. The input
// folder is rescanned on every pump for new gamepads (devices with the
// gamepad's south button); the standard gamepad codes map onto the standard
// buttons, the hat onto the d-pad, absolute axes are scaled to −1 … 1 with Y
// turned so that up is positive, and the vendor comes from the device id.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/result.h"
#include "platform/game_controllers.h"

struct libevdev;

namespace qs::platform::linux_impl {

// A button's value on a device: the analog trigger axis when it has one,
// the hat for the d-pad, else its key. None when it has neither.
std::optional<double> read_button(const libevdev* dev, PadButton button);
// An axis scaled from its range to −1 … 1, Y turned up-positive.
std::optional<double> read_axis(const libevdev* dev, PadAxis axis);
// True for a device that reports the gamepad buttons.
bool is_gamepad(const libevdev* dev);

class EvdevGameControllers final : public GameControllers {
 public:
  // Fails when `folder` cannot be read at all.
  static Result<std::unique_ptr<EvdevGameControllers>> open(std::filesystem::path folder = "/dev/input");
  ~EvdevGameControllers() override;

  void pump() override;
  std::vector<PadId> connected() const override;
  std::string name(PadId id) const override;
  std::optional<std::uint16_t> vendor(PadId id) const override;
  std::optional<double> button(PadId id, PadButton button) const override;
  std::optional<double> axis(PadId id, PadAxis axis) const override;

 private:
  struct Device;
  explicit EvdevGameControllers(std::filesystem::path folder);
  void rescan();
  const Device* find(PadId id) const;

  std::filesystem::path folder_;
  PadId next_ = 1;
  std::map<PadId, std::unique_ptr<Device>> devices_;
  // Event files that are not gamepads or could not be opened, by path and
  // inode, so that a rescan does not open them again.
  std::set<std::pair<std::string, std::uint64_t>> skipped_;
};

}  // namespace qs::platform::linux_impl
