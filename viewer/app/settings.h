// The viewer's settings file, client.json: for every host the user has
// connected to, that host's whole Viewer object and the time of the last
// H.265 decoding stall seen with it, plus the two values new hosts inherit
// (screen matching and the statistics overlay corner).
//
// Several viewer processes run at once (one per window), so a save takes an
// exclusive lock on client.json.lock, reads the file again, replaces only the
// saving window's host entry and writes the file privately and atomically
// through client.json.tmp. Reading never fails: a missing, unreadable or
// malformed file gives the defaults.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "protocol/json/write.h"
#include "viewer/app/viewer_settings.h"

namespace qs::viewer {

// Log target of the settings file.
inline constexpr std::string_view kSettingsLogTarget = "quillstone_client::settings";

struct Settings {
  bool match_screen = false;
  OverlayPosition overlay_position = OverlayPosition::BottomLeft;
  // Each host's Viewer object, by host key (keys sorted by their bytes).
  std::map<std::string, JsonValue> viewers;
  // Unix milliseconds of the last H.265 decoding stall with each host.
  std::map<std::string, std::uint64_t> h265_stalled_at;

  bool operator==(const Settings&) const = default;

  // The file at `path`; the defaults when it is missing, cannot be read or
  // does not parse (those two logged as a warning). Anything but a regular
  // file of sensible size (a FIFO, a device) is refused without waiting.
  static Settings load_from(const std::string& path);

  // The file at `path` with the reason when it cannot be used; a missing
  // file gives the defaults.
  static Result<Settings> read(const std::string& path);

  // The settings a file's text holds: a UTF-8 byte-order mark is skipped;
  // an object, or an array of the four fields in order, with nothing but
  // whitespace after it. Errors name the line and column.
  static Result<Settings> parse(std::string_view text);

  // The file's text: two-space indented, no final newline; the host maps
  // only when not empty.
  std::string text() const;

  // The settings of one host: its saved object, or for a host without one
  // the defaults with the inherited screen matching and overlay corner.
  Viewer viewer(std::string_view host) const;

  // Whether H.265 decoding stalled with this host within the last 30 days.
  bool h265_stall(std::string_view host) const;
  bool h265_stall(std::string_view host, std::uint64_t now_ms) const;
  // The recorded stall time of the host.
  std::optional<std::uint64_t> h265_stalled_at_of(std::string_view host) const;

  // Merges one host's settings and its stall time (none removes it) into the
  // file at default_path(). Failures are logged, not returned.
  static void save_viewer(std::string_view host, const Viewer& viewer, std::optional<std::uint64_t> stall_ms);
};

namespace settings {

// How long a recorded H.265 stall counts: 30 days.
inline constexpr std::uint64_t kStallMemoryMs = 2'592'000'000;

// client.json in the Quillstone folder of the user's Application Support
// folder; none when the home folder is unknown.
std::optional<std::string> default_path();
// The folder of the settings file, where the viewer keeps its other records
// (the pending sign-in).
std::optional<std::string> app_folder();

// Milliseconds since 1970-01-01 UTC; 0 when the clock is before that.
std::uint64_t unix_ms();

// The save of Settings::save_viewer at `path`, at the time `now_ms`, with its
// failure returned.
Result<void> save_viewer_to(const std::string& path, std::string_view host, const Viewer& viewer,
                            std::optional<std::uint64_t> stall_ms, std::uint64_t now_ms);

// The companion files: the lock and the temporary file beside `path`.
std::string lock_path(const std::string& path);
std::string temporary_path(const std::string& path);

}  // namespace settings
}  // namespace qs::viewer
