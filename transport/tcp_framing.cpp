/*
 * Turns payloads into length-prefixed frames and cuts a received byte stream back into packets.
 * The decoder appends to one buffer and consumes frames by advancing an offset, so taking a packet
 * does not shift the remaining bytes. Consumed bytes leave the buffer at the next append, or once
 * it is fully read.
 */
#include "transport/tcp_framing.h"

#include <fmt/core.h>

#include "base/byte_order.h"
namespace qs::tcp_framing {

error::Result<std::vector<std::uint8_t>> frame_packet(std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxPayload) {
    return unexpected(error::Error::Other(
        fmt::format("packet length {} exceeds maximum {}", payload.size(), kMaxPayload)));
  }
  std::vector<std::uint8_t> frame;
  frame.reserve(2 + payload.size());
  // The size check above keeps this cast from truncating the length.
  big_endian::put16(frame, static_cast<std::uint16_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

void TcpFrameDecoder::extend_from_slice(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  // Drop the bytes already returned before growing, so the buffer holds at
  // most one partial frame plus what was just received.
  if (start_ != 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

std::optional<std::vector<std::uint8_t>> TcpFrameDecoder::next_packet() {
  const std::size_t have = buffered();
  if (have < 2) return std::nullopt;
  const std::size_t len = big_endian::get16(buf_, start_);
  // Returning before `start_` moves lets the same length be read again after more bytes arrive. A
  // length of 0 yields an empty packet, which differs from nothing.
  if (have < len + 2) return std::nullopt;
  const auto first = buf_.begin() + static_cast<std::ptrdiff_t>(start_ + 2);
  std::vector<std::uint8_t> packet(first, first + static_cast<std::ptrdiff_t>(len));
  start_ += len + 2;
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  }
  return packet;
}

}  // namespace qs::tcp_framing
