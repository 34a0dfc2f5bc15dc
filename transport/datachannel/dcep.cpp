/*
 * Turns a channel's reliability settings into the bytes of a DCEP message and back. On the opening
 * side settings pass through `check`, `open_message` and `encode`; on the receiving side bytes
 * pass through `parse_dcep` and then `reliability_of`. No state is kept between calls.
 * `open_message` does not run `check` itself, so the caller has to do that first.
 */
#include "transport/datachannel/dcep.h"

#include <fmt/format.h>

#include "base/byte_order.h"
#include "base/utf8.h"

namespace qs::datachannel {

namespace {

// Bytes ahead of the label: type 1, channel type 1, priority 2, parameter 4 and two lengths of 2
// each.
constexpr size_t kOpenHeader = 12;

// Guards the cast to `ChannelType` in `parse_dcep`: a byte such as 0x03 or 0x83 matches no
// enumerator and is refused.
bool known(uint8_t type) {
  switch (type) {
    case 0x00: case 0x80: case 0x01: case 0x81: case 0x02: case 0x82:
      return true;
    default:
      return false;
  }
}

using big_endian::get16;
using big_endian::get32;
using big_endian::put16;
using big_endian::put32;

}  // namespace

Result<void> check(const Reliability& r) {
  if (r.max_retransmits && r.max_lifetime)
    return fail("a channel limits either its retransmissions or its message lifetime, not both");
  // The wire parameter has 32 bits, so only values in this range survive the cast in
  // `open_message`. Zero is accepted.
  if (r.max_lifetime && (r.max_lifetime->count() < 0 || r.max_lifetime->count() > UINT32_MAX))
    return fail(fmt::format("message lifetime of {} ms is out of range", r.max_lifetime->count()));
  return {};
}

// If both limits were set, the retransmission count would win and the lifetime would be lost
// without an error. Unordered with 3 retransmissions gives 0x01 | 0x80 = 0x81 and parameter 3.
OpenMessage open_message(const Reliability& r, uint16_t priority, std::string label, std::string protocol) {
  OpenMessage m;
  uint8_t type = 0x00;
  if (r.max_retransmits) {
    type = 0x01;
    m.reliability_parameter = *r.max_retransmits;
  } else if (r.max_lifetime) {
    type = 0x02;
    m.reliability_parameter = uint32_t(r.max_lifetime->count());
  }
  if (!r.ordered) type |= 0x80;
  m.channel_type = ChannelType(type);
  m.priority = priority;
  m.label = std::move(label);
  m.protocol = std::move(protocol);
  return m;
}

// Type 0x82 with parameter 500 gives unordered delivery and, as 0x82 & 0x7f is 0x02, a lifetime of
// 500 ms. For the reliable types the parameter is ignored.
Reliability reliability_of(const OpenMessage& m) {
  Reliability r;
  auto type = uint8_t(m.channel_type);
  r.ordered = (type & 0x80) == 0;
  switch (type & 0x7f) {
    case 0x01:
      // More retransmissions than SCTP counts are as good as unlimited.
      r.max_retransmits = uint16_t(std::min<uint32_t>(m.reliability_parameter, UINT16_MAX));
      break;
    case 0x02:
      r.max_lifetime = std::chrono::milliseconds(m.reliability_parameter);
      break;
    default:
      break;
  }
  return r;
}

Result<std::vector<uint8_t>> encode(const OpenMessage& m) {
  // The length fields hold 16 bits: without these checks a label of 65536 bytes would be announced
  // as 0.
  if (m.label.size() > UINT16_MAX) return fail(fmt::format("label of {} bytes is too long", m.label.size()));
  if (m.protocol.size() > UINT16_MAX) return fail(fmt::format("protocol of {} bytes is too long", m.protocol.size()));
  std::vector<uint8_t> b;
  b.reserve(kOpenHeader + m.label.size() + m.protocol.size());
  b.push_back(kMessageTypeOpen);
  b.push_back(uint8_t(m.channel_type));
  put16(b, m.priority);
  put32(b, m.reliability_parameter);
  put16(b, uint16_t(m.label.size()));
  put16(b, uint16_t(m.protocol.size()));
  b.insert(b.end(), m.label.begin(), m.label.end());
  b.insert(b.end(), m.protocol.begin(), m.protocol.end());
  return b;
}

std::vector<uint8_t> encode(const AckMessage&) { return {kMessageTypeAck}; }

Result<DcepMessage> parse_dcep(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return fail("empty DCEP message");
  switch (bytes[0]) {
    case kMessageTypeAck:
      if (bytes.size() != 1) return fail(fmt::format("DATA_CHANNEL_ACK of {} bytes (1 expected)", bytes.size()));
      return DcepMessage{AckMessage{}};
    case kMessageTypeOpen:
      break;
    default:
      return fail(fmt::format("unknown DCEP message type 0x{:02x}", bytes[0]));
  }
  if (bytes.size() < kOpenHeader)
    return fail(fmt::format("DATA_CHANNEL_OPEN of {} bytes is shorter than its 12-byte header", bytes.size()));
  if (!known(bytes[1])) return fail(fmt::format("unknown channel type 0x{:02x}", bytes[1]));
  OpenMessage m;
  m.channel_type = ChannelType(bytes[1]);
  m.priority = get16(bytes, 2);
  m.reliability_parameter = get32(bytes, 4);
  size_t label_length = get16(bytes, 8);
  size_t protocol_length = get16(bytes, 10);
  // Trailing bytes are refused as well as missing ones: a 7-byte label with no protocol needs
  // exactly 19 bytes. The sum is at most 131082, so it cannot overflow, and the copies below stay
  // inside the input.
  if (kOpenHeader + label_length + protocol_length != bytes.size())
    return fail(fmt::format("DATA_CHANNEL_OPEN of {} bytes does not hold its {}-byte label and {}-byte protocol "
                            "exactly",
                            bytes.size(), label_length, protocol_length));
  // Copies the bytes, so the parsed message does not depend on the input buffer afterwards.
  auto text = [&](size_t at, size_t n) { return std::string(reinterpret_cast<const char*>(bytes.data()) + at, n); };
  m.label = text(kOpenHeader, label_length);
  m.protocol = text(kOpenHeader + label_length, protocol_length);
  if (!is_valid_utf8(m.label)) return fail("channel label is not valid UTF-8");
  if (!is_valid_utf8(m.protocol)) return fail("channel protocol is not valid UTF-8");
  return DcepMessage{std::move(m)};
}

}  // namespace qs::datachannel
