/*
 * Carries frames and acknowledgements over a duplicate of the app's socket descriptor. connect
 * finds the descriptor and connect_descriptor checks it, duplicates it and clears old controllers
 * with unplugAll. After that a caller writes a frame, keeps the sequence number it gets back and
 * may pass it to wait_ack. Sends and receives never block in the kernel: they wait for readiness
 * on the socket's clock, which sets the time limits.
 */
#include "host/gamepad/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include "base/clock_wait.h"

namespace qs::host::gamepad {

namespace {

Error system_error(int err) { return Error(errno_text(err)); }

Result<void> set_timeout(int fd, int option, std::chrono::seconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count());
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return fail(system_error(errno));
  return {};
}

}  // namespace

PadSocket::PadSocket(int fd, Clock& clock) : fd_(fd), clock_(&clock) {}

// The source is left with descriptor -1, so its destructor neither sends unplugAll nor closes the
// descriptor now owned here.
PadSocket::PadSocket(PadSocket&& other) noexcept
    : plugged(other.plugged), fd_(std::exchange(other.fd_, -1)), clock_(other.clock_), sequence_(other.sequence_) {}

PadSocket::~PadSocket() {
  if (fd_ < 0) return;
  (void)write_frame(PadFrameKind::UnplugAll, 0, {});
  ::close(fd_);
}

Result<void> PadSocket::write_all(std::span<const std::uint8_t> bytes) {
  // One deadline covers the whole buffer, so an app that reads a few bytes at a time cannot
  // stretch the write past 1 s.
  const Instant deadline = clock_->now() + kSendTimeout;
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return fail("failed to write whole buffer");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(system_error(errno));
    // Room comes when the app reads; without it by the deadline the write
    // fails as a timed-out blocking send would.
    const bool ready = QS_TRY(wait_ready(fd_, POLLOUT, *clock_, deadline));
    if (!ready) return fail(system_error(EAGAIN));
  }
  return {};
}

Result<std::uint8_t> PadSocket::write_frame(PadFrameKind kind, std::uint8_t app_slot,
                                            std::span<const std::uint8_t> payload) {
  // Counted before the write, so a failed frame's number is not given to the next frame. The first
  // frame is 1, and 255 is followed by 0.
  ++sequence_;
  const auto bytes = encode_frame(make_frame(kind, app_slot, sequence_, payload));
  QS_TRY(write_all(bytes));
  return sequence_;
}

Result<PadAck> PadSocket::read_ack() {
  std::array<std::uint8_t, kAckSize> buf{};
  std::size_t have = 0;
  while (have < buf.size()) {
    // Each wait gets a fresh 3 s, so the limit applies to silence between pieces of the
    // acknowledgement.
    const bool ready = QS_TRY(wait_ready(fd_, POLLIN, *clock_, clock_->now() + kReceiveTimeout));
    if (!ready) return fail(system_error(EAGAIN));
    const ssize_t n = ::recv(fd_, buf.data() + have, buf.size() - have, MSG_DONTWAIT);
    if (n > 0) {
      have += static_cast<std::size_t>(n);
      continue;
    }
    // Zero bytes means that the other end has closed.
    if (n == 0) return fail("failed to fill whole buffer");
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return fail(system_error(errno));
  }
  return decode_ack(buf);
}

Result<PadSocket> connect_descriptor(int fd, Clock& clock) {
  // A duplicate lets PadSocket close its own descriptor while the inherited one stays usable for a
  // later reconnect; close-on-exec keeps the duplicate out of child programs.
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return fail(Error("the Quillstone app's controller socket is gone", system_error(errno)));
  struct stat st {};
  if (::fstat(dup, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    ::close(dup);
    return fail(Error("the Quillstone app's controller socket is gone",
                      Error(fmt::format("descriptor {} is not a socket", fd))));
  }
  // These options belong to the socket itself, so the inherited descriptor shares them. They
  // affect blocking calls only; the calls above pass MSG_DONTWAIT.
  for (auto [option, t] : {std::pair{SO_RCVTIMEO, std::chrono::seconds(kReceiveTimeout)},
                           std::pair{SO_SNDTIMEO, std::chrono::seconds(kSendTimeout)}}) {
    if (auto r = set_timeout(dup, option, t); !r) {
      ::close(dup);
      return fail(r.error());
    }
  }
  // From here the PadSocket owns the duplicate and closes it if the frame fails, so no explicit
  // close is needed.
  PadSocket socket(dup, clock);
  QS_TRY(send_frame(socket, PadFrameKind::UnplugAll, 0));
  return socket;
}

Result<PadSocket> connect(Clock& clock) {
  // Kept in a local because the view given to pads_env points into it.
  const auto value = pads_env_value();
  const int fd = QS_TRY(pads_env(value ? std::optional<std::string_view>(*value) : std::nullopt));
  return connect_descriptor(fd, clock);
}

Result<std::uint8_t> send_frame(PadSocket& socket, PadFrameKind kind, std::uint8_t app_slot) {
  return socket.write_frame(kind, app_slot, {});
}

Result<void> wait_ack(PadSocket& socket, std::uint8_t sequence) {
  AckMatcher matcher(sequence);
  for (;;) {
    // A failed read ends the wait at once. Each skipped acknowledgement starts another read with
    // its own limit, so the whole wait can exceed 3 s.
    const PadAck ack = QS_TRY(socket.read_ack());
    if (auto outcome = matcher.feed(ack)) return std::move(*outcome);
  }
}

}  // namespace qs::host::gamepad
