/*
 * Turns a service address into an `UpdateClient` and runs GET requests with it. `client` settles
 * the base once and records in `http_mode` whether loopback http is permitted; `http_get` then
 * resolves a path against that base and puts the first target and each redirect target through the
 * same `allowed` check. A body that breaks off is not turned into an error here: it stays in the
 * returned outcome for the caller to examine.
 */
#include "host/update/client.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <cstdlib>

#include "base/log.h"
#include "host/account/account_api.h"

namespace qs::host::update {
namespace {

constexpr std::string_view kLogTarget = "quillstone_host::update";

// Compares the scheme in lower case, so the URL must have gone through `normalize_scheme` first,
// as `parse_absolute` and `resolve` see to.
bool allowed(const boost::urls::url_view& u, bool allow_http) {
  if (!u.has_authority() || u.encoded_host().empty()) return false;
  if (u.has_userinfo()) return false;
  const std::string scheme = u.scheme();
  if (scheme == "https") return true;
  if (!allow_http) return false;
  if (scheme == "http") return http::is_loopback_host(std::string(u.encoded_host()));
  return false;
}

// An absolute URL with its scheme and host folded to lower case.
std::optional<boost::urls::url> parse_absolute(std::string_view text) {
  // The grammar is that of an absolute URI: a text without a scheme, or with a "#" fragment, gives
  // none.
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::nullopt;
  boost::urls::url u(*parsed);
  u.normalize_scheme();
  return u;
}

// `reference` resolved against `base` (RFC 3986).
std::optional<boost::urls::url> resolve(const boost::urls::url_view& base, std::string_view reference) {
  auto ref = boost::urls::parse_uri_reference(reference);
  if (!ref) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(base, *ref, out)) return std::nullopt;
  out.normalize_scheme();
  return out;
}

// Tab and the bytes 32 to 126 pass, so line breaks, other control characters and non-ASCII bytes
// rule out a Location before it is parsed.
bool visible_ascii(std::string_view v) {
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 32 || u > 126)) return false;
  }
  return true;
}

}  // namespace

bool is_allowed_base_url(std::string_view url, bool allow_http) {
  auto u = parse_absolute(url);
  return u && allowed(*u, allow_http);
}

bool is_loopback_host(std::string_view url) {
  auto u = parse_absolute(url);
  return u && u->has_authority() && http::is_loopback_host(std::string(u->encoded_host()));
}

std::optional<UpdateClient> client(std::string_view service_base, const EnvReader& env) {
  std::optional<boost::urls::url> base;
  bool http_mode = false;
  if (auto override_base = env(kUpdateBaseVariable)) {
    auto u = parse_absolute(*override_base);
    if (u && allowed(*u, true)) {
      // Only an http override switches http mode on. A plain http `service_base` therefore fails
      // the check further down, even on a loopback host.
      http_mode = u->scheme() == "http";
      base = std::move(*u);
    } else {
      QS_WARN(kLogTarget, "ignoring invalid QUILLSTONE_UPDATE_BASE (expected https or loopback http)");
    }
  }
  if (!base) {
    base = parse_absolute(service_base);
    if (!base) return std::nullopt;
  }
  if (!allowed(*base, http_mode)) return std::nullopt;
  http::ClientOptions options;
  options.user_agent = std::string(account::kUserAgent);
  auto http_client = http::Client::create(std::move(options));
  if (!http_client) return std::nullopt;
  return UpdateClient{std::string(base->buffer()), kUpdateTimeout, http_mode, std::move(*http_client)};
}

Result<http::StreamOutcome> http_get(const UpdateClient& client, std::string_view path,
                                     const http::StreamLimits& limits,
                                     const std::function<bool(std::string_view)>& on_piece) {
  auto base = parse_absolute(client.base);
  if (!base) return fail("the update address is not a valid URL");
  auto target = resolve(*base, path);
  if (!target) return fail("the update path does not resolve");
  // A bound on the whole exchange covers every redirect.
  const auto started = std::chrono::steady_clock::now();
  for (int n = 0;; ++n) {
    // Runs before each request, so a redirect from https to http ends here with nothing sent to
    // the new target.
    if (!allowed(*target, client.http_mode)) return fail("the update address is not allowed");
    http::StreamLimits these = limits;
    if (limits.total_timeout) {
      const auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      if (spent >= *limits.total_timeout) return fail("no reply: the request timed out");
      // Each hop gets what the earlier ones left: of 15000 ms with 4000 spent, the next request
      // may take 11000.
      these.total_timeout = *limits.total_timeout - spent;
    }
    http::Request request;
    request.url = std::string(target->buffer());
    bool body_wanted = false;
    auto outcome = QS_TRY(client.http.stream(
        request, these,
        [&](const http::StreamHead& head) {
          body_wanted = head.status < 300 || head.status > 399;
          // Only a status below 300 asks for the body, which keeps redirect pages and error texts
          // out of the caller's data.
          return body_wanted && head.status < 400;
        },
        on_piece));
    const long status = outcome.head.status;
    if (status >= 300 && status <= 399) {
      // `n` is the number of redirects already followed: at n = 5 a further one fails, so at most
      // six requests go out.
      if (n == kMaxRedirects) return fail("too many redirects");
      if (!outcome.head.location) return fail("a redirect without a Location");
      if (!visible_ascii(*outcome.head.location)) return fail("a redirect to an unusable Location");
      // A relative Location is resolved against the target that sent it, not against the client's
      // base.
      auto next = resolve(*target, *outcome.head.location);
      if (!next) return fail("a redirect to an unusable Location");
      target = std::move(next);
      continue;
    }
    if (status >= 400) return fail(fmt::format("the server answered with HTTP status {}", status));
    return outcome;
  }
}

}  // namespace qs::host::update
