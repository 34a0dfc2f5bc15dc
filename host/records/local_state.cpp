/*
 * Turns JSON text into typed records through the shared protocol reader, with the member rules
 * held by each type's json_shape. read_saved joins file access and parsing and folds their errors
 * into an outcome, while the functions that take a reader consume one value from where it stands.
 */
#include "host/records/local_state.h"

#include "base/files.h"

namespace qs::runtime_status {

Result<Saved> parse_saved(std::string_view text) { return protocol::read_text<Saved>(text); }

ReadSaved read_saved(const std::filesystem::path& path) {
  ReadSaved result;
  auto text = read_whole_file(path.string());
  // The outcome is still its default, NoRecord, at this point.
  if (!text) return result;
  auto saved = parse_saved(*text);
  if (!saved) {
    result.outcome = ReadSaved::Outcome::Unreadable;
    return result;
  }
  result.outcome = ReadSaved::Outcome::Record;
  result.saved = std::move(*saved);
  return result;
}

}  // namespace qs::runtime_status

namespace qs::encode {

Result<std::vector<Limit>> read_limits(protocol::JsonReader& reader) { return reader.read<std::vector<Limit>>(); }

std::string_view to_text(EncoderPreference preference) {
  // A value with no listed name is shown as "auto".
  return protocol::Codec<EncoderPreference>::name_of(preference).value_or("auto");
}

protocol::JsonValue to_value(EncoderPreference preference) { return protocol::to_value(preference); }

Result<EncoderPreference> read_encoder_preference(protocol::JsonReader& reader) {
  return reader.read<EncoderPreference>();
}

}  // namespace qs::encode

namespace qs::mute {

Result<PreviousState> read_previous_state(protocol::JsonReader& reader) { return reader.read<PreviousState>(); }

}  // namespace qs::mute
