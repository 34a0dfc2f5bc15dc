#include "transport/ice/channel_data.h"

namespace qs::ice {

using error::Error;

error::Result<ChannelData> parse_channel_data(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kChannelDataHeaderSize) return qs::unexpected(Error::ErrShortBuffer());
  const auto channel = static_cast<std::uint16_t>(datagram[0] << 8 | datagram[1]);
  if (!is_valid_channel_number(channel)) return qs::unexpected(Error::ErrInvalidChannelNumber());
  const std::size_t length = static_cast<std::size_t>(datagram[2] << 8 | datagram[3]);
  if (datagram.size() - kChannelDataHeaderSize < length) return qs::unexpected(Error::ErrBadChannelDataLength());
  return ChannelData{channel, datagram.subspan(kChannelDataHeaderSize, length)};
}

error::Result<std::vector<std::uint8_t>> encode_channel_data(std::uint16_t channel, std::span<const std::uint8_t> data,
                                                             bool pad) {
  if (!is_valid_channel_number(channel)) return qs::unexpected(Error::ErrInvalidChannelNumber());
  if (data.size() > 0xFFFF) return qs::unexpected(Error::ErrPacketTooBig());
  const std::size_t padding = pad ? (4 - data.size() % 4) % 4 : 0;
  std::vector<std::uint8_t> out;
  out.reserve(kChannelDataHeaderSize + data.size() + padding);
  out.push_back(static_cast<std::uint8_t>(channel >> 8));
  out.push_back(static_cast<std::uint8_t>(channel));
  out.push_back(static_cast<std::uint8_t>(data.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), padding, 0);
  return out;
}

}  // namespace qs::ice
