// Browser sign-in with a proof key (OAuth PKCE, S256): `begin` keeps a
// random state and verifier in sign-in.json and gives the sign-in page's
// address; the browser then opens `quillstone://signed-in?code=…&state=…`,
// whose process calls `complete` to trade the code and the verifier for a
// token, kept in the credential store. The file is how the home window's
// process and the callback's process share one attempt; an attempt is valid
// for ten minutes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "protocol/json/wire.h"

namespace qs::viewer::account {

inline constexpr std::string_view kPendingFile = "sign-in.json";
inline constexpr std::string_view kSignInRoute = "/app/sign-in";
// An attempt is valid while it is younger than this many seconds.
inline constexpr std::uint64_t kPendingValidSeconds = 600;
inline constexpr std::size_t kMinCallbackValue = 16;
inline constexpr std::size_t kMaxCallbackValue = 128;

// One sign-in attempt in progress.
struct Pending {
  std::string state;     // 32 characters of base64url
  std::string verifier;  // 43 characters of base64url: the PKCE code verifier
  std::uint64_t at = 0;  // when it began, Unix seconds
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Pending", required("state", &Pending::state), required("verifier", &Pending::verifier),
                  required("at", &Pending::at));
  }
  bool operator==(const Pending&) const = default;
};

// `bytes` secure random bytes as unpadded base64url.
std::string random_text(std::size_t bytes);

// The PKCE S256 challenge of a verifier: unpadded base64url of its SHA-256.
std::string challenge(std::string_view verifier);

// sign-in.json in the app folder; none without an app folder.
std::optional<std::string> pending_path();

// Reads a Pending record from the file's text (the object, or the array
// [state, verifier, at]; a repeated key or trailing text is an error).
Result<Pending> read_pending_text(std::string_view text);

// Starts an attempt (replacing any earlier one) and returns the sign-in
// page's address for the browser. The file is written privately and
// atomically (0600, renamed into place), so a reader sees the old attempt or
// the new one, never half of one.
Result<std::string> begin(std::string_view name, const Clock& clock = real_clock());

// The current attempt: readable and at most ten minutes old (an attempt
// dated in the future counts as new).
std::optional<Pending> read_pending(const Clock& clock = real_clock());

// Finishes the attempt from its callback link: checks the link and the
// state, trades the code for a token, stores it and removes the file.
// Returns the account's e-mail address (empty when the service sent none).
// Every failure leaves the attempt as it was.
Result<std::string> complete(std::string_view link, const Clock& clock = real_clock());

// Forgets the current attempt.
void cancel();

// This computer's user-visible name, "Mac" when the system has none.
std::string computer_name();

}  // namespace qs::viewer::account
