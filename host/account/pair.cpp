#include "host/account/pair.h"

#include "host/account/account_file.h"
#include "host/account/text.h"

namespace qs::setup {

Result<api::PairResponse, api::CallFailure> pair(Config& config, std::string_view code, const Clock& clock) {
  api::PairResponse reply = QS_TRY(api::pair(config.api_base, code));
  if (reply.account_email && records::is_blank(*reply.account_email)) reply.account_email.reset();
  config.link_confirmation_pending = false;
  auto stored = link::store_account_email(config, reply, clock);
  if (!stored) return unexpected(api::save_failure(stored.error()));
  return reply;
}

}  // namespace qs::setup
