// Power-management assertions (IOKit as the display power assertion uses
// it): an assertion that keeps the display from idle sleep, and a declared
// user activity that wakes the display. Return codes are IOKit's (0 = success).
//
// On Linux the assertions are recorded in memory (platform/linux/); the fake
// (platform/fake/) lets tests refuse either call and see every release.
#pragma once

#include <cstdint>
#include <string>

namespace qs::platform {

using AssertionId = std::uint32_t;

inline constexpr std::uint32_t kAssertionLevelOn = 255;
inline constexpr std::uint32_t kUserActiveRemote = 1;

class PowerManager {
 public:
  virtual ~PowerManager() = default;
  // IOPMAssertionCreateWithName.
  virtual std::int32_t create_assertion(const std::string& type, std::uint32_t level, const std::string& name,
                                        AssertionId& id) = 0;
  // IOPMAssertionDeclareUserActivity.
  virtual std::int32_t declare_user_activity(const std::string& name, std::uint32_t activity_type,
                                             AssertionId& id) = 0;
  // IOPMAssertionRelease.
  virtual std::int32_t release(AssertionId id) = 0;
};

}  // namespace qs::platform
