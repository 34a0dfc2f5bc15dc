/*
 * Appends JSON object members to one output string. The typed writers go through key(), which adds
 * the comma and quoted name, and then append their value to the same buffer.
 */
#include "host/records/json_text.h"

#include <fmt/format.h>

namespace qs::api::json_text {
namespace {

void append_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    // Without this cast, a platform with signed char would see UTF-8 bytes as negative, and they
    // would pass the control-character test below.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace

std::string& ObjectWriter::key(std::string_view k) {
  if (!first_) out_ += ',';
  first_ = false;
  append_string(out_, k);
  out_ += ':';
  return out_;
}

void ObjectWriter::string(std::string_view k, std::string_view value) { append_string(key(k), value); }

void ObjectWriter::unsigned_integer(std::string_view k, std::uint64_t value) {
  fmt::format_to(std::back_inserter(key(k)), "{}", value);
}

void ObjectWriter::boolean(std::string_view k, bool value) { key(k) += value ? "true" : "false"; }

}  // namespace qs::api::json_text
