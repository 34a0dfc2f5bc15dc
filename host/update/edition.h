// The edition of this build, which the update checks and `status` report.
#pragma once

#include <string_view>

namespace qs::host::update {
// False: the direct edition (the only one this program is).
bool current();
// "direct" or "microsoft-store".
std::string_view word();
}  // namespace qs::host::update
