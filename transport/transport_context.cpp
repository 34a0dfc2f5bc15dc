/*
 * Gives the transport's address records their text forms, decodes ECN bits, and combines the two
 * address hashes of a connection into one table key.
 */
#include "transport/transport_context.h"

namespace qs::transport {

std::string_view to_string(TransportProtocol p) { return p == TransportProtocol::TCP ? "TCP" : "UDP"; }

std::string_view to_string(EcnCodepoint c) {
  switch (c) {
    case EcnCodepoint::Ect1: return "Ect1";
    case EcnCodepoint::Ect0: return "Ect0";
    case EcnCodepoint::Ce: return "Ce";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "Ce";
}

std::optional<EcnCodepoint> ecn_from_bits(std::uint8_t bits) {
  // The mask drops the upper six bits: 0xBA & 0x3 is 2, so the result is Ect0.
  switch (bits & 0x3) {
    case 1: return EcnCodepoint::Ect1;
    case 2: return EcnCodepoint::Ect0;
    case 3: return EcnCodepoint::Ce;
    default: return std::nullopt;
  }
}

std::string TransportContext::debug_string() const {
  const std::string ecn_text = ecn ? "Some(" + std::string(to_string(*ecn)) + ")" : std::string("None");
  return "TransportContext { local_addr: " + local_addr.to_string() + ", peer_addr: " + peer_addr.to_string() +
         ", transport_protocol: " + std::string(to_string(transport_protocol)) + ", ecn: " + ecn_text + " }";
}

std::string FourTuple::debug_string() const {
  return "FourTuple { local_addr: " + local_addr.to_string() + ", peer_addr: " + peer_addr.to_string() + " }";
}

std::size_t hash_value(const FourTuple& t) {
  const std::size_t a = hash_value(t.local_addr);
  const std::size_t b = hash_value(t.peer_addr);
  // The mix is deliberately not symmetric: a plain XOR would give a connection and its mirror
  // image the same hash.
  return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
}

}  // namespace qs::transport
