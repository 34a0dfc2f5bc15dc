// Small helpers for the protocol's tests: the error text of a failed read
// without its position, and a table row type.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/result.h"
#include "protocol/json/wire.h"

namespace qs::protocol::testing {

// The error's text without " at line L column C".
inline std::string without_position(std::string text) {
  auto at = text.rfind(" at line ");
  if (at != std::string::npos) text.erase(at);
  return text;
}

// The text of a read that must fail ("" and a test failure when it read).
template <class T>
std::string error_of(const Result<T>& r) {
  EXPECT_FALSE(r.has_value());
  return r ? std::string() : r.error().to_string();
}

// The compact text of a message, through its own serialize().
template <class T>
std::string compact(const T& m) {
  std::string out;
  m.serialize(out);
  return out;
}

// The JSON-value form of a message, printed.
template <class T>
std::string printed_value(const T& m) {
  JsonValue v;
  m.serialize(v);
  return print_value(v);
}

// A case of a table: an input text and what reading it must give (a written
// form, or an error text without its position).
struct Case {
  std::string_view input;
  std::string_view expect;
};

inline std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.input; }

}  // namespace qs::protocol::testing
