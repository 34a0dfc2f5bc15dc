/*
 * Resolves optional window server symbols with dlsym and keeps each outcome, found or absent, in a
 * function-local static, whose initialization C++ makes thread-safe, so concurrent first callers
 * need no lock.
 */
#include "host/input/window_server.h"

#include <dlfcn.h>

#include <mutex>
#include <string_view>

#include "base/log.h"

namespace qs::host::input {

std::optional<CursorSeedFn> cursor_seed() {
  static const std::optional<CursorSeedFn> fn = []() -> std::optional<CursorSeedFn> {
    // RTLD_DEFAULT searches only images already loaded, and a miss is cached too: a library loaded
    // after the first call changes nothing.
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

}  // namespace qs::host::input

namespace qs::host::input {

std::optional<DisableObscureFn> lookup() {
  static const std::optional<DisableObscureFn> fn = []() -> std::optional<DisableObscureFn> {
    constexpr std::string_view target = "quillstone_host::cursor::typing_hide::imp";
    if (void* p = ::dlsym(RTLD_DEFAULT, "SLSDisableCursorObscure")) {
      QS_INFO(target, "typing keeps the pointer shown while a session runs");
      // dlsym returns an untyped address, so nothing checks that the alias's signature matches the
      // symbol.
      return reinterpret_cast<DisableObscureFn>(p);
    }
    QS_INFO(target, "typing may hide the pointer: SLSDisableCursorObscure unavailable");
    return std::nullopt;
  }();
  return fn;
}

}  // namespace qs::host::input
