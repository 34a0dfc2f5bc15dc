// TURN ChannelData messages (RFC 8656 section 12.4): application data to or
// from a peer bound to a channel, with a 4-byte header instead of a STUN
// indication's 36 or more.
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |         Channel Number        |            Length             |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                       Application Data                        |
//   |                               +-------------------------------+
//   |                               |  padding to 4 bytes (optional |
//   +-------------------------------+  over UDP, required over TCP) |
//
// Channel numbers are 0x4000..0x4FFF. Over UDP the padding may be left out;
// a receiver takes the first 4 + Length bytes and ignores what follows, and
// drops a datagram shorter than that.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "transport/error.h"

namespace qs::ice {

inline constexpr std::uint16_t kMinChannelNumber = 0x4000;
inline constexpr std::uint16_t kMaxChannelNumber = 0x4FFF;
inline constexpr std::size_t kChannelDataHeaderSize = 4;

inline bool is_valid_channel_number(std::uint16_t n) { return n >= kMinChannelNumber && n <= kMaxChannelNumber; }

struct ChannelData {
  std::uint16_t channel = kMinChannelNumber;
  std::span<const std::uint8_t> data;  // points into the datagram
};

// Reads one ChannelData datagram. Fails with ErrShortBuffer (fewer than 4
// bytes), ErrInvalidChannelNumber (outside 0x4000..0x4FFF) or
// ErrBadChannelDataLength (the datagram is shorter than the length says).
error::Result<ChannelData> parse_channel_data(std::span<const std::uint8_t> datagram);

// Writes one ChannelData message, with zero padding to a multiple of 4 when
// `pad` (streams) and without it otherwise (UDP). Fails with
// ErrInvalidChannelNumber or, for more than 65535 bytes, ErrPacketTooBig.
error::Result<std::vector<std::uint8_t>> encode_channel_data(std::uint16_t channel, std::span<const std::uint8_t> data,
                                                             bool pad);

}  // namespace qs::ice
