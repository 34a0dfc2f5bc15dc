// Runs a task on an io_context while a virtual clock moves on in small
// steps; between steps the context runs until the loopback stand-ins (HTTP,
// STUN, scripted routers) have answered everything sent to them and their
// answers are handled, so that how busy the machine is never changes what
// a test sees.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <optional>

#include "base/async.h"
#include "base/clock.h"
#include "tools/local-services/activity.h"

namespace qs::test {

inline void settle(asio::io_context& ctx) {
  // A short real moment first (blocking-pool jobs, resolver threads), then
  // as long as a stand-in has a request waiting or in hand, or the context
  // has handlers ready. The bound only keeps a broken test from hanging.
  ctx.restart();
  ctx.run_for(std::chrono::milliseconds(2));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    ctx.restart();
    const bool handled = ctx.poll() > 0;
    if (!handled && local_services::Activity::instance().quiet()) {
      // A stand-in may have answered between that poll and the check: its
      // answer then waits in one of our sockets, and one more poll takes it.
      ctx.restart();
      if (ctx.poll() == 0) break;
      continue;
    }
    if (std::chrono::steady_clock::now() > give_up) break;
    if (!handled) {
      ctx.restart();
      ctx.run_for(std::chrono::milliseconds(1));
    }
  }
}

// Advances `clock` until `done()` or `limit` of virtual time has passed,
// in steps of `step`; with `jump`, a longer quiet stretch is crossed at
// once up to the next pending timer (for long sleeps with nothing in
// flight).
inline void advance_until(VirtualClock& clock, asio::io_context& ctx, const std::function<bool()>& done,
                          Duration limit = std::chrono::seconds(30),
                          Duration step = std::chrono::milliseconds(50), bool jump = false) {
  const Instant end = clock.now() + limit;
  settle(ctx);
  while (!done() && clock.now() < end) {
    Duration d = step;
    if (jump) {
      const Instant next = clock.next_deadline();
      if (next != Instant::max() && next - clock.now() > d) d = next - clock.now();
    }
    d = std::min<Duration>(d, end - clock.now());
    clock.advance(d, [&] { settle(ctx); });
    settle(ctx);
  }
}

// Runs `task` to its end; also reports how much virtual time it took.
template <class T>
std::optional<T> run_virtual(VirtualClock& clock, asio::io_context& ctx, Task<T> task, Duration* took = nullptr,
                             Duration limit = std::chrono::seconds(30)) {
  std::optional<T> out;
  bool done = false;
  const Instant start = clock.now();
  Instant end = start;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr, T v) {
    out.emplace(std::move(v));
    end = clock.now();
    done = true;
  });
  advance_until(clock, ctx, [&] { return done; }, limit);
  if (took) *took = end - start;
  // Let what the task left behind (a search aborted as it returned) wind
  // down before the context goes, or its frames would outlive it.
  for (int i = 0; i < 100 && !ctx.stopped(); ++i) settle(ctx);
  return out;
}

}  // namespace qs::test
