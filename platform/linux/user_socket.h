// The pieces both single-instance places share: a private folder of this
// user, a Unix-domain path socket (never an abstract name), and a listener
// on the thread's default GLib main context that hears only peers of this
// user (SO_PEERCRED) and hands over what each sent, read to its end.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/result.h"

namespace qs::platform::linux_impl {

// Our own folder that no one else may enter: not a link, ours, 0700; made
// first when `create`.
Result<void> private_folder(const std::string& folder, bool create);

// A fresh listening socket at `path` (whatever was there is replaced).
Result<UniqueFd> listen_at(const std::string& path);

// Connects to the socket at `path`; the error names the path.
Result<UniqueFd> connect_to(const std::string& path);

// Serves a listening socket: every connection of a peer of this user (at
// most 16 at once; more are closed unread) is read until its end, an
// error, or more than `limit` bytes; then `done` gets the bytes read (at
// most `limit`) and whether they are whole: the peer ended its side with
// no more than `limit` bytes and no error.
class UserSocketServer {
 public:
  using Done = std::function<void(std::string bytes, bool whole)>;
  UserSocketServer(UniqueFd listener, std::size_t limit, Done done);
  // A server that answers: what `reply` returns for a connection's bytes is
  // sent back to the peer (as much as its socket takes at once) before the
  // connection is closed.
  using Reply = std::function<std::string(std::string bytes, bool whole)>;
  static std::unique_ptr<UserSocketServer> answering(UniqueFd listener, std::size_t limit, Reply reply);
  ~UserSocketServer();
  UserSocketServer(const UserSocketServer&) = delete;
  UserSocketServer& operator=(const UserSocketServer&) = delete;

 private:
  struct Peer;
  static int accept_peers(int fd, unsigned condition, void* self);
  static int readable(int fd, unsigned condition, void* peer);

  UniqueFd listener_;
  std::size_t limit_;
  Done done_;
  Reply reply_;
  unsigned watch_ = 0;
  std::vector<std::unique_ptr<Peer>> peers_;
};

}  // namespace qs::platform::linux_impl
