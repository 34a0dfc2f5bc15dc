// Test helpers for reader results.
#pragma once

#include <regex>
#include <string>

#include "base/result.h"

namespace qs::testing_records {

// The error text without its " at line L column C" ending.
inline std::string without_position(const std::string& text) {
  static const std::regex position(" at line [0-9]+ column [0-9]+$");
  return std::regex_replace(text, position, "");
}

// "" for a value, otherwise the error text without position.
template <class T, class E>
std::string error_of(const Result<T, E>& r) {
  if (r) return "";
  return without_position(r.error().to_string());
}

}  // namespace qs::testing_records
