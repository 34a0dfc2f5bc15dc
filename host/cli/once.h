// Values of the whole process, computed on first use and then shared by
// every caller for the life of the process.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/clock.h"

namespace qs::window_server {
using CursorSeedFn = std::uint32_t (*)();
// The window server's cursor seed function, when the process can find it.
std::optional<CursorSeedFn> cursor_seed();
// Logs once per process that pointer flags cannot be read here.
void warn_no_pointer_flags();
}  // namespace qs::window_server

namespace qs::typing_hide {
using DisableObscureFn = void (*)();
// The function that keeps typing from hiding the pointer, when present.
// The first call logs whether it was found.
std::optional<DisableObscureFn> lookup();
}  // namespace qs::typing_hide

namespace qs::clock {
// The monotonic clock's reading at first use.
Instant process_start();
}  // namespace qs::clock

namespace qs::fec {
// GF(256) with x^8 + x^4 + x^3 + x^2 + 1: exp (512 bytes), then log (256 bytes).
using Tables = std::array<std::uint8_t, 768>;
const Tables& tables();
inline std::uint8_t exp(const Tables& t, std::size_t i) { return t[i]; }
inline std::uint8_t log(const Tables& t, std::uint8_t a) { return t[512 + a]; }
std::uint8_t multiply(std::uint8_t a, std::uint8_t b);
}  // namespace qs::fec

namespace qs::edition {
// False: the direct edition (the only one this program is).
bool current();
// "direct" or "microsoft-store".
std::string_view word();
}  // namespace qs::edition

namespace qs {

// A process-wide cell whose first caller hands in the initial value; a value
// handed in later is dropped. Every caller gets the same shared state (the
// value behind its own lock). The speaker mute keeps its state in one.
template <class T>
class FirstHandIn {
 public:
  struct State {
    std::mutex lock;
    T value;
    explicit State(T v) : value(std::move(v)) {}
  };

  std::shared_ptr<State> get(T initial) {
    std::lock_guard guard(mutex_);
    if (!state_) state_ = std::make_shared<State>(std::move(initial));
    return state_;
  }
  // The state once created, else null.
  std::shared_ptr<State> existing() const {
    std::lock_guard guard(mutex_);
    return state_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<State> state_;
};

}  // namespace qs
