// The presenter: pure functions from one `Snapshot` to what the user sees.
// `host_state` condenses the snapshot into one `HostState`, from which the
// status line, the tooltip, the main window and the status menu take their
// host wording, so the same state reads the same everywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "menubar/services/launcher.h"
#include "menubar/ui/models.h"

namespace qs::menubar {

// The host agent's condition, in the order `host_state` tests for it.
enum class HostState {
  CheckFailed,
  NotInstalled,
  Checking,
  Removed,
  NotLinked,
  Stopping,
  Restarting,
  PermissionsNeeded,
  Stopped,
  Online,
  Starting,
  NoConnection,
};

// A heartbeat this old or older no longer counts as online.
inline constexpr double kHeartbeatFreshMs = 150000;
// A running host agent younger than this counts as starting.
inline constexpr double kStartingSeconds = 30.0;
// The port shown when the reachability record names none.
inline constexpr std::int64_t kDefaultHostPort = 47821;

namespace presenter {

HostState host_state(const Snapshot& snapshot);
LineModel status_line(HostState state);
std::string tooltip(const Snapshot& snapshot);
// The text before the first "-" (all of it without one).
std::string display_version(std::string_view version);
std::optional<CardModel> update_card(const Snapshot& snapshot);
WindowModel window(const Snapshot& snapshot);
std::vector<MenuEntry> menu(const Snapshot& snapshot);
// The diagnostics window's five summary lines (no final line feed).
std::string diagnostics_summary(const Snapshot& snapshot);

// `text` cut to `keep` user-perceived characters plus "…" when it holds
// `limit` or more of them.
std::string limit_graphemes(std::string_view text, std::size_t limit, std::size_t keep);
// The first `keep` user-perceived characters of `text` when it holds more
// than `keep`; none otherwise.
std::optional<std::string> grapheme_prefix(std::string_view text, std::size_t keep);

}  // namespace presenter

}  // namespace qs::menubar
