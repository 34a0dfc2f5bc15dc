// `Removed`: the error with which the heartbeat ends when the account service
// answers 403: the computer was removed from its account. The agent marks its
// status file `removed` and ends; the entry point exits with status 78 when
// this error stands anywhere in a failure's chain.
#pragma once

#include <string_view>

#include "base/error.h"

namespace qs::host::account {

inline constexpr std::string_view kRemovedText =
    "this computer was removed from the account; link it again in the Quillstone app";

// A new `Removed` error.
Error removed_error();

// True when `Removed` is the error itself or one of its causes.
bool holds_removed(const Error& error);

}  // namespace qs::host::account
