// The session grant: everything one viewer session needs to reach one host
// (computer, session identity, sealed ticket and session key, realtime
// channel and its access, relay servers, the host's platform), and its two
// written forms: the account service's session answer (`grant::from_app`)
// and the connect link `quillstone://connect?…` (`grant::from_link`,
// `grant::to_link`).
//
// The ticket, the session key, the realtime access key and the relay
// credentials are secrets: every printed form of a grant (operator<<,
// to_string, fmt) shows them masked.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "protocol/json/write.h"

namespace qs::viewer {

enum class HostPlatform { windows, macos, linux };

struct Realtime {
  std::string url;
  std::string anon_key;
  friend bool operator==(const Realtime&, const Realtime&) = default;
};

// One TURN relay with its credentials (STUN servers are never part of a grant).
struct IceServer {
  std::vector<std::string> urls;  // 1 to 8, each 1 to 256 bytes, "turn:" or "turns:"
  std::string username;           // 1 to 512 bytes
  std::string credential;         // 1 to 512 bytes
  friend bool operator==(const IceServer&, const IceServer&) = default;
};

struct Grant {
  std::string device;
  std::string name;
  std::string session;
  std::string channel;
  std::string ticket;
  std::string key;
  Realtime realtime;
  std::vector<IceServer> ice_servers;  // at most 4
  std::optional<HostPlatform> platform;
  friend bool operator==(const Grant&, const Grant&) = default;
};

// The grant with its secrets masked, for logs and test output.
std::string to_string(const Grant& grant);
std::ostream& operator<<(std::ostream& os, const Grant& grant);
std::string to_string(const IceServer& server);
std::ostream& operator<<(std::ostream& os, const IceServer& server);

namespace grant {

inline constexpr std::size_t kMaxRelayServers = 4;
inline constexpr std::size_t kMaxRelayUrls = 8;
inline constexpr std::size_t kMaxRelayUrlBytes = 256;
inline constexpr std::size_t kMaxRelaySecretBytes = 512;

// The wire word of a platform, and the platform of a word ("windows",
// "macos", "linux", exactly; anything else is none).
std::string_view platform_word(HostPlatform p);
std::optional<HostPlatform> platform_from_word(std::string_view word);

// Reads the service's session answer; `session` becomes the grant's session
// id. Fails with "the grant has no computer", "… ticket", "… key",
// "… signaling address" or "… signaling key", checked in that order.
Result<Grant> from_app(const protocol::JsonValue& answer, std::string_view session);

// Reads a connect link. Fails with "invalid link" (the parser's message as
// cause), "not a Quillstone connect link" or "link is missing `<key>`".
Result<Grant> from_link(std::string_view link);

// The connect link of a grant; `from_link` reads it back as an equal grant.
std::string to_link(const Grant& grant);

// The relay servers of a JSON text: at most 4, bad entries skipped, a text
// that is not a JSON array gives none. Never fails.
std::vector<IceServer> relay_servers(std::string_view json);

// The compact JSON text of a relay list ({"urls","username","credential"}).
std::string relay_servers_json(const std::vector<IceServer>& servers);

}  // namespace grant
}  // namespace qs::viewer

template <>
struct fmt::formatter<qs::viewer::Grant> : fmt::formatter<std::string_view> {
  auto format(const qs::viewer::Grant& g, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(qs::viewer::to_string(g), ctx);
  }
};
