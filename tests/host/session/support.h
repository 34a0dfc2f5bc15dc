// Shared by the session tests: a single-threaded io_context driven by the
// test on a virtual clock.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>

#include "base/async.h"
#include "base/clock.h"

namespace qs::host::session::testing {

struct Loop {
  asio::io_context ctx;
  VirtualClock clock;

  void settle() {
    for (int i = 0; i < 4; ++i) {
      ctx.restart();
      ctx.poll();
    }
  }
  void advance(Duration d) {
    clock.advance(d, [this] { settle(); });
    settle();
  }
  template <class T>
  void spawn(Task<T> task, std::optional<T>* out = nullptr) {
    asio::co_spawn(ctx, std::move(task), [out](std::exception_ptr e, auto... v) {
      if (e) std::rethrow_exception(e);
      if (out) out->emplace(std::move(v)...);
    });
  }
  void spawn(Task<void> task, bool* done = nullptr) {
    asio::co_spawn(ctx, std::move(task), [done](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      if (done) *done = true;
    });
  }
};

}  // namespace qs::host::session::testing

#include <chrono>
#include <functional>
#include <thread>

#include "tests/support/eventually.h"

namespace qs::host::session::testing {

// Polls the loop until `done` holds (real time, bounded): for work that
// comes back from the blocking pool or another thread.
inline bool run_until(Loop& loop, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = test::kEventuallyBound) {
  return test::eventually(
      [&] {
        loop.settle();
        return done();
      },
      limit);
}

}  // namespace qs::host::session::testing
