/*
 * Keeps the linked account's e-mail on disk beside the pairing. The functions that take a folder
 * do the file work, and their counterparts look up the configuration folder first and pass it on.
 * Storing a reply updates the configuration before it touches the e-mail file, and the device id
 * written with the e-mail ties the two together.
 */
#include "host/account/account_file.h"

#include <unistd.h>

#include <cstdio>

#include "base/epoch_time.h"
#include "base/files.h"
#include "base/utf8.h"
#include "base/epoch_time.h"

namespace qs::host::account {

std::uint64_t now_ms(const Clock& clock) { return wall_ms(clock); }

Result<void> save_account_in(const std::string& folder, std::string_view device_id, std::string_view email,
                             const Clock& clock) {
  Account account{std::string(device_id), std::string(email), now_ms(clock)};
  std::string text;
  protocol::write_compact(text, account);
  return write_private_file(join_path(folder, kAccountFile), text);
}

Result<void> save_account(std::string_view device_id, std::string_view email, const Clock& clock) {
  const std::string folder = QS_TRY(local::config::folder());
  return save_account_in(folder, device_id, email, clock);
}

std::optional<std::string> account_email_in(const std::string& folder, std::string_view device_id) {
  auto text = read_whole_file(join_path(folder, kAccountFile));
  if (!text) return std::nullopt;
  auto account = protocol::read_text<Account>(*text);
  // The id check covers a file left from an earlier pairing: an e-mail stored for device "a"
  // yields none when "b" is asked for.
  if (!account || account->device_id != device_id || account->email.empty()) return std::nullopt;
  return std::move(account->email);
}

std::optional<std::string> account_email(std::string_view device_id) {
  auto folder = local::config::folder();
  if (!folder) return std::nullopt;
  return account_email_in(*folder, device_id);
}

void remove_account() {
  auto folder = local::config::folder();
  if (!folder) return;
  ::unlink(join_path(*folder, kAccountFile).c_str());
}

Result<void> store_account_email(local::Config& config, const PairResponse& reply, const Clock& clock) {
  const local::Pairing pairing = reply.pairing();
  // Both values are read out before `config` itself is handed to the update; the lambda then sets
  // just these two and the pairing on the stored configuration.
  const bool pending = config.link_confirmation_pending;
  const std::string api_base = config.api_base;
  QS_TRY(local::Config::update(config, [&](local::Config& stored) {
    stored.pairing = pairing;
    stored.link_confirmation_pending = pending;
    stored.api_base = api_base;
  }));
  if (!reply.account_email) {
    remove_account();
    return {};
  }
  auto saved = save_account(reply.device_id, *reply.account_email, clock);
  if (!saved) {
    // Control characters in the error text are escaped before it reaches the terminal. The pairing
    // is already stored by now, so the function still returns success.
    std::string line = "the account's email was not saved: " + escape_controls(saved.error().to_string(), Backslash::kept) + "\n";
    std::fputs(line.c_str(), stderr);
  }
  return {};
}

}  // namespace qs::host::account
