/*
 * Streams a pull in a loop that waits for room in the window, reads a chunk, hashes it, sends it
 * as a frame and sleeps to keep the pace. Acknowledgements and the stop flag come in through
 * shared atomics, read again on each round. A failure returned by `run` becomes a cancel message,
 * while a stop unwinds as an exception and sends nothing more. Only the endings without a stop or
 * outside cancellation mark the acknowledged offset as finished.
 */
#include "host/exchange/pull_sender.h"

#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/encoding.h"
#include "protocol/exchange.h"

namespace qs::host::exchange {

namespace {

namespace wire = protocol::exchange;

// Reads exactly `n` bytes at `offset`; a file that became shorter fails.
Result<void> read_exactly(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t n) {
  std::size_t at = 0;
  while (at < n) {
    // pread may return fewer bytes than asked, so the loop continues from `at` until all `n` are
    // there.
    const ssize_t r = ::pread(fd, out + at, n - at, static_cast<off_t>(offset + at));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(Error("The copied file could not be read.", Error(errno_text(errno))));
    if (r == 0) return fail(Error("The copied file could not be read.", Error("the file became shorter")));
    at += static_cast<std::size_t>(r);
  }
  return {};
}

// Thrown rather than returned, so that a stop cannot be mistaken for a failure that needs a cancel
// message.
struct Stopped {};

// Good for one run: the offset, frame number and digest only move forward.
class Sender {
 public:
  Sender(PendingPull pull, std::shared_ptr<std::atomic<std::uint64_t>> acknowledged,
         std::shared_ptr<std::atomic<std::uint64_t>> sent, std::shared_ptr<ExchangeChannel> channel,
         SessionValues session, std::shared_ptr<std::atomic<bool>> stop, Clock& clock)
      : pull_(std::move(pull)),
        acknowledged_(std::move(acknowledged)),
        sent_(std::move(sent)),
        channel_(std::move(channel)),
        session_(std::move(session)),
        stop_(std::move(stop)),
        clock_(clock) {}

  // The failure's text, or none when everything went out.
  Task<Result<void>> run() {
    last_change_ = clock_.now();
    while (next_ < pull_.size) {
      const std::uint64_t ack = acknowledged_->load(std::memory_order_relaxed);
      // The stall time counts from the last change of the acknowledged offset, not from the last
      // frame sent, and it also runs while the sender waits for the window.
      if (ack != last_ack_) {
        last_ack_ = ack;
        last_change_ = clock_.now();
      }
      if (clock_.now() - last_change_ >= kPullStall) co_return fail("The file transfer timed out. Please try again.");
      const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(wire::kMaxFramePayload, pull_.size - next_));
      // The sum is capped at 2^64 − 1, because a wrapped value would close the window. With
      // nothing acknowledged the window ends at 4,194,304.
      const std::uint64_t window_end = ack > ~std::uint64_t{0} - kPullWindow ? ~std::uint64_t{0} : ack + kPullWindow;
      if (next_ + len > window_end) {
        co_await pause(kPullWindowPoll);
        continue;
      }
      const Instant chunk_start = clock_.now();
      auto read = co_await read_chunk(len);
      if (!read) co_return read;
      const std::span<const std::uint8_t> chunk(buffer_.data(), len);
      digest_.update(chunk);
      // Stored before the frame goes out, so `sent` already covers these bytes when the viewer can
      // first acknowledge them.
      sent_->store(next_ + len, std::memory_order_relaxed);
      wire::encode_frame(frame_, pull_.transfer, frame_number_, next_, chunk);
      auto sending = channel_->send(datachannel::Message::bytes(frame_));
      auto sent = co_await std::move(sending);
      // Checked before the send's result, so a send that fails during a stop ends silently.
      if (stop_->load()) throw Stopped{};
      if (!sent) co_return sent;
      next_ += len;
      ++frame_number_;
      // The pace is read for each chunk, so a change takes effect at the next one. At pace 1000
      // the rate is 50,000 bytes a second: a 25,000-byte chunk is due after 0.5 s, and if reading
      // and sending took 0.2 s the pause is 0.3 s.
      const std::uint64_t rate = pull_rate(session_.pace->load(std::memory_order_relaxed));
      const auto due = std::chrono::nanoseconds(static_cast<std::int64_t>(len * 1'000'000'000ull / rate));
      const auto spent = clock_.now() - chunk_start;
      if (spent < due) co_await pause(due - spent);
    }
    // An empty pull skips the loop and sends only this message, with the digest of no bytes.
    auto done = channel_->send(datachannel::Message::text(wire::done_text(pull_.transfer, hex_encode(digest_.digest()))));
    co_return co_await std::move(done);
  }

  Task<void> cancel(const Error& why) {
    if (stop_->load()) co_return;
    auto sending = channel_->send(datachannel::Message::text(wire::cancel_text(why.text(), pull_.transfer)));
    (void)co_await std::move(sending);
  }

 private:
  // The flag is tested on both sides of the sleep, since it can be set while the timer still ends
  // normally. A cancelled timer's error is treated as a stop too.
  Task<void> pause(Duration d) {
    if (stop_->load()) throw Stopped{};
    try {
      co_await sleep_for(clock_, d);
    } catch (const boost::system::system_error&) {
      throw Stopped{};
    }
    if (stop_->load()) throw Stopped{};
  }

  Task<Result<void>> read_chunk(std::size_t len) {
    if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&pull_.source)) {
      std::copy_n(bytes->begin() + static_cast<std::ptrdiff_t>(next_), len, buffer_.begin());
      co_return Result<void>{};
    }
    const int fd = std::get<UniqueFd>(pull_.source).get();
    const std::uint64_t offset = next_;
    std::uint8_t* out = buffer_.data();
    // The job holds a bare descriptor and a pointer into `buffer_`, so this object must outlive
    // it.
    auto job = [fd, offset, out, len] { return read_exactly(fd, offset, out, len); };
    auto task = run_blocking(std::move(job));
    co_return co_await std::move(task);
  }

