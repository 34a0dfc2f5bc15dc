// UTF-8 helpers of the transport: validation and character boundaries, in
// the terms of its error texts, over the one decoder of base/utf8.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qs::transport::utf8 {

// What starts at one position of a byte string.
struct Step {
  // Bytes taken: the whole character, or the invalid bytes.
  std::size_t len = 0;
  // The bytes form one valid character.
  bool valid = false;
  // Invalid because the text ends inside a character that began well.
  bool truncated = false;
};

// Decodes the character at `pos` (< text.size()).
Step step_at(std::string_view text, std::size_t pos);

struct Invalid {
  std::size_t valid_up_to = 0;
  // Length of the invalid sequence; nothing when the text ends inside a
  // character.
  std::optional<std::uint8_t> error_len;
};

// The first invalid place of `text`, or nothing when it is valid UTF-8.
std::optional<Invalid> first_invalid(std::string_view text);

}  // namespace qs::transport::utf8
