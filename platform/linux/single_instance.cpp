#include "platform/linux/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace qs::platform::linux_impl {
namespace {

// Connections served at once; more are closed unread.
constexpr std::size_t kMaxConnections = 16;

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

Result<sockaddr_un> socket_address(const std::string& folder) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = folder + "/app.sock";
  if (path.size() >= sizeof address.sun_path) return fail("the app's socket path is too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

}  // namespace

std::string instance_request(const std::vector<std::string>& links) {
  std::string out;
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
    if (line == "show")
      out.push_back({true, {}});
    else if (line.starts_with("link ") && line.size() > 5)
      out.push_back({false, std::string(line.substr(5))});
  }
  return out;
}

Result<std::string> app_runtime_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string folder = runtime && runtime[0] == '/' ? std::string(runtime) + "/quillstone"
                                                          : "/tmp/quillstone-" + std::to_string(::getuid());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text("cannot make " + folder));
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return fail(errno_text("cannot read " + folder));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return fail(folder + " is not a private folder of this user");
  return folder;
}

struct SingleInstance::Connection {
  SingleInstance* owner = nullptr;
  UniqueFd fd;
  unsigned source = 0;
  std::string bytes;
};

SingleInstance::SingleInstance(UniqueFd lock, UniqueFd socket) : lock_(std::move(lock)), socket_(std::move(socket)) {}

SingleInstance::~SingleInstance() {
  if (source_) g_source_remove(source_);
  for (auto& c : connections_)
    if (c->source) g_source_remove(c->source);
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const std::string& folder) {
  const std::string lock_path = folder + "/app.lock";
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return fail(errno_text("cannot open " + lock_path));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unique_ptr<SingleInstance>();
    return fail(errno_text("cannot lock " + lock_path));
  }
  auto address = socket_address(folder);
  if (!address) return fail(address.error());
  // Whatever is at the socket's path was left by an earlier holder.
  if (::unlink(address->sun_path) != 0 && errno != ENOENT) return fail(errno_text("cannot replace the app's socket"));
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return fail(errno_text("cannot make the app's socket"));
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    return fail(errno_text("cannot bind the app's socket"));
  if (::listen(socket.get(), 8) != 0) return fail(errno_text("cannot listen on the app's socket"));
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(lock), std::move(socket)));
}

Result<void> SingleInstance::forward(const std::string& folder, const std::vector<std::string>& links,
                                     std::chrono::milliseconds patience) {
  auto address = socket_address(folder);
  if (!address) return fail(address.error());
  const std::string request = instance_request(links);
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return fail(errno_text("cannot make a socket"));
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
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
  deliver_ = std::move(deliver);
  if (!source_) source_ = g_unix_fd_add(socket_.get(), G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&on_accept), this);
}

int SingleInstance::on_accept(int fd, unsigned, void* data) {
  auto* self = static_cast<SingleInstance*>(data);
  for (;;) {
    UniqueFd peer(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!peer) break;
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.uid != ::getuid()) continue;
    if (self->connections_.size() >= kMaxConnections) continue;
    auto c = std::make_unique<Connection>();
    c->owner = self;
    c->fd = std::move(peer);
    c->source = g_unix_fd_add(c->fd.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                              reinterpret_cast<GUnixFDSourceFunc>(&on_readable), c.get());
    self->connections_.push_back(std::move(c));
  }
  return G_SOURCE_CONTINUE;
}

int SingleInstance::on_readable(int fd, unsigned, void* data) {
  auto* c = static_cast<Connection*>(data);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    if (n > 0 && c->bytes.size() < kInstanceMessageLimit) {
      c->bytes.append(buf, std::min(static_cast<std::size_t>(n), kInstanceMessageLimit - c->bytes.size()));
      continue;
    }
    // The end of the request, an error, or more than the limit.
    SingleInstance* owner = c->owner;
    const auto messages = read_instance_request(c->bytes);
    c->source = 0;  // removed by the return below
    owner->drop(c);
    for (const auto& m : messages)
      if (owner->deliver_) owner->deliver_(m);
    return G_SOURCE_REMOVE;
  }
}

void SingleInstance::drop(Connection* c) {
  std::erase_if(connections_, [c](const auto& held) { return held.get() == c; });
}

}  // namespace qs::platform::linux_impl
