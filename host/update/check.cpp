/*
 * Finds out whether a newer release exists for this platform and keeps the answer in a state file.
 * A check downloads the manifest, picks and verifies the entry, clears old files from the updates
 * folder and then writes the state. Snoozing and `status` work from that file alone, without the
 * network. `check_in` and `snooze_in` both read the state before rewriting it whole, so each keeps
 * the fields the other one sets.
 */
#include "host/update/check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

#include "base/epoch_time.h"
#include "base/files.h"
#include "base/log.h"
#include "base/epoch_time.h"
#include "host/local/config.h"
#include "host/update/signature.h"
#include "host/update/version.h"

namespace qs::host::update {
namespace {

constexpr std::string_view kLogTarget = "quillstone_host::update";

account::CallFailure signature_failure() { return {"signature", std::string(kCheckFailureText)}; }

account::CallFailure disk_failure(const Error& error) {
  return {"disk", "Could not save the update: " + error.text() + "."};
}

const Clock& clock_of(const UpdateEnv& env) { return env.clock ? *env.clock : real_clock(); }

bool readable(std::string_view version) { return parse_version(version).has_value(); }

JsonValue check_answer(bool available, std::string_view latest, bool snoozed) {
  JsonValue v = JsonValue::object();
  v["available"] = available;
  v["current"] = std::string(display_version(kProgramVersion));
  v["latest"] = std::string(display_version(latest));
  v["ok"] = true;
  v["snoozed"] = snoozed;
  return v;
}

// The manifest body, at most 1 MiB, within the client's time-out.
Result<std::string, account::CallFailure> fetch_manifest(const UpdateClient& client) {
  std::string body;
  bool too_long = false;
  http::StreamLimits limits;
  limits.head_timeout = client.time_out;
  limits.piece_timeout = client.time_out;
  limits.total_timeout = client.time_out;
  auto outcome = http_get(client, kReleaseRoute, limits, [&](std::string_view piece) {
    // `body` never grows past the limit, so this subtraction cannot wrap, whereas adding the two
    // sizes could.
    if (piece.size() > kMaxManifestBytes - body.size()) {
      too_long = true;
      return false;
    }
    body.append(piece);
    return true;
  });
  if (!outcome) return unexpected(network_failure());
  // Looked at before `stopped`, because the callback itself ends the transfer of an overlong body,
  // which is a manifest failure and not a network one.
  if (too_long) return unexpected(manifest_failure());
  if (outcome->body_error || outcome->stopped) return unexpected(network_failure());
  return body;
}

}  // namespace

// A missing, unreadable or malformed file all count as no state: `check_in` then starts from an
// empty one, `snooze_in` changes nothing and `status` has no answer.
std::optional<State> read_state(const std::string& folder) {
  auto text = read_whole_file(join_path(folder, kStateFile));
  if (!text) return std::nullopt;
  auto state = protocol::read_text<State>(*text);
  if (!state) return std::nullopt;
  return std::move(*state);
}

Result<void> write_state(const State& state, const std::string& folder) {
  std::string text;
  protocol::write_compact(text, state);
  return write_private_file(join_path(folder, kStateFile), text);
}

Result<Picked, account::CallFailure> pick_entry(std::string_view body) {
  auto parsed = protocol::parse_value(body);
  if (!parsed || !parsed->is_object()) return unexpected(manifest_failure());
  const JsonValue& manifest = *parsed;
  auto version = manifest.find("version");
  // The top-level version only has to be readable; the version of the platform's own element
  // decides whether there is an update.
  if (version == manifest.end() || !version->is_string() || !readable(version->get_ref<const std::string&>()))
    return unexpected(manifest_failure());
  auto files = manifest.find("files");
  if (files == manifest.end() || !files->is_array()) return unexpected(manifest_failure());
  const JsonValue* match = nullptr;
  for (const auto& file : *files) {
    // Elements that are no objects or name no platform are passed over, so a malformed entry for
    // another platform does not spoil the check for this one.
    if (!file.is_object()) continue;
    auto platform = file.find("platform");
    if (platform == file.end() || !platform->is_string() || platform->get_ref<const std::string&>() != kPlatform)
      continue;
    if (match) return unexpected(manifest_failure());  // a second element for this platform
    match = &file;
  }
  if (!match) return unexpected(manifest_failure());
  auto element_version = match->find("version");
  if (element_version == match->end() || !element_version->is_string()) return unexpected(manifest_failure());
  const Newer newer = is_newer(element_version->get_ref<const std::string&>(), kProgramVersion);
  if (newer == Newer::Unreadable) return unexpected(manifest_failure());
  // Every field of the entry is required here, not only those the record
  // reader insists on.
  auto entry = [&]() -> Result<Entry> {
    for (const char* key : {"name", "sha256", "size", "signature"})
      if (!match->contains(key)) return fail(std::string("missing field `") + key + "`");
    return Entry::deserialize_value(*match);
  }();
  // The same defect is reported in two ways: an incomplete entry for a newer release is a
  // signature failure, one for the current or an older release a manifest failure.
  if (!entry) return unexpected(newer == Newer::Yes ? signature_failure() : manifest_failure());
  // The signature is checked only when the entry would be offered. An entry that is not newer is
  // returned unverified and also ends up in the state, which is why `status` verifies for itself.
  if (newer == Newer::Yes && !verify_signature(*entry, release_keys())) return unexpected(signature_failure());
  return Picked{std::move(*entry), newer == Newer::Yes};
}

Result<void> clean_updates(const std::string& folder, const std::optional<std::string>& keep, WallTime now) {
  namespace fs = std::filesystem;
  const fs::path updates = fs::path(folder) / kUpdatesFolder;
  std::error_code ec;
  fs::directory_iterator it(updates, ec);
  if (ec) {
    // Without an updates folder there is nothing to clean, which counts as success.
    if (ec == std::errc::no_such_file_or_directory) return {};
    return unexpected(Error("could not list " + updates.string(), Error(ec.message())));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return unexpected(Error("could not list " + updates.string(), Error(ec.message())));
    const fs::path item = it->path();
    const std::string name = item.filename().string();
    // The kept name is spared whatever its age.
    if (keep && name == *keep) continue;
    struct stat st {};
    // `lstat` judges a symbolic link by its own age and not its target's, matching `unlink`, which
    // removes the link itself. An item that can't be examined, such as one that has just vanished,
    // is skipped.
    if (::lstat(item.c_str(), &st) != 0) continue;
    const WallTime modified =
        WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A modification time in the future, as after a clock set back, gives no usable age, so the
    // file stays.
    if (modified > now) continue;
    // A file touched within the last hour, such as one still being written, stays; at exactly 3600
    // seconds it is still kept.
    if (now - modified <= std::chrono::seconds(3600)) continue;
    if (S_ISDIR(st.st_mode)) continue;
    // The first failed delete ends the cleaning; files removed before it stay removed.
    if (::unlink(item.c_str()) != 0) return unexpected(Error("could not delete " + item.string(), Error(errno_text(errno))));
  }
  // A failed `increment` turns the iterator into the end iterator, so the loop ends as if the
  // listing were complete and the error shows only here.
  if (ec) return unexpected(Error("could not list " + updates.string(), Error(ec.message())));
  return {};
}

Result<JsonValue, account::CallFailure> check_in(const std::string& folder, std::string_view service_base,
                                             const UpdateEnv& env) {
  const Clock& clock = clock_of(env);
  auto client = update::client(service_base, env.env);
  if (!client) return unexpected(network_failure());
  // Taken before the download, so `checked_at_ms` is when the check began; the snooze below is
  // judged by the same instant.
  const std::uint64_t started_ms = wall_ms(clock);
  const std::string body = QS_TRY(fetch_manifest(*client));
  Picked picked = QS_TRY(pick_entry(body));

  // Starting from the stored state carries the snoozed version and its end time over into the new
  // one.
  State state = read_state(folder).value_or(State{});
  state.latest = picked.entry.version;
  state.checked_at_ms = started_ms;
  state.entry = picked.entry;
  auto saved = [&]() -> Result<void> {
    // Only a newer release's file is worth keeping. When the program is up to date no name is
    // spared, and earlier downloads go once they are over an hour old.
    const std::optional<std::string> keep = picked.newer ? std::optional(picked.entry.name) : std::nullopt;
    // Cleaning comes first, so if it fails the state file is left as it was.
    QS_TRY(clean_updates(folder, keep, clock.wall_now()));
    return write_state(state, folder);
  }();
  if (!saved) {
    QS_WARN(kLogTarget, "could not save the update check: {}", saved.error().to_string());
    return unexpected(manifest_failure());
  }
  // A snooze holds for one version only: after snoozing 1.4, a check that finds 1.5 reports it as
  // not snoozed. It is over at exactly `snoozed_until_ms`.
  const bool snoozed = picked.newer && state.snoozed_version == state.latest && started_ms < state.snoozed_until_ms;
  return check_answer(picked.newer, state.latest, snoozed);
}

Result<JsonValue, account::CallFailure> check(std::string_view service_base) {
  auto folder = local::config::folder();
  if (!folder) return unexpected(manifest_failure());
  return check_in(*folder, service_base);
}

Result<JsonValue, account::CallFailure> snooze_in(const std::string& folder, const UpdateEnv& env) {
  const std::uint64_t now = wall_ms(clock_of(env));
  JsonValue ok = JsonValue::object();
  ok["ok"] = true;
  auto state = read_state(folder);
  // With no check on record there is no version to snooze, and the call still succeeds.
  if (!state) return ok;
  state->snoozed_version = state->latest;
  // Saturates, because a wrapped sum would be a small number and end the snooze at once.
  state->snoozed_until_ms =
      now > std::numeric_limits<std::uint64_t>::max() - kSnoozeMs ? std::numeric_limits<std::uint64_t>::max()
                                                                  : now + kSnoozeMs;
  auto written = write_state(*state, folder);
  if (!written) return unexpected(disk_failure(written.error()));
  return ok;
}

Result<JsonValue, account::CallFailure> snooze() {
  auto folder = local::config::folder();
  if (!folder) return unexpected(disk_failure(folder.error()));
  return snooze_in(*folder);
}

std::optional<JsonValue> status(const std::string& folder, std::uint64_t now_ms) {
  auto state = read_state(folder);
  if (!state) return std::nullopt;
  // Compared with the running program and not with a stored answer, so after updating the same
  // state file no longer announces that release.
  const Newer newer = is_newer(state->latest, kProgramVersion);
  if (newer == Newer::Unreadable) return std::nullopt;
  // The stored entry has to match this platform and the recorded latest version and verify again.
  // The signature comes last, so it is checked only when the cheaper tests pass.
  const bool available = newer == Newer::Yes && state->entry && state->entry->platform == kPlatform &&
                         state->entry->version == state->latest &&
                         verify_signature(*state->entry, release_keys());
  const bool snoozed = available && state->snoozed_version == state->latest && now_ms < state->snoozed_until_ms;
  JsonValue v = JsonValue::object();
  v["available"] = available;
  v["checkedAtMs"] = state->checked_at_ms;
  v["current"] = std::string(display_version(kProgramVersion));
  v["latest"] = std::string(display_version(state->latest));
  v["snoozed"] = snoozed;
  return v;
}

}  // namespace qs::host::update
