// The host agent's calls to the account service: pair, link, heartbeat and
// unlink (POST, JSON bodies), with the rules that turn each outcome into the
// caller's result.
//
// Every call blocks the calling thread while it waits for the service (up to
// the client's time-out, 15 s): run it on the blocking pool.
//
// Tokens: the agent token travels only in the `authorization` header, only
// over https (or plain http to a loopback stand-in), is never sent on after a
// redirect, and never appears in an error text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "base/result.h"
#include "host/account/main_display.h"
#include "host/local/reachability.h"
#include "host/account/service_records.h"

namespace qs::host::account {

inline constexpr std::string_view kAgentVersion = "0.1.87-macos";
inline constexpr std::string_view kUserAgent = "quillstone-host/0.1.87-macos";
inline constexpr std::string_view kPlatform = "macos";
inline constexpr std::chrono::milliseconds kServiceTimeout{15000};

inline constexpr std::string_view kPairRoute = "/api/agent/pair";
inline constexpr std::string_view kLinkRoute = "/api/agent/link";
inline constexpr std::string_view kHeartbeatRoute = "/api/agent/heartbeat";
inline constexpr std::string_view kUnlinkRoute = "/api/agent/unlink";

// The base address with every trailing "/" removed ("///" included; a text of
// slashes only becomes empty).
std::string trim_base(std::string_view base);

// The account service client: the trimmed base address and an HTTPS client
// with the host's user agent and time-out.
class Client {
 public:
  // Fails only when the HTTPS client cannot be created.
  static Result<Client> create(std::string_view base, std::chrono::milliseconds timeout = kServiceTimeout);

  const std::string& base() const { return base_; }

  // POST base + route with `content-type: application/json`, and
  // `authorization: Bearer <token>` when a token is given.
  Result<http::Reply> post(std::string_view route, std::string body,
                           std::optional<std::string_view> bearer_token) const;

 private:
  Client(std::string base, http::Client http) : base_(std::move(base)), http_(std::move(http)) {}
  std::string base_;
  http::Client http_;
};

// The client that every POST call of the host agent goes through (15 s).
Result<Client> user_agent(std::string_view base);

// A POST call that did not yield its record.
struct ServiceFailure {
  enum class Kind {
    Unreachable,  // no HTTP reply: not sent, connection or TLS failure, time-out
    Rejected,     // a reply with a status outside 200-299
    Unreadable,   // a 2xx reply whose body could not be received or read
  };
  Kind kind = Kind::Unreachable;
  long status = 0;      // Rejected only
  ErrorBody body;       // Rejected only; both fields none when the body was not an error body
  Error cause;          // what went wrong, for logs (never holds a token)
};

template <class T>
using ServiceResult = Result<T, ServiceFailure>;

// The reason word and text that a failed pair, link or update check reports.
struct CallFailure {
  std::string reason;
  std::string text;
  friend bool operator==(const CallFailure&, const CallFailure&) = default;
};

// --- pair -----------------------------------------------------------------

// The typed code with white space removed from both ends and upper-cased; it
// must then be six ASCII letters or digits, otherwise `invalid-code`.
Result<std::string, CallFailure> prepare_pair_code(std::string_view typed);

// The request body: {"code","agentVersion","resolution","platform"}.
std::string pair_request_body(std::string_view prepared_code, DisplaySize display);

ServiceResult<PairResponse> pair_call(const Client& client, std::string_view prepared_code,
                                      DisplaySize display);

// Unreachable -> network; Rejected 404 -> unknown-code; anything else -> server.
CallFailure pair_failure(const ServiceFailure& failure);

// The whole pair step as `pair` and `setup` run it: prepare the code, send it
// with the main display's size, and turn a failure into its reason and text.
Result<PairResponse, CallFailure> pair(const Client& client, std::string_view typed_code,
                                       DisplaySize display);
// The same with a client built from the base address (no client -> server)
// and the main display size of this computer.
Result<PairResponse, CallFailure> pair(std::string_view base, std::string_view typed_code);

// --- link -----------------------------------------------------------------

// The request body: {"code","verifier","agentVersion","resolution","platform"}.
std::string link_request_body(std::string_view code, std::string_view verifier, DisplaySize display);

ServiceResult<PairResponse> link_call(const Client& client, std::string_view code, std::string_view verifier,
                                      DisplaySize display);

// Unreachable -> network; Rejected whose error body has a `reason` and an
// `error` that are both non-empty after trimming -> those, trimmed;
// anything else -> server.
CallFailure link_failure(const ServiceFailure& failure);

Result<PairResponse, CallFailure> link(const Client& client, std::string_view code, std::string_view verifier,
                                       DisplaySize display);
Result<PairResponse, CallFailure> link(std::string_view base, std::string_view code, std::string_view verifier);

// The failure of either step when no client could be built, or when the
// service's answer was not usable.
CallFailure server_failure();
// The failure of either step when the pairing could not be stored.
CallFailure save_failure(const Error& error);

// --- heartbeat ------------------------------------------------------------

struct HeartbeatRequest {
  std::string device_id;
  local::reachability::Reachability reachability;
  bool ask_account = false;  // adds "account":true
};

inline constexpr std::uint64_t kMaxNextInSeconds = 60;

// {"deviceId","agentVersion","reachability","maxNextInSeconds":60[,"account":true]}
std::string heartbeat_request_body(const HeartbeatRequest& request);

// One beat. 403 -> the `Removed` error (body not read); any other status
// outside 200-299 -> an error naming the status; otherwise the reply record
// read from the whole body (an unreadable body is an error).
Result<HeartbeatResponse> heartbeat(const Client& client, std::string_view agent_token,
                                    const HeartbeatRequest& request);

// The wait before the next beat after a reply with `ok` true: `nextInSeconds`
// bounded to 5..60 s.
std::chrono::seconds next_beat_after(const HeartbeatResponse& reply);

// The reply's account e-mail when it should be saved: present, not empty or
// white space only, and different from the one the agent knows.
std::optional<std::string> account_email_to_save(const HeartbeatResponse& reply,
                                                 const std::optional<std::string>& known_email);

// Whether the next heartbeat asks for the account's e-mail address: yes on
// the first beat; after each reply with `ok` true, exactly when the agent
// knows no address; refused and failed beats leave it as it was.
class AccountQuestion {
 public:
  bool ask() const { return ask_; }
  void after_accepted_reply(bool knows_email) { ask_ = !knows_email; }

 private:
  bool ask_ = true;
};

// --- unlink ---------------------------------------------------------------

// {"deviceId"}
std::string unlink_request_body(std::string_view device_id);

// The call; success means a 2xx reply whose body is any JSON value.
ServiceResult<void> unlink_call(const Client& client, std::string_view agent_token, std::string_view device_id);

// True when the computer counts as removed from its account: the call
// succeeded, or the service answered 403.
bool counts_as_removed(const ServiceResult<void>& outcome);

bool unlink(const Client& client, std::string_view agent_token, std::string_view device_id);

}  // namespace qs::host::account
