// The answers of the host's own commands beyond the program layer's
// one-line replies: the answer of `link finish`.
#pragma once

#include "host/account/link_outcome.h"
#include "program/reply.h"

namespace qs::host::cli {

using account::LinkOutcome;
using program::failure_reply;
using program::JsonValue;
using program::print_line;
using program::reply_line;

// linked {"accountEmail", "deviceName", "ok": true}; ignored {"ignored": true,
// "ok": false}; failed: the failure answer.
JsonValue outcome_reply(const LinkOutcome& outcome);

}  // namespace qs::host::cli
