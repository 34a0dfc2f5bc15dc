// Hex text to bytes and back for the RTP tests' fixtures, over the base
// codec: spaces group the digits for reading and are ignored; anything else
// that is not a hex digit, or an odd digit count, aborts the test run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"

namespace qs::rtp::test {

inline std::vector<uint8_t> hex(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  auto bytes = hex_decode(digits);
  if (!bytes) {
    std::fprintf(stderr, "bad hex fixture \"%.*s\": %s\n", int(text.size()), text.data(),
                 bytes.error().to_string().c_str());
    std::abort();
  }
  return std::move(*bytes);
}

// Lower-case hex, a space after every four bytes.
inline std::string to_hex(std::span<const uint8_t> bytes) {
  const std::string digits = hex_encode(bytes);
  std::string s;
  for (size_t i = 0; i < digits.size(); i += 2) {
    if (i && i % 8 == 0) s += ' ';
    s.append(digits, i, 2);
  }
  return s;
}

}  // namespace qs::rtp::test
