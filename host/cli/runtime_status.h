// runtime-status.json: how the running agent is doing, for the menu-bar app
// and `status`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "host/records/reachability.h"

namespace qs::runtime_status {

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

}  // namespace qs::runtime_status
