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

namespace qs::runtime_status {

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
