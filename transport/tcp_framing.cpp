#include "transport/tcp_framing.h"

#include <fmt/core.h>

namespace qs::tcp_framing {

error::Result<std::vector<std::uint8_t>> frame_packet(std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxPayload) {
    return unexpected(error::Error::Other(
        fmt::format("packet length {} exceeds maximum {}", payload.size(), kMaxPayload)));
  }
  std::vector<std::uint8_t> frame;
  frame.reserve(2 + payload.size());
  frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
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
  const std::size_t len = (std::size_t{buf_[start_]} << 8) | buf_[start_ + 1];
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
