/*
 * Builds a Grant from either of its two written forms and writes it out again, as a connect link
 * or as masked text for logs. Both readers stop at the first required field that is missing, while
 * name, channel, platform and relays have fallbacks. Relay lists from either source go through
 * relay_servers as JSON text, so the limits on count and size are kept in one place. The to_string
 * overloads, which the stream operators call too, are where the secrets are replaced.
 */
#include "viewer/app/grant.h"

#include <sstream>

#include "base/encoding.h"
#include "base/utf8.h"
#include "protocol/json/wire.h"
#include "viewer/app/app_link.h"

namespace qs::viewer {

using protocol::JsonValue;

namespace {

constexpr std::string_view kMasked = "<hidden>";

// `value`[`key`], or null when it is absent or `value` is no object.
const JsonValue& member(const JsonValue& value, std::string_view key) {
  // Static because a reference to it is returned. A missing step yields null instead of an error,
  // so lookups can be chained: with no "device" object, asking it for "id" simply gives null
  // again.
  static const JsonValue kNull;
  if (!value.is_object()) return kNull;
  auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}

// `value`[`key`] when it is a string.
std::optional<std::string> text(const JsonValue& value, std::string_view key) {
  const JsonValue& m = member(value, key);
  if (!m.is_string()) return std::nullopt;
  return m.get<std::string>();
}

std::optional<std::string> non_empty_text(const JsonValue& value, std::string_view key) {
  auto t = text(value, key);
  if (!t || t->empty()) return std::nullopt;
  return t;
}

// The size counts bytes, not characters: empty fails and exactly max_bytes passes. The type test
// must come first, since get_ref throws on a value that is no string.
bool fits(const JsonValue& v, std::size_t max_bytes) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return !s.empty() && s.size() <= max_bytes;
}

bool relay_url(const JsonValue& v) {
  if (!fits(v, grant::kMaxRelayUrlBytes)) return false;
  std::string_view s = v.get_ref<const std::string&>();
  return s.starts_with("turn:") || s.starts_with("turns:");
}

// Bad addresses are left out one by one, but an entry without a usable address or credential is
// dropped whole: "stun:a" beside "turn:b" leaves one address, while "stun:a" alone leaves none and
// so no server.
std::optional<IceServer> relay_server(const JsonValue& element) {
  IceServer server;
  auto keep = [&](const JsonValue& u) {
    if (server.urls.size() < grant::kMaxRelayUrls && relay_url(u)) server.urls.push_back(u.get<std::string>());
  };
  const JsonValue& urls = member(element, "urls");
  // A single string is accepted in place of an array. A missing "urls" arrives as null, is refused
  // by relay_url and ends in the empty test below.
  if (urls.is_array()) {
    for (const auto& u : urls) {
      if (server.urls.size() == grant::kMaxRelayUrls) break;
      keep(u);
    }
  } else {
    keep(urls);
  }
  const JsonValue& username = member(element, "username");
  if (!fits(username, grant::kMaxRelaySecretBytes)) return std::nullopt;
  const JsonValue& credential = member(element, "credential");
  if (!fits(credential, grant::kMaxRelaySecretBytes)) return std::nullopt;
  if (server.urls.empty()) return std::nullopt;
  server.username = username.get<std::string>();
  server.credential = credential.get<std::string>();
  return server;
}

void add_pair(std::string& out, std::string_view key, std::string_view value) {
  out += out.find('?') == std::string::npos ? '?' : '&';
  out += key;
  out += '=';
  out += form_urlencode(value);
}

// The realtime address without its query, which may carry an access key.
std::string address_text(std::string_view url) { return escape_controls(url.substr(0, url.find('?'))); }

std::string platform_text(const std::optional<HostPlatform>& p) {
  return p ? std::string(grant::platform_word(*p)) : std::string("unknown");
}

}  // namespace

