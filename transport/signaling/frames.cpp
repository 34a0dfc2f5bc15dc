/*
 * Writes and reads the JSON text frames of the realtime channel and works out the address to
 * connect to. The join, heartbeat and broadcast writers build a payload and pass through
 * host_frame, which turns the counter into text, to service_frame, which serialises the result.
 * parse_frame goes the other way and tolerates missing or mistyped members, so callers must check
 * what they get. The URL functions keep no state and report a bad URL as a failed Result.
 */
#include "transport/signaling/frames.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <arpa/inet.h>

#include "base/encoding.h"

namespace qs::signaling {

using protocol::JsonValue;

std::string channel_topic(std::string_view channel) { return "realtime:" + std::string(channel); }

std::string service_frame(std::string_view topic, std::string_view event, JsonValue payload, JsonValue ref) {
  JsonValue frame = JsonValue::object();
  frame["topic"] = topic;
  frame["event"] = event;
  frame["payload"] = std::move(payload);
  frame["ref"] = std::move(ref);
  // Compact output with non-ASCII text left as it is. The replace handler substitutes invalid
  // UTF-8, where the default handler would throw.
  return frame.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

namespace {
std::string host_frame(std::string_view topic, std::string_view event, JsonValue payload, std::uint64_t ref) {
  return service_frame(topic, event, std::move(payload), std::to_string(ref));
}

// `value`[`key`] moved out, or null.
JsonValue take_member(JsonValue& value, std::string_view key) {
  // The lookup works only on objects, so other JSON values are answered with null first. A found
  // member is moved, which leaves `value` without its content; `member` below copies instead.
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? JsonValue() : std::move(*it);
}
}  // namespace

std::string join_frame(std::string_view topic, std::string_view access_token, std::uint64_t ref) {
  // A braced list becomes a JSON object when each element is a pair that starts with text. The
  // empty list has no such pairs, so it is spelled out as an array.
  JsonValue payload = {
      {"config",
       {{"broadcast", {{"self", false}, {"ack", false}}},
        {"presence", {{"key", ""}}},
        {"postgres_changes", JsonValue::array()}}},
      {"access_token", access_token},
  };
  return host_frame(topic, "phx_join", std::move(payload), ref);
}

std::string heartbeat_frame(std::uint64_t ref) {
  return host_frame(kHeartbeatTopic, "heartbeat", JsonValue::object(), ref);
}

std::string broadcast_frame(std::string_view topic, JsonValue envelope, std::uint64_t ref) {
  JsonValue payload = JsonValue::object();
  payload["type"] = "broadcast";
  payload["event"] = "signal";
  payload["payload"] = std::move(envelope);
  return host_frame(topic, "broadcast", std::move(payload), ref);
}

JsonValue member(const JsonValue& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? JsonValue() : *it;
}

std::string text_member(const JsonValue& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<Frame> parse_frame(std::string_view text) {
  if (text.size() > kMaxFrameTextBytes) return std::nullopt;
  auto value = protocol::parse_value(text);
  if (!value) return std::nullopt;
  Frame f;
  f.topic = text_member(*value, "topic");
  f.event = text_member(*value, "event");
  // Tells an `event` that is really the empty text from one that is missing or not text, since
  // text_member returns "" for all three.
  f.event_is_text = value->is_object() && value->contains("event") && (*value)["event"].is_string();
  f.payload = take_member(*value, "payload");
  f.ref = take_member(*value, "ref");
  return f;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  // A URL may carry an IPv6 host in brackets, but inet_pton wants it bare: "[::1]" becomes "::1".
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

Result<std::string> normalized_url(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return fail(parsed.error().message());
  boost::urls::url u(*parsed);
  u.normalize_scheme();
  u.normalize_authority();
  u.normalize_path();
  const std::string scheme(u.scheme());
  const bool special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
  if (special) {
    const std::string_view default_port = (scheme == "http" || scheme == "ws") ? "80" : "443";
    if (u.has_port() && (u.port().empty() || u.port() == default_port)) u.remove_port();
    if (u.encoded_path().empty()) u.set_path_absolute(true);
  } else if (u.has_port() && u.port().empty()) {
    u.remove_port();
  }
  return std::string(u.buffer());
}

Result<WsAddress> websocket_address(std::string_view base_url, std::string_view access_key) {
  auto parsed = boost::urls::parse_absolute_uri(base_url);
  if (!parsed) return fail(Error("invalid realtime URL", Error(parsed.error().message())));
  boost::urls::url u(*parsed);
  if (!u.has_authority() || u.encoded_host().empty())
    return fail(Error("invalid realtime URL", Error("the URL has no host")));
  // Only "http" leads to a plain connection; a base URL that says "ws" is raised to wss as well.
  const bool secure = u.scheme() != "http";
  u.set_scheme(secure ? "wss" : "ws");
  u.set_path("/realtime/v1/websocket");
  // Pairs already in the base URL stay in front: "a=1" becomes "a=1&apikey=…&vsn=1.0.0". The key
  // is form-encoded so that a '&' or '=' in it cannot start another pair.
  std::string query = u.has_query() ? std::string(u.encoded_query()) : std::string();
  if (!query.empty()) query += '&';
  query += "apikey=" + form_urlencode(access_key) + "&vsn=1.0.0";
  u.set_encoded_query(query);

  WsAddress out;
  out.secure = secure;
  // The address object prints without brackets, the form that name resolution and the IP-literal
  // test of the WebSocket client need; host() would keep them.
  if (u.host_type() == boost::urls::host_type::ipv6)
    out.host = u.host_ipv6_address().to_string();
  else
    out.host = u.host();
  out.port = u.has_port() ? std::string(u.port()) : (secure ? "443" : "80");
  out.target = std::string(u.encoded_target());
  // Tested on the final host and scheme, before any address holding the key is returned.
  if (!secure && !is_loopback_host(out.host))
    return fail(Error("invalid realtime URL", Error("plain ws is allowed only to a loopback host")));
  return out;
}

}  // namespace qs::signaling
