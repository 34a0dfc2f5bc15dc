// ICE candidates (RFC 8445) and their SDP attribute lines (RFC 8839):
//
//   candidate:<foundation> <component> <transport> <priority> <address> <port>
//             typ <host|srflx|prflx|relay> [raddr <address> rport <port>]
//             [<extension name> <extension value>]...
//
// e.g. "candidate:1467250027 1 udp 2122260223 192.0.2.10 50000 typ host
// generation 0 ufrag Ea3X". `to_line` writes that form; `Candidate::parse`
// reads it (with or without the leading "a=" and "candidate:"), strictly:
// every number in range, the type known, raddr with rport. An address may
// be a multicast-DNS name ("<uuid>.local"), which the agent resolves before
// use; other extension pairs are read past.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transport/error.h"
#include "transport/socket_addr.h"

namespace qs::ice {

enum class CandidateType : std::uint8_t { Host, ServerReflexive, PeerReflexive, Relayed };

// "host", "srflx", "prflx", "relay".
std::string_view to_string(CandidateType type);
// The RFC's recommended type preference: 126, 100, 110, 0.
std::uint32_t type_preference(CandidateType type);
// (2^24) type preference + (2^8) local preference + (256 - component).
std::uint32_t candidate_priority(CandidateType type, std::uint16_t local_preference,
                                 std::uint16_t component = 1);
// The local preference a priority of that form carries: candidates derived
// from a base (server-reflexive, peer-reflexive, relayed) keep its own.
inline std::uint16_t local_preference(std::uint32_t priority) {
  return static_cast<std::uint16_t>((priority >> 8) & 0xFFFF);
}
// The priority a pair of candidates gets from the priorities of the
// controlling (g) and the controlled (d) side's candidates.
std::uint64_t pair_priority(std::uint32_t g, std::uint32_t d);

struct Candidate {
  std::string foundation;
  std::uint16_t component = 1;
  std::string transport = "udp";  // lower case
  std::uint32_t priority = 0;
  transport::SocketAddr address;  // the port is always here; the IP is 0.0.0.0 while `hostname` is unresolved
  std::string hostname;           // a ".local" name given instead of an IP, empty otherwise
  CandidateType type = CandidateType::Host;
  std::optional<transport::SocketAddr> related;
  std::string tcp_type;  // "active", "passive", "so" for TCP candidates
  std::optional<std::uint32_t> generation;
  std::string ufrag;

  bool is_udp() const { return transport == "udp"; }
  bool is_resolved() const { return hostname.empty(); }

  // The attribute value, "candidate:..." (no "a=").
  std::string to_line() const;
  static error::Result<Candidate> parse(std::string_view line);

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// A foundation: the same for candidates of one type, one base IP address
// and one server (RFC 8445 5.1.1.3), as a decimal text.
std::string make_foundation(CandidateType type, const transport::IpAddr& base,
                            std::string_view server);

}  // namespace qs::ice
