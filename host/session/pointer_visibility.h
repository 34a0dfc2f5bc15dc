// The pointer visibility fallback: while the viewer draws the host's pointer
// itself (`localCursor`), one task per session samples the pointer every
// 16 ms and sends `cursor` when its image (PNG, once per image) or its
// visibility changes. Without the window server's pointer flags, visibility
// comes from the cursor module's typing heuristic. The task ends on the
// first failed send (the channel is gone).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "base/clock.h"
#include "host/session/session_hooks.h"

namespace qs::datachannel {
class DataChannel;
}

namespace qs::host::session {

inline constexpr auto kCursorPeriod = std::chrono::milliseconds(16);

boost::asio::awaitable<void> pointer_visibility_task(std::shared_ptr<datachannel::DataChannel> channel,
                                                     std::string session_id, SessionHooks hooks, Clock& clock);

}  // namespace qs::host::session
