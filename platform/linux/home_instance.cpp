#include "platform/linux/home_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/env.h"
#include "base/error.h"
#include "base/files.h"

namespace qs::platform::linux_impl {
namespace {

// Our own folder that no one else may enter: not a link, ours, 0700.
Result<void> private_folder(const std::string& folder, bool create) {
  if (create && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("{}: {}", folder, errno_text(errno)));
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return fail(fmt::format("{}: {}", folder, errno_text(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a folder", folder));
  if (st.st_uid != ::getuid()) return fail(fmt::format("{} belongs to another user", folder));
  if ((st.st_mode & 077) != 0) return fail(fmt::format("{} is open to other users", folder));
  return {};
}

Result<sockaddr_un> address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A leading NUL would make an abstract name; a path has none.
  if (path.empty() || path[0] != '/' || path.size() >= sizeof(addr.sun_path))
    return fail(fmt::format("unusable socket path {}", path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

Result<UniqueFd> listen_at(const std::string& path) {
  const auto addr = QS_TRY(address_of(path));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(errno_text(errno));
  ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
    return fail(fmt::format("{}: {}", path, errno_text(errno)));
  if (::listen(fd.get(), 8) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return fail(errno_text(err));
  }
  return fd;
}

Result<UniqueFd> open_retrying(const std::string& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return fail(fmt::format("{}: {}", path, errno_text(errno)));
  }
}

int flock_retrying(int fd, int how) {
  for (;;) {
    if (::flock(fd, how) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// At most this much is read from a peer before it is dropped.
constexpr std::size_t kMaxMessage = 16;

}  // namespace

// One accepted connection, read to its end on the main context.
struct HomeInstance::Peer {
  HomeInstance* home;
  UniqueFd fd;
  std::string bytes;
  guint source = 0;

  static gboolean readable(gint fd, GIOCondition, gpointer data) {
    auto* peer = static_cast<Peer*>(data);
    char buf[kMaxMessage];
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
    if (n > 0) {
      peer->bytes.append(buf, static_cast<std::size_t>(n));
      if (peer->bytes.size() <= kHomeShowMessage.size()) return G_SOURCE_CONTINUE;
    }
    // The end (or too much, or an error): only a whole "show" counts.
    const bool show = n == 0 && peer->bytes == kHomeShowMessage;
    HomeInstance* home = peer->home;
    home->peers_.erase(peer);
    delete peer;
    if (show && home->on_show_) home->on_show_();
    return G_SOURCE_REMOVE;
  }
};

namespace {

gboolean accept_peers(gint fd, GIOCondition, gpointer data) {
  auto* home = static_cast<HomeInstance*>(data);
  for (;;) {
    UniqueFd peer(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!peer) return G_SOURCE_CONTINUE;
    ucred cred{};
    socklen_t len = sizeof(cred);
    // Another user's process never gets heard.
    if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) continue;
    home->accepted(std::move(peer));
  }
}

}  // namespace

Result<HomePlaces> home_places() {
  std::string data;
  if (auto xdg = env_value("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
    data = *xdg;
  } else if (auto home = env_value("HOME"); home && !home->empty()) {
    data = *home + "/.local/share";
  } else {
    return fail("no data folder (neither XDG_DATA_HOME nor HOME)");
  }
  const std::string name = fmt::format("quillstone-viewer-home-{}", ::getuid());
  std::string sockets;
  if (auto runtime = env_value("XDG_RUNTIME_DIR");
      runtime && !runtime->empty() && (*runtime)[0] == '/' && private_folder(*runtime, false)) {
    sockets = *runtime;
  } else {
    sockets = fmt::format("/tmp/quillstone-{}", ::getuid());
    if (auto ok = private_folder(sockets, true); !ok) return fail(ok.error());
  }
  return HomePlaces{join_path(data, "Quillstone"), join_path(sockets, name)};
}

Result<void> post_home_show(const std::string& socket_path) {
  const auto addr = QS_TRY(address_of(socket_path));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(errno_text(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
    return fail(fmt::format("{}: {}", socket_path, errno_text(errno)));
  QS_TRY(write_all(fd.get(), kHomeShowMessage));
  return {};
}

std::int32_t HomeInstance::claim(std::function<void()> on_show) {
  if (lock_ || listener_) return -1;
  if (!create_folders(places_.lock_folder, 0700)) return -1;
  // Listening first, on a name of our own.
  const std::string own = fmt::format("{}.{}", places_.socket_path, ::getpid());
  auto listener = listen_at(own);
  if (!listener) return -1;
  auto guard = open_retrying(places_.socket_path + ".claim");
  if (!guard || flock_retrying(guard->get(), LOCK_EX) != 0) {
    ::unlink(own.c_str());
    return -1;
  }
  auto lock = open_retrying(places_.lock_path());
  if (!lock) {
    ::unlink(own.c_str());
    return -1;
  }
  const int refused = flock_retrying(lock->get(), LOCK_EX | LOCK_NB);
  if (refused == 0) {
    // Ours: the shared name now leads here (a stale socket is replaced).
    if (::rename(own.c_str(), places_.socket_path.c_str()) != 0) {
      ::unlink(own.c_str());
      return -1;
    }
    lock_ = std::move(*lock);
    listener_ = std::move(*listener);
    on_show_ = std::move(on_show);
    watch_ = g_unix_fd_add(listener_.get(), G_IO_IN, accept_peers, this);
    return 1;
  }
  ::unlink(own.c_str());
  listener->reset();
  lock->reset();
  if (refused != EWOULDBLOCK) return -1;
  return post_home_show(places_.socket_path) ? 0 : -1;
}

void HomeInstance::accepted(UniqueFd fd) {
  const int raw = fd.get();
  auto* peer = new Peer{this, std::move(fd), {}};
  peers_.insert(peer);
  peer->source =
      g_unix_fd_add(raw, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), Peer::readable, peer);
}

HomeInstance::~HomeInstance() {
  for (Peer* peer : peers_) {
    g_source_remove(peer->source);
    delete peer;
  }
  if (watch_ != 0) g_source_remove(watch_);
  if (listener_) ::unlink(places_.socket_path.c_str());
}

}  // namespace qs::platform::linux_impl
