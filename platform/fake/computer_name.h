// A computer name that the test sets.
#pragma once

#include "platform/computer_name.h"

namespace qs::platform::fake {

class FixedComputerName final : public ComputerName {
 public:
  explicit FixedComputerName(std::optional<std::string> name) : name_(std::move(name)) {}
  std::optional<std::string> read() const override { return name_; }

 private:
  std::optional<std::string> name_;
};

}  // namespace qs::platform::fake
