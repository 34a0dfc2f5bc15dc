// The encoder preference as the command line reads it: exactly one of the
// words "auto", "hardware", "software" (letter case matters).
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "host/records/local_state.h"

namespace qs {

using encode::EncoderPreference;

// The value words, in order, for help and error texts.
inline constexpr std::array<std::string_view, 3> encoder_preference_values() {
  return {"auto", "hardware", "software"};
}

inline std::optional<EncoderPreference> encoder_preference_from_word(std::string_view w) {
  if (w == "auto") return EncoderPreference::Auto;
  if (w == "hardware") return EncoderPreference::Hardware;
  if (w == "software") return EncoderPreference::Software;
  return std::nullopt;
}

}  // namespace qs
