#include "program/reply.h"

#include <cstdio>

#include "base/utf8.h"

namespace qs::program {

JsonValue failure_reply(std::string_view reason, std::string_view error) {
  // Error texts can carry paths and system messages: the answer stays UTF-8.
  JsonValue v = JsonValue::object();
  v["error"] = utf8_lossy(error);
  v["ok"] = false;
  v["reason"] = utf8_lossy(reason);
  return v;
}

std::string reply_line(const JsonValue& value) {
  std::string out;
  protocol::write_value(out, value);
  out += '\n';
  return out;
}

void print_line(const JsonValue& value) {
  const std::string line = reply_line(value);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace qs::program
