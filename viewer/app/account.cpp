/*
 * Talks to the account service on behalf of the signed-in user and manages the stored token. Calls
 * go through one request helper, which takes the service address from the shared setup and hands
 * the reply to a single function that maps status and body to a value or an `ApiError`. The
 * computer list and session grants build on this, and both delete the stored token on a 401.
 * Reconnecting and link checking read the token first, then chain those calls and turn their
 * failures into plain errors.
 */
#include "viewer/app/account.h"

#include <boost/url/parse.hpp>

#include <mutex>

#include "base/encoding.h"
#include "base/env.h"
#include "base/files.h"
#include "base/http_client.h"
#include "platform/linux/computer_name.h"
#include "platform/linux/file_credential_store.h"
#include "program/config_folder.h"
#include "transport/signaling/frames.h"

namespace qs::viewer::account {

using protocol::JsonValue;

namespace {

constexpr std::string_view kSignInAgainText = "Sign in to Quillstone again";
constexpr std::string_view kRefusedText = kRefusedMessage;
constexpr std::string_view kUnreachableText = "Could not reach Quillstone. Check your internet connection";

// Guards the optional returned by `current_setup()`; take this lock before calling it.
std::mutex setup_mutex;
std::optional<Setup>& current_setup() {
  static std::optional<Setup> s;
  return s;
}

// Invalid UTF-8 in a string is written as the replacement character; the library's default handler
// would throw instead.
std::string dump(const JsonValue& v) { return v.dump(-1, ' ', false, JsonValue::error_handler_t::replace); }

// `body` may be null, in which case neither a body nor a content type is sent. A failure to create
// the client or to send is reported as `Unreachable`, the same as an unusable status.
ApiResult<JsonValue> request(std::string method, std::string_view path, std::optional<std::string_view> token,
                             const JsonValue* body) {
  http::ClientOptions options;
  options.user_agent = std::string(kUserAgent);
  options.timeout = kRequestTimeout;
  options.max_body = kMaxAnswerBytes;
  auto client = http::Client::create(std::move(options));
  if (!client) return unexpected(ApiError::unreachable());
  http::Request req;
  req.method = std::move(method);
  // `path` must begin with a slash, since the base is joined to it without a separator.
  req.url = setup().service + std::string(path);
  if (token) req.headers.push_back({"authorization", "Bearer " + std::string(*token)});
  if (body) {
    req.headers.push_back({"content-type", "application/json; charset=utf-8"});
    req.body = dump(*body);
  }
  auto reply = client->send(req);
  if (!reply) return unexpected(ApiError::unreachable());
  std::optional<std::string_view> body_text;
  // `body_text` only views the reply's bytes, so `reply` has to outlive the call to `read_answer`.
  if (auto whole = reply->whole_body()) body_text = *whole;
  return read_answer(reply->status, body_text);
}

// Gives nothing both when no store is configured and when the store fails to provide the item, so
// callers cannot tell these cases apart.
std::optional<std::unique_ptr<platform::CredentialItem>> token_item() {
  auto store = setup().credentials;
  if (!store) return std::nullopt;
  auto item = store->item(kCredentialService, kCredentialAccount);
  if (!item) return std::nullopt;
  return std::move(*item);
}

// The dot is left out on purpose: a device id of ".." becomes "%2E%2E".
bool unreserved_in_segment(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '~';
}

}  // namespace

ApiResult<JsonValue> read_answer(long status, std::optional<std::string_view> body) {
  JsonValue value;
  if (status != 204 && body) {
    if (auto parsed = protocol::parse_value(*body)) value = std::move(*parsed);
  }
  // The value may still be null here, after a 204 or an unreadable body, so callers must check its
  // shape themselves.
  if (status >= 200 && status <= 299) return value;
  if (status == 401) return unexpected(ApiError::sign_in_again());
  if (status >= 400 && status <= 499) {
    // The default text stands unless the body is an object whose `error` is a string. A wrong type
    // in one field does not affect the other.
    std::string message(kRefusedText);
    std::optional<std::string> reason;
    if (value.is_object()) {
      auto e = value.find("error");
      if (e != value.end() && e->is_string()) message = e->get<std::string>();
      auto r = value.find("reason");
      if (r != value.end() && r->is_string()) reason = r->get<std::string>();
    }
    return unexpected(ApiError::refused(std::move(message), std::move(reason)));
  }
  // Redirects and 5xx answers end here, and any message in their bodies is dropped.
  return unexpected(ApiError::unreachable());
}

ApiResult<Overview> read_overview(const JsonValue& value) {
  auto read = protocol::read_value<Overview>(value);
  if (!read) return unexpected(ApiError::unreachable());
  return std::move(*read);
}

std::string service_base(std::string_view build_base, const std::optional<std::string>& override, bool development) {
  // Outside a development build the override is ignored whatever it holds. Every rejected override
  // falls back to the build's address without an error.
  if (!development || !override || override->empty()) return std::string(build_base);
  auto u = boost::urls::parse_absolute_uri(*override);
  if (!u || (u->scheme() != "http" && u->scheme() != "https")) return std::string(build_base);
  std::string host = u->host_type() == boost::urls::host_type::ipv6 ? "::1" : std::string(u->host());
  if (u->host_type() == boost::urls::host_type::ipv6 && !u->host_ipv6_address().is_loopback())
    return std::string(build_base);
  if (u->host_type() != boost::urls::host_type::ipv6 && !http::is_loopback_host(host)) return std::string(build_base);
  // Trailing slashes go because routes start with one: a base ending in "//" loses both, and the
  // joined address has a single slash.
  std::string base = *override;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

Setup default_setup() {
  Setup s;
#ifndef QS_VIEWER_SERVICE_URL
#define QS_VIEWER_SERVICE_URL "https://api.quillstone.app"
#endif
#if defined(QS_DEVELOPMENT_KEYS_ON) && QS_DEVELOPMENT_KEYS_ON
  constexpr bool development = true;
#else
  constexpr bool development = false;
#endif
  s.service = service_base(QS_VIEWER_SERVICE_URL, env_value("QUILLSTONE_API"), development);
  auto home = program::home_folder();
  s.credentials = std::make_shared<platform::linux_impl::FileCredentialStore>(
      home ? join_path(*home, ".local/share/quillstone/credentials") : std::string());
  s.computer_name = std::make_shared<platform::linux_impl::MachineInfoName>();
  return s;
}

void configure(Setup s) {
  std::lock_guard lock(setup_mutex);
  current_setup() = std::move(s);
}

// Returns a copy, so a caller keeps a consistent setup even if `configure` runs meanwhile. The
// default is built while the mutex is held, so `default_setup` must not call `setup` or
// `configure`: the mutex is not recursive.
Setup setup() {
  std::lock_guard lock(setup_mutex);
  if (!current_setup()) current_setup() = default_setup();
  return *current_setup();
}

std::string ApiError::message() const {
  switch (kind_) {
    case Kind::SignInAgain: return std::string(kSignInAgainText);
    case Kind::Refused: return message_;
    case Kind::Unreachable: return std::string(kUnreachableText);
  }
  return std::string(kUnreachableText);
}

std::string to_string(const ApiError& e) { return e.message(); }
std::ostream& operator<<(std::ostream& os, const ApiError& e) { return os << e.message(); }

bool is_token(std::string_view text) { return text.size() >= kTokenPrefix.size() && text.starts_with(kTokenPrefix); }

std::optional<std::string> token() {
  auto item = token_item();
  if (!item) return std::nullopt;
  auto secret = (*item)->read();
  // Three cases end alike: the read failed, the item holds no secret, or the secret lacks the
  // token prefix. The order matters, as each test makes the next dereference valid.
  if (!secret || !*secret || !is_token(**secret)) return std::nullopt;
  return std::move(**secret);
}

void forget_token() {
  if (auto item = token_item()) (void)(*item)->remove();
}

ApiResult<JsonValue> post_json(std::string_view path, std::optional<std::string_view> token, const JsonValue& body) {
  return request("POST", path, token, &body);
}

ApiResult<JsonValue> get_json(std::string_view path, std::optional<std::string_view> token) {
  return request("GET", path, token, nullptr);
}

ApiResult<Overview> overview(std::string_view token) {
  auto value = get_json(kComputersRoute, token);
  if (!value) {
    // Only a 401 removes the token; a refusal or an unreachable service leaves the user signed in.
    if (value.error().kind() == ApiError::Kind::SignInAgain) forget_token();
    return unexpected(std::move(value).error());
  }
  return read_overview(*value);
}

// Escapes every byte outside the unreserved set as two upper-case hex digits: "a/b" gives
// "/api/app/computers/a%2Fb/session", because the slash is 0x2F.
std::string grant_route(std::string_view device) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(kComputersRoute);
  out += '/';
  for (char c : device) {
    // The unsigned form keeps the table indexes within 0 to 15 for bytes above 0x7F, which may be
    // negative as plain char.
    const auto u = static_cast<unsigned char>(c);
    if (unreserved_in_segment(u)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kDigits[u >> 4]);
      out.push_back(kDigits[u & 15]);
    }
  }
  out += "/session";
  return out;
}

