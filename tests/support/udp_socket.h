// A blocking UDP socket for tests: bound on loopback (or a given address),
// close-on-exec, closed on destruction, with a bounded wait for datagrams.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "transport/socket_addr.h"

namespace qs::test {

// Wraps one UDP descriptor that is opened and bound in the constructor and closed in the
// destructor. A failed setup leaves the descriptor at -1, so a test checks `ok` before using the
// rest. With the default port 0 the system picks a free port, and `local` tells the test which
// address to give its peer. Reading goes through `poll` first, which bounds the wait although the
// socket itself is blocking.
class UdpSocket {
 public:
  explicit UdpSocket(transport::SocketAddr at = transport::SocketAddr(transport::IpAddr::v4_loopback(), 0)) {
    sockaddr_storage ss{};
    const std::size_t len = at.to_sockaddr(&ss);
    // The family comes from the converted address, so the same code opens IPv4 and IPv6 sockets.
    fd_ = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), static_cast<socklen_t>(len)) != 0) {
      ::close(fd_);
      // Marks the object as unusable and keeps the destructor from closing the same number a
      // second time.
      fd_ = -1;
    }
  }
  ~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  transport::SocketAddr local() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    return transport::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len).value_or(transport::SocketAddr());
  }

  bool send(const transport::SocketAddr& to, std::span<const std::uint8_t> bytes) {
    sockaddr_storage ss{};
    const std::size_t len = to.to_sockaddr(&ss);
    // True only when the whole datagram was accepted; an error gives -1, which never equals the
    // size.
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss),
                    static_cast<socklen_t>(len)) == static_cast<ssize_t>(bytes.size());
  }

  // Whether a datagram arrives within `wait` (it is left in the socket).
  bool wait_readable(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout gives 0 and an error -1, so both count as not readable.
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
  }

  // One datagram and its sender, waiting at most `wait` for it.
  std::optional<std::pair<transport::SocketAddr, std::vector<std::uint8_t>>> receive(
      std::chrono::milliseconds wait = std::chrono::seconds(2)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    // Larger than the biggest IPv4 UDP payload (65507 bytes), so such a datagram is not cut short.
    std::vector<std::uint8_t> buf(65536);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) return std::nullopt;
    // Shrinks to the received length; an empty datagram is valid and gives an empty vector, not
    // nullopt.
    buf.resize(static_cast<std::size_t>(n));
    auto from = transport::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    if (!from) return std::nullopt;
    return std::pair{*from, std::move(buf)};
  }

 private:
  int fd_ = -1;
};

}  // namespace qs::test
