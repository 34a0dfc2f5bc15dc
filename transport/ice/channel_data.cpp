/*
 * Reads and writes the 4-byte channel header, two big-endian 16-bit fields, around application
 * data. Both directions refuse a channel number outside the valid range. Parsing copies nothing,
 * so its result is usable only while the datagram's bytes live; encoding builds a new buffer.
 */
#include "transport/ice/channel_data.h"

#include "base/byte_order.h"

namespace qs::ice {

using error::Error;

error::Result<ChannelData> parse_channel_data(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kChannelDataHeaderSize) return qs::unexpected(Error::ErrShortBuffer());
  const std::uint16_t channel = big_endian::get16(datagram, 0);
  if (!is_valid_channel_number(channel)) return qs::unexpected(Error::ErrInvalidChannelNumber());
  const std::size_t length = big_endian::get16(datagram, 2);
  // The header check above keeps this subtraction from wrapping.
  if (datagram.size() - kChannelDataHeaderSize < length) return qs::unexpected(Error::ErrBadChannelDataLength());
  return ChannelData{channel, datagram.subspan(kChannelDataHeaderSize, length)};
}

error::Result<std::vector<std::uint8_t>> encode_channel_data(std::uint16_t channel, std::span<const std::uint8_t> data,
                                                             bool pad) {
  if (!is_valid_channel_number(channel)) return qs::unexpected(Error::ErrInvalidChannelNumber());
  if (data.size() > 0xFFFF) return qs::unexpected(Error::ErrPacketTooBig());
  // The outer % 4 turns 4 into 0: 5 bytes get 3 of padding, 8 get none. The length field leaves
  // padding out.
  const std::size_t padding = pad ? (4 - data.size() % 4) % 4 : 0;
  std::vector<std::uint8_t> out;
  out.reserve(kChannelDataHeaderSize + data.size() + padding);
  big_endian::put16(out, channel);
  big_endian::put16(out, static_cast<std::uint16_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), padding, 0);
  return out;
}

}  // namespace qs::ice
