#include "platform/linux/power.h"

namespace qs::platform::linux_impl {

namespace {
constexpr std::int32_t kBadArgument = -536870206;  // kIOReturnBadArgument
}

std::int32_t RecordedPowerManager::create_assertion(const std::string& type, std::uint32_t level,
                                                    const std::string& name, AssertionId& id) {
  if (type.empty() || name.empty() || level != kAssertionLevelOn) return kBadArgument;
  std::lock_guard lock(mutex_);
  id = next_++;
  held_[id] = type + " " + name;
  return 0;
}

std::int32_t RecordedPowerManager::declare_user_activity(const std::string& name, std::uint32_t activity_type,
                                                         AssertionId& id) {
  if (name.empty() || activity_type > 1) return kBadArgument;
  std::lock_guard lock(mutex_);
  id = next_++;
  held_[id] = "UserIsActive " + name;
  return 0;
}

std::int32_t RecordedPowerManager::release(AssertionId id) {
  std::lock_guard lock(mutex_);
  return held_.erase(id) ? 0 : kBadArgument;
}

std::map<AssertionId, std::string> RecordedPowerManager::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

RecordedPowerManager& power_manager() {
  static RecordedPowerManager m;
  return m;
}

}  // namespace qs::platform::linux_impl
