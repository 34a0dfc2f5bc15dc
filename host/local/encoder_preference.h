// The user's choice of video encoder as config.json, the status answer and the
// command line give it.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "protocol/json/wire.h"

namespace qs::host::local {

// The user's choice of video encoder: `encoder` in config.json and
// `encoderPreference` in the status answer.
enum class EncoderPreference { Auto, Hardware, Software };

constexpr auto json_shape(EncoderPreference) {
  return protocol::shape::unit_enum<EncoderPreference>(
      "EncoderPreference",
      {{EncoderPreference::Auto, "auto"}, {EncoderPreference::Hardware, "hardware"},
       {EncoderPreference::Software, "software"}});
}

// "auto", "hardware" or "software".
std::string_view to_text(EncoderPreference preference);
// The JSON string value.
protocol::JsonValue to_value(EncoderPreference preference);
// Reads one value where the reader stands.
Result<EncoderPreference> read_encoder_preference(protocol::JsonReader& reader);

// The value words, in order, for help and error texts.
inline constexpr std::array<std::string_view, 3> encoder_preference_values() {
  return {"auto", "hardware", "software"};
}

// The command line's reading: exactly one of the words "auto", "hardware",
// "software" (letter case matters).
inline std::optional<EncoderPreference> encoder_preference_from_word(std::string_view w) {
  if (w == "auto") return EncoderPreference::Auto;
  if (w == "hardware") return EncoderPreference::Hardware;
  if (w == "software") return EncoderPreference::Software;
  return std::nullopt;
}

}  // namespace qs::host::local
