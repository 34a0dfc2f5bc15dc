/*
 * Gives the encoder choice its text and JSON forms through the word table in the enum's
 * json_shape.
 */
#include "host/local/encoder_preference.h"

namespace qs::host::local {

std::string_view to_text(EncoderPreference preference) {
  // A value outside the table reads as "auto".
  return protocol::Codec<EncoderPreference>::name_of(preference).value_or("auto");
}

protocol::JsonValue to_value(EncoderPreference preference) { return protocol::to_value(preference); }

Result<EncoderPreference> read_encoder_preference(protocol::JsonReader& reader) {
  return reader.read<EncoderPreference>();
}

}  // namespace qs::host::local
