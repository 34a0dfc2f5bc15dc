/*
 * Holds two maps of pads: the test's calls edit the scripted one, and the reading methods look
 * only at the seen one. pump() copies the first over the second, so a pad that is added, changed
 * or removed shows up after the next pump and not before. One mutex guards both maps, so a pump
 * never picks up half of an edit.
 */
#include "platform/fake/game_controllers.h"

namespace qs::platform::fake {

PadId FakeGameControllers::add(std::string name, std::optional<std::uint16_t> vendor) {
  std::lock_guard lock(mutex_);
  // Ids count up from 1 and are not reused after a removal.
  const PadId id = next_++;
  Pad pad;
  pad.name = std::move(name);
  pad.vendor = vendor;
  // Every button and axis gets an entry at rest, because a missing entry reads as unavailable
  // rather than as 0.0.
  for (std::size_t i = 0; i < kPadButtons; ++i) pad.buttons[static_cast<PadButton>(i)] = 0.0;
  for (std::size_t i = 0; i < kPadAxes; ++i) pad.axes[static_cast<PadAxis>(i)] = 0.0;
  scripted_[id] = std::move(pad);
  return id;
}

void FakeGameControllers::remove(PadId id) {
  std::lock_guard lock(mutex_);
  scripted_.erase(id);
}

void FakeGameControllers::set_button(PadId id, PadButton button, double value) {
  std::lock_guard lock(mutex_);
  // An unknown or removed id is ignored; indexing the map instead would create a nameless pad.
  if (auto it = scripted_.find(id); it != scripted_.end()) it->second.buttons[button] = value;
}

void FakeGameControllers::set_axis(PadId id, PadAxis axis, double value) {
  std::lock_guard lock(mutex_);
  if (auto it = scripted_.find(id); it != scripted_.end()) it->second.axes[axis] = value;
}

int FakeGameControllers::pumps() const {
  std::lock_guard lock(mutex_);
  return pumps_;
}

void FakeGameControllers::pump() {
  std::lock_guard lock(mutex_);
  ++pumps_;
  // Replaces the whole snapshot: a button set to 1.0 after this copy still reads 0.0 until the
  // next pump.
  seen_ = scripted_;
}

std::vector<PadId> FakeGameControllers::connected() const {
  std::lock_guard lock(mutex_);
  std::vector<PadId> out;
  for (const auto& [id, pad] : seen_) out.push_back(id);
  return out;
}

std::string FakeGameControllers::name(PadId id) const {
  std::lock_guard lock(mutex_);
  auto it = seen_.find(id);
  return it == seen_.end() ? std::string() : it->second.name;
}

std::optional<std::uint16_t> FakeGameControllers::vendor(PadId id) const {
  std::lock_guard lock(mutex_);
  auto it = seen_.find(id);
  // Empty both for a pad not seen and for a seen pad without a vendor.
  return it == seen_.end() ? std::nullopt : it->second.vendor;
}

std::optional<double> FakeGameControllers::button(PadId id, PadButton button) const {
  std::lock_guard lock(mutex_);
  auto it = seen_.find(id);
  if (it == seen_.end()) return std::nullopt;
  auto b = it->second.buttons.find(button);
  if (b == it->second.buttons.end()) return std::nullopt;
  return b->second;
}

std::optional<double> FakeGameControllers::axis(PadId id, PadAxis axis) const {
  std::lock_guard lock(mutex_);
  auto it = seen_.find(id);
  if (it == seen_.end()) return std::nullopt;
  auto a = it->second.axes.find(axis);
  if (a == it->second.axes.end()) return std::nullopt;
  return a->second;
}

Result<std::shared_ptr<GameControllers>> FakeGameControllersFactory::operator()() const {
  if (failure) return fail(*failure);
  // Shares ownership of the same pads object, so the test can go on scripting it after the
  // hand-over.
  return std::shared_ptr<GameControllers>(pads);
}

}  // namespace qs::platform::fake
