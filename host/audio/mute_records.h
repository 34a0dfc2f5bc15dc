// The restore records of speaker mute and their file, muted-outputs-macos.json:
// what each silenced output device had before the host silenced it, kept on
// disk so that a crash or restart still gives the sound back.
//
//   {"<device UID>":{"before":{"Mute":false},"away_since":null},
//    "<device UID>":{"before":{"Volume":[[1,0.75],[2,0.75]]},"away_since":1700000000}}
//
// Compact JSON, keys in no particular order. The reader also takes a record
// as the array [before, away_since], skips unknown keys, lets "away_since" be
// missing, and refuses the whole file on a repeated key.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "host/local/muted_outputs.h"

namespace qs::host::audio {

using local::ChannelVolume;
using local::kRecordsFile;
using local::PreviousState;

struct Record {
  PreviousState before;
  std::optional<std::uint64_t> away_since;  // Unix seconds since restoring first failed

  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Record", required("before", &Record::before),
                  optional("away_since", &Record::away_since).written_as_null().given_in_arrays());
  }
  friend bool operator==(const Record& a, const Record& b) {
    return a.away_since == b.away_since && static_cast<const PreviousState::variant&>(a.before) ==
                                               static_cast<const PreviousState::variant&>(b.before);
  }
};

using Records = std::map<std::string, Record>;

// The muted form of a state: the mute switch on, or every listed volume 0.
PreviousState muted_form(const PreviousState& state);
bool same_state(const PreviousState& a, const PreviousState& b);
// A volume list with every volume finite and within 0.0 to 1.0 (a mute switch
// is always valid); an empty list is not.
bool valid_volumes(const PreviousState& state);

// Reads the file's whole text.
Result<Records> parse_records(std::string_view text);
// The file's text.
std::string records_text(const Records& records);

// The records of the file at `path` as a load takes them: a missing,
// unreadable or malformed file gives none; records with an empty or invalid
// volume list are dropped.
Records load_records_file(const std::string& path);

// Saves the records privately: with none, the file is removed (a missing file
// counts as removed); otherwise the text goes to "<path>.tmp" (mode 0600,
// written whole and flushed to disk) and is renamed over `path`.
Result<void> save_records_file(const std::string& path, const Records& records);

}  // namespace qs::host::audio
