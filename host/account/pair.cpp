/*
 * Exchanges a code for a pairing and stores it.
 */
#include "host/account/pair.h"

#include "host/account/account_file.h"
#include "host/account/text.h"

namespace qs::host::account::setup {

Result<PairResponse, CallFailure> pair(local::Config& config, std::string_view code, const Clock& clock) {
  PairResponse reply = QS_TRY(account::pair(config.api_base, code));
  if (reply.account_email && account::is_blank(*reply.account_email)) reply.account_email.reset();
  // Cleared before storing, because an earlier browser link may have left it set; a pairing made
  // by code needs no confirm step.
  config.link_confirmation_pending = false;
  auto stored = account::store_account_email(config, reply, clock);
  if (!stored) return unexpected(account::save_failure(stored.error()));
  return reply;
}

}  // namespace qs::host::account::setup
