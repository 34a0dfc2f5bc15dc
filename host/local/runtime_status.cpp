/*
 * Writes the agent's status record and reads back the few members that other commands need. The
 * writer stamps the record, builds its text and replaces the file's contents in place, so a reader
 * can meet a half-written file. read_saved therefore reports a parse failure apart from a missing
 * file, and live_viewer_count retries only the former.
 */
#include "host/local/runtime_status.h"

#include <thread>

#include "base/epoch_time.h"
#include "base/files.h"
#include "host/local/config.h"
#include "host/local/json_text.h"

namespace qs::host::local::runtime_status {

Result<Saved> parse_saved(std::string_view text) { return protocol::read_text<Saved>(text); }

ReadSaved read_saved(const std::filesystem::path& path) {
  ReadSaved result;
  auto text = read_whole_file(path.string());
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

std::string to_text(const RuntimeStatus& s) {
  json_text::ObjectWriter w;
  w.unsigned_integer("pid", s.pid);
  w.string("deviceId", s.device_id);
  w.unsigned_integer("updatedAtMs", s.updated_at_ms);
  w.unsigned_integer("lastHeartbeatMs", s.last_heartbeat_ms);
  w.boolean("signalingReady", s.signaling_ready);
  w.unsigned_integer("viewers", s.viewers);
  if (s.last_error) {
    w.string("lastError", *s.last_error);
  } else {
    // The writer has no call for null, so the bare word goes into the buffer behind the colon.
    w.key("lastError") += "null";
  }
  reachability::Reachability::serialize(s.reachability, w.key("reachability"));
  // Left out when false; Saved then reads its default, which is also false.
  if (s.removed) w.boolean("removed", true);
  return w.finish();
}

Result<void> write(RuntimeStatus& status, const Clock& clock) {
  // The stamp goes into the caller's record before to_text reads it, and stays there even when a
  // later step fails.
  status.updated_at_ms = wall_ms(clock);
  const std::string p = QS_TRY(path());
  // Built in full before the open empties the file, which keeps the time short in which a reader
  // finds it incomplete.
  const std::string text = to_text(status);
  // Emptied and written in place (readers retry a half-written file), never
  // through a link planted in the folder.
  UniqueFd fd = QS_TRY(open_in_place(p, InPlace::replace_contents, 0600));
  return write_all(fd.get(), text);
}

Result<std::string> path() {
  const std::string config_path = QS_TRY(config::path());
  return join_path(parent_folder(config_path), "runtime-status.json");
}

namespace {

// Four reads have at most three pauses between them, so a file that stays unparsable costs about
// 90 ms of waiting.
constexpr int kReads = 4;
constexpr std::chrono::milliseconds kPauseBetweenReads{30};
constexpr std::uint64_t kFreshForMs = 9999;

}  // namespace

bool removed_for(const std::string& folder, const std::string& device_id) {
  const ReadSaved r = read_saved(join_path(folder, "runtime-status.json"));
  // There is one read and no retry: a missing or half-written file answers false.
  if (r.outcome != ReadSaved::Outcome::Record) return false;
  return r.saved.removed && r.saved.device_id == device_id;
}

std::uint32_t live_viewer_count(const std::optional<std::string>& device_id, const std::string& folder,
                                const Clock& clock, const Pause& pause) {
  if (!device_id) return 0;
  const std::uint64_t now = wall_ms(clock);
  const std::string file = join_path(folder, "runtime-status.json");
  Saved saved;
  for (int read = 1;; ++read) {
    const ReadSaved r = read_saved(file);
    if (r.outcome == ReadSaved::Outcome::NoRecord) return 0;
    if (r.outcome == ReadSaved::Outcome::Record) {
      saved = r.saved;
      break;
    }
    // The agent may be rewriting the file: try again shortly.
    if (read == kReads) return 0;
    // An empty Pause blocks the calling thread instead.
    if (pause) {
      pause(kPauseBetweenReads);
    } else {
      std::this_thread::sleep_for(kPauseBetweenReads);
    }
  }
  // A file without a stamp reads as 0 and never counts as live. With now at 20,000, a stamp of
  // 10,001 is 9,999 ms old and still counts; 10,000 does not.
  const bool live = saved.device_id == *device_id && saved.updated_at_ms != 0 && !saved.removed &&
                    now >= saved.updated_at_ms && now - saved.updated_at_ms <= kFreshForMs;
  return live ? saved.viewers : 0;
}

}  // namespace qs::host::local::runtime_status
