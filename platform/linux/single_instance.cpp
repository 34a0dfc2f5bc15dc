/*
 * Lets one process hold a per-user place and lets later ones pass their request to it over a Unix
 * socket. A starting process gets the runtime folder and tries to claim it: success gives an
 * object that owns the lock and a listening socket, and a null object means that the request
 * should be forwarded instead. The writer and the reader of the line format stand side by side and
 * must change together.
 */
#include "platform/linux/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace qs::platform::linux_impl {
namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

Result<sockaddr_un> socket_address(const std::string& folder) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = folder + "/app.sock";
  // The path needs room for its closing zero byte: with the 108 bytes Linux gives sun_path, 107 is
  // the longest that fits.
  if (path.size() >= sizeof address.sun_path) return fail("the app's socket path is too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

}  // namespace

std::string instance_request(const std::vector<std::string>& links) {
  std::string out;
  // A line break inside a link would reach the reader as further messages. If every link is
  // dropped, the request falls back to "show".
  for (const auto& link : links)
    if (!link.empty() && link.find_first_of("\r\n") == std::string::npos) out += "link " + link + "\n";
  return out.empty() ? std::string("show\n") : out;
}

std::vector<InstanceMessage> read_instance_request(std::string_view bytes) {
  std::vector<InstanceMessage> out;
  for (std::size_t at = 0;;) {
    const auto end = bytes.find('\n', at);
    if (end == std::string_view::npos) break;
    const std::string_view line = bytes.substr(at, end - at);
    at = end + 1;
    // "link " is 5 bytes long, so a line needs at least 6 to carry a link. From "show\nlink
    // a\nlin" come two messages, and the unfinished tail is dropped.
    if (line == "show")
      out.push_back({true, {}});
    else if (line.starts_with("link ") && line.size() > 5)
      out.push_back({false, std::string(line.substr(5))});
  }
  return out;
}

Result<std::string> app_runtime_folder() {
  // A relative value is treated like an unset one. The user id keeps the fallback folders of
  // different users apart.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string folder = runtime && runtime[0] == '/' ? std::string(runtime) + "/quillstone"
                                                          : "/tmp/quillstone-" + std::to_string(::getuid());
  if (auto ok = private_folder(folder, true); !ok) return fail(ok.error());
  return folder;
}

SingleInstance::SingleInstance(UniqueFd lock, UniqueFd socket) : lock_(std::move(lock)), socket_(std::move(socket)) {}

// Members go in reverse order, so the server and the socket are gone before the lock is let go.
SingleInstance::~SingleInstance() = default;

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const std::string& folder) {
  const std::string lock_path = folder + "/app.lock";
  // An flock belongs to the open file, so a descriptor inherited by a started program would keep
  // the place taken; O_CLOEXEC prevents that. O_NOFOLLOW refuses a symbolic link at the path.
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return fail(errno_text("cannot open " + lock_path));
  // The lock comes before the socket because only its holder may replace the socket file. A lock
  // held elsewhere is a success with a null pointer, so callers must test both the result and the
  // pointer.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unique_ptr<SingleInstance>();
    return fail(errno_text("cannot lock " + lock_path));
  }
  // Whatever is at the socket's path was left by an earlier holder.
  auto socket = listen_at(folder + "/app.sock");
  if (!socket) return fail(socket.error().context("cannot listen on the app's socket"));
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(lock), std::move(*socket)));
}

Result<void> SingleInstance::forward(const std::string& folder, const std::vector<std::string>& links,
                                     std::chrono::milliseconds patience) {
  auto address = socket_address(folder);
  if (!address) return fail(address.error());
  const std::string request = instance_request(links);
  const auto until = std::chrono::steady_clock::now() + patience;
  // Each attempt uses a new socket. The deadline is looked at only after a failed connect, so even
  // a patience of zero gets one try, and it does not limit the sending.
  for (;;) {
    UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return fail(errno_text("cannot make a socket"));
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      // send may take only part of the request. MSG_NOSIGNAL turns a vanished peer into an error
      // instead of a SIGPIPE that would end the process.
      for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(s.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(errno_text("cannot reach the running Quillstone"));
        sent += static_cast<std::size_t>(n);
      }
      return {};
    }
    // The holder may not have bound its socket yet.
    if ((errno != ENOENT && errno != ECONNREFUSED) || std::chrono::steady_clock::now() >= until)
      return fail(errno_text("cannot reach the running Quillstone"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void SingleInstance::listen(std::function<void(InstanceMessage)> deliver) {
  // The socket moves into the server, so a second call does nothing and its callback is dropped.
  if (server_ || !socket_) return;
  // A request cut at the limit still hands over its whole lines.
  server_ = std::make_unique<UserSocketServer>(std::move(socket_), kInstanceMessageLimit,
                                               [deliver = std::move(deliver)](std::string bytes, bool) {
                                                 for (const auto& m : read_instance_request(bytes))
                                                   if (deliver) deliver(m);
                                               });
}

}  // namespace qs::platform::linux_impl
