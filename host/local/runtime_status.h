// runtime-status.json: how the running agent is doing, written by the agent
// and read by `status`, the one-shot commands and the menu-bar app.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "host/local/reachability.h"
#include "protocol/json/wire.h"

namespace qs::host::local::runtime_status {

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

// The record the agent writes; `updated_at_ms` is set by `write`.
struct RuntimeStatus {
  std::uint32_t pid = 0;
  std::string device_id;
  std::uint64_t updated_at_ms = 0;
  std::uint64_t last_heartbeat_ms = 0;  // 0 before the first accepted heartbeat
  bool signaling_ready = false;
  std::uint32_t viewers = 0;
  std::optional<std::string> last_error;
  reachability::Reachability reachability;
  bool removed = false;  // written only when true
};

// The compact text in the file's key order.
std::string to_text(const RuntimeStatus& status);

// Stamps `status` with the current time and writes the file in place
// (created 0600 when missing).
Result<void> write(RuntimeStatus& status, const Clock& clock);

// The path of runtime-status.json beside config.json.
Result<std::string> path();

// True when the file in `folder` marks `device_id` as removed from its account.
bool removed_for(const std::string& folder, const std::string& device_id);

using Pause = std::function<void(std::chrono::milliseconds)>;

// The viewers that a live agent of `device_id` reports (its file written at
// most 9,999 ms ago); 0 otherwise. A file that does not parse is read again
// after a 30 ms pause, four reads in all.
std::uint32_t live_viewer_count(const std::optional<std::string>& device_id, const std::string& folder,
                                const Clock& clock, const Pause& pause = {});

}  // namespace qs::host::local::runtime_status
