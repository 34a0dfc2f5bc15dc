// One menu-bar app per user: the copy that holds an exclusive `flock` on
// "app.lock" in the app's runtime folder is the app; it listens on the Unix
// socket "app.sock" beside it. A later copy finds the lock held, connects,
// sends "show" (or the links it was started with) and ends. The lock goes
// with its holder's process, so a lock file left by a crash blocks nothing;
// the holder replaces any socket file left behind.
//
// The runtime folder is "$XDG_RUNTIME_DIR/quillstone", or without that
// variable "/tmp/quillstone-<uid>"; it is made 0700 and refused when it is
// not a real folder of this user closed to everyone else. The socket is a
// path socket (never an abstract name), and the listener reads only peers of
// its own user (SO_PEERCRED).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/result.h"
#include "platform/linux/user_socket.h"

namespace qs::platform::linux_impl {

// What a second copy hands over: "show", or one of its links.
struct InstanceMessage {
  bool show = false;
  std::string link;  // when not `show`
  friend bool operator==(const InstanceMessage&, const InstanceMessage&) = default;
};

// A connection carries at most this much; the rest is not read.
inline constexpr std::size_t kInstanceMessageLimit = 64 * 1024;

// The bytes a second copy sends: "show\n" without links, else one
// "link <url>\n" per link (links holding a line break are left out).
std::string instance_request(const std::vector<std::string>& links);
// The messages in what a connection sent, in order: whole lines "show" and
// "link <url>" (a non-empty url); other lines and a last line without its
// line feed are ignored.
std::vector<InstanceMessage> read_instance_request(std::string_view bytes);

// The app's runtime folder, made and checked as above.
Result<std::string> app_runtime_folder();

class SingleInstance {
 public:
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Takes the app's place in `folder`: the lock, then a fresh socket. None
  // (and no error) when another copy holds the lock.
  static Result<std::unique_ptr<SingleInstance>> claim(const std::string& folder);
  // Hands `links` (or "show") to the copy holding the place in `folder`,
  // retrying while it has not bound its socket yet, for up to `patience`.
  static Result<void> forward(const std::string& folder, const std::vector<std::string>& links,
                              std::chrono::milliseconds patience = std::chrono::seconds(10));

  // Serves the socket on the thread's default GLib main context: every
  // message of a peer of this user goes to `deliver` there.
  void listen(std::function<void(InstanceMessage)> deliver);

 private:
  SingleInstance(UniqueFd lock, UniqueFd socket);

  UniqueFd lock_;
  UniqueFd socket_;  // until `listen`
  std::unique_ptr<UserSocketServer> server_;
};

}  // namespace qs::platform::linux_impl
