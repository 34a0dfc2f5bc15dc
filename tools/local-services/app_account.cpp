/*
 * Plays the app-facing side of the account service by installing handlers on an AccountService. A
 * sign-in visit stores a code with its challenge, the token route swaps that code and a matching
 * verifier for a bearer token, and the token then opens the computer list, the grant routes and
 * sign-out. The handlers and the public methods share one State, guarded by its mutex. Computers
 * must be added before their grant route exists, since add_computer installs one route per
 * computer.
 */
#include "tools/local-services/app_account.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/random.h"
#include "protocol/json/wire.h"
#include "tools/local-services/ticket_issuer.h"

namespace qs::local_services {

using protocol::JsonValue;

// Kept apart from AppAccount so that handlers can hold a weak reference to it. Lock the mutex
// before touching the other fields; authorised() does not lock and expects its caller to hold it.
struct AppAccount::State {
  mutable std::mutex mutex;
  AppAccountOptions options;
  std::vector<AppComputer> computers;
  std::set<std::string> tokens;
  std::map<std::string, std::string> codes;  // code -> challenge
  std::vector<SignInVisit> visits;
  std::vector<std::string> signed_out;
  std::optional<ScriptedReply> computers_answer;
  bool unprefixed = false;
  bool no_email = false;

  // The bearer token of a request when the routes know it.
  bool authorised(const RecordedRequest& req) const {
    auto auth = req.header("authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (!auth || !auth->starts_with(kBearer)) return false;
    // The scheme is compared with its exact case and one space, and the rest of the header must
    // equal a stored token in full.
    return tokens.contains(auth->substr(kBearer.size()));
  }
};

namespace {

ScriptedReply error_reply(int status, std::string_view error, std::string_view reason) {
  JsonValue body = {{"error", error}, {"reason", reason}};
  return ScriptedReply::json(status, body.dump());
}

ScriptedReply not_signed_in() { return error_reply(401, "Sign in again", "unauthorized"); }

// Splits before decoding, so an escaped & or = inside a value survives. For "/p?a=1&b&a=2" the
// result is a = "1" and b = "": a name without = gets an empty value, and emplace keeps the first
// of two equal names.
std::map<std::string, std::string> query_pairs(std::string_view target) {
  std::map<std::string, std::string> out;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = pair.find('=');
    auto name = form_urldecode(pair.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::string() : form_urldecode(pair.substr(eq + 1));
    out.emplace(std::move(name), std::move(value));
  }
  return out;
}

JsonValue computer_json(const AppComputer& c) {
  JsonValue o = {{"id", c.id}, {"name", c.name}, {"platform", c.platform}, {"online", c.online},
                 {"locked", c.locked}};
  // A computer never seen carries an explicit null here, so the key is present either way.
  o["lastSeenAt"] = c.last_seen_at ? JsonValue(*c.last_seen_at) : JsonValue();
  return o;
}

std::string random_token_text() { return random_text(32, kLettersAndDigits); }

}  // namespace

// Must give the same text as the path a client requests, since the handler is registered under it.
// For the id "a:b" the colon is 0x3A, so the digits at 3 and 10 make "a%3Ab". A dot is escaped as
// well, as %2E.
std::string AppAccount::grant_path(std::string_view id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "/api/app/computers/";
  for (char c : id) {
    // A negative char would be undefined input for isalnum and would give a wrong index into
    // kDigits.
    const auto u = static_cast<unsigned char>(c);
    const bool bare = std::isalnum(u) != 0 || c == '-' || c == '_' || c == '~';
    if (bare) {
      out.push_back(c);
    } else {
      out += '%';
      out += kDigits[u >> 4];
      out += kDigits[u & 15];
    }
  }
  return out + "/session";
}

AppAccount::AppAccount(AccountService& service, AppAccountOptions options)
    : service_(service), state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  // The handlers live in the service and may outlast this object. With a weak reference they
  // answer 500 once the state is gone, and a successful lock keeps it alive for the length of one
  // request.
  std::weak_ptr<State> weak = state_;

  service_.set_handler("GET", "/api/app/computers", [weak](const RecordedRequest& req) {
    auto s = weak.lock();
    if (!s) return ScriptedReply::json(500, "{}");
    std::lock_guard lock(s->mutex);
    if (!s->authorised(req)) return not_signed_in();
    if (s->computers_answer) return *s->computers_answer;
    JsonValue list = JsonValue::array();
    for (const auto& c : s->computers) list.push_back(computer_json(c));
    JsonValue body = {{"account", {{"email", s->options.email}}}, {"computers", std::move(list)}};
    return ScriptedReply::json(200, body.dump());
  });

  service_.set_handler("GET", "/app/sign-in", [weak](const RecordedRequest& req) {
    auto s = weak.lock();
    if (!s) return ScriptedReply::text(500, "");
    auto q = query_pairs(req.target);
    // A parameter absent from the query becomes an empty string through operator[], and the visit
    // is still recorded.
    SignInVisit visit{q["challenge"], q["state"], q["name"], q["platform"], {}};
    const std::string code = random_token_text();
    // The state comes from the caller and has to be escaped. The code is letters and digits, so it
    // can go in unchanged.
    visit.callback = "quillstone://signed-in?code=" + code + "&state=" + form_urlencode(visit.state);
    std::lock_guard lock(s->mutex);
    s->codes[code] = visit.challenge;
    s->visits.push_back(visit);
    return ScriptedReply::text(200, visit.callback);
  });

