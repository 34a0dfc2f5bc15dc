/*
 * Keeps a table of power assertions and backs the display ones with X connections. Creating or
 * declaring one does its X work first, then takes the mutex to draw an id from the shared counter
 * and record it; release() undoes the record under the mutex and disconnects after it. X failures
 * don't reach the caller: the assertion is recorded all the same, just without a suspension.
 */
#include "platform/linux/power.h"

#include <xcb/screensaver.h>

#include <cstdlib>

namespace qs::platform::linux_impl {

namespace {

constexpr std::int32_t kBadArgument = -536870206;  // kIOReturnBadArgument

// Suspends the screen saver for as long as `c` stays connected; false when
// the server has no screen-saver extension or refused.
bool suspend_screen_saver(xcb_connection_t* c) {
  // This reply is cached by xcb and belongs to the connection, so it must not be freed, unlike the
  // version reply below.
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_screensaver_id);
  if (!ext || !ext->present) return false;
  auto* version = xcb_screensaver_query_version_reply(c, xcb_screensaver_query_version(c, 1, 1), nullptr);
  if (!version) return false;
  // Suspending came with version 1.1 of the extension: 1.0 is turned down, 1.1 and 2.0 pass.
  const bool suspendable = version->server_major_version > 1 ||
                           (version->server_major_version == 1 && version->server_minor_version >= 1);
  std::free(version);
  if (!suspendable) return false;
  // The checked form waits for the server's verdict; null means the request was accepted.
  xcb_generic_error_t* error = xcb_request_check(c, xcb_screensaver_suspend_checked(c, 1));
  if (error) {
    std::free(error);
    return false;
  }
  return true;
}

}  // namespace

X11PowerManager::~X11PowerManager() {
  for (auto& [id, c] : suspensions_) xcb_disconnect(c);
}

xcb_connection_t* X11PowerManager::connect() const {
  const char* name = display_ ? display_->c_str() : std::getenv("DISPLAY");
  if (!name || !*name) return nullptr;
  xcb_connection_t* c = xcb_connect(name, nullptr);
  // xcb_connect reports failure through an error state rather than null, and even a failed
  // connection has to be disconnected to free it.
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return nullptr;
  }
  return c;
}

std::int32_t X11PowerManager::create_assertion(const std::string& type, std::uint32_t level, const std::string& name,
                                               AssertionId& id) {
  // On a bad argument `id` is left untouched and nothing is recorded.
  if (type.empty() || name.empty() || level != kAssertionLevelOn) return kBadArgument;
  xcb_connection_t* suspended = nullptr;
  if (type == "PreventUserIdleDisplaySleep") {
    suspended = connect();
    // A connection that couldn't suspend is closed at once, so `suspensions_` holds only
    // connections with a suspension in force.
    if (suspended && !suspend_screen_saver(suspended)) {
      xcb_disconnect(suspended);
      suspended = nullptr;
    }
  }
  std::lock_guard lock(mutex_);
  id = next_++;
  held_[id] = type + " " + name;
  if (suspended) suspensions_[id] = suspended;
  return 0;
}

std::int32_t X11PowerManager::declare_user_activity(const std::string& name, std::uint32_t activity_type,
                                                    AssertionId& id) {
  if (name.empty() || activity_type > 1) return kBadArgument;
  if (xcb_connection_t* c = connect()) {
    // As input would: the screen saver's idle time starts again and a
    // blanked display comes back.
    xcb_generic_error_t* error = xcb_request_check(c, xcb_force_screen_saver_checked(c, XCB_SCREEN_SAVER_RESET));
    // The error is null on success, which free accepts; either way the activity is recorded below.
    std::free(error);
    xcb_disconnect(c);
  }
  std::lock_guard lock(mutex_);
  id = next_++;
  // Stays listed until release(), though no connection is kept for it.
  held_[id] = "UserIsActive " + name;
  return 0;
}

std::int32_t X11PowerManager::release(AssertionId id) {
  xcb_connection_t* suspended = nullptr;
  {
    std::lock_guard lock(mutex_);
    // An unknown id, or one already released, ends here, so a connection can't be closed twice.
    if (!held_.erase(id)) return kBadArgument;
    if (auto it = suspensions_.find(id); it != suspensions_.end()) {
      suspended = it->second;
      suspensions_.erase(it);
    }
  }
  // The server ends the suspension with the connection.
  if (suspended) xcb_disconnect(suspended);
  return 0;
}

std::map<AssertionId, std::string> X11PowerManager::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t X11PowerManager::suspending() const {
  std::lock_guard lock(mutex_);
  return suspensions_.size();
}

X11PowerManager& power_manager() {
  static X11PowerManager m;
  return m;
}

}  // namespace qs::platform::linux_impl
