/*
 * Runs one session without a window and reports how it went. The coroutine headless opens the dump
 * file, starts the session with a Headless sink and lets small tasks send a Wake into one channel,
 * acting on the first. The session calls the sink, which counts, prints and writes frames, and
 * raises ended_ for the task that waits on it. After a time-out or an interrupt the session is
 * closed and the same channel is read again for a limited time. A failed dump write stays in the
 * sink until the end, where it becomes the run's result.
 */
#include "viewer/main/headless.h"

#include <fcntl.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <limits>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "base/channel.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/task_handle.h"
#include "program/console.h"
#include "viewer/app/panic.h"
#include "viewer/exchange/exchange.h"
#include "viewer/session/connection.h"
#include "viewer/session/start.h"

namespace qs::viewer::main {
namespace {

constexpr const char* kTarget = "quillstone_client::headless";
// The length is given because the text begins with a zero byte; without it the view would be
// empty.
constexpr std::string_view kStartCode{"\x00\x00\x00\x01", 4};

std::string system_error(int err) { return fmt::format("{} (os error {})", errno_text(err), err); }

// What a run waits for.
enum class Wake { time_up, ended, interrupt, close_time_up };

// Sends a Wake instead of returning, so one receiver can wait for several sources. `what` lets the
// same task serve the run's deadline and the close wait. The clock must outlive the task.
Task<void> wait_time(Clock& clock, Instant deadline, UnboundedSender<Wake> wake, Wake what) {
  co_await sleep_until(clock, deadline);
  wake.send(what);
}

// Holds the sink by shared_ptr, since the Wakeup it waits on lives inside it.
Task<void> wait_ended(std::shared_ptr<Headless> sink, UnboundedSender<Wake> wake) {
  co_await sink->ended().wait();
  wake.send(Wake::ended);
}

Task<void> wait_wakeup(std::shared_ptr<Wakeup> raised, UnboundedSender<Wake> wake) {
  co_await raised->wait();
  wake.send(Wake::interrupt);
}

// SIGINT on the runtime; a failure to listen counts as the interrupt.
Task<void> wait_interrupt(std::shared_ptr<asio::signal_set> signals, UnboundedSender<Wake> wake) {
  boost::system::error_code ec;
  co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // An aborted wait comes from the cancel at the end of headless and is no interrupt.
  if (ec != asio::error::operation_aborted) wake.send(Wake::interrupt);
}

}  // namespace

// Copies field by field, with two translations: the resolution becomes Native only when the
// automatic choice is off, and a missing frame rate preference becomes kNoFpsPreference. max_fps
// is carried apart from that preference.
Options session_options(const LaunchOptions& launch) {
  Options o;
  o.display = launch.display;
  o.bind = launch.bind;
  o.preferences.bandwidth = launch.bandwidth_cap_kbps;
  o.preferences.resolution = Resolution{};
  if (!launch.automatic_resolution) o.preferences.resolution.kind = Resolution::Kind::Native;
  o.preferences.fps = launch.preferred_fps.value_or(kNoFpsPreference);
  o.preferences.smoothness = launch.smoothness;
  o.preferences.mute_host = launch.mute_host;
  o.max_fps = launch.max_fps;
  o.auto_height = launch.auto_height;
  o.max_height = launch.max_height;
  o.max_bitrate_kbps = launch.max_bitrate_kbps;
  o.hevc = launch.hevc;
  o.prefer_h264 = launch.prefer_h264;
  o.non_mac_host = launch.non_mac_host;
  return o;
}

Instant saturating_deadline(Instant now, std::uint64_t seconds) {
  using Rep = Duration::rep;
  constexpr Rep kPerSecond = std::chrono::duration_cast<Duration>(std::chrono::seconds(1)).count();
  // Capped before the cast: with a signed 64-bit Rep, 2^64 - 1 seconds would turn into -1 and put
  // the deadline in the past.
  const Rep whole = seconds > static_cast<std::uint64_t>(std::numeric_limits<Rep>::max())
                        ? std::numeric_limits<Rep>::max()
                        : static_cast<Rep>(seconds);
  // Both steps stick at the largest value, so an overflow gives exactly Instant::max(), which
  // headless tests for.
  const Rep ticks = saturating_add(now.time_since_epoch().count(), saturating_mul(whole, kPerSecond));
  return Instant(Duration(ticks));
}

std::string millis_text(const std::optional<double>& ms) {
  if (!ms) return "-";
  return fmt::format("{:.1f} ms", *ms);
}

Headless::Headless(std::optional<UniqueFd> dump, std::function<void(std::string_view)> out)
    : dump_(std::move(dump)), out_(std::move(out)) {}

void Headless::frame(Frame frame) {
  if (frame.key) keyframes_.fetch_add(1);
  // Held during the write as well, so units from two threads cannot mix in the file and the error
  // and the count change together.
  std::lock_guard lock(dump_lock_);
  if (!dump_) return;
  if (dump_error_) {
    ++units_lost_;
    return;
  }
  // One access unit whole: start code and unit, one after the other.
  std::string unit;
  // Each NAL unit gets its own start code: two of 10 and 20 bytes make 4 + 10 + 4 + 20 = 38 bytes,
  // handed over in one call.
  for (const auto& nal : frame.nals) {
    unit.append(kStartCode);
    unit.append(reinterpret_cast<const char*>(nal.data()), nal.size());
  }
  auto written = write_all(dump_->get(), unit);
  if (written) return;
  // The session goes on; the file takes nothing more and the run reports it.
  dump_error_ = std::move(written).error();
  // The unit that failed counts as lost too: a failure at unit 5 of 8 reports 4.
  ++units_lost_;
  QS_WARN(kTarget, "dump file: {}; no more video is written to it", dump_error_->to_string());
}

std::optional<Error> Headless::dump_failure() {
  std::lock_guard lock(dump_lock_);
  if (!dump_error_) return std::nullopt;
  return dump_error_->context(
      fmt::format("the dump file lacks {} access unit{}", units_lost_, units_lost_ == 1 ? "" : "s"));
}

void Headless::audio(SharedBytes, std::uint16_t) { audio_packets_.fetch_add(1); }

// The key frame and audio packet numbers are this sink's totals since the start, not values of the
// last interval. Events other than Ended and Stats are printed as debug_text gives them.
std::string Headless::line(const Status& status) const {
  if (const auto* ended = std::get_if<Status::Ended>(&status)) return "ended: " + ended->reason;
  if (const auto* stats = std::get_if<Status::Stats>(&status)) {
    const VideoStats& s = stats->stats;
    return fmt::format("video {} fps {} kbit/s | rtt {} | host frame age {} | losses {} dropped {} | keyframes {} | "
                       "audio packets {}",
                       s.fps, s.kbps, millis_text(s.rtt_ms), millis_text(s.host_frame_age_ms), s.losses,
                       s.frames_dropped, keyframes_.load(), audio_packets_.load());
  }
  return debug_text(status);
}

// Prints first, so the "ended:" line is out before the run can wake up and finish.
void Headless::status(Status status) {
  out_(line(status));
  if (std::holds_alternative<Status::Ended>(status)) ended_.notify();
}

// The start function keeps a reference to `io`, which must outlive the returned services. Clock
// and interrupt settings keep their defaults: the real clock, and SIGINT listened for.
HeadlessServices program_services(asio::io_context& io) {
  HeadlessServices s;
  s.start = [&io](Grant grant, Options options, std::shared_ptr<Sink> sink) {
    return session::start(std::move(grant), std::move(options), std::move(sink), session::Settings::program(io));
  };
  s.out = [](std::string_view line) { program::write_stream(stdout, std::string(line) + "\n"); };
  return s;
}

// Takes its arguments by value, because a coroutine may still be suspended when the caller's
// objects are gone.
Task<Result<void>> headless(Grant grant, Options options, std::uint64_t seconds, std::optional<std::string> dump,
                            HeadlessServices services) {
  // H.265 is never offered here: nothing decodes.
  options.hevc = false;
  // 1. The dump file, before anything is printed.
  std::optional<UniqueFd> file;
  if (dump) {
    // Empties an existing file. A path that cannot be opened ends the run before the session is
    // started.
    const int fd = ::open(dump->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) co_return fail(system_error(errno));
    file.emplace(fd);
  }
  // 2. The sink, 3. the first line.
  auto sink = std::make_shared<Headless>(std::move(file), services.out);
  // Has to come before the start, which moves the grant away.
  services.out(fmt::format("connecting to {} ({})", grant.name, grant.device));
  // 4. The session.
  auto starting = services.start(std::move(grant), std::move(options), sink);
  auto started = co_await std::move(starting);
  if (!started) co_return fail(std::move(started).error());
  std::optional<Controller> controller(std::move(*started));

  // 5. The first of: time up, the session's end, an interrupt. Each source
  // feeds one queue; whichever comes first is taken.
  Clock& clock = *services.clock;
  auto ex = co_await asio::this_coro::executor;
  // Unbounded, so a source never waits to send; a Wake that arrives after the first one stays
  // queued.
  auto [tx, rx] = unbounded_channel<Wake>();
  TaskHandle time_up, close_time_up, interrupted;
  TaskHandle ended = TaskHandle::spawn(ex, wait_ended(sink, tx));
  const Instant deadline = saturating_deadline(clock.now(), seconds);
  // A deadline past the clock's range is never reached: no timer at all.
  if (deadline != Instant::max()) time_up = TaskHandle::spawn(ex, wait_time(clock, deadline, tx, Wake::time_up));
  if (services.interrupt) interrupted = TaskHandle::spawn(ex, wait_wakeup(services.interrupt, tx));
  std::shared_ptr<asio::signal_set> signals;
  if (services.interrupts) {
    signals = std::make_shared<asio::signal_set>(ex);
    boost::system::error_code ec;
    signals->add(SIGINT, ec);
    // Handled like a failed wait: the run goes straight to closing the session.
    if (ec)
      tx.send(Wake::interrupt);
    else
      asio::co_spawn(ex, wait_interrupt(signals, tx), logging::task_end());
  }
  const auto first = co_await rx.recv();
  // The losing sources are stopped, but one may already have sent its Wake; the loop below skips
  // such leftovers.
  time_up.abort();
  interrupted.abort();

  // 6. Ended by itself: done. 7. Otherwise close and give the end 3 s; the
  // same end watch goes on, so an end that came meanwhile is not missed.
  if (first != Wake::ended) {
    // A controller may come without an exchange. Where there is one, it is shut down before the
    // close is sent.
    if (controller->exchange) controller->exchange->shutdown();
    controller->close.send(std::monostate{});
    close_time_up = TaskHandle::spawn(ex, wait_time(clock, clock.now() + kCloseWait, tx, Wake::close_time_up));
    for (;;) {
      const auto next = co_await rx.recv();
      // A late time_up or a Ctrl-C during the close does not end the wait; only the session's end,
      // the close limit or a closed channel does.
      if (!next || *next == Wake::ended || *next == Wake::close_time_up) break;
    }
  }
  // The signal task has no handle to abort, so cancelling its wait is what ends it.
  if (signals) {
    boost::system::error_code ignored;
    signals->cancel(ignored);
  }
  controller.reset();
  // Asked last, once the session has ended or its close time has run out, so that units lost
  // during the close are counted too.
  if (auto lost = sink->dump_failure()) co_return fail(std::move(*lost));
  co_return Result<void>{};
}

// Blocks the calling thread until the coroutine is done. The grant and the dump path are copied
// into it, and the services refer to this runtime's context.
Result<void> run_headless(Runtime& runtime, const Grant& grant, const LaunchOptions& options, std::uint64_t seconds,
                          const std::optional<std::string>& dump) {
  return runtime.block_on(headless(grant, session_options(options), seconds, dump, program_services(runtime.context())));
}

}  // namespace qs::viewer::main
