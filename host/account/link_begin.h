// The start of a browser link and the attempt file link.json.
//
// `link begin` draws a random state and verifier, gives the link page only
// the state and the verifier's S256 challenge, and keeps the verifier in
// link.json (a private write) for `link finish`. It does not contact the
// service. `link cancel` forgets the attempt.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "host/local/link_attempt.h"

namespace qs::host::account {

inline constexpr std::string_view kAttemptFile = "link.json";
inline constexpr std::size_t kMaxComputerName = 60;  // Unicode scalar values

// 32 random bytes as unpadded base64url: 43 characters.
Result<std::string> random_token();
// Unpadded base64url of the SHA-256 of the verifier's bytes (RFC 7636 S256).
std::string challenge_of(std::string_view verifier);

// The computer's own name, when the system gives one.
using SystemName = std::function<std::optional<std::string>()>;
// `/usr/sbin/scutil --get ComputerName`: its trimmed output when it ran,
// exited 0 and printed something.
std::optional<std::string> scutil_computer_name();

// The trimmed `given` name when not empty, else the system's, else "Mac";
// at most the first 60 scalar values (invalid UTF-8 replaced).
std::string computer_name(const std::optional<std::string>& given, const SystemName& system_name);

// service (trailing "/" removed) + "/app/link?challenge=…&state=…&name=…&platform=macos",
// form-urlencoded; an unusable service address is an error.
Result<std::string> page_address(std::string_view service, std::string_view challenge, std::string_view state,
                                 std::string_view name);

// link.json in `folder`: a missing, unreadable or malformed file is none.
std::optional<local::Attempt> read_attempt_in(const std::string& folder);
Result<void> write_attempt(const std::string& folder, const local::Attempt& attempt);
// Deletes link.json; every failure ignored.
void remove_attempt(const std::string& folder);

// The whole start in `folder`: the page address, with link.json written as
// Waiting. On failure nothing on disk changed.
Result<std::string> begin_in(const std::string& folder, std::string_view service,
                             const std::optional<std::string>& name, const Clock& clock,
                             const SystemName& system_name);
// The same in the configuration folder with this computer's name.
Result<std::string> begin(std::string_view service, const std::optional<std::string>& name);

// Deletes link.json in the configuration folder; only a missing
// configuration folder is an error.
Result<void> cancel();

}  // namespace qs::host::account
