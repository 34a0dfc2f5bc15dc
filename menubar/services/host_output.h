// What one run of a host command gave back, and the four rules that read
// it: the one-line JSON answer, the host's "Error: " line, the text to show
// the user, and an update check's offer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "menubar/services/records.h"

namespace qs::menubar {

struct HostOutput {
  // The termination status as the system reports it: the exit code, or
  // the number of the signal that ended the child (`by_signal`).
  std::int32_t exit_code = 0;
  bool by_signal = false;
  std::string stdout_text;  // every byte read, as UTF-8 with U+FFFD for bad sequences
  std::string stderr_text;

  // The last standard-output line that begins with "{", decoded; nothing
  // when there is none or it does not decode (earlier lines are not tried).
  std::optional<HostReply> reply() const;
  // The host's "Error: " message (with its continuation lines).
  static std::optional<std::string> error_line(std::string_view text);
  // The answer's error, else the error line, else the no-answer text.
  std::string failure() const;
  // The offer of an `update check --json` answer that exited 0 with `ok`.
  std::optional<UpdateStatus> update_check() const;
};

}  // namespace qs::menubar
