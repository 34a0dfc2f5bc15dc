// The configuration folder and config.json: the host's pairing with its
// account, the pending link confirmation and the stream settings.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/process.h"
#include "base/result.h"
#include "host/local/encoder_preference.h"
#include "host/local/pairing.h"
#include "program/config_folder.h"
#include "protocol/json/shape.h"

namespace qs::host::local {

// The account service address used when neither --api nor config.json names one.
inline constexpr std::string_view kDefaultApiBase = "https://api.quillstone.app";

inline constexpr std::uint32_t kSettingsRevision = 4;

struct Config {
  std::string api_base;
  std::optional<Pairing> pairing;  // the record the pair and link replies give
  bool link_confirmation_pending = false;
  std::uint32_t max_fps = 240;
  std::uint32_t max_bitrate_kbps = 100000;
  EncoderPreference encoder = EncoderPreference::Auto;
  bool match_display = true;
  std::uint32_t settings_revision = kSettingsRevision;

  // The values of a missing file.
  static Config defaults();

  // Reads config.json (defaults when missing), migrating older settings.
  static Result<Config> load();
  // Stores the record privately and atomically.
  static Result<void> save(const Config& config);
  // A read-modify-write of config.json: under the update lock, reads the
  // stored record (defaults when missing), applies `change`, stores it, and
  // makes `working` that record. Concurrent updates are never lost.
  static Result<void> update(Config& working, const std::function<void(Config&)>& change);

  // The reader's declaration: absent keys take the values of a file written
  // before they existed (revision 0: the migration then runs).
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Config", defaulted("apiBase", &Config::api_base),
                  optional("pairing", &Config::pairing).written_as_null(),
                  defaulted("linkConfirmationPending", &Config::link_confirmation_pending, false),
                  defaulted("maxFps", &Config::max_fps, 240u),
                  defaulted("maxBitrateKbps", &Config::max_bitrate_kbps, 100000u),
                  defaulted("encoder", &Config::encoder, EncoderPreference::Auto),
                  defaulted("matchDisplay", &Config::match_display, true),
                  defaulted("settingsRevision", &Config::settings_revision, 0u));
  }

  // True when paired and the pairing carries realtime settings.
  bool signaling_configured() const { return pairing && pairing->realtime.has_value(); }

  friend bool operator==(const Config&, const Config&) = default;
};

// True when the host captures the synthetic picture instead of a screen
// (QUILLSTONE_SYNTHETIC set, to any value, the empty one included): a test
// mode whose encoder measurements are never stored.
bool synthetic_capture_on();

}  // namespace qs::host::local

namespace qs::host::local::config {

// The path of config.json in the configuration folder: $QUILLSTONE_CONFIG_DIR,
// or ~/Library/Application Support/com.quillstone.quillstone-host.
Result<std::string> path();
// The configuration folder (the parent of `path`).
Result<std::string> folder();
// The path of host.log in the configuration folder.
Result<std::string> log_path();

// The lock file of config.json's read-modify-write updates.
inline constexpr std::string_view kLockName = "config.json.lock";
// Takes the exclusive lock of config.json's updates (see program::UpdateLock).
Result<program::UpdateLock> take_update_lock();

// The indented text of config.json (no final newline): the record's
// declared shape, laid out by protocol::indent_text.
std::string to_text(const Config& config);
// Parses the text of config.json; the error is the reader's.
Result<Config> from_text(std::string_view text);
// The settings migration of older files; true when it changed the record.
bool migrate(Config& config);

}  // namespace qs::host::local::config
