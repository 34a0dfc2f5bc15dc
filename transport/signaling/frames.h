// Frames of the realtime channel (a Phoenix-style channel over a WebSocket):
// one JSON object per text frame,
//
//   {"event":…,"payload":…,"ref":"<decimal counter>","topic":…}
//
// written with their keys in ascending order. The sender numbers its frames
// per connection from 1 (the join is "1"). Joins go to "realtime:<channel>",
// heartbeats to "phoenix"; signals travel as "broadcast" frames whose payload
// is {"event":"signal","payload":<envelope>,"type":"broadcast"}.
//
// Also the WebSocket address of the realtime service: the base URL with the
// scheme ws (for http) or wss (for anything else), the path
// /realtime/v1/websocket and the query pairs apikey and vsn=1.0.0 behind any
// query of its own. The address carries the access key: never log it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "protocol/json/wire.h"

namespace qs::signaling {

inline constexpr std::size_t kMaxFrameTextBytes = 160'000;
inline constexpr std::string_view kHeartbeatTopic = "phoenix";

// "realtime:" followed by the channel name.
std::string channel_topic(std::string_view channel);

std::string join_frame(std::string_view topic, std::string_view access_token, std::uint64_t ref);
std::string heartbeat_frame(std::uint64_t ref);
std::string broadcast_frame(std::string_view topic, protocol::JsonValue envelope, std::uint64_t ref);
// A frame as the service writes it (its `ref` may be null).
std::string service_frame(std::string_view topic, std::string_view event, protocol::JsonValue payload,
                          protocol::JsonValue ref);

// A received frame. Missing members read as null; `event` and `topic` read
// as the empty text when they are not text.
struct Frame {
  std::string topic;
  std::string event;
  protocol::JsonValue payload;
  protocol::JsonValue ref;
  bool event_is_text = false;
};

// Nothing for a text over 160,000 bytes or one that is not a single JSON
// value (white space around it allowed). Any JSON value is a frame; the
// members of one that is no object read as null.
std::optional<Frame> parse_frame(std::string_view text);

// `value`[`key`] when it is text, else the empty text.
std::string text_member(const protocol::JsonValue& value, std::string_view key);
// `value`[`key`], or null.
protocol::JsonValue member(const protocol::JsonValue& value, std::string_view key);

struct WsAddress {
  bool secure = true;
  std::string host;
  std::string port;
  std::string target;  // path and query (holds the access key)
};

// Fails with "invalid realtime URL" and the URL parser's message as its
// cause; an address that would be plain ws:// to a host that is not a
// loopback address fails the same way (the access key would travel in the
// clear).
Result<WsAddress> websocket_address(std::string_view base_url, std::string_view access_key);

// The normalised text of an absolute URL, so that two spellings of one
// address compare equal as the WHATWG URL standard serialises them: scheme
// and host in lower case, the scheme's default port (http and ws 80, https
// and wss 443) and an empty port left out, dot segments of the path removed
// and an empty path of those schemes written "/". Query and fragment stay
// as written. Fails with the URL parser's message.
Result<std::string> normalized_url(std::string_view url);

// True for "localhost", 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);

}  // namespace qs::signaling
