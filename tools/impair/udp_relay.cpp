// The relay's thread: one poll over the two sockets and a wake-up pipe,
// with a queue of datagrams ordered by their delivery instant.
#include "tools/impair/udp_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <queue>
#include <vector>

#include "base/error.h"

namespace qs::impair {
namespace {

using transport::SocketAddr;

// A datagram the model let through, waiting for its instant. `order` breaks ties between equal
// instants, which the model produces when it keeps order, so they leave in the order they were
// taken in.
struct Held {
  Instant at;
  std::uint64_t order = 0;
  bool up = true;
  SocketAddr to;
  std::vector<std::uint8_t> bytes;
  bool operator>(const Held& o) const { return at != o.at ? at > o.at : order > o.order; }
};

Result<int> bound_socket(const SocketAddr& at) {
  sockaddr_storage ss{};
  const std::size_t len = at.to_sockaddr(&ss);
  const int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return qs::unexpected(Error("could not open a UDP socket: " + errno_text(errno)));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), socklen_t(len)) != 0) {
    // Saved first because `close` may overwrite errno.
    const int err = errno;
    ::close(fd);
    return qs::unexpected(Error("could not bind " + at.to_string() + ": " + errno_text(err)));
  }
  return fd;
}

SocketAddr local_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len).value_or(SocketAddr());
}

}  // namespace

// Owns the four descriptors. -1 means not opened yet, so an early return from `start` closes just
// what it had got.
struct UdpRelay::Impl {
  int listen_fd = -1;
  int upstream_fd = -1;
  int wake_read = -1;
  int wake_write = -1;
  SocketAddr target;
  // Atomic because `stop` sets it on the caller's thread while the loop reads it without the lock.
  std::atomic<bool> stopping{false};

  mutable std::mutex lock;  // the models, the client, the counters and the observer
  ImpairmentModel up;
  ImpairmentModel down;
  std::optional<SocketAddr> client;
  RelayCounters counters;
  Observer observe;

  Impl(const RelayOptions& o) : target(o.target), up(o.up, o.seed), down(o.down, o.seed + 1) {}
  ~Impl() {
    for (int fd : {listen_fd, upstream_fd, wake_read, wake_write})
      if (fd >= 0) ::close(fd);
  }
};

Result<std::unique_ptr<UdpRelay>> UdpRelay::start(const RelayOptions& options) {
  if (!options.target.ip().is_loopback())
    return qs::unexpected(Error("the relay serves loopback only, not " + options.target.to_string()));
  auto impl = std::make_unique<Impl>(options);
  // Port 0 lets the system pick, separately for each of the two sockets.
  const SocketAddr any_port(options.target.ip(), 0);
  auto listen = bound_socket(any_port);
  if (!listen) return qs::unexpected(listen.error());
  impl->listen_fd = *listen;
  auto upstream = bound_socket(any_port);
  if (!upstream) return qs::unexpected(upstream.error());
  impl->upstream_fd = *upstream;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0)
    return qs::unexpected(Error("could not make the relay's wake-up pipe: " + errno_text(errno)));
  impl->wake_read = pipe_fds[0];
  impl->wake_write = pipe_fds[1];
  std::unique_ptr<UdpRelay> relay(new UdpRelay(std::move(impl)));
  // Started last, once the sockets, pipe and addresses are in place. The raw pointer stays valid
  // when the `unique_ptr` is returned, and the destructor joins the thread before the object goes.
  relay->thread_ = std::thread([r = relay.get()] { r->run(); });
  return relay;
}

// `impl_` is declared before the addresses, so it is already set when their initialisers read its
// descriptors.
UdpRelay::UdpRelay(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)), listen_addr_(local_of(impl_->listen_fd)), upstream_addr_(local_of(impl_->upstream_fd)) {}

UdpRelay::~UdpRelay() { stop(); }

void UdpRelay::stop() {
  // After the join the thread is no longer joinable, which makes a second call return here.
  if (!thread_.joinable()) return;
  impl_->stopping = true;
  // The flag is set before the byte is written, so the loop sees it once woken. Without the byte,
  // a poll with no timeout could sleep on. A byte written before the poll begins still wakes it,
  // since nothing reads the pipe.
  const std::uint8_t byte = 1;
  (void)!::write(impl_->wake_write, &byte, 1);
  thread_.join();
}

