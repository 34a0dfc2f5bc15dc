// The headless receiver (`quillstone-client --headless SECONDS [--dump PATH]`):
// one whole session against a host without a window. It prints the
// session's status events and a statistics line a second on standard
// output, counts key frames and audio packets, and with `--dump` writes the
// received video as an Annex B stream. Nothing is decoded or played.
//
//   auto done = runtime.block_on(main::headless(grant, options, seconds, dump, services));
//
// The run ends at the first of: the time is up, the session ended by itself,
// an interrupt (Ctrl-C). Time-out and interrupt close the session and wait
// for its end at most 3 s. Every run whose session started is a success,
// except one whose dump file lost access units to a failed write (the
// session runs on, then the run fails with the write's error); a dump file
// that cannot be created or a session that cannot start fail it too.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/result.h"
#include "base/watch.h"
#include "viewer/app/grant.h"
#include "viewer/app/launch_options.h"
#include "viewer/session/options.h"
#include "viewer/session/sink.h"
#include "viewer/session/state.h"

namespace qs {
class Runtime;
}

namespace qs::viewer::main {

// How long a closed session is given to report its end.
inline constexpr Duration kCloseWait = std::chrono::seconds(3);

// The session options of the command line's launch options.
Options session_options(const LaunchOptions& launch);

// `now` plus `seconds`; the last representable instant (never) when the sum
// does not fit.
Instant saturating_deadline(Instant now, std::uint64_t seconds);

// "12.3 ms", or "-" for none.
std::string millis_text(const std::optional<double>& ms);

// The session sink of the headless run. Every operation may be called from
// any of the session's threads.
class Headless final : public Sink {
 public:
  // `dump` is the open dump file (none without `--dump`); `out` prints one
  // whole line (its text without the line end).
  Headless(std::optional<UniqueFd> dump, std::function<void(std::string_view)> out);

  void frame(Frame frame) override;
  void audio(SharedBytes payload, std::uint16_t lost) override;
  void status(Status status) override;

  // Raised once per `Ended` event (a raise nobody waits for is kept).
  Wakeup& ended() { return ended_; }
  std::uint32_t keyframes() const { return keyframes_.load(); }
  // Why the dump file stopped taking access units, and how many it lacks;
  // none while every unit was written.
  std::optional<Error> dump_failure();
  std::uint32_t audio_packets() const { return audio_packets_.load(); }

  // The line a status event prints.
  std::string line(const Status& status) const;

 private:
  std::mutex dump_lock_;
  std::optional<UniqueFd> dump_;
  // The first failed write; nothing is written after it (a unit cut short
  // would garble every later one).
  std::optional<Error> dump_error_;
  std::uint64_t units_lost_ = 0;
  std::function<void(std::string_view)> out_;
  Wakeup ended_;
  std::atomic<std::uint32_t> keyframes_{0};
  std::atomic<std::uint32_t> audio_packets_{0};
};

// What a headless run calls out to; tests replace them.
struct HeadlessServices {
  // session::start with the program's settings (a fake in tests).
  std::function<Task<Result<Controller>>(Grant grant, Options options, std::shared_ptr<Sink> sink)> start;
  // One whole line on standard output (its text without the line end).
  std::function<void(std::string_view)> out;
  Clock* clock = &real_clock();
  // Listens for an interrupt (SIGINT) on the runtime when true.
  bool interrupts = true;
  // Raised by a test in place of an interrupt signal.
  std::shared_ptr<Wakeup> interrupt;
};

// The program's services on the runtime `io`: sessions started by
// `session::start` with `session::Settings::program`, lines on standard output.
HeadlessServices program_services(asio::io_context& io);

// The asynchronous body of the mode.
Task<Result<void>> headless(Grant grant, Options options, std::uint64_t seconds, std::optional<std::string> dump,
                            HeadlessServices services);

// The mode as the entry point calls it: the body on `runtime` until it ends.
Result<void> run_headless(Runtime& runtime, const Grant& grant, const LaunchOptions& options,
                          std::uint64_t seconds, const std::optional<std::string>& dump);

}  // namespace qs::viewer::main
