// One-line JSON answers of the host agent's commands: compact, keys in
// ascending byte order, one line on standard output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/json/write.h"

namespace qs::main {

using protocol::JsonValue;

// {"error": error, "ok": false, "reason": reason}
JsonValue failure_reply(std::string_view reason, std::string_view error);

// The outcome of finishing a browser link.
struct LinkOutcome {
  enum class Kind { linked, ignored, failed };
  Kind kind = Kind::failed;
  std::string device_name;                 // linked
  std::optional<std::string> account_email;  // linked
  std::string reason;                      // failed
  std::string error;                       // failed
};

// linked {"accountEmail", "deviceName", "ok": true}; ignored {"ignored": true,
// "ok": false}; failed: the failure answer.
JsonValue outcome_reply(const LinkOutcome& outcome);

// The compact text of an answer and "\n".
std::string reply_line(const JsonValue& value);

// Writes the answer line on standard output in one write and flushes it;
// write failures are ignored.
void print_line(const JsonValue& value);

}  // namespace qs::main
