/*
 * Makes the removal error and recognises it by its exact text, so a cause with anything added to
 * that text does not match.
 */
#include "host/account/removed.h"

#include <algorithm>
#include <string>

namespace qs::host::account {

Error removed_error() { return Error(std::string(kRemovedText)); }

bool holds_removed(const Error& error) {
  if (error.text() == kRemovedText) return true;
  const auto& causes = error.causes();
  return std::any_of(causes.begin(), causes.end(), [](const std::string& c) { return c == kRemovedText; });
}

}  // namespace qs::host::account
