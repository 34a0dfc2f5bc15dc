// A power layer that records every call in order and answers with the
// return codes the test chose.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/power.h"

namespace qs::platform::fake {

class FakePowerManager final : public PowerManager {
 public:
  std::int32_t create_result = 0;
  std::int32_t activity_result = 0;

  // The call is logged before the result is looked at, so refused calls show up in calls() too.
  // Level 255 with type "T" and name "n" is logged as "create T 255 n". `id` is written only when
  // the result is 0.
  std::int32_t create_assertion(const std::string& type, std::uint32_t level, const std::string& name,
                                AssertionId& id) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("create " + type + " " + std::to_string(level) + " " + name);
    if (create_result == 0) id = next_++;
    return create_result;
  }
  std::int32_t declare_user_activity(const std::string& name, std::uint32_t activity_type,
                                     AssertionId& id) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("activity " + name + " " + std::to_string(activity_type));
    // Ids come from the counter create_assertion() also uses, so a create followed by an activity
    // yields 100 and 101.
    if (activity_result == 0) id = next_++;
    return activity_result;
  }
  // Succeeds for any id, even one never handed out; a test checks the pairing through calls().
  std::int32_t release(AssertionId id) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("release " + std::to_string(id));
    return 0;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  AssertionId next_ = 100;
  std::vector<std::string> calls_;
};

}  // namespace qs::platform::fake
