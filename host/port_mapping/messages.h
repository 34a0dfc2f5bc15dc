// The datagrams the host exchanges with its home router to map the session
// UDP port, and the STUN Binding request of the reachability probe.
//
// PCP MAP request (RFC 6887), always 60 bytes, no options:
//
//    0               1               2               3
//   +---------------+---------------+---------------+---------------+
//   | version = 2   |R| opcode = 1  |          reserved = 0         |
//   +---------------+---------------+---------------+---------------+
//   |                 requested lifetime (seconds)                  |
//   +---------------------------------------------------------------+
//   |        client IP address (IPv4-mapped IPv6, 16 bytes)         |
//   +---------------------------------------------------------------+
//   |                   mapping nonce (12 bytes)                    |
//   +---------------+-----------------------------------------------+
//   | protocol = 17 |                 reserved = 0                  |
//   +---------------+---------------+-------------------------------+
//   |  internal port = 47821        |    suggested external port    |
//   +-------------------------------+-------------------------------+
//   |   suggested external address (IPv4-mapped IPv6, 16 bytes)     |
//   +---------------------------------------------------------------+
//
// NAT-PMP (RFC 6886): the 2-byte external-address request and the 12-byte
// UDP mapping request (version 0, opcode 1, reserved, internal port,
// suggested external port, requested lifetime).
//
// Answers are classified by pure functions: a datagram that is not an answer
// to our request is `Ignored` and never ends an exchange. Every multi-byte
// field is big-endian.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/encoding.h"
#include "transport/ice/stun.h"
#include "transport/socket_addr.h"

namespace qs::host::port_mapping {

using transport::IpAddr;

// The host's session UDP port, the internal port of every mapping.
inline constexpr std::uint16_t kSessionPort = 47821;
// PCP and NAT-PMP servers listen here on the gateway.
inline constexpr std::uint16_t kGatewayPort = 5351;
// The lifetime we ask for when creating or renewing a mapping.
inline constexpr std::uint32_t kRequestedLifetime = 7200;
inline constexpr std::size_t kPcpMapSize = 60;
inline constexpr std::size_t kNatPmpMapSize = 12;

// Keeps PCP renewals and the removal tied to one mapping.
using MappingNonce = std::array<std::uint8_t, 12>;

// --- PCP ---------------------------------------------------------------

struct PcpMapRequest {
  IpAddr client;                // the local IPv4 of the exchange socket
  MappingNonce nonce{};
  std::uint32_t lifetime = kRequestedLifetime;  // 0 removes
  std::uint16_t external_port = kSessionPort;   // suggestion
  IpAddr external_ip;           // suggestion; 0.0.0.0 for none
};
std::array<std::uint8_t, kPcpMapSize> encode_pcp_map(const PcpMapRequest& r);

// What a datagram received after a PCP MAP request means.
namespace pcp {
struct Ignored {
  friend bool operator==(const Ignored&, const Ignored&) = default;
};
// The gateway speaks another version (NAT-PMP only when it answered with 0).
struct UnsupportedVersion {
  friend bool operator==(const UnsupportedVersion&, const UnsupportedVersion&) = default;
};
struct Failed {
  std::uint8_t code = 0;
  friend bool operator==(const Failed&, const Failed&) = default;
};
// Result code 0 but no IPv4 address, or address 0.0.0.0, or port 0.
struct NoUsableMapping {
  friend bool operator==(const NoUsableMapping&, const NoUsableMapping&) = default;
};
struct Mapped {
  IpAddr external;
  std::uint16_t port = 0;
  std::uint32_t lifetime = 0;
  friend bool operator==(const Mapped&, const Mapped&) = default;
};
using Answer = std::variant<Ignored, UnsupportedVersion, Failed, NoUsableMapping, Mapped>;
}  // namespace pcp

pcp::Answer parse_mapping_response(ByteView bytes, const MappingNonce& nonce);

// A removal counts as confirmed when the router answered with a mapping or
// with success without one.
bool pcp_removal_confirmed(const pcp::Answer& answer);

// "NOT_AUTHORIZED" … "EXCESSIVE_REMOTE_PEERS" for codes 2 to 13, "an unknown
// error" above 13. Code 1 (a version answer) and 0 have no text here and read
// as "an unknown error" too.
std::string pcp_result_text(std::uint8_t code);

// --- NAT-PMP -----------------------------------------------------------

std::array<std::uint8_t, 2> encode_nat_pmp_address_request();
// Creates or renews the UDP mapping with the suggested external port.
std::array<std::uint8_t, kNatPmpMapSize> encode_nat_pmp_map(std::uint16_t suggested_port);
// Removes the UDP mapping (suggested port 0, lifetime 0).
std::array<std::uint8_t, kNatPmpMapSize> encode_nat_pmp_unmap();

namespace nat_pmp {
struct Ignored {
  friend bool operator==(const Ignored&, const Ignored&) = default;
};
struct Failed {
  std::uint16_t code = 0;
  friend bool operator==(const Failed&, const Failed&) = default;
};
struct ExternalAddress {
  IpAddr address;
  friend bool operator==(const ExternalAddress&, const ExternalAddress&) = default;
};
struct Mapped {
  std::uint16_t port = 0;  // 0 when the router did not map
  std::uint32_t lifetime = 0;
  friend bool operator==(const Mapped&, const Mapped&) = default;
};
using AddressAnswer = std::variant<Ignored, Failed, ExternalAddress>;
using MapAnswer = std::variant<Ignored, Failed, Mapped>;
}  // namespace nat_pmp

nat_pmp::AddressAnswer parse_nat_pmp_address(ByteView bytes);
// Answers to the mapping and to the removal request.
nat_pmp::MapAnswer parse_nat_pmp_map(ByteView bytes);
// "unsupported version", "not authorized", "network failure", "out of
// resources", "unsupported opcode", "an unknown error".
std::string nat_pmp_result_text(std::uint16_t code);

// --- STUN --------------------------------------------------------------

struct BindingRequest {
  Bytes bytes;
  ice::stun::TransactionId transaction_id{};
};
// A Binding request with a fresh transaction id; with `change`, exactly one
// CHANGE-REQUEST attribute asking for another address and port.
BindingRequest binding_request(bool change);

}  // namespace qs::host::port_mapping
