// Hooks that block run on the blocking pool; one that throws counts as its
// fallback answer, so a failing neighbour never ends a session task.
#pragma once

#include <exception>
#include <type_traits>

#include "base/async.h"

namespace qs::host::session {

// As `on_pool`, with the fallback made by `fallback()` when it is needed
// (for answers that cannot be copied).
template <class F, class G>
asio::awaitable<std::invoke_result_t<F&>> on_pool_or(F f, G fallback) {
  using R = std::invoke_result_t<F&>;
  auto job = [&f, &fallback]() -> R {
    try {
      return f();
    } catch (const std::exception&) {
      return fallback();
    }
  };
  co_return co_await run_blocking(job);
}

template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> on_pool(F f, R fallback) {
  return on_pool_or(std::move(f), [fallback = std::move(fallback)] { return fallback; });
}

}  // namespace qs::host::session

namespace qs::host::session {

// A hook without an answer on the blocking pool; what it throws is dropped.
template <class F>
asio::awaitable<void> on_pool_void(F f) {
  auto job = [&f] {
    try {
      f();
    } catch (const std::exception&) {
    }
  };
  co_await run_blocking(job);
}

}  // namespace qs::host::session
