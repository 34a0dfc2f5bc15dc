// The update check, its record update.json, the snooze of `update later` and
// the `update` object of `status`.
//
// `update check` fetches the release manifest, takes its one "macos" entry,
// verifies the signature of an entry newer than this program, stores it in
// update.json (a private write) and removes downloads older than an hour,
// except the asset of the update that is now available.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "host/account/account_api.h"
#include "host/update/release.h"
#include "host/update/client.h"
#include "protocol/json/wire.h"

namespace qs::host::update {

using protocol::JsonValue;

inline constexpr std::string_view kStateFile = "update.json";
inline constexpr std::string_view kUpdatesFolder = "updates";
inline constexpr std::size_t kMaxManifestBytes = 1048576;
inline constexpr std::uint64_t kSnoozeMs = 86'400'000;
// The running program's version.
inline constexpr std::string_view kProgramVersion = account::kAgentVersion;

// update.json, keys in this order.
struct State {
  std::optional<Entry> entry;
  std::string latest;
  std::uint64_t checked_at_ms = 0;
  std::optional<std::string> snoozed_version;
  std::uint64_t snoozed_until_ms = 0;

  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("State", optional("entry", &State::entry).written_as_null(), required("latest", &State::latest),
                  required("checkedAtMs", &State::checked_at_ms),
                  optional("snoozedVersion", &State::snoozed_version).written_as_null(),
                  defaulted("snoozedUntilMs", &State::snoozed_until_ms));
  }
  friend bool operator==(const State&, const State&) = default;
};

// A missing, unreadable or malformed update.json is none.
std::optional<State> read_state(const std::string& folder);
Result<void> write_state(const State& state, const std::string& folder);

// What the commands need of the world; the defaults are the process's.
struct UpdateEnv {
  const Clock* clock = nullptr;  // the real clock when null
  EnvReader env = env_value;
};

// The manifest's one "macos" element, read under the check's rules; the
// failure is "manifest" or "signature". `newer` tells whether it is newer
// than the running program.
struct Picked {
  Entry entry;
  bool newer = false;
};
Result<Picked, account::CallFailure> pick_entry(std::string_view body);

// `update check` in `folder`.
Result<JsonValue, account::CallFailure> check_in(const std::string& folder, std::string_view service_base,
                                             const UpdateEnv& env = {});
Result<JsonValue, account::CallFailure> check(std::string_view service_base);

// Deletes what `updates` holds that is older than an hour, except the
// asset named `keep`; folders stay. A failure to list or delete is an error.
Result<void> clean_updates(const std::string& folder, const std::optional<std::string>& keep, WallTime now);

// `update later` in `folder`.
Result<JsonValue, account::CallFailure> snooze_in(const std::string& folder, const UpdateEnv& env = {});
Result<JsonValue, account::CallFailure> snooze();

// The `update` object of `status`, or none.
std::optional<JsonValue> status(const std::string& folder, std::uint64_t now_ms);

}  // namespace qs::host::update
