/*
 * Talks to the account service by JSON posts: it links this computer through a typed code or
 * through a code with a verifier, sends the heartbeat, and removes the link. Each operation builds
 * its body and sends it through Client::post. Pairing, linking and unlinking then pass through one
 * helper that sorts the outcome into a record or a failure of kind Unreachable, Unreadable or
 * Rejected, and pairing and linking turn that failure into a short code and a text for the user.
 * The heartbeat reads its reply itself, since status 403 has a meaning of its own there. Client
 * holds the base address and the HTTP client and has to be made by create.
 */
#include "host/account/account_api.h"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <cctype>

#include "host/local/json_text.h"
#include "host/account/removed.h"
#include "host/account/text.h"

namespace qs::host::account {
namespace {

constexpr std::string_view kNetworkText = "Quillstone could not be reached. Check your internet connection and try again.";
// The fallback text: failures without a more exact message end here through server_failure.
constexpr std::string_view kServerText = "Could not link this computer right now. Please try again in a moment.";
constexpr std::string_view kUnknownCodeText =
    "This code is unknown or was already used. Create a new one with Add computer in your dashboard.";
// Shown when the local check refuses the typed text, before anything is sent.
constexpr std::string_view kInvalidCodeText = "Enter the six-character code from Add computer in your dashboard.";

std::string resolution_text(DisplaySize d) { return fmt::format("{}x{}", d.width, d.height); }

// Sends one POST and classifies the outcome; `read` turns a 2xx body into
// the record.
template <class T, class Read>
ServiceResult<T> call(const Client& client, std::string_view route, std::string body,
                      std::optional<std::string_view> token, Read read) {
  auto sent = client.post(route, std::move(body), token);
  if (!sent) {
    // No reply came, so there is no status to give: it is 0, and the transport's error is kept as
    // the cause.
    return unexpected(ServiceFailure{ServiceFailure::Kind::Unreachable, 0, {}, std::move(sent).error()});
  }
  const http::Reply& reply = *sent;
  if (reply.is_success()) {
    auto record = read(reply);
    if (!record) {
      // The service accepted the request but its record could not be read. The success status
      // stays in the failure, so callers must go by the kind and not by the status alone.
      return unexpected(ServiceFailure{ServiceFailure::Kind::Unreadable, reply.status, {},
                                       std::move(record).error().context("the service's reply cannot be read")});
    }
    // With void there is no value to hand on, and the other branch must not even be compiled, as
    // it returns one.
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*record);
    }
  }
  // A refusal stays a refusal: an error body that cannot be read counts as
  // one without reason and text.
  ErrorBody refusal = read_error_body(reply).value_or(ErrorBody{});
  return unexpected(ServiceFailure{ServiceFailure::Kind::Rejected, reply.status, std::move(refusal),
                                   Error(fmt::format("the service answered with HTTP status {}", reply.status))});
}

}  // namespace

// Takes off all trailing slashes, so "base//" becomes "base"; text of slashes alone becomes empty.
// Client::post joins base and route without adding anything, so the slash between them has to come
// from the route.
std::string trim_base(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

Result<Client> Client::create(std::string_view base, std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.user_agent = std::string(kUserAgent);
  options.timeout = timeout;
  options.max_body = http::kDefaultMaxBody;
  auto http_client = QS_TRY(http::Client::create(std::move(options)));
  return Client(trim_base(base), std::move(http_client));
}

// Fails only when no reply was obtained; a reply with an error status is still a value, and the
// caller has to check it. Pairing and linking pass no token, while heartbeat and unlinking send
// the agent's as a bearer header.
Result<http::Reply> Client::post(std::string_view route, std::string body,
                                 std::optional<std::string_view> bearer_token) const {
  http::Request request;
  request.method = "POST";
  request.url = base_ + std::string(route);
  request.body = std::move(body);
  request.headers.push_back({"content-type", "application/json"});
  if (bearer_token) request.headers.push_back({"authorization", "Bearer " + std::string(*bearer_token)});
  return http_.send(request);
}

Result<Client> user_agent(std::string_view base) { return Client::create(base, kServiceTimeout); }

CallFailure server_failure() { return {"server", std::string(kServerText)}; }

// Adds the closing full stop itself, so the error's text should come without one.
CallFailure save_failure(const Error& error) {
  return {"save", "Could not save the link on this computer: " + error.to_string() + "."};
}

// --- pair -----------------------------------------------------------------

Result<std::string, CallFailure> prepare_pair_code(std::string_view typed) {
  // Full Unicode upper-casing: a few letters become ASCII only this way
  // ("\u00df" -> "SS", the "fi" ligature -> "FI", dotless i -> "I").
  std::string code;
  std::string_view trimmed = account::trim_white_space(typed);
  // g_utf8_strup needs valid UTF-8, hence the check first. Invalid text leaves the code empty,
  // which the length test below refuses. The length is passed because a view need not end in NUL,
  // and a NUL inside counts as invalid, so copying the result as a C string loses nothing.
  if (g_utf8_validate(trimmed.data(), static_cast<gssize>(trimmed.size()), nullptr)) {
    gchar* upper = g_utf8_strup(trimmed.data(), static_cast<gssize>(trimmed.size()));
    code = upper;
    // GLib allocated the upper-cased string for the caller, so it is freed once copied.
    g_free(upper);
  }
  bool valid = code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) {
                 return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
               });
  if (!valid) return unexpected(CallFailure{"invalid-code", std::string(kInvalidCodeText)});
  return code;
}

