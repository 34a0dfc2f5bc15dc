// The window server's optional private functions, looked up by name at run
// time once per process (the first caller looks, every later one gets the
// same answer).
#pragma once

#include <cstdint>
#include <optional>

namespace qs::host::input {
using CursorSeedFn = std::uint32_t (*)();
// The window server's cursor seed function, when the process can find it.
std::optional<CursorSeedFn> cursor_seed();
// Logs once per process that pointer flags cannot be read here.
void warn_no_pointer_flags();
}  // namespace qs::host::input

namespace qs::host::input {
// Called with one argument (the session keeper passes 0.5).
using DisableObscureFn = void (*)(double);
// The function that keeps typing from hiding the pointer, when present.
// The first call logs whether it was found.
std::optional<DisableObscureFn> lookup();
}  // namespace qs::host::input
