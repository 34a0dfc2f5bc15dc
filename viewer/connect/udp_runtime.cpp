/*
 * Tunes each UDP socket passed to the hook and keeps the map that is_peer_socket searches. On
 * open, the kernel buffers are enlarged, then the address the socket will be seen under is worked
 * out and stored by descriptor; on close, the entry is erased. Opening, closing and querying may
 * happen on different threads, so each use of the map here takes its mutex.
 */
#include "viewer/connect/udp_runtime.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include "base/error.h"
#include "base/log.h"

namespace qs::viewer {

using transport::IpAddr;
using transport::SocketAddr;

namespace udp {
PeerSockets PEER_SOCKETS;
}  // namespace udp

namespace {

constexpr std::string_view kTarget = "quillstone_client::udp";
std::atomic<bool> g_reported{false};

// Sets both sizes and reads back the granted receive size; the first
// failure's errno otherwise.
Result<int> enlarge(int fd) {
  const int rcv = LargeBuffers::kReceiveBytes;
  const int snd = LargeBuffers::kSendBytes;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv) != 0) return fail(errno_text(errno));
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd) != 0) return fail(errno_text(errno));
  int granted = 0;
  socklen_t len = sizeof granted;
  // Linux caps the request at a system limit and reports double the size it set, so a full 4 MiB
  // grant is logged as 8192 KB.
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0) return fail(errno_text(errno));
  return granted;
}

// The address a socket is recorded under, or none when it is not recorded.
std::optional<SocketAddr> seen_as(int fd) {
  int reuse = 0;
  socklen_t len = sizeof reuse;
  if (::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len) != 0 || reuse != 0) return std::nullopt;
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return std::nullopt;
  auto addr = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&local), local_len);
  if (!addr || !addr->is_ipv4()) return std::nullopt;
  if (addr->ip().is_unspecified()) return SocketAddr(IpAddr::v4(127, 0, 0, 1), addr->port());
  return *addr;
}

}  // namespace

void LargeBuffers::opened(int fd) {
  auto granted = enlarge(fd);
  if (!granted) {
    // Smaller buffers do not stop the socket from being recorded below.
    QS_WARN(kTarget, "UDP buffers not enlarged: {}", granted.error().to_string());
  } else if (!g_reported.exchange(true)) {
    QS_INFO(kTarget, "UDP receive buffer {} KB", *granted / 1024);
  }
  auto as = seen_as(fd);
  if (!as) return;
  std::lock_guard lock(udp::PEER_SOCKETS.mu);
  // Assignment replaces an entry left under a descriptor number the kernel has since reused.
  udp::PEER_SOCKETS.by_fd[fd] = *as;
}

void LargeBuffers::closed(int fd) {
  std::lock_guard lock(udp::PEER_SOCKETS.mu);
  // Erasing a descriptor that was never recorded does nothing.
  udp::PEER_SOCKETS.by_fd.erase(fd);
}

ice::SocketHook LargeBuffers::hook() {
  ice::SocketHook h;
  h.on_open = [](int fd, const SocketAddr&) { opened(fd); };
  h.on_close = [](int fd, const SocketAddr&) { closed(fd); };
  return h;
}

namespace udp {

ice::SocketHook runtime() { return LargeBuffers::hook(); }

bool is_peer_socket(const SocketAddr& address) {
  std::lock_guard lock(PEER_SOCKETS.mu);
  for (const auto& [fd, as] : PEER_SOCKETS.by_fd)
    if (as == address) return true;
  return false;
}

}  // namespace udp
}  // namespace qs::viewer