void UdpRelay::set_up(const Impairment& settings) {
  std::lock_guard l(impl_->lock);
  impl_->up.set(settings);
}

void UdpRelay::set_down(const Impairment& settings) {
  std::lock_guard l(impl_->lock);
  impl_->down.set(settings);
}

void UdpRelay::set_observer(Observer observer) {
  std::lock_guard l(impl_->lock);
  impl_->observe = std::move(observer);
}

RelayCounters UdpRelay::counters() const {
  std::lock_guard l(impl_->lock);
  return impl_->counters;
}

ImpairmentStats UdpRelay::up_stats() const {
  std::lock_guard l(impl_->lock);
  return impl_->up.stats();
}

ImpairmentStats UdpRelay::down_stats() const {
  std::lock_guard l(impl_->lock);
  return impl_->down.stats();
}

void UdpRelay::run() {
  Impl& s = *impl_;
  // `std::greater` turns the heap round, so the earliest instant is on top. Only the relay's
  // thread touches it, so it needs no lock.
  std::priority_queue<Held, std::vector<Held>, std::greater<>> held;
  std::uint64_t order = 0;
  // Larger than any UDP payload, so no datagram is cut short.
  std::vector<std::uint8_t> buffer(65536);

  // Reads every datagram waiting on `fd` and queues those the model lets through.
  auto take = [&](int fd, bool up) {
    for (;;) {
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      // The sockets are non-blocking, so an empty one ends the drain here with an error.
      if (n < 0) return;
      const auto sender = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&from), from_len);
      // Taken anew for each datagram, so a settings change can fall between two of them.
      std::lock_guard l(s.lock);
      std::optional<SocketAddr> to;
      if (up) {
        if (sender) s.client = *sender;
        ++s.counters.up_received;
        to = s.target;
      } else {
        // Only the target's answers go back to the client.
        if (!sender || *sender != s.target) continue;
        ++s.counters.down_received;
        to = s.client;
      }
      // An answer that arrives before any client has sent is counted as received but takes no draw
      // from the model.
      if (!to) continue;
      auto at = (up ? s.up : s.down).admit(std::chrono::steady_clock::now(), std::size_t(n));
      // The span points into the shared read buffer, which the next datagram overwrites, so an
      // observer must copy what it wants to keep.
      if (s.observe) s.observe(up, std::span<const std::uint8_t>(buffer.data(), std::size_t(n)), at.has_value());
      if (!at) continue;
      held.push(Held{*at, order++, up, *to, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n)});
    }
  };

  while (!s.stopping) {
    const Instant now = std::chrono::steady_clock::now();
    while (!held.empty() && held.top().at <= now) {
      const Held& h = held.top();
      sockaddr_storage ss{};
      const std::size_t len = h.to.to_sockaddr(&ss);
      // Going up, the upstream socket sends, so the target's answers come back to it. Going down,
      // the client sees the address it sent to.
      const int fd = h.up ? s.upstream_fd : s.listen_fd;
      if (::sendto(fd, h.bytes.data(), h.bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), socklen_t(len)) >= 0) {
        std::lock_guard l(s.lock);
        ++(h.up ? s.counters.up_sent : s.counters.down_sent);
      }
      // A failed send is dropped uncounted, not retried. `h` refers to the top element, so the pop
      // must come last.
      held.pop();
    }
    int timeout_ms = -1;
    if (!held.empty()) {
      // Rounded up: 0.4 ms left becomes 1 ms. Rounding down would give 0 and spin until the
      // datagram is due.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(held.top().at - now);
      timeout_ms = int(std::max<std::int64_t>(0, wait.count()));
    }
    pollfd fds[3] = {{s.listen_fd, POLLIN, 0}, {s.upstream_fd, POLLIN, 0}, {s.wake_read, POLLIN, 0}};
    // After an interrupted poll the `revents` are still the zeros set above, so nothing is read
    // and the loop goes round again.
    if (::poll(fds, 3, timeout_ms) < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) take(s.listen_fd, true);
    if (fds[1].revents & POLLIN) take(s.upstream_fd, false);
  }
}

}  // namespace qs::impair
