// One home window per user. The first home window holds an exclusive
// advisory lock (flock) on `viewer-home.lock` in "Quillstone" under the XDG
// data folder for its whole life; the system drops the lock when the process
// ends, however it ends, so a stale lock file never blocks. A later home
// window that finds the lock taken tells the first to come forward and ends.
//
// The telling is a Unix-domain stream socket named with the user id
// ("quillstone-viewer-home-<uid>") in XDG_RUNTIME_DIR, or in a private
// folder "/tmp/quillstone-<uid>" (ours, 0700, not a link) when that is
// missing or not private. Never an abstract name: only the folder's owner can
// reach it. The holder accepts only peers of its own user (SO_PEERCRED) and
// only the four bytes "show".
//
// Every claimant listens (on a name of its own) before it tries the lock, so
// the winner is already listening when a later claimant tells it; the winner
// renames its socket to the shared name under a short claim lock, which a
// loser also holds while it connects, so a loser never looks between the
// winner's lock and its rename.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/process.h"
#include "base/result.h"
#include "platform/linux/user_socket.h"

namespace qs::platform::linux_impl {

// Where the lock and the socket are.
struct HomePlaces {
  std::string lock_folder;  // created (0700) with missing parents
  std::string socket_path;  // its folder exists and is private
  std::string lock_path() const { return lock_folder + "/viewer-home.lock"; }
};

// The places for this user from XDG_DATA_HOME (absolute) or HOME, and
// XDG_RUNTIME_DIR; the fall-back folder is made and checked here.
Result<HomePlaces> home_places();

// The one message a later home window sends.
inline constexpr std::string_view kHomeShowMessage = "show";

class HomeInstance {
 public:
  explicit HomeInstance(HomePlaces places) : places_(std::move(places)) {}
  ~HomeInstance();
  HomeInstance(const HomeInstance&) = delete;
  HomeInstance& operator=(const HomeInstance&) = delete;

  // 1: this process holds the lock and listens; `on_show` runs on the GLib
  // default main context for every "show" from this user. 0: another
  // process holds it and was told to come forward. -1: the claim could not
  // be made (nothing left open or listening). Once per process.
  std::int32_t claim(std::function<void()> on_show);
  bool held() const { return static_cast<bool>(lock_); }
  const HomePlaces& places() const { return places_; }

 private:
  HomePlaces places_;
  UniqueFd lock_;
  std::unique_ptr<UserSocketServer> server_;
};

// Tells the home window behind `socket_path` to come forward.
Result<void> post_home_show(const std::string& socket_path);

}  // namespace qs::platform::linux_impl