  service_.set_handler("POST", "/api/app/token", [weak](const RecordedRequest& req) {
    auto s = weak.lock();
    if (!s) return ScriptedReply::json(500, "{}");
    auto body = protocol::parse_value(req.body);
    // The object check comes first because the key lookups need an object. A missing field or one
    // of another type gets the same 400.
    if (!body || !body->is_object() || !(*body)["code"].is_string() || !(*body)["verifier"].is_string())
      return error_reply(400, "The sign-in request is not valid", "invalid-request");
    const std::string code = (*body)["code"].get<std::string>();
    const std::string verifier = (*body)["verifier"].get<std::string>();
    std::lock_guard lock(s->mutex);
    auto it = s->codes.find(code);
    // Recomputes the challenge from the verifier: SHA-256, then base64url. It has to equal the
    // text given to the sign-in page character for character.
    const std::string challenge = base64url_encode(crypto::sha256(as_bytes(verifier)));
    if (it == s->codes.end() || it->second != challenge)
      return error_reply(400, "This sign-in code is not valid", "invalid-code");
    // Erased once the verifier has matched, so redeeming the same code again gets invalid-code.
    s->codes.erase(it);
    std::string token = (s->unprefixed ? std::string("token_") : s->options.token_prefix) + random_token_text();
    s->tokens.insert(token);
    JsonValue answer = {{"token", token}};
    if (!s->no_email) answer["email"] = s->options.email;
    return ScriptedReply::json(200, answer.dump());
  });

  service_.set_handler("POST", "/api/app/sign-out", [weak](const RecordedRequest& req) {
    auto s = weak.lock();
    if (!s) return ScriptedReply::json(500, "{}");
    std::lock_guard lock(s->mutex);
    if (!s->authorised(req)) return not_signed_in();
    // 7 is the length of "Bearer ". The header can be dereferenced because authorised() has just
    // found it with that prefix.
    const std::string token = req.header("authorization")->substr(7);
    s->tokens.erase(token);
    s->signed_out.push_back(token);
    return ScriptedReply::json(204, "");
  });
}

void AppAccount::add_computer(AppComputer computer) {
  const std::string path = grant_path(computer.id);
  {
    // The lock ends with this block, so the state mutex is not held while calling into the
    // service.
    std::lock_guard lock(state_->mutex);
    state_->computers.push_back(computer);
  }
  std::weak_ptr<State> weak = state_;
  // The computer is captured by value, so its grants stay as they were when it was added. The
  // options are read on each request, so set_options affects later grants.
  service_.set_handler("POST", path, [weak, computer](const RecordedRequest& req) {
    auto s = weak.lock();
    if (!s) return ScriptedReply::json(500, "{}");
    std::lock_guard lock(s->mutex);
    if (!s->authorised(req)) return not_signed_in();
    auto body = protocol::parse_value(req.body);
    if (!body || !body->is_object() || !(*body)["sessionId"].is_string())
      return error_reply(400, "The session request is not valid", "invalid-request");
    const std::string session = (*body)["sessionId"].get<std::string>();
    TicketFields fields;
    fields.device_id = computer.id;
    fields.session_id = session;
    // Well inside the lifetime a host accepts (kMaxTicketLifetimeSeconds).
    fields.expires_at = static_cast<std::uint64_t>(std::time(nullptr)) + 60;
    // The same key goes into the sealed ticket and, as base64, into the answer. This is how host
    // and viewer come to share it.
    fields.session_key = random_session_key();
    JsonValue ice = JsonValue::array();
    ice.push_back({{"urls", s->options.turn_urls}, {"username", "relay-user"}, {"credential", "relay-secret"}});
    JsonValue answer = {
        {"device", {{"id", computer.id}, {"name", computer.name}, {"platform", computer.platform}}},
        {"channel", "device:" + computer.id},
        {"ticket", issue_ticket(computer.agent_token, fields)},
        {"key", base64_encode(fields.session_key)},
        {"realtime", {{"url", s->options.realtime_url}, {"anonKey", s->options.anon_key}}},
        {"iceServers", std::move(ice)},
    };
    return ScriptedReply::json(200, answer.dump());
  });
}

std::string AppAccount::issue_token() {
  std::lock_guard lock(state_->mutex);
  // Uses the configured prefix even while issue_unprefixed is on; that switch affects just the
  // token route.
  std::string token = state_->options.token_prefix + random_token_text();
  state_->tokens.insert(token);
  return token;
}

void AppAccount::issue_unprefixed(bool on) { std::lock_guard lock(state_->mutex); state_->unprefixed = on; }
void AppAccount::omit_email(bool on) { std::lock_guard lock(state_->mutex); state_->no_email = on; }

void AppAccount::answer_computers(std::optional<ScriptedReply> reply) {
  std::lock_guard lock(state_->mutex);
  // Passing nullopt brings the real list back.
  state_->computers_answer = std::move(reply);
}

void AppAccount::set_options(AppAccountOptions options) {
  std::lock_guard lock(state_->mutex);
  // Replaces the whole set, so a field the caller leaves out returns to its default. Tokens
  // already issued keep working because they are stored in full.
  state_->options = std::move(options);
}

std::vector<SignInVisit> AppAccount::sign_in_visits() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy made under the lock, since a handler may append while the caller reads.
  return state_->visits;
}

std::vector<std::string> AppAccount::signed_out() const {
  std::lock_guard lock(state_->mutex);
  return state_->signed_out;
}

}  // namespace qs::local_services
