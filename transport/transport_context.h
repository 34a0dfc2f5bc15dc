// The records that travel with every packet of the transport: where it was
// received or is to be sent, over which protocol, with which ECN marking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "transport/socket_addr.h"

namespace qs::transport {

enum class TransportProtocol : std::uint8_t { UDP, TCP };

// The ECN marking of a datagram, by the value of the two ECN bits of the IP
// header (not-ECT is the absent value of an optional codepoint).
enum class EcnCodepoint : std::uint8_t { Ect1 = 1, Ect0 = 2, Ce = 3 };

// "UDP" or "TCP".
std::string_view to_string(TransportProtocol p);
// "Ect0", "Ect1" or "Ce".
std::string_view to_string(EcnCodepoint c);
// The codepoint of the two ECN bits (the low two bits of `bits`); nothing
// for not-ECT.
std::optional<EcnCodepoint> ecn_from_bits(std::uint8_t bits);

struct TransportContext {
  SocketAddr local_addr;
  SocketAddr peer_addr;
  TransportProtocol transport_protocol = TransportProtocol::UDP;
  std::optional<EcnCodepoint> ecn;

  // TransportContext { local_addr: ..., peer_addr: ..., transport_protocol: UDP, ecn: Some(Ect0) }
  std::string debug_string() const;
  friend bool operator==(const TransportContext&, const TransportContext&) = default;
};

// One connection: the key of per-connection tables.
struct FourTuple {
  SocketAddr local_addr;
  SocketAddr peer_addr;

  // FourTuple { local_addr: ..., peer_addr: ... }
  std::string debug_string() const;
  friend bool operator==(const FourTuple&, const FourTuple&) = default;
};

std::size_t hash_value(const FourTuple& t);

}  // namespace qs::transport

template <>
struct std::hash<qs::transport::FourTuple> {
  std::size_t operator()(const qs::transport::FourTuple& t) const noexcept {
    return qs::transport::hash_value(t);
  }
};
