// Byte fixtures written as hexadecimal with spaces for readability, and
// variants of a fixture with one byte changed.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"

namespace qs::host::port_mapping::test {

inline Bytes hex(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != ' ') compact.push_back(c);
  auto b = hex_decode(compact);
  EXPECT_TRUE(b.has_value()) << text;
  return b ? *b : Bytes{};
}

// A copy of `b` with the byte at `at` replaced by `v`.
inline Bytes with_byte(Bytes b, std::size_t at, std::uint8_t v) {
  b.at(at) = v;
  return b;
}

}  // namespace qs::host::port_mapping::test
