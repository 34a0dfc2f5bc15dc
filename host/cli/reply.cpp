/*
 * Builds the JSON answer for the outcome of a link.
 */
#include "host/cli/reply.h"

namespace qs::host::cli {

JsonValue outcome_reply(const LinkOutcome& outcome) {
  switch (outcome.kind) {
    case LinkOutcome::Kind::linked: {
      JsonValue v = JsonValue::object();
      // A missing address is written as null, so the key is present either way.
      v["accountEmail"] = outcome.account_email ? JsonValue(*outcome.account_email) : JsonValue(nullptr);
      v["deviceName"] = outcome.device_name;
      v["ok"] = true;
      return v;
    }
    case LinkOutcome::Kind::ignored:
      return JsonValue{{"ignored", true}, {"ok", false}};
    case LinkOutcome::Kind::failed:
      // Leaves the switch for the failure answer below, which needs both reason and error.
      break;
  }
  return failure_reply(outcome.reason, outcome.error);
}

}  // namespace qs::host::cli
