// How well the host can be reached from other networks: the verdict, the
// router mapping that made it reachable, the public address it was seen at,
// its UDP port, IPv6 and double-NAT flags and the time of the check.
// Port mapping fills it; the agent writes it into runtime-status.json and the
// heartbeat body.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qs::host::local::reachability {

// The UDP port every session's ICE traffic uses.
inline constexpr std::uint16_t kSessionPort = 47821;

enum class ReachabilityState { Anywhere, Limited, Unknown };
enum class ReachabilityMethod { Pcp, NatPmp, Upnp, Open };

struct SocketAddressV4 {
  std::array<std::uint8_t, 4> address{};
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddressV4&, const SocketAddressV4&) = default;
};

struct Reachability {
  ReachabilityState state = ReachabilityState::Unknown;
  std::optional<ReachabilityMethod> method;
  std::optional<SocketAddressV4> public_address;
  std::uint16_t port = kSessionPort;
  bool ipv6 = false;
  std::optional<bool> double_nat;
  std::uint64_t checked_at_ms = 0;  // milliseconds since the Unix epoch; 0 before any check

  friend bool operator==(const Reachability&, const Reachability&) = default;

  // The record before any check: unknown, no method or address, the session
  // port, no IPv6, double NAT not known, time 0.
  static Reachability initial() { return {}; }

  // Appends the record as one compact JSON object, always all seven keys in
  // the order state, method, publicAddress, port, ipv6, doubleNat,
  // checkedAtMs (absent values as null). Called right after an enclosing
  // writer has written `"reachability":`.
  static void serialize(const Reachability& record, std::string& out);
};

std::string_view to_text(ReachabilityState state);   // anywhere, limited, unknown
std::string_view to_text(ReachabilityMethod method); // pcp, nat-pmp, upnp, open
// "a.b.c.d:port", at most 21 characters.
std::string to_string(const SocketAddressV4& address);

}  // namespace qs::host::local::reachability
