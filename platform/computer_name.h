// This computer's user-visible name, as the system settings show it (the
// ComputerName of macOS). Linux (platform/linux/): PRETTY_HOSTNAME of
// /etc/machine-info, else the host name. The fake returns what the test set.
#pragma once

#include <optional>
#include <string>

namespace qs::platform {

class ComputerName {
 public:
  virtual ~ComputerName() = default;
  // The name trimmed of white space; none when the system has no usable one.
  virtual std::optional<std::string> read() const = 0;
};

}  // namespace qs::platform
