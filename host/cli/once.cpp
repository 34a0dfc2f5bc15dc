#include "host/cli/once.h"

#include <dlfcn.h>

#include <mutex>

#include "base/log.h"

namespace qs::window_server {

std::optional<CursorSeedFn> cursor_seed() {
  static const std::optional<CursorSeedFn> fn = []() -> std::optional<CursorSeedFn> {
    if (void* p = ::dlsym(RTLD_DEFAULT, "CGSCurrentCursorSeed")) {
      return reinterpret_cast<CursorSeedFn>(p);
    }
    return std::nullopt;
  }();
  return fn;
}

void warn_no_pointer_flags() {
  static std::once_flag once;
  std::call_once(once, [] {
    QS_INFO("quillstone_host::cursor::window_server::live",
            "pointer flags unavailable: unsupported architecture");
  });
}

}  // namespace qs::window_server

namespace qs::typing_hide {

std::optional<DisableObscureFn> lookup() {
  static const std::optional<DisableObscureFn> fn = []() -> std::optional<DisableObscureFn> {
    constexpr std::string_view target = "quillstone_host::cursor::typing_hide::imp";
    if (void* p = ::dlsym(RTLD_DEFAULT, "SLSDisableCursorObscure")) {
      QS_INFO(target, "typing keeps the pointer shown while a session runs");
      return reinterpret_cast<DisableObscureFn>(p);
    }
    QS_INFO(target, "typing may hide the pointer: SLSDisableCursorObscure unavailable");
    return std::nullopt;
  }();
  return fn;
}

}  // namespace qs::typing_hide

namespace qs::clock {

Instant process_start() {
  static const Instant start = real_clock().now();
  return start;
}

}  // namespace qs::clock

namespace qs::fec {

const Tables& tables() {
  static const Tables t = [] {
    Tables out{};
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
      out[i] = static_cast<std::uint8_t>(x);
      out[512 + x] = static_cast<std::uint8_t>(i);
      x <<= 1;
      if (x >= 256) x ^= 0x11D;
    }
    for (int i = 255; i < 510; ++i) out[i] = out[i - 255];
    out[510] = 1;
    out[511] = 2;
    out[512] = 0;  // zero has no logarithm
    return out;
  }();
  return t;
}

std::uint8_t multiply(std::uint8_t a, std::uint8_t b) {
  if (a == 0 || b == 0) return 0;
  const Tables& t = tables();
  return exp(t, static_cast<std::size_t>(log(t, a)) + log(t, b));
}

}  // namespace qs::fec

namespace qs::edition {

bool current() {
  static const bool store = false;
  return store;
}

std::string_view word() { return current() ? "microsoft-store" : "direct"; }

}  // namespace qs::edition
