// The video encoder preference: auto, hardware, software.
// TODO(records): replace with the shared record type of host/records once it lands.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "protocol/json/shape.h"

namespace qs {

enum class EncoderPreference { automatic, hardware, software };

// The words of the preference, in order: "auto", "hardware", "software".
inline constexpr std::array<std::string_view, 3> encoder_preference_values() {
  return {"auto", "hardware", "software"};
}

inline std::string_view encoder_preference_word(EncoderPreference p) {
  return encoder_preference_values()[static_cast<int>(p)];
}

// Exact, case-sensitive match of one of the three words.
inline std::optional<EncoderPreference> encoder_preference_from_word(std::string_view w) {
  if (w == "auto") return EncoderPreference::automatic;
  if (w == "hardware") return EncoderPreference::hardware;
  if (w == "software") return EncoderPreference::software;
  return std::nullopt;
}

// In JSON (the `encoder` key of config.json) the same three words.
constexpr auto json_shape(EncoderPreference) {
  return protocol::shape::unit_enum<EncoderPreference>(
      "EncoderPreference", {{EncoderPreference::automatic, "auto"},
                            {EncoderPreference::hardware, "hardware"},
                            {EncoderPreference::software, "software"}});
}

}  // namespace qs
