// The viewer's account: calls to the account service's app routes (the
// computer list, session grants, connect-link checks, sign-out), the answers
// they give as results or `ApiError` values with the texts the user sees,
// and the signed-in token in the system credential store.
//
// Every call blocks while it waits for the service (at most 20 s): run it on
// the blocking pool (`co_await run_blocking(...)`, base/async.h), never on an
// async worker. Each request has a client of its own: no redirect is
// followed (a 3xx answer is `Unreachable`, so the bearer token never travels
// on), the answer body is capped, and the token appears in no error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/computer_name.h"
#include "platform/credential_store.h"
#include "protocol/json/wire.h"
#include "viewer/app/grant.h"

namespace qs::viewer::account {

// The credential-store item that holds the signed-in token.
inline constexpr std::string_view kCredentialService = "com.quillstone.app-sign-in";
inline constexpr std::string_view kCredentialAccount = "account";
// Every application token the service issues begins with this.
inline constexpr std::string_view kTokenPrefix = "qsapp_";
inline constexpr std::string_view kUserAgent = "QuillstoneApp/0.1.87 (macos)";
inline constexpr std::chrono::milliseconds kRequestTimeout{20000};
// The largest answer body read: far above the longest computer list.
inline constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

// The texts of a refusal without a message of its own.
inline constexpr std::string_view kRefusedMessage = "Quillstone refused this request";

inline constexpr std::string_view kComputersRoute = "/api/app/computers";
inline constexpr std::string_view kTokenRoute = "/api/app/token";
inline constexpr std::string_view kSignOutRoute = "/api/app/sign-out";

// What the account functions use of the process: the service's base
// address, the credential store, the computer name, and the per-user folder
// the viewer keeps its files in (shared with the settings file; supplied by
// the entry, none means "no app data folder").
struct Setup {
  std::string service;
  std::shared_ptr<platform::CredentialStore> credentials;
  std::shared_ptr<const platform::ComputerName> computer_name;
  std::function<std::optional<std::string>()> app_folder;
};

// The build's service address (the development build takes a loopback
// override from QUILLSTONE_API), the Linux credential store under the user's
// data folder, the computer name of the system, and no app folder.
Setup default_setup();
// Replaces the setup (the entry once at start; tests before each case).
void configure(Setup setup);
// The current setup (default_setup() until configure is called).
Setup setup();

// The service address of this build: `build_base`, or in a development build
// an `override` that is an http or https address of a loopback host.
std::string service_base(std::string_view build_base, const std::optional<std::string>& override, bool development);

// The failure of one service call.
class ApiError {
 public:
  enum class Kind { SignInAgain, Refused, Unreachable };

  static ApiError sign_in_again() { return ApiError(Kind::SignInAgain, {}, std::nullopt); }
  static ApiError refused(std::string message, std::optional<std::string> reason) {
    return ApiError(Kind::Refused, std::move(message), std::move(reason));
  }
  static ApiError unreachable() { return ApiError(Kind::Unreachable, {}, std::nullopt); }

  Kind kind() const { return kind_; }
  // The text shown to the user.
  std::string message() const;
  // The service's reason word of a refusal.
  const std::optional<std::string>& reason() const { return reason_; }
  // As a plain error whose text is the message.
  Error to_error() const { return Error(message()); }

  friend bool operator==(const ApiError&, const ApiError&) = default;

 private:
  ApiError(Kind kind, std::string message, std::optional<std::string> reason)
      : kind_(kind), message_(std::move(message)), reason_(std::move(reason)) {}
  Kind kind_;
  std::string message_;
  std::optional<std::string> reason_;
};
std::string to_string(const ApiError& e);
std::ostream& operator<<(std::ostream& os, const ApiError& e);

template <class T>
using ApiResult = Result<T, ApiError>;

struct Account {
  std::optional<std::string> email;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Account", optional("email", &Account::email));
  }
  bool operator==(const Account&) const = default;
};

struct Computer {
  std::string id;
  std::string name;
  std::string platform;
  bool online = false;
  std::optional<std::string> last_seen_at;
  bool locked = false;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Computer", required("id", &Computer::id), required("name", &Computer::name),
                  required("platform", &Computer::platform), required("online", &Computer::online),
                  optional("lastSeenAt", &Computer::last_seen_at).written_as_null().given_in_arrays(),
                  defaulted("locked", &Computer::locked));
  }
  bool operator==(const Computer&) const = default;
};

struct Overview {
  Account account;
  std::vector<Computer> computers;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Overview", required("account", &Overview::account), required("computers", &Overview::computers));
  }
  bool operator==(const Overview&) const = default;
};

// True for a text that is an application token (the prefix and at least
// its six bytes).
bool is_token(std::string_view text);

// The stored token; none when there is no item, the store cannot be used or
// the secret is no token. Read afresh on every call.
std::optional<std::string> token();
// Deletes the stored token; errors are ignored.
void forget_token();

// An answer as the calls read it: 204 is null and its body is not read; a
// body that is missing (cut short, over the cap) or not one JSON value reads
// as null. 2xx gives the value, 401 `SignInAgain`, other 4xx `Refused` with
// the body's `error` and `reason` texts, anything else `Unreachable`.
ApiResult<protocol::JsonValue> read_answer(long status, std::optional<std::string_view> body);
// The computer list of an answer's value; `Unreachable` when it does not fit.
ApiResult<Overview> read_overview(const protocol::JsonValue& value);

// One POST of `body` (compact JSON) to the route, with the bearer token when
// given; the answer's value (null for 204 or an unreadable body) or its error.
ApiResult<protocol::JsonValue> post_json(std::string_view path, std::optional<std::string_view> token,
                                         const protocol::JsonValue& body);
// One GET of the route.
ApiResult<protocol::JsonValue> get_json(std::string_view path, std::optional<std::string_view> token);

// GET /api/app/computers. A 401 deletes the stored token.
ApiResult<Overview> overview(std::string_view token);

// The route of a computer's session grant; the device id is escaped as one
// path segment, so no id can reach another route.
std::string grant_route(std::string_view device);

// A random version-4 UUID, lower case and hyphenated.
std::string new_session_id();

// POST /api/app/computers/<device>/session for a fresh session id. A 401
// deletes the stored token.
ApiResult<Grant> grant(std::string_view token, std::string_view device);

// A fresh grant for the computer with the stored token.
Result<Grant> reconnect_grant(std::string_view device);

// Checks a grant read from a connect link against the signed-in account
// (its computer, and its realtime address in normalised form) and returns a
// fresh grant for that computer.
Result<Grant> authorize_link(const Grant& link_grant);

// POSTs /api/app/sign-out when a token is stored, then deletes the token
// whatever the outcome.
void sign_out();

}  // namespace qs::viewer::account
