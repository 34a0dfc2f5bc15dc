// account.json: the e-mail address of the account this computer is linked
// to, beside the pairing in config.json, and the one operation that stores a
// successful pair or link reply (pairing in config.json, e-mail here).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "host/local/config.h"
#include "host/account/service_records.h"
#include "protocol/json/wire.h"

namespace qs::host::account {

inline constexpr std::string_view kAccountFile = "account.json";

// The content of account.json, written compact with the keys in this order.
struct Account {
  std::string device_id;
  std::string email;
  std::uint64_t updated_at_ms = 0;

  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Account", required("deviceId", &Account::device_id), required("email", &Account::email),
                  required("updatedAtMs", &Account::updated_at_ms));
  }
  friend bool operator==(const Account&, const Account&) = default;
};

// Wall-clock milliseconds since the Unix epoch (0 before 1970): every time
// stamp and age of linking.
std::uint64_t now_ms(const Clock& clock = real_clock());

// Writes account.json in `folder` privately and atomically.
Result<void> save_account_in(const std::string& folder, std::string_view device_id, std::string_view email,
                             const Clock& clock = real_clock());
// The same in the configuration folder.
Result<void> save_account(std::string_view device_id, std::string_view email, const Clock& clock = real_clock());

// The e-mail on file for `device_id`: none for a missing or unreadable file,
// another device id (compared byte for byte) or an empty e-mail.
std::optional<std::string> account_email_in(const std::string& folder, std::string_view device_id);
std::optional<std::string> account_email(std::string_view device_id);

// Deletes account.json in the configuration folder; every failure ignored.
void remove_account();

// Stores a successful pair or link reply: the pairing replaces the one in
// `config` (saved through the read-modify-write of config.json, keeping what
// the caller set on `config`), then account.json is written when the reply
// carries an e-mail and removed when not. A failed config.json save is the
// error (account.json untouched); a failed account.json write is only
// reported on standard error.
Result<void> store_account_email(local::Config& config, const PairResponse& reply, const Clock& clock = real_clock());

}  // namespace qs::host::account