// Expects the code as prepare_pair_code returned it; nothing is trimmed or checked again here.
std::string pair_request_body(std::string_view prepared_code, DisplaySize display) {
  local::json_text::ObjectWriter w;
  w.string("code", prepared_code);
  w.string("agentVersion", kAgentVersion);
  w.string("resolution", resolution_text(display));
  w.string("platform", kPlatform);
  return w.finish();
}

ServiceResult<PairResponse> pair_call(const Client& client, std::string_view prepared_code,
                                      DisplaySize display) {
  return call<PairResponse>(client, kPairRoute, pair_request_body(prepared_code, display), std::nullopt,
                            [](const http::Reply& r) { return read_pair_response(r); });
}

CallFailure pair_failure(const ServiceFailure& failure) {
  switch (failure.kind) {
    case ServiceFailure::Kind::Unreachable: return {"network", std::string(kNetworkText)};
    case ServiceFailure::Kind::Rejected:
      // Only 404 blames the code. Any other refusal, say 500, leaves the switch and gets the
      // general server text, as does an unreadable reply.
      if (failure.status == 404) return {"unknown-code", std::string(kUnknownCodeText)};
      break;
    case ServiceFailure::Kind::Unreadable: break;
  }
  return server_failure();
}

Result<PairResponse, CallFailure> pair(const Client& client, std::string_view typed_code,
                                       DisplaySize display) {
  // A malformed code returns here, so it costs no request.
  auto code = QS_TRY(prepare_pair_code(typed_code));
  auto outcome = pair_call(client, code, display);
  if (!outcome) return unexpected(pair_failure(outcome.error()));
  return std::move(*outcome);
}

Result<PairResponse, CallFailure> pair(std::string_view base, std::string_view typed_code) {
  // Checked before the client is built and the display measured, so a typing mistake is reported
  // ahead of any other trouble. The overload called below prepares the code once more, which
  // changes nothing: "AB12CD" stays "AB12CD".
  auto code = QS_TRY(prepare_pair_code(typed_code));
  auto client = user_agent(base);
  if (!client) return unexpected(server_failure());
  return pair(*client, code, account::main_display_size());
}

// --- link -----------------------------------------------------------------

std::string link_request_body(std::string_view code, std::string_view verifier, DisplaySize display) {
  local::json_text::ObjectWriter w;
  w.string("code", code);
  w.string("verifier", verifier);
  w.string("agentVersion", kAgentVersion);
  w.string("resolution", resolution_text(display));
  w.string("platform", kPlatform);
  return w.finish();
}

// Code and verifier go out exactly as given, without the trimming and upper-casing a typed code
// gets. The reply has the same form as for pairing.
ServiceResult<PairResponse> link_call(const Client& client, std::string_view code, std::string_view verifier,
                                      DisplaySize display) {
  return call<PairResponse>(client, kLinkRoute, link_request_body(code, verifier, display), std::nullopt,
                            [](const http::Reply& r) { return read_pair_response(r); });
}

// Unlike pairing, this passes the service's own reason and text on to the user and does not look
// at the status. Both must be there and hold more than white space; a reason without a text falls
// back to the general server failure.
CallFailure link_failure(const ServiceFailure& failure) {
  switch (failure.kind) {
    case ServiceFailure::Kind::Unreachable: return {"network", std::string(kNetworkText)};
    case ServiceFailure::Kind::Rejected: {
      if (!failure.body.reason || !failure.body.error) break;
      auto reason = account::trim_white_space(*failure.body.reason);
      auto text = account::trim_white_space(*failure.body.error);
      if (reason.empty() || text.empty()) break;
      return {std::string(reason), std::string(text)};
    }
    case ServiceFailure::Kind::Unreadable: break;
  }
  return server_failure();
}

