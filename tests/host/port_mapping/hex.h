// Byte fixtures written as hexadecimal with spaces for readability.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/encoding.h"

namespace qs::port_mapping::test {

inline Bytes hex(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != ' ') compact.push_back(c);
  auto b = hex_decode(compact);
  EXPECT_TRUE(b.has_value()) << text;
  return b ? *b : Bytes{};
}

}  // namespace qs::port_mapping::test
