// The menu-bar app's end of the controller socket, played by a thread over a
// socketpair: it reads the host's frames strictly, records them with the
// time they arrived, and answers plugIn and unplug frames from a script:
// status 0 or another status, stale sequences first, silence (on a virtual
// clock: the clock is moved to the host's waiting deadline), or the end of
// the stream.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "host/gamepad/pad.h"
#include "host/gamepad/socket.h"

namespace qs::host::gamepad::testing {

// How the app answers one acknowledged frame.
struct Reply {
  enum class Kind { Answer, Silence, Close, AnswerThenHangUp } kind = Kind::Answer;
  std::uint8_t status = 0;
  int stale = 0;  // acknowledgements of other sequences written first

  static Reply done() { return {}; }
  static Reply refused(std::uint8_t status) { return {Kind::Answer, status, 0}; }
  static Reply stale_then_done(int stale) { return {Kind::Answer, 0, stale}; }
  static Reply silence() { return {Kind::Silence, 0, 0}; }
  static Reply close() { return {Kind::Close, 0, 0}; }
  static Reply done_then_hang_up() { return {Kind::AnswerThenHangUp, 0, 0}; }
};

struct Received {
  PadFrame frame;
  std::chrono::steady_clock::time_point real_time;
};

class FakeApp {
 public:
  // `virtual_clock`: where silence moves time forward (null: real silence).
  explicit FakeApp(std::deque<Reply> script = {}, VirtualClock* virtual_clock = nullptr)
      : script_(std::move(script)), clock_(virtual_clock) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    app_fd_ = sv[0];
    host_fd_ = sv[1];
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeApp() {
    close_host_end();
    ::shutdown(app_fd_, SHUT_RDWR);
    thread_.join();
    ::close(app_fd_);
  }

  // The host's end, as the app hands it over (the host duplicates it).
  int host_fd() const { return host_fd_; }
  void close_host_end() {
    if (host_fd_ >= 0) ::close(std::exchange(host_fd_, -1));
  }
  // A socket opened on the host's end, as `connect` would.
  Result<PadSocket> connect(Clock& clock) { return connect_descriptor(host_fd_, clock); }

  void script(Reply r) {
    std::lock_guard lock(mu_);
    script_.push_back(r);
  }

  // The app goes away: the host's writes fail from now on.
  void hang_up() { ::shutdown(app_fd_, SHUT_RDWR); }

  // Waits (up to 10 s of real time) until `count` frames arrived; all of them.
  std::vector<Received> wait_frames(std::size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return frames_.size() >= count; });
    return frames_;
  }
  std::vector<PadFrame> frames() { return frames(0); }
  // The frames, once `count` of them arrived (or 10 s of real time passed).
  // A frame the host wrote is only here once this thread has read it, so a
  // test that ends the host must wait for the frames it expects.
  std::vector<PadFrame> frames(std::size_t count) {
    std::vector<PadFrame> out;
    for (auto& r : wait_frames(count)) out.push_back(r.frame);
    return out;
  }
  std::size_t frame_count() {
    std::lock_guard lock(mu_);
    return frames_.size();
  }
  // Waits (up to 10 s) until the host closed its side; true when it did.
  bool wait_closed() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ended_; });
  }
  // A frame that did not read as a valid frame, if any.
  std::optional<std::string> bad_frame() {
    std::lock_guard lock(mu_);
    return bad_;
  }

 private:
  bool read_whole(std::uint8_t* p, std::size_t n) {
    std::size_t have = 0;
    while (have < n) {
      const ssize_t r = ::read(app_fd_, p + have, n - have);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      have += static_cast<std::size_t>(r);
    }
    return true;
  }

  void write_ack(const PadAck& ack) {
    const auto bytes = encode_ack(ack);
    (void)!::send(app_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  void serve() {
    std::array<std::uint8_t, kFrameSize> buf{};
    for (;;) {
      if (!read_whole(buf.data(), buf.size())) break;
      auto frame = decode_frame(buf);
      Reply reply;
      {
        std::lock_guard lock(mu_);
        if (!frame) {
          bad_ = frame.error().to_string();
          continue;
        }
        frames_.push_back({*frame, std::chrono::steady_clock::now()});
        if (frame->kind == PadFrameKind::PlugIn || frame->kind == PadFrameKind::Unplug) {
          if (!script_.empty()) {
            reply = script_.front();
            script_.pop_front();
          }
        }
        cv_.notify_all();
      }
      if (frame->kind != PadFrameKind::PlugIn && frame->kind != PadFrameKind::Unplug) continue;
      const auto kind = static_cast<std::uint8_t>(frame->kind);
      switch (reply.kind) {
        case Reply::Kind::Answer:
          for (int i = 0; i < reply.stale; ++i)
            write_ack({kind, frame->app_slot, 0, static_cast<std::uint8_t>(frame->sequence - 1 - i)});
          write_ack({kind, frame->app_slot, reply.status, frame->sequence});
          break;
        case Reply::Kind::AnswerThenHangUp:
          // Stop reading before the answer goes out, so the host's next
          // write fails whatever the threads' timing.
          ::shutdown(app_fd_, SHUT_RD);
          write_ack({kind, frame->app_slot, 0, frame->sequence});
          ::shutdown(app_fd_, SHUT_RDWR);
          break;
        case Reply::Kind::Silence:
          if (clock_) advance_to_host_deadline();
          break;
        case Reply::Kind::Close:
          ::shutdown(app_fd_, SHUT_RDWR);
          break;
      }
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  // The host waits for the acknowledgement with a timer on the virtual
  // clock: once it is set, time moves to it.
  void advance_to_host_deadline() {
    for (int i = 0; i < 10000 && clock_->pending_timers() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const Instant deadline = clock_->next_deadline();
    if (deadline != Instant::max() && deadline > clock_->now()) clock_->advance(deadline - clock_->now());
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Reply> script_;
  VirtualClock* clock_;
  std::vector<Received> frames_;
  std::optional<std::string> bad_;
  bool ended_ = false;
  int app_fd_ = -1;
  int host_fd_ = -1;
  std::thread thread_;
};

}  // namespace qs::host::gamepad::testing
