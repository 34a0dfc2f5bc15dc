// Power assertions on Linux. The display assertion
// ("PreventUserIdleDisplaySleep") suspends the X server's screen saver, and
// with it the DPMS time-outs, through the screen-saver extension on a
// connection of its own: the server ends the suspension when that
// connection goes, so a released assertion (or a process that died) never
// leaves the display awake. A declared user activity resets the screen saver
// as input would, waking a blanked display. Without a reachable X display
// the assertions are recorded in memory only. The held ones and their names
// can be asked for.
#pragma once

#include <xcb/xcb.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/power.h"

namespace qs::platform::linux_impl {

class X11PowerManager final : public PowerManager {
 public:
  // `display`: an X display name; nullopt takes DISPLAY when asked.
  explicit X11PowerManager(std::optional<std::string> display = std::nullopt) : display_(std::move(display)) {}
  ~X11PowerManager() override;
  X11PowerManager(const X11PowerManager&) = delete;
  X11PowerManager& operator=(const X11PowerManager&) = delete;

  std::int32_t create_assertion(const std::string& type, std::uint32_t level, const std::string& name,
                                AssertionId& id) override;
  std::int32_t declare_user_activity(const std::string& name, std::uint32_t activity_type,
                                     AssertionId& id) override;
  std::int32_t release(AssertionId id) override;

  // The held assertions: id → "type name".
  std::map<AssertionId, std::string> held() const;
  // How many of them hold the X screen saver suspended.
  std::size_t suspending() const;

 private:
  xcb_connection_t* connect() const;

  const std::optional<std::string> display_;
  mutable std::mutex mutex_;
  AssertionId next_ = 1;
  std::map<AssertionId, std::string> held_;
  std::map<AssertionId, xcb_connection_t*> suspensions_;
};

X11PowerManager& power_manager();

}  // namespace qs::platform::linux_impl
