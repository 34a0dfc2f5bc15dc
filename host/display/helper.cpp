/*
 * Runs the display helper as a child process and talks to it over pipes. start spawns it and
 * launches two reader threads; send writes request lines, and next_reply polls a queue that the
 * output reader fills. The queue and its flags are shared between threads under one mutex. stop
 * closes the child's input first, which is its signal to finish, and joins the readers last.
 */
#include "host/display/helper.h"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/async.h"
#include "base/log.h"
#include "host/capture/virtual_display.h"
#include "host/display/helper_protocol.h"

namespace qs::host::display {

using namespace std::chrono_literals;

// Shared by the output reader and the owner, and guarded by mu. closed is set by the reader once
// no more lines will come; receiver_gone is set by stop to tell the reader to quit.
struct DisplayHelper::Replies {
  std::mutex mu;
  std::deque<std::string> lines;
  bool closed = false;
  bool receiver_gone = false;
};

namespace {

constexpr auto kReplyPoll = 10ms;
constexpr auto kExitPoll = 50ms;
constexpr auto kExitWait = 8s;

}  // namespace

Result<std::unique_ptr<DisplayHelper>> DisplayHelper::start(const HelperLaunch& launch) {
  // A helper that is gone must give a write error, not end this process.
  ignore_sigpipe();
  std::string exe = launch.executable;
  if (exe.empty()) exe = QS_TRY(current_executable());
  auto in = QS_TRY(make_pipe());
  auto out = QS_TRY(make_pipe());
  auto err = QS_TRY(make_pipe());
  SpawnOptions options;
  options.argv = {exe, "display-helper"};
  options.search_path = false;
  options.env = launch.env;
  options.fds = {{0, in.read.get()}, {1, out.write.get()}, {2, err.write.get()}};
  auto child = spawn(options);
  if (!child) return fail(Error("could not start the display helper", child.error()));
  // The parent gives up the child's pipe ends. A write end kept here would hold off end of file,
  // and the readers could then not be joined.
  in.read.reset();
  out.write.reset();
  err.write.reset();

  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<DisplayHelper> helper(new DisplayHelper());
  helper->child_ = std::move(*child);
  helper->input_ = std::move(in.write);
  helper->replies_ = std::make_shared<Replies>();
  // Error reader: the helper's log lines into ours.
  helper->readers_.emplace_back([fd = std::move(err.read)] {
    LineReader reader(fd.get());
    while (auto line = reader.next()) QS_INFO("display", "display helper: {}", trim(*line));
  });
  // Output reader: reply lines onto the channel, which closes when it ends.
  helper->readers_.emplace_back([fd = std::move(out.read), replies = helper->replies_] {
    LineReader reader(fd.get());
    while (auto line = reader.next()) {
      std::lock_guard lock(replies->mu);
      // Leaving the loop releases this lock before the one below is taken; the mutex is not
      // recursive.
      if (replies->receiver_gone) break;
      replies->lines.push_back(std::move(*line));
    }
    std::lock_guard lock(replies->mu);
    replies->closed = true;
  });
  return helper;
}

DisplayHelper::~DisplayHelper() { stop({}); }

Result<void> DisplayHelper::send(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    // The write fails with EPIPE (SIGPIPE is ignored) once the helper is gone.
    const ssize_t n = ::write(input_.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(errno_text(n < 0 ? errno : EPIPE));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Queued lines are looked at before closed and before the deadline, so replies sent just before
// the helper ended are still delivered, and a limit of zero still takes a line that is already
// waiting. The lock is dropped before each sleep to let the reader add lines.
Result<std::string> DisplayHelper::next_reply(Duration limit, const Waits& waits) {
  const Instant deadline = waits.time().now() + limit;
  for (;;) {
    {
      std::lock_guard lock(replies_->mu);
      if (!replies_->lines.empty()) {
        std::string line = std::move(replies_->lines.front());
        replies_->lines.pop_front();
        return line;
      }
      if (replies_->closed) return fail("the helper closed its output");
    }
    if (waits.time().now() >= deadline) return fail("timed out");
    waits.sleep_for(kReplyPoll);
  }
}

void DisplayHelper::stop(const Waits& waits) {
  // Makes a second call harmless, such as the destructor's after an explicit stop.
  if (std::exchange(stopped_, true)) return;
  // End of input is what ends the helper's serve loop and makes it restore the layout, so this
  // must come before the wait.
  input_.reset();
  if (child_.pid() > 0 && !child_.reaped()) {
    const Instant deadline = waits.time().now() + kExitWait;
    bool ended = false;
    for (;;) {
      auto status = child_.try_wait();
      // A failed status query also counts as ended, which skips the kill; a successful but empty
      // one means the child still runs.
      if (!status || status->has_value()) {
        ended = true;
        break;
      }
      if (waits.time().now() >= deadline) break;
      waits.sleep_for(kExitPoll);
    }
    if (!ended) {
      QS_WARN("display", "display helper did not finish; stopping it");
      (void)child_.signal(SIGKILL);
      (void)child_.wait();
    }
  }
  {
    std::lock_guard lock(replies_->mu);
    replies_->receiver_gone = true;
  }
  // The readers end at the pipes' end of file: the child is gone.
  for (auto& t : readers_) {
    if (t.joinable()) t.join();
  }
}

void stop_display_helper(std::unique_ptr<DisplayHelper> helper, const Waits& waits) {
  if (helper) helper->stop(waits);
}

void publish_virtual_display(std::uint32_t id, const VirtualMode& mode) {
  // Widened to 64 bits before the shift, since shifting a 32-bit value by 32 is undefined. 1920 by
  // 1080 gives 8246337209400.
  capture::set_virtual_points(std::uint64_t{mode.width} << 32 | mode.height);
  capture::set_virtual_display(capture::VirtualDisplay{id, mode.pixel_width(), mode.pixel_height()});
}

void clear_virtual_display() {
  capture::set_virtual_points(0);
  capture::set_virtual_display(std::nullopt);
}

}  // namespace qs::host::display
