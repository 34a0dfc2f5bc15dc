/*
 * Settles which process owns a user's home window, with a file lock as arbiter and a Unix socket
 * to wake the owner. home_places() picks the paths; claim() starts listening, takes the short
 * claim lock, then tries the long-lived one without waiting. A winner keeps lock and server as
 * members, while a loser closes both and posts its message. The claim lock stays held until
 * claim() returns, so it spans both the rename and the post.
 */
#include "platform/linux/home_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/env.h"
#include "base/error.h"
#include "base/files.h"
namespace qs::platform::linux_impl {
namespace {

Result<UniqueFd> open_retrying(const std::string& path) {
  for (;;) {
    // A flock belongs to the open file description, so without O_CLOEXEC a program started from
    // here could keep the lock after this process ended. O_NOFOLLOW refuses a link as the last
    // path component.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return fail(fmt::format("{}: {}", path, errno_text(errno)));
  }
}

int flock_retrying(int fd, int how) {
  for (;;) {
    if (::flock(fd, how) == 0) return 0;
    // Hands back errno itself, so claim() can tell a held lock (EWOULDBLOCK) from a real failure.
    if (errno != EINTR) return errno;
  }
}

}  // namespace

Result<HomePlaces> home_places() {
  std::string data;
  // A relative value counts as unset: XDG_DATA_HOME "data" with HOME "/home/u" gives
  // "/home/u/.local/share".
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
  const auto fd = QS_TRY(connect_to(socket_path));
  QS_TRY(write_all(fd.get(), kHomeShowMessage));
  return {};
}

std::int32_t HomeInstance::claim(std::function<void()> on_show) {
  // A second claim would open the lock file anew, and flock would then refuse it because of our
  // own first lock.
  if (lock_ || server_) return -1;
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
    // Only a whole "show" counts; a peer sending more is dropped.
    server_ = std::make_unique<UserSocketServer>(
        std::move(*listener), kHomeShowMessage.size(), [on_show = std::move(on_show)](std::string bytes, bool whole) {
          if (whole && bytes == kHomeShowMessage && on_show) on_show();
        });
    return 1;
  }
  ::unlink(own.c_str());
  listener->reset();
  lock->reset();
  if (refused != EWOULDBLOCK) return -1;
  return post_home_show(places_.socket_path) ? 0 : -1;
}

HomeInstance::~HomeInstance() {
  if (server_) {
    // The lock member is released only after this body, so no successor can have renamed its
    // socket to the shared name before it is unlinked.
    server_.reset();
    ::unlink(places_.socket_path.c_str());
  }
}

}  // namespace qs::platform::linux_impl
