// Power assertions on Linux: recorded in memory (the desktop has no
// per-process display-sleep assertions to take); the count of held ones and
// their names can be asked for.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/power.h"

namespace qs::platform::linux_impl {

class RecordedPowerManager final : public PowerManager {
 public:
  std::int32_t create_assertion(const std::string& type, std::uint32_t level, const std::string& name,
                                AssertionId& id) override;
  std::int32_t declare_user_activity(const std::string& name, std::uint32_t activity_type,
                                     AssertionId& id) override;
  std::int32_t release(AssertionId id) override;

  // The held assertions: id → "type name".
  std::map<AssertionId, std::string> held() const;

 private:
  mutable std::mutex mutex_;
  AssertionId next_ = 1;
  std::map<AssertionId, std::string> held_;
};

RecordedPowerManager& power_manager();

}  // namespace qs::platform::linux_impl
