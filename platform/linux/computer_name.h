// This computer's name on Linux: PRETTY_HOSTNAME of /etc/machine-info (the
// name the desktop's settings show, as systemd-hostnamed keeps it), else the
// kernel's host name.
#pragma once

#include <string>
#include <string_view>

#include "platform/computer_name.h"

namespace qs::platform::linux_impl {

class MachineInfoName final : public ComputerName {
 public:
  explicit MachineInfoName(std::string machine_info = "/etc/machine-info") : path_(std::move(machine_info)) {}
  std::optional<std::string> read() const override;

 private:
  std::string path_;
};

// PRETTY_HOSTNAME of a machine-info text (environment-file lines; the value
// may be quoted with "…" or '…', with backslash escapes inside "…"), trimmed;
// none when it is missing or blank. The last assignment wins.
std::optional<std::string> pretty_hostname(std::string_view machine_info);

}  // namespace qs::platform::linux_impl