namespace grant {

std::string_view platform_word(HostPlatform p) {
  switch (p) {
    case HostPlatform::windows: return "windows";
    case HostPlatform::macos: return "macos";
    case HostPlatform::linux: return "linux";
  }
  return "unknown";
}

std::optional<HostPlatform> platform_from_word(std::string_view word) {
  if (word == "windows") return HostPlatform::windows;
  if (word == "macos") return HostPlatform::macos;
  if (word == "linux") return HostPlatform::linux;
  return std::nullopt;
}

std::vector<IceServer> relay_servers(std::string_view json) {
  std::vector<IceServer> out;
  auto value = protocol::parse_value(json);
  if (!value || !value->is_array()) return out;
  for (const auto& element : *value) {
    // The limit counts servers kept, not entries read, so bad entries at the front do not use up
    // places.
    if (out.size() == kMaxRelayServers) break;
    if (auto server = relay_server(element)) out.push_back(std::move(*server));
  }
  return out;
}

std::string relay_servers_json(const std::vector<IceServer>& servers) {
  std::string out = "[";
  for (const auto& s : servers) {
    if (out.size() > 1) out += ',';
    out += "{\"urls\":";
    // dump does the quoting and escaping; with the replace handler, bytes that are not valid UTF-8
    // become U+FFFD instead of making it throw.
    out += JsonValue(s.urls).dump(-1, ' ', false, JsonValue::error_handler_t::replace);
    out += ",\"username\":";
    out += JsonValue(s.username).dump(-1, ' ', false, JsonValue::error_handler_t::replace);
    out += ",\"credential\":";
    out += JsonValue(s.credential).dump(-1, ' ', false, JsonValue::error_handler_t::replace);
    out += '}';
  }
  out += ']';
  return out;
}

Result<Grant> from_app(const JsonValue& answer, std::string_view session) {
  const JsonValue& device = member(answer, "device");
  Grant g;
  auto id = non_empty_text(device, "id");
  if (!id) return fail("the grant has no computer");
  g.device = std::move(*id);
  // The device id must be set before this line, because a missing channel is derived from it: id
  // "abc" gives "device:abc".
  g.channel = text(answer, "channel").value_or("device:" + g.device);
  g.name = text(device, "name").value_or("Computer");
  g.session = std::string(session);
  auto ticket = non_empty_text(answer, "ticket");
  if (!ticket) return fail("the grant has no ticket");
  g.ticket = std::move(*ticket);
  auto key = non_empty_text(answer, "key");
  if (!key) return fail("the grant has no key");
  g.key = std::move(*key);
  const JsonValue& realtime = member(answer, "realtime");
  auto url = non_empty_text(realtime, "url");
  if (!url) return fail("the grant has no signaling address");
  g.realtime.url = std::move(*url);
  auto anon = non_empty_text(realtime, "anonKey");
  if (!anon) return fail("the grant has no signaling key");
  g.realtime.anon_key = std::move(*anon);
  // On a const value operator[] needs the key to exist, hence the contains test. The list is
  // turned back into text because relay_servers reads text, the form in which a link carries it.
  if (answer.is_object() && answer.contains("iceServers"))
    g.ice_servers = relay_servers(answer["iceServers"].dump(-1, ' ', false, JsonValue::error_handler_t::replace));
  if (auto word = text(device, "platform")) g.platform = platform_from_word(*word);
  return g;
}

Result<Grant> from_link(std::string_view link_text) {
  auto link = QS_TRY(app_link::parse(link_text));
  if (!app_link::is(link, "connect")) return fail("not a Quillstone connect link");
  // An absent pair becomes an error that QS_TRY hands on from from_link, so the message names the
  // first missing key in the order device, session, ticket, key, rt, anon.
  auto required = [&](std::string_view key) -> Result<std::string> {
    auto v = app_link::first(link, key);
    if (!v) return fail("link is missing `" + std::string(key) + "`");
    return std::move(*v);
  };
  Grant g;
  g.device = QS_TRY(required("device"));
  g.channel = app_link::first(link, "channel").value_or("device:" + g.device);
  g.name = app_link::first(link, "name").value_or("Host");
  g.session = QS_TRY(required("session"));
  g.ticket = QS_TRY(required("ticket"));
  g.key = QS_TRY(required("key"));
  g.realtime.url = QS_TRY(required("rt"));
  g.realtime.anon_key = QS_TRY(required("anon"));
  if (auto ice = app_link::first(link, "ice")) g.ice_servers = relay_servers(*ice);
  if (auto word = app_link::first(link, "platform")) g.platform = platform_from_word(*word);
  return g;
}

std::string to_link(const Grant& g) {
  std::string out = "quillstone://connect";
  add_pair(out, "device", g.device);
  add_pair(out, "name", g.name);
  add_pair(out, "channel", g.channel);
  add_pair(out, "session", g.session);
  add_pair(out, "ticket", g.ticket);
  add_pair(out, "key", g.key);
  add_pair(out, "rt", g.realtime.url);
  add_pair(out, "anon", g.realtime.anon_key);
  // Platform and relays are left out when there are none, which from_link reads back as no
  // platform and an empty list.
  if (g.platform) add_pair(out, "platform", platform_word(*g.platform));
  if (!g.ice_servers.empty()) add_pair(out, "ice", relay_servers_json(g.ice_servers));
  return out;
}

}  // namespace grant

std::string to_string(const IceServer& s) {
  std::string out = "IceServer { urls: [";
  for (std::size_t i = 0; i < s.urls.size(); ++i) {
    if (i) out += ", ";
    out += escape_controls(s.urls[i]);
  }
  out += "], username: ";
  out += kMasked;
  out += ", credential: ";
  out += kMasked;
  out += " }";
  return out;
}

// The fields are listed by hand: a new one in Grant stays unprinted until it is added here, masked
// if it is secret.
std::string to_string(const Grant& g) {
  std::string out = "Grant { device: " + escape_controls(g.device) + ", name: " + escape_controls(g.name) +
                    ", session: " + escape_controls(g.session) + ", channel: " + escape_controls(g.channel) +
                    ", ticket: " + std::string(kMasked) + ", key: " + std::string(kMasked) +
                    ", realtime: " + address_text(g.realtime.url) +
                    " (key " + std::string(kMasked) + "), ice_servers: [";
  for (std::size_t i = 0; i < g.ice_servers.size(); ++i) {
    if (i) out += ", ";
    out += to_string(g.ice_servers[i]);
  }
  out += "], platform: " + platform_text(g.platform) + " }";
  return out;
}

std::ostream& operator<<(std::ostream& os, const Grant& g) { return os << to_string(g); }
std::ostream& operator<<(std::ostream& os, const IceServer& s) { return os << to_string(s); }

}  // namespace qs::viewer