std::string new_session_id() {
  std::uint8_t b[16];
  fill_random_or_abort(b);
  // Sets the version nibble to 4 and, on the next line, the top two bits of byte 8 to binary 10.
  // For example, 0xAB becomes 0x4B and 0xFF becomes 0xBF; the remaining 122 bits stay random.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string hex = hex_encode(ByteView(b, sizeof b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

ApiResult<Grant> grant(std::string_view token, std::string_view device) {
  const std::string session = new_session_id();
  JsonValue body = JsonValue::object();
  body["sessionId"] = session;
  auto value = post_json(grant_route(device), token, body);
  if (!value) {
    if (value.error().kind() == ApiError::Kind::SignInAgain) forget_token();
    return unexpected(std::move(value).error());
  }
  // The session id sent in the request is passed along with the answer. Before `::`, name lookup
  // ignores functions, so `grant` here does not mean this function.
  auto g = grant::from_app(*value, session);
  if (!g) return unexpected(ApiError::unreachable());
  return std::move(*g);
}

Result<Grant> reconnect_grant(std::string_view device) {
  auto t = token();
  if (!t) return fail("Sign in to Quillstone again to reconnect to this computer");
  auto g = grant(*t, device);
  if (!g) return fail(g.error().to_error());
  return std::move(*g);
}

// Only the device id and the realtime address are taken from the link. The device must be in the
// account's list before a grant is requested for it, and the result is the service's fresh grant,
// not the one from the link.
Result<Grant> authorize_link(const Grant& link_grant) {
  auto t = token();
  if (!t) return fail("Sign in to Quillstone before opening a connect link");
  auto list = overview(*t);
  if (!list) return fail(list.error().to_error());
  bool known = false;
  for (const auto& c : list->computers) known = known || c.id == link_grant.device;
  if (!known) return fail("This connect link is for a computer that does not belong to your signed-in account");
  auto fresh = grant(*t, link_grant.device);
  if (!fresh) return fail(fresh.error().to_error());
  // Both addresses are normalized before comparison, so differences in spelling that normalization
  // removes do not cause a refusal. The service's own address is the reference.
  auto official = signaling::normalized_url(fresh->realtime.url);
  if (!official) return fail("Quillstone sent an invalid signaling address");
  auto offered = signaling::normalized_url(link_grant.realtime.url);
  if (!offered || *offered != *official)
    return fail("This connect link does not use Quillstone's official signaling address");
  return std::move(*fresh);
}

void sign_out() {
  // The request needs the token, so it must come before the deletion. The deletion also runs when
  // `token()` gives nothing, which removes an item whose secret is not a token.
  if (auto t = token()) (void)post_json(kSignOutRoute, *t, JsonValue::object());
  forget_token();
}

}  // namespace qs::viewer::account
