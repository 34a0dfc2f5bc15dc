// Two small tasks of the control channel:
// - `viewer_away_timer`: the viewer stayed in the background for a minute,
//   so its session ends (the session id goes on the agent's end queue);
// - `tick_task`: while the viewer asks for pointer following, the host's
//   pointer position within the shown display area, every 33 ms when it
//   moved by a thousandth or more. The display list behind the area is
//   refreshed at most every 2 s.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "host/capture/display_list.h"
#include "host/session/session_hooks.h"
#include "host/session/shared.h"

namespace qs::datachannel {
class DataChannel;
}

namespace qs::host::session {

inline constexpr auto kAwayLimit = std::chrono::seconds(60);
inline constexpr auto kFollowPeriod = std::chrono::milliseconds(33);
inline constexpr auto kDisplayRefresh = std::chrono::seconds(2);

boost::asio::awaitable<void> viewer_away_timer(std::string session_id, Sender<std::string> session_end,
                                               Clock& clock);

// The pointer at (x, y) global desktop points as fractions (each clamped to
// 0..1) of the shown area: every display's box for protocol::kAllDisplays, else the
// display with that index or, failing that, the primary one. None when
// there is no such display or the area is empty.
std::optional<std::pair<double, double>> pointer_fraction(const std::vector<capture::DisplayEntry>& displays,
                                                          std::uint32_t selected, double x, double y);

// Runs until a send fails or the task is aborted.
boost::asio::awaitable<void> tick_task(std::shared_ptr<datachannel::DataChannel> channel,
                                       std::shared_ptr<const std::atomic<std::uint32_t>> selected_display,
                                       std::shared_ptr<const std::atomic<bool>> pointer_follow, SessionHooks hooks,
                                       Clock& clock);

}  // namespace qs::host::session
