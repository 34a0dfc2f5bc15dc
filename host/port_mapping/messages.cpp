/*
 * Builds the datagrams for PCP, NAT-PMP and the STUN Binding probe, and classifies what comes back
 * from the router. The encoders fill a zeroed fixed-size array at fixed offsets, so reserved
 * fields are 0 without being written. The parsers check the length before they read, then whether
 * the datagram belongs to our request, then the result code, and only then the granted values.
 * Nothing here keeps state or touches a socket: the caller holds the nonce and must pass the one
 * it encoded to the parser, or the answer is ignored.
 */
#include "host/port_mapping/messages.h"

#include <algorithm>

#include "base/byte_order.h"

namespace qs::host::port_mapping {
namespace {

using big_endian::get16;
using big_endian::get32;
using big_endian::set16;
using big_endian::set32;

// 10 zero bytes, FF FF, then the IPv4 address (an IPv6 address is written
// as it stands).
void put_mapped(std::uint8_t* p, const IpAddr& ip) {
  if (ip.is_v6()) {
    std::copy_n(ip.v6_octets().begin(), 16, p);
    return;
  }
  std::fill_n(p, 10, std::uint8_t{0});
  p[10] = 0xFF;
  p[11] = 0xFF;
  const auto o = ip.v4_octets();
  std::copy(o.begin(), o.end(), p + 12);
}

// Does no length check: the caller must know that at + 16 bytes are there. The PCP parser reads at
// 44, which ends exactly at byte 60, the size it has already required.
std::optional<IpAddr> read_mapped_v4(ByteView b, std::size_t at) {
  for (std::size_t i = 0; i < 10; ++i)
    if (b[at + i] != 0) return std::nullopt;
  if (b[at + 10] != 0xFF || b[at + 11] != 0xFF) return std::nullopt;
  return IpAddr::v4(b[at + 12], b[at + 13], b[at + 14], b[at + 15]);
}

constexpr std::uint8_t kPcpVersion = 2;
constexpr std::uint8_t kPcpMapOpcode = 1;
// The response bit 0x80 together with opcode 1.
constexpr std::uint8_t kPcpMapResponse = 0x81;
constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kPcpUnsuppVersion = 1;

}  // namespace

std::array<std::uint8_t, kPcpMapSize> encode_pcp_map(const PcpMapRequest& r) {
  std::array<std::uint8_t, kPcpMapSize> b{};
  b[0] = kPcpVersion;
  b[1] = kPcpMapOpcode;
  set32(b, 4, r.lifetime);
  // The fields follow each other: the client at 8 to 23, the nonce at 24 to 35, the protocol at
  // 36, and the external address at 44 to 59.
  put_mapped(&b[8], r.client);
  std::copy(r.nonce.begin(), r.nonce.end(), b.begin() + 24);
  b[36] = kUdp;
  set16(b, 40, kSessionPort);
  set16(b, 42, r.external_port);
  put_mapped(&b[44], r.external_ip);
  return b;
}

pcp::Answer parse_mapping_response(ByteView b, const MappingNonce& nonce) {
  // Version and result code lie in the first four bytes, so even a very short version answer can
  // be understood.
  if (b.size() < 4) return pcp::Ignored{};
  const std::uint8_t version = b[0];
  const std::uint8_t code = b[3];
  // A NAT-PMP-only gateway answers with its own version 0.
  if (version == 0) return pcp::UnsupportedVersion{};
  // An unknown version is believed only when it carries the matching error code; anything else is
  // taken for a stray datagram.
  if (version != kPcpVersion)
    return code == kPcpUnsuppVersion ? pcp::Answer{pcp::UnsupportedVersion{}} : pcp::Ignored{};
  if (b.size() < 24 || b[1] != kPcpMapResponse) return pcp::Ignored{};
  if (b.size() < kPcpMapSize) {
    // Too short to be matched against our request: only an error can be told.
    if (code == 0) return pcp::Ignored{};
    if (code == kPcpUnsuppVersion) return pcp::UnsupportedVersion{};
    return pcp::Failed{code};
  }
  // These three fields tie the answer to our mapping. They are compared before the result code, so
  // a full-length error for another client's mapping cannot end our exchange.
  if (!std::equal(nonce.begin(), nonce.end(), b.begin() + 24) || b[36] != kUdp ||
      get16(b, 40) != kSessionPort)
    return pcp::Ignored{};
  if (code == kPcpUnsuppVersion) return pcp::UnsupportedVersion{};
  if (code != 0) return pcp::Failed{code};
  const std::uint16_t port = get16(b, 42);
  const std::uint32_t lifetime = get32(b, 4);
  const auto ext = read_mapped_v4(b, 44);
  if (!ext || ext->is_unspecified() || port == 0) return pcp::NoUsableMapping{};
  return pcp::Mapped{*ext, port, lifetime};
}

// Both alternatives stand for result code 0. The answer to a removal may carry port 0, which the
// parser reports as NoUsableMapping, so that must count as success here.
bool pcp_removal_confirmed(const pcp::Answer& answer) {
  return std::holds_alternative<pcp::Mapped>(answer) ||
         std::holds_alternative<pcp::NoUsableMapping>(answer);
}

std::string pcp_result_text(std::uint8_t code) {
  static constexpr const char* kNames[] = {
      "NOT_AUTHORIZED",  "MALFORMED_REQUEST",     "UNSUPP_OPCODE",  "UNSUPP_OPTION",
      "MALFORMED_OPTION", "NETWORK_FAILURE",      "NO_RESOURCES",   "UNSUPP_PROTOCOL",
      "USER_EX_QUOTA",   "CANNOT_PROVIDE_EXTERNAL", "ADDRESS_MISMATCH", "EXCESSIVE_REMOTE_PEERS"};
  // The table starts at code 2: code 2 reads entry 0 and code 13 reads entry 11, the last one.
  if (code >= 2 && code <= 13) return kNames[code - 2];
  return "an unknown error";
}

std::array<std::uint8_t, 2> encode_nat_pmp_address_request() { return {0, 0}; }

namespace {
// Bytes 0, 2 and 3 stay 0 for the version and the reserved field. Creating and removing differ
// only in the port and lifetime passed in.
std::array<std::uint8_t, kNatPmpMapSize> nat_pmp_map(std::uint16_t port, std::uint32_t lifetime) {
  std::array<std::uint8_t, kNatPmpMapSize> b{};
  b[1] = 1;  // map UDP
  set16(b, 4, kSessionPort);
  set16(b, 6, port);
  set32(b, 8, lifetime);
  return b;
}
}  // namespace

std::array<std::uint8_t, kNatPmpMapSize> encode_nat_pmp_map(std::uint16_t suggested_port) {
  return nat_pmp_map(suggested_port, kRequestedLifetime);
}
std::array<std::uint8_t, kNatPmpMapSize> encode_nat_pmp_unmap() { return nat_pmp_map(0, 0); }

nat_pmp::AddressAnswer parse_nat_pmp_address(ByteView b) {
  // A response carries 128 plus the request's opcode, here 0. Eight bytes are enough to report an
  // error; the address needs twelve.
  if (b.size() < 8 || b[0] != 0 || b[1] != 128) return nat_pmp::Ignored{};
  const std::uint16_t code = get16(b, 2);
  if (code != 0) return nat_pmp::Failed{code};
  if (b.size() < 12) return nat_pmp::Ignored{};
  return nat_pmp::ExternalAddress{IpAddr::v4(b[8], b[9], b[10], b[11])};
}

nat_pmp::MapAnswer parse_nat_pmp_map(ByteView b) {
  if (b.size() < 8 || b[0] != 0 || b[1] != 129) return nat_pmp::Ignored{};
  // The internal port is compared only when it is present, so an error cut to 8 or 9 bytes still
  // counts as an answer.
  if (b.size() >= 10 && get16(b, 8) != kSessionPort) return nat_pmp::Ignored{};
  const std::uint16_t code = get16(b, 2);
  if (code != 0) return nat_pmp::Failed{code};
  if (b.size() < 16) return nat_pmp::Ignored{};
  return nat_pmp::Mapped{get16(b, 10), get32(b, 12)};
}

std::string nat_pmp_result_text(std::uint16_t code) {
  switch (code) {
    case 1: return "unsupported version";
    case 2: return "not authorized";
    case 3: return "network failure";
    case 4: return "out of resources";
    case 5: return "unsupported opcode";
    default: return "an unknown error";
  }
}

BindingRequest binding_request(bool change) {
  BindingRequest out;
  // The id is returned beside the encoded bytes so that the caller can match the response to this
  // request.
  out.transaction_id = ice::stun::random_transaction_id();
  ice::stun::Message m(ice::stun::Class::Request, ice::stun::kBinding, out.transaction_id);
  if (change) m.add_change_request({.change_ip = true, .change_port = true});
  out.bytes = m.encode();
  return out;
}

}  // namespace qs::host::port_mapping
