// Pairing with a code from the dashboard's "Add computer". (Forgetting the
// pairing, `unpair`, is the command layer's own.)
#pragma once

#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "host/local/config.h"
#include "host/account/account_api.h"

namespace qs::host::account::setup {

// Sends the code (trimmed, upper-cased, six ASCII letters or digits) to the
// service and stores the reply as this computer's pairing, with no link
// confirmation pending. The reply's e-mail is kept only when not blank. A
// failure leaves config.json and account.json as they were (except "save").
Result<PairResponse, CallFailure> pair(local::Config& config, std::string_view code,
                                                 const Clock& clock = real_clock());

}  // namespace qs::host::account::setup
