// The Data Channel Establishment Protocol (RFC 8832): the two messages that
// open a channel on an SCTP stream, sent with payload protocol 50.
//
// DATA_CHANNEL_OPEN:
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |  Type = 0x03  |  Channel Type |            Priority           |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                    Reliability Parameter                      |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |         Label Length          |       Protocol Length         |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                    Label (UTF-8, not padded)                  |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                  Protocol (UTF-8, not padded)                 |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// DATA_CHANNEL_ACK: one byte, 0x02.
//
// Channel types: 0x00 reliable, 0x01 partially reliable by retransmissions
// (the parameter is their maximum), 0x02 partially reliable by lifetime (the
// parameter is in milliseconds); 0x80 added for unordered delivery.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"

namespace qs::datachannel {

// How a channel delivers: ordered or not, and at most one limit on the
// effort spent on a message (none: reliable).
struct Reliability {
  bool ordered = true;
  std::optional<uint16_t> max_retransmits;
  std::optional<std::chrono::milliseconds> max_lifetime;

  friend bool operator==(const Reliability&, const Reliability&) = default;
};

// Both limits at once, or a lifetime beyond 32 bits of milliseconds, are
// refused.
Result<void> check(const Reliability& r);

enum class ChannelType : uint8_t {
  Reliable = 0x00,
  ReliableUnordered = 0x80,
  PartialReliableRexmit = 0x01,
  PartialReliableRexmitUnordered = 0x81,
  PartialReliableTimed = 0x02,
  PartialReliableTimedUnordered = 0x82,
};

// Priorities of RFC 8831 section 6.4.
inline constexpr uint16_t kPriorityBelowNormal = 128;
inline constexpr uint16_t kPriorityNormal = 256;
inline constexpr uint16_t kPriorityHigh = 512;
inline constexpr uint16_t kPriorityExtraHigh = 1024;

struct OpenMessage {
  ChannelType channel_type = ChannelType::Reliable;
  uint16_t priority = kPriorityNormal;
  uint32_t reliability_parameter = 0;
  std::string label;
  std::string protocol;
  friend bool operator==(const OpenMessage&, const OpenMessage&) = default;
};

struct AckMessage {
  friend bool operator==(const AckMessage&, const AckMessage&) = default;
};

using DcepMessage = std::variant<OpenMessage, AckMessage>;

inline constexpr uint8_t kMessageTypeAck = 0x02;
inline constexpr uint8_t kMessageTypeOpen = 0x03;

// The channel type and parameter of a reliability, and back.
OpenMessage open_message(const Reliability& r, uint16_t priority, std::string label, std::string protocol);
Reliability reliability_of(const OpenMessage& m);

// Refuses labels or protocols longer than 65535 bytes.
Result<std::vector<uint8_t>> encode(const OpenMessage& m);
std::vector<uint8_t> encode(const AckMessage& m);

// Strict: a known type, a known channel type, lengths that match the
// message exactly, UTF-8 label and protocol.
Result<DcepMessage> parse_dcep(std::span<const uint8_t> bytes);

}  // namespace qs::datachannel
