// File names on the exchange, as both ends check and number them: a received
// or sent file's name is checked whole (every byte, before any use as a C
// string): no folders, no hidden or reserved names, no control characters;
// taken names are numbered "stem (n).ext".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qs::protocol::exchange {

inline constexpr std::size_t kMaxNameBytes = 180;

// Whether `name` may name a file on either side: 1 to 180 bytes of UTF-8, not
// starting with "." nor holding "..", not ending in a space or ".", no
// character below U+0020 or in U+007F–U+009F, none of " * / : < > ? \ |, and a
// stem (before the first ".") that is no reserved device name (CON, PRN,
// AUX, NUL, CONIN$, CONOUT$, COM or LPT with one of 1–9 ¹ ² ³), in any case.
bool is_acceptable_name(std::string_view name);

// The n-th candidate for a taken name: the name itself for n ≤ 1, then
// "stem (n).ext" with the last extension kept ("archive.tar (2).gz",
// "notes (2)").
std::string numbered_name(std::string_view name, int n);

}  // namespace qs::protocol::exchange
