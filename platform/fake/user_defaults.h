// User defaults in memory; writes can be made to fail.
#pragma once

#include <map>

#include "platform/user_defaults.h"

namespace qs::platform::fake {

class MemoryDefaults final : public UserDefaults {
 public:
  std::optional<DefaultsValue> get(std::string_view key) const override {
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  // The failure check comes first, so a refused write leaves the old value in place.
  Result<void> set(std::string_view key, DefaultsValue value) override {
    if (fail_writes) return fail("the defaults could not be saved");
    values_[std::string(key)] = std::move(value);
    return {};
  }
  // Removing a key that is not there succeeds, since erase then does nothing. Reads ignore
  // fail_writes, so a test can confirm that a refused removal kept the value.
  Result<void> remove(std::string_view key) override {
    if (fail_writes) return fail("the defaults could not be saved");
    values_.erase(std::string(key));
    return {};
  }
  bool fail_writes = false;

 private:
  std::map<std::string, DefaultsValue> values_;
};

}  // namespace qs::platform::fake
