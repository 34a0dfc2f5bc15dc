/*
 * Opens and connects Unix-domain sockets and serves a listening one from GLib callbacks.
 * accept_peers takes new connections and gives each admitted one a Peer with its own watch;
 * readable collects the bytes, drops the Peer and then calls reply_ or done_. The server keeps its
 * state in peers_ without a lock, so it must be used and destroyed on the thread that runs the
 * default main context.
 */
#include "platform/linux/user_socket.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/error.h"

namespace qs::platform::linux_impl {
namespace {

// Connections served at once; more are closed unread.
constexpr std::size_t kMaxPeers = 16;

// The size test leaves room for the closing NUL, which the zeroed struct supplies: with Linux's
// 108-byte sun_path, the longest path is 107 bytes.
Result<sockaddr_un> address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A leading NUL would make an abstract name; a path has none.
  if (path.empty() || path[0] != '/' || path.size() >= sizeof(addr.sun_path))
    return fail(fmt::format("unusable socket path {}", path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

}  // namespace

Result<void> private_folder(const std::string& folder, bool create) {
  if (create && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("{}: {}", folder, errno_text(errno)));
  struct stat st{};
  // lstat looks at the name itself, so a link to a folder fails the S_ISDIR test. A folder that
  // was already there passes through the same checks as a new one.
  if (::lstat(folder.c_str(), &st) != 0) return fail(fmt::format("{}: {}", folder, errno_text(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a folder", folder));
  if (st.st_uid != ::getuid()) return fail(fmt::format("{} belongs to another user", folder));
  // 077 covers the group and other bits: 0700 passes, 0750 is refused.
  if ((st.st_mode & 077) != 0) return fail(fmt::format("{} is open to other users", folder));
  return {};
}

Result<UniqueFd> listen_at(const std::string& path) {
  const auto addr = QS_TRY(address_of(path));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(errno_text(errno));
  // bind fails on a name that exists, even one left by a process that is gone, so the name goes
  // first; ENOENT means there was none.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(fmt::format("{}: {}", path, errno_text(errno)));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
    return fail(fmt::format("{}: {}", path, errno_text(errno)));
  if (::listen(fd.get(), 8) != 0) {
    // unlink may overwrite errno, so the reason listen failed is kept first.
    const int err = errno;
    ::unlink(path.c_str());
    return fail(fmt::format("{}: {}", path, errno_text(err)));
  }
  return fd;
}

Result<UniqueFd> connect_to(const std::string& path) {
  const auto addr = QS_TRY(address_of(path));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(errno_text(errno));
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(fmt::format("{}: {}", path, errno_text(errno)));
  return fd;
}

// One admitted connection. GLib holds its address as callback data, so it lives behind a
// unique_ptr and stays put while peers_ grows or shrinks.
struct UserSocketServer::Peer {
  UserSocketServer* server = nullptr;
  UniqueFd fd;
  guint source = 0;
  std::string bytes;
};

UserSocketServer::UserSocketServer(UniqueFd listener, std::size_t limit, Done done)
    : listener_(std::move(listener)), limit_(limit), done_(std::move(done)) {
  watch_ = g_unix_fd_add(listener_.get(), G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&accept_peers), this);
}

std::unique_ptr<UserSocketServer> UserSocketServer::answering(UniqueFd listener, std::size_t limit, Reply reply) {
  auto server = std::make_unique<UserSocketServer>(std::move(listener), limit, Done());
  // reply_ is set before the main context can dispatch the watch, so readable finds it for the
  // first connection.
  server->reply_ = std::move(reply);
  return server;
}

// The sources hold raw pointers to the server and its peers, so they are removed before the
// members go.
UserSocketServer::~UserSocketServer() {
  for (auto& peer : peers_)
    if (peer->source) g_source_remove(peer->source);
  if (watch_) g_source_remove(watch_);
}

int UserSocketServer::accept_peers(int fd, unsigned, void* data) {
  auto* self = static_cast<UserSocketServer*>(data);
  // Takes all waiting connections in one call; the non-blocking listener ends the loop with
  // EAGAIN. A refused peer is closed when its UniqueFd leaves scope.
  for (;;) {
    UniqueFd peer(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!peer) {
      if (errno == EINTR) continue;
      return G_SOURCE_CONTINUE;
    }
    ucred cred{};
    socklen_t len = sizeof(cred);
    // Another user's process never gets heard.
    if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) continue;
    if (self->peers_.size() >= kMaxPeers) continue;
    auto p = std::make_unique<Peer>();
    p->server = self;
    p->fd = std::move(peer);
    p->source = g_unix_fd_add(p->fd.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                              reinterpret_cast<GUnixFDSourceFunc>(&readable), p.get());
    self->peers_.push_back(std::move(p));
  }
}

int UserSocketServer::readable(int fd, unsigned, void* data) {
  auto* peer = static_cast<Peer*>(data);
  UserSocketServer* self = peer->server;
  char buf[4096];
  bool whole = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    if (n > 0) {
      // bytes never outgrows limit_, so this cannot wrap. With a limit of 5000, a read of 4096
      // leaves room for 904; a next read of 1000 keeps 904 and stops as not whole. A read that
      // fills the room exactly goes on, since only the following read tells the end from an
      // excess.
      const auto room = self->limit_ - peer->bytes.size();
      peer->bytes.append(buf, std::min(static_cast<std::size_t>(n), room));
      if (static_cast<std::size_t>(n) <= room) continue;
    }
    whole = n == 0;
    break;  // the end, an error, or more than the limit
  }
  // The bytes and the descriptor are moved out because erase_if destroys the Peer; peer must not
  // be used after it. The source ends through G_SOURCE_REMOVE, and the destructor no longer sees
  // it.
  std::string bytes = std::move(peer->bytes);
  UniqueFd connection = std::move(peer->fd);
  std::erase_if(self->peers_, [peer](const auto& held) { return held.get() == peer; });
  if (self->reply_) {
    // Never waits on a peer that does not read: what does not fit now is lost.
    const std::string answer = self->reply_(std::move(bytes), whole);
    (void)::send(connection.get(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return G_SOURCE_REMOVE;
  }
  // Without a reply the connection is closed before done_ runs, so the peer does not wait for that
  // work.
  connection.reset();
  if (self->done_) self->done_(std::move(bytes), whole);
  return G_SOURCE_REMOVE;
}

}  // namespace qs::platform::linux_impl
