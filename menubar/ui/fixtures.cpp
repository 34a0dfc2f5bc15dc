/*
 * Each status text is joined from string pieces, parsed by the record readers and laid over a copy
 * of one base snapshot. `states` parses all the texts before it builds anything, so a text that
 * does not parse fails the whole call instead of leaving a gap in the list. Some snapshots are
 * copies of earlier ones with a few fields changed, so an edit to the earlier one shows in them
 * too.
 */
#include "menubar/ui/fixtures.h"

#include "menubar/services/records.h"

namespace qs::menubar::fixtures {

namespace {

// `link` goes in as raw JSON without quotes, so callers pass `null` or a whole object.
std::string not_linked_with(std::string_view link) {
  return R"({"version":"0.1.65-macos","apiBase":")" + std::string(kServiceBase) +
         R"(","logPath":"host.log","paired":false,"signalingConfigured":false,"accountState":"not-linked","link":)" +
         std::string(link) + "}";
}

// Here `state` lands between quotes, so callers pass the bare word. Nothing is escaped: the state
// and the build settings must hold no quote or backslash.
std::string linked_with_state(std::string_view state) {
  return R"({"version":"0.1.65-macos","apiBase":")" + std::string(kServiceBase) +
         R"(","logPath":"host.log","paired":true,"deviceName":"Studio","deviceId":"fixture-device",)"
         R"("signalingConfigured":true,"accountEmail":")" +
         std::string(kEmail) + R"(","accountState":")" + std::string(state) + R"(","link":null})";
}

}  // namespace

std::string linked_text() { return linked_with_state("linked"); }
std::string not_linked_text() { return not_linked_with("null"); }
std::string link_waiting_text() {
  return not_linked_with(R"({"state":"waiting","url":")" + std::string(kServiceBase) +
                         R"(/app/link","startedAtMs":1760860800000})");
}
std::string removed_text() { return linked_with_state("removed"); }
// The times are `kNowMs` written out as digits; change them together, or the heartbeat no longer
// falls on the snapshots' current time.
std::string runtime_text() {
  return R"({"deviceId":"fixture-device","updatedAtMs":1760860800000,"lastHeartbeatMs":1760860800000,)"
         R"("signalingReady":true,"reachability":{"state":"anywhere","method":"upnp","port":47821}})";
}

Snapshot base_snapshot() {
  Snapshot s;
  s.computer_name = "Studio";
  s.app_version = "0.1.65";
  s.now_ms = kNowMs;
  return s;
}

Result<std::vector<FixtureState>> states() {
  auto linked = read_host_status(linked_text());
  auto not_linked = read_host_status(not_linked_text());
  auto waiting = read_host_status(link_waiting_text());
  auto removed = read_host_status(removed_text());
  auto runtime = read_runtime_status(runtime_text());
  // The four status results share a type and can be looped over; the runtime result is tested on
  // its own. The dereferences below rely on both tests.
  for (const auto* r : {&linked, &not_linked, &waiting, &removed})
    if (!*r) return fail(r->error());
  if (!runtime) return fail(runtime.error());

  const auto with = [](const HostStatus& status) {
    Snapshot s = base_snapshot();
    s.status = status;
    return s;
  };
  std::vector<FixtureState> out;
  // The returned pointer leads into `out` and is good only until the next push, which may move the
  // elements, so callers use it within the same statement.
  const auto unlinked = [&](std::string name, const HostStatus& status) {
    Snapshot s = with(status);
    s.input_allowed = true;
    out.push_back({std::move(name), s});
    return &out.back().snapshot;
  };
  unlinked("not-linked", *not_linked);

  Snapshot online = with(*linked);
  online.screen_allowed = online.input_allowed = online.starts_at_login = online.running = true;
  online.running_seconds = 120;
  online.runtime = *runtime;
  out.push_back({"linked-online", online});

  Snapshot offline = with(*linked);
  offline.screen_allowed = offline.input_allowed = offline.starts_at_login = true;
  out.push_back({"linked-offline", offline});

  unlinked("linking", *waiting)->account = AccountActivity::Waiting;
  unlinked("code-entry", *not_linked)->account = AccountActivity::CodeEntry;
  unlinked("link-failed", *not_linked)->account_error = "This link expired. Choose Sign in to link to try again.";

  Snapshot gone = with(*removed);
  gone.screen_allowed = gone.input_allowed = true;
  out.push_back({"removed", gone});

  Snapshot permissions = with(*linked);
  permissions.starts_at_login = true;
  out.push_back({"permissions-needed", permissions});

  // Starts from the running state. The two update cases below each copy this one, so the failed
  // case does not inherit the download's busy flag or percentage.
  Snapshot available = online;
  available.status->update = UpdateStatus{true, "0.1.66", "0.1.65", false, kNowMs};
  out.push_back({"update-available", available});

  Snapshot downloading = available;
  downloading.busy = true;
  downloading.update_activity = UpdateActivity::Downloading;
  downloading.update_percent = 42;
  out.push_back({"update-downloading", downloading});

  Snapshot failed = available;
  failed.update_error = "The update could not be verified, so it was not installed. Please try again later.";
  failed.update_retry = true;
  out.push_back({"update-failed", failed});
  return out;
}

}  // namespace qs::menubar::fixtures
