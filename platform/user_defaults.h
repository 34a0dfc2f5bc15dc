// The app's user defaults (NSUserDefaults on macOS): a few named values —
// text, number or flag — kept across runs. The file-backed form is the
// programs' (program/defaults_file.h: a JSON file in the XDG config folder,
// written privately); the fake (platform/fake/) keeps them in memory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"

namespace qs::platform {

using DefaultsValue = std::variant<std::string, double, bool>;

class UserDefaults {
 public:
  virtual ~UserDefaults() = default;
  virtual std::optional<DefaultsValue> get(std::string_view key) const = 0;
  virtual Result<void> set(std::string_view key, DefaultsValue value) = 0;
  virtual Result<void> remove(std::string_view key) = 0;
};

}  // namespace qs::platform
