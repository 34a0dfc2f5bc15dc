// Hooks that block run on the blocking pool; one that throws counts as its
// fallback answer, so a failing neighbour never ends a session task.
#pragma once

#include <exception>
#include <type_traits>

#include "base/async.h"

namespace qs::session {

template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> on_pool(F f, R fallback) {
  auto job = [&f, &fallback]() -> R {
    try {
      return f();
    } catch (const std::exception&) {
      return fallback;
    }
  };
  co_return co_await run_blocking(job);
}

}  // namespace qs::session

namespace qs::session {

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

}  // namespace qs::session
