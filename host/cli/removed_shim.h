// TODO(records): stand-in for host/records/removed.h until it lands.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qs {

inline constexpr std::string_view kRemovedText =
    "this computer was removed from the account; link it again in the Quillstone app";

inline Error removed_error() { return Error(std::string(kRemovedText)); }

// Recognises the removal by its exact text, in the error itself or in one of its causes. An error
// that repeats the text inside a longer sentence does not match.
inline bool holds_removed(const Error& error) {
  if (error.text() == kRemovedText) return true;
  const auto& causes = error.causes();
  return std::any_of(causes.begin(), causes.end(), [](const std::string& c) { return c == kRemovedText; });
}

}  // namespace qs
