// Records the host agent reads back from its own files: the running agent's
// status file as one-shot commands see it, measured encoder load limits, the
// output state saved before muting, and the encoder preference.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "protocol/json/wire.h"

namespace qs::runtime_status {

// The view of runtime-status.json that a one-shot command takes of a running
// agent; every other member of the file is skipped.
struct Saved {
  std::string device_id;          // `deviceId`, default empty
  bool removed = false;           // default false
  std::uint64_t updated_at_ms = 0;  // `updatedAtMs`, default 0
  std::uint32_t viewers = 0;      // a count, default 0

  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Saved", defaulted("deviceId", &Saved::device_id), defaulted("removed", &Saved::removed),
                  defaulted("updatedAtMs", &Saved::updated_at_ms), defaulted("viewers", &Saved::viewers));
  }
  friend bool operator==(const Saved&, const Saved&) = default;
};

struct ReadSaved {
  enum class Outcome {
    NoRecord,    // the file cannot be read (missing, a folder, no access)
    Unreadable,  // read, but not a valid record (the agent may be rewriting it)
    Record,
  };
  Outcome outcome = Outcome::NoRecord;
  Saved saved;  // meaningful with Outcome::Record
};

// Reads the status file. Never fails and logs nothing; the causes are dropped.
ReadSaved read_saved(const std::filesystem::path& path);

// The record from the file's whole text (white space may follow it).
Result<Saved> parse_saved(std::string_view text);

}  // namespace qs::runtime_status

namespace qs::encode {

// One measured encoder load limit (an element of `limits` in
// encoder-limits.json).
struct Limit {
  bool hevc = false;           // measured with the H.265 encoder
  std::uint32_t fps = 0;
  std::uint64_t pixels = 0;    // pixels per frame
  std::uint64_t recorded = 0;  // seconds since the Unix epoch, 0 when unknown

  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Limit", required("hevc", &Limit::hevc), required("fps", &Limit::fps),
                  required("pixels", &Limit::pixels), defaulted("recorded", &Limit::recorded));
  }
  friend bool operator==(const Limit&, const Limit&) = default;
};

// Reads the array of limits where the reader stands, in file order; the
// first bad element fails the whole list.
Result<std::vector<Limit>> read_limits(protocol::JsonReader& reader);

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

}  // namespace qs::encode

namespace qs::mute {

// A channel element and its volume scalar.
using ChannelVolume = std::pair<std::uint32_t, float>;

// What an output device had before the host muted it: its mute flag
// ({"Mute":true}) or the volume of each listed channel ({"Volume":[[1,0.5]]}).
struct PreviousState : std::variant<bool, std::vector<ChannelVolume>> {
  using variant::variant;
  static constexpr auto json_shape() {
    return protocol::shape::newtype_enum<PreviousState>("PreviousState", {"Mute", "Volume"});
  }
};

// Reads one value where the reader stands.
Result<PreviousState> read_previous_state(protocol::JsonReader& reader);

}  // namespace qs::mute
