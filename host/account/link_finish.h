// The end of a browser link: `link finish` checks the hand-over address
// against the attempt on file, exchanges the one-time code and the kept
// verifier for a pairing, stores it and leaves the link waiting for the
// user's confirmation; `link confirm` gives that confirmation. Also the
// attempt's progress as `status` shows it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "host/local/config.h"
#include "host/account/link_outcome.h"
#include "protocol/json/write.h"
#include "host/account/account_api.h"
#include "host/local/link_attempt.h"

namespace qs::host::account {

using protocol::JsonValue;

inline constexpr std::uint64_t kAttemptLifetimeMs = 600'000;

inline constexpr std::string_view kExpiredHereText =
    "Linking took longer than ten minutes. Choose Sign in to link to try again.";
inline constexpr std::string_view kNotALink = "ignored something that is not a Quillstone link\n";
inline constexpr std::string_view kNotOurs = "ignored a link this computer did not start\n";

// What finishing needs of the world.
struct FinishEnv {
  const Clock* clock = nullptr;  // the real clock when null
  // The configuration folder (local::config::folder in the program).
  std::function<Result<std::string>()> folder;
  // Standard error.
  std::function<void(std::string_view)> err;
  // The link call (account::link in the program).
  std::function<Result<PairResponse, CallFailure>(std::string_view base, std::string_view code,
                                                            std::string_view verifier)>
      link_call;
};
FinishEnv process_finish_env();

// The service address an attempt's page was opened on: its url up to the
// first "?", when that ends in "/app/link" after an http(s) address.
std::optional<std::string> service_of_attempt(std::string_view url);

// Equal length and equal bytes, every byte compared.
bool same_token(std::string_view a, std::string_view b);

// `link finish` with the line read from standard input.
LinkOutcome finish(local::Config& config, std::string_view line, const FinishEnv& env);

// `link confirm`: a pending link, a pairing whose device id equals the
// trimmed line, and an e-mail on file for it; then the confirmation is
// stored. `folder` gives the configuration folder.
Result<void> confirm(local::Config& config, std::string_view line,
                     const std::function<Result<std::string>()>& folder);

// The `link` object of `status`, or none when no attempt is on file.
std::optional<JsonValue> progress(const std::string& folder, std::uint64_t now);

}  // namespace qs::host::account
