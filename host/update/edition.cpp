/*
 * Fixes the edition: `current` is false, so `word` gives "direct".
 */
#include "host/update/edition.h"

namespace qs::host::update {

bool current() { return false; }

std::string_view word() { return current() ? "microsoft-store" : "direct"; }

}  // namespace qs::host::update