Result<PairResponse, CallFailure> link(const Client& client, std::string_view code, std::string_view verifier,
                                       DisplaySize display) {
  auto outcome = link_call(client, code, verifier, display);
  if (!outcome) return unexpected(link_failure(outcome.error()));
  return std::move(*outcome);
}

Result<PairResponse, CallFailure> link(std::string_view base, std::string_view code, std::string_view verifier) {
  // A client that cannot be built is reported like a server failure, since the user can do nothing
  // about the details.
  auto client = user_agent(base);
  if (!client) return unexpected(server_failure());
  return link(*client, code, verifier, account::main_display_size());
}

// --- heartbeat ------------------------------------------------------------

std::string heartbeat_request_body(const HeartbeatRequest& request) {
  local::json_text::ObjectWriter w;
  w.string("deviceId", request.device_id);
  w.string("agentVersion", kAgentVersion);
  // The reachability record writes itself as the value of the key just opened, so no other field
  // may be written between the two.
  local::reachability::Reachability::serialize(request.reachability, w.key("reachability"));
  // Tells the service the longest pause this side will keep; next_beat_after cuts the answer to
  // the same constant, so the two stay in step.
  w.unsigned_integer("maxNextInSeconds", kMaxNextInSeconds);
  // Left out altogether when not asked for, instead of being sent as false.
  if (request.ask_account) w.boolean("account", true);
  return w.finish();
}

Result<HeartbeatResponse> heartbeat(const Client& client, std::string_view agent_token,
                                    const HeartbeatRequest& request) {
  auto sent = client.post(kHeartbeatRoute, heartbeat_request_body(request), agent_token);
  if (!sent) return fail(std::move(sent).error().context("the heartbeat could not be sent"));
  // Must come before the general status check, which would turn 403 into an ordinary failure text
  // and hide from the caller that this computer was removed.
  if (sent->status == 403) return fail(removed_error());
  if (!sent->is_success())
    return fail(fmt::format("the account service answered the heartbeat with HTTP status {}", sent->status));
  auto reply = read_heartbeat_response(*sent);
  if (!reply) return fail(std::move(reply).error().context("the heartbeat reply cannot be read"));
  return std::move(*reply);
}

// Keeps the service's wish between 5 seconds and the longest pause: 0 or 2 gives 5, and 5 stays 5.
// Clamping comes before the conversion, so a huge number cannot overflow the duration. The upper
// constant must not fall below 5, as std::clamp is undefined with crossed bounds.
std::chrono::seconds next_beat_after(const HeartbeatResponse& reply) {
  return std::chrono::seconds(std::clamp<std::uint64_t>(reply.next_in_seconds, 5, kMaxNextInSeconds));
}

// No value means there is nothing to write: the reply has no address, a blank one, or the one
// already known. The comparison is exact, so a change of case alone counts as new, and the address
// is returned as received.
std::optional<std::string> account_email_to_save(const HeartbeatResponse& reply,
                                                 const std::optional<std::string>& known_email) {
  if (!reply.account_email || account::is_blank(*reply.account_email)) return std::nullopt;
  if (known_email && *known_email == *reply.account_email) return std::nullopt;
  return reply.account_email;
}

// --- unlink ---------------------------------------------------------------

std::string unlink_request_body(std::string_view device_id) {
  local::json_text::ObjectWriter w;
  w.string("deviceId", device_id);
  return w.finish();
}

ServiceResult<void> unlink_call(const Client& client, std::string_view agent_token, std::string_view device_id) {
  return call<void>(client, kUnlinkRoute, unlink_request_body(device_id), agent_token,
                    [](const http::Reply& r) -> Result<void> {
                      auto body = QS_TRY(r.whole_body());
                      // The body only has to be valid JSON; its content is not looked at. Anything
                      // else makes the outcome Unreadable although the status was a success.
                      return check_json_value(body);
                    });
}

// A 403 counts as done, because the service no longer accepts this computer, just as in the
// heartbeat. Every other failure gives false, including no connection and a success status with an
// unreadable body.
bool counts_as_removed(const ServiceResult<void>& outcome) {
  if (outcome) return true;
  return outcome.error().kind == ServiceFailure::Kind::Rejected && outcome.error().status == 403;
}

bool unlink(const Client& client, std::string_view agent_token, std::string_view device_id) {
  return counts_as_removed(unlink_call(client, agent_token, device_id));
}

}  // namespace qs::host::account
