// One-line JSON answers of a program's commands: compact, keys in ascending
// byte order, one line on standard output.
#pragma once

#include <string>
#include <string_view>

#include "protocol/json/write.h"

namespace qs::program {

using protocol::JsonValue;

// {"error": error, "ok": false, "reason": reason}
JsonValue failure_reply(std::string_view reason, std::string_view error);

// The compact text of an answer and "\n".
std::string reply_line(const JsonValue& value);

// Writes the answer line on standard output in one write and flushes it;
// write failures are ignored.
void print_line(const JsonValue& value);

}  // namespace qs::program
