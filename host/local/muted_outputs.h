// The restore records of speaker mute in the host's configuration folder:
// where muted-outputs-macos.json lives, and the state an output device had
// before the host muted it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "protocol/json/wire.h"

namespace qs::host::local {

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

// The records file's name in the configuration folder.
inline constexpr std::string_view kRecordsFile = "muted-outputs-macos.json";

}  // namespace qs::host::local

namespace qs::host::local::config {

// muted-outputs-macos.json beside host.log; the folder is created (0700,
// with missing parents) when it does not exist.
Result<std::string> muted_outputs_path();

}  // namespace qs::host::local::config
