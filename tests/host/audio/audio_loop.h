// A single-threaded io_context driven by an audio test, on a virtual clock.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>

#include "base/async.h"
#include "base/clock.h"

namespace qs::host::audio {

struct AudioLoop {
  explicit AudioLoop(VirtualClock& c) : clock(c) {}
  asio::io_context ctx;
  VirtualClock& clock;

  void settle() {
    ctx.restart();
    ctx.poll();
  }
  void advance(Duration d) {
    clock.advance(d, [this] { settle(); });
    settle();
  }
  template <class F>
  void spawn(F&& f) {
    asio::co_spawn(ctx, std::forward<F>(f), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  // Runs a task that completes without the clock moving.
  template <class T>
  T run(Task<T> task) {
    std::optional<T> out;
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(v));
    });
    settle();
    if (!out) throw std::runtime_error("the task did not complete");
    return std::move(*out);
  }
};

}  // namespace qs::host::audio
