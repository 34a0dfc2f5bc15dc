// Test doubles of the viewer's run modes: a line collector standing in for
// a standard stream, a session start of scripted behaviour, and a driver of
// the virtual clock for runs on the runtime's threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/detached.hpp>

#include "base/async.h"
#include "base/clock.h"
#include "base/result.h"
#include "viewer/session/sink.h"
#include "tests/support/eventually.h"
#include "viewer/session/state.h"

namespace qs::viewer::main {

// Whole lines as a stream took them, from any thread.
struct Lines {
  void add(std::string_view line) {
    std::lock_guard l(mu);
    all.emplace_back(line);
  }
  std::vector<std::string> get() {
    std::lock_guard l(mu);
    return all;
  }
  std::mutex mu;
  std::vector<std::string> all;
};

// A session start that reports Connecting, and on its controller's close
// reports Ended("Closed") unless told to stay silent.
struct ScriptedStart {
  // Fails with `failure` instead of starting.
  bool fails = false;
  std::string failure = "could not connect to the Quillstone service";
  // Reports this end right after Connecting.
  std::optional<std::string> ends_at_once;
  bool answers_close = true;
  // One key frame reaches the sink as the session starts.
  bool sends_a_frame = false;

  std::mutex mu;
  int starts = 0;
  std::optional<Options> options;
  std::shared_ptr<Sink> sink;
  std::vector<session::Shared> sessions;
  std::atomic<int> closes{0};

  std::shared_ptr<Sink> started_sink() {
    std::lock_guard l(mu);
    return sink;
  }

  static Task<void> watch_close(Receiver<std::monostate> close, std::shared_ptr<Sink> sink, ScriptedStart* self) {
    (void)co_await close.recv();
    self->closes.fetch_add(1);
    if (self->answers_close) sink->status(Status::Ended{"Closed"});
  }

  Task<Result<Controller>> start(Options o, std::shared_ptr<Sink> s) {
    {
      std::lock_guard l(mu);
      ++starts;
      options = o;
      sink = s;
    }
    if (fails) co_return fail(failure);
    auto shared = session::make_shared_state(std::move(o), session::Start{360, 2000, 30}, s, nullptr);
    s->status(Status::Connecting{});
    if (sends_a_frame) {
      Frame f;
      f.key = true;
      f.nals = {SharedBytes(std::vector<std::uint8_t>{0x65, 1})};
      s->frame(std::move(f));
    }
    if (ends_at_once) s->status(Status::Ended{*ends_at_once});
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, watch_close(std::move(shared.queues.close_signal), s, this), asio::detached);
    Controller c = shared.controller;
    std::lock_guard l(mu);
    sessions.push_back(std::move(shared));
    co_return c;
  }
};

// Moves a virtual clock in 100 ms steps for a run on other threads, each
// step only once something waits on the clock: a run slowed down by the
// sanitizers or a loaded machine sets its timers late in real time, and
// would otherwise see the clock jump past them.
struct ClockSteps {
  explicit ClockSteps(VirtualClock& c) : clock(c) {}

  // False when nothing waited on the clock within `patience`.
  bool step(std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    if (!test::eventually([&] { return clock.pending_timers() > 0; }, patience)) return false;
    clock.advance(kStep);
    moved += kStep;
    return true;
  }
  // Moves the clock to `at`, counted from the run's start.
  void to(Duration at) {
    while (moved < at && step()) {
    }
  }
  // Moves the clock by up to `at_most` until the run ends; true once it did.
  // The last step may be empty: it fires the timers already due.
  template <class T>
  bool ends(std::future<T>& f, Duration at_most) {
    const auto ready = [&] { return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; };
    const Duration until = moved + at_most;
    for (;;) {
      if (!test::eventually([&] { return ready() || clock.pending_timers() > 0; }, std::chrono::seconds(10)))
        return false;
      if (ready()) return true;
      const Duration step = std::min(kStep, until - moved);
      clock.advance(step);
      moved += step;
      if (step == Duration::zero()) return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }
  }

  static constexpr Duration kStep = std::chrono::milliseconds(100);
  VirtualClock& clock;
  Duration moved{};
};

}  // namespace qs::viewer::main
