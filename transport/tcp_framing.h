// RFC 4571 framing of packets on a TCP stream: each packet is preceded by its
// length as a big-endian 16-bit number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "transport/error.h"

namespace qs::tcp_framing {

// The largest payload one frame can carry.
inline constexpr std::size_t kMaxPayload = 65535;

// The frame of `payload`: its length (big-endian, 16 bits) and the payload.
// A payload above 65535 bytes is refused with the `Other` error
// "packet length <n> exceeds maximum 65535".
error::Result<std::vector<std::uint8_t>> frame_packet(std::span<const std::uint8_t> payload);

// Cuts the bytes received on one TCP connection into packets.
class TcpFrameDecoder {
 public:
  // Appends received bytes.
  void extend_from_slice(std::span<const std::uint8_t> bytes);
  // The next whole packet, or nothing while the buffered bytes do not yet
  // hold a whole frame (the partial frame stays). Call it after each append
  // until it returns nothing.
  std::optional<std::vector<std::uint8_t>> next_packet();
  // Bytes received but not yet returned in a packet.
  std::size_t buffered() const { return buf_.size() - start_; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;  // bytes before this offset have been returned
};

}  // namespace qs::tcp_framing