  PendingPull pull_;
  std::shared_ptr<std::atomic<std::uint64_t>> acknowledged_;
  std::shared_ptr<std::atomic<std::uint64_t>> sent_;
  std::shared_ptr<ExchangeChannel> channel_;
  SessionValues session_;
  std::shared_ptr<std::atomic<bool>> stop_;
  Clock& clock_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(wire::kMaxFramePayload);
  std::vector<std::uint8_t> frame_;
  crypto::Sha256 digest_;
  std::uint64_t next_ = 0;
  std::uint32_t frame_number_ = 0;
  std::uint64_t last_ack_ = 0;
  Instant last_change_{};
};

}  // namespace

std::uint64_t pull_rate(std::uint32_t pace) {
  // The pace is widened before multiplying, so the product cannot overflow. Pace 0 gives 1, which
  // keeps the division in `run` valid; 62,500 and above give the maximum.
  return std::clamp<std::uint64_t>(std::uint64_t{pace} * 50, 1, kMaxPullRate);
}

namespace exchange_v2 {

Task<void> pull_sender(PendingPull pull, std::shared_ptr<std::atomic<std::uint64_t>> acknowledged,
                       std::shared_ptr<std::atomic<std::uint64_t>> sent, std::shared_ptr<ExchangeChannel> channel,
                       SessionValues session, std::shared_ptr<std::atomic<bool>> stop, Clock& clock) {
  // A second reference, because `acknowledged` is moved into the sender and is still needed at the
  // end.
  auto ack = acknowledged;
  Sender sender(std::move(pull), std::move(acknowledged), std::move(sent), std::move(channel), std::move(session),
                std::move(stop), clock);
  try {
    auto run = sender.run();
    auto outcome = co_await std::move(run);
    if (!outcome) {
      auto cancel = sender.cancel(outcome.error());
      co_await std::move(cancel);
    }
  } catch (const Stopped&) {
    co_return;
  } catch (const boost::system::system_error&) {
    co_return;  // cancelled from outside while a send was on its way
  }
  ack->store(kFinishedOffset, std::memory_order_relaxed);
}

}  // namespace exchange_v2
}  // namespace qs::host::exchange
