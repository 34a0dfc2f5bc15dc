/*
 * Converts SCTP packets between wire bytes and structures. Reading has two stages:
 * PartialDecode::unmarshal verifies the checksum and looks at the first chunk only, which is
 * enough for routing, and finish later decodes all the chunks. Writing follows one order
 * throughout: a header with a zero checksum, the padded chunks, then seal, which must come last
 * because it covers all the bytes before it.
 */
#include "transport/sctp/packet.h"

#include <fmt/format.h>

#include "transport/sctp/crc32c.h"

namespace qs::sctp {

namespace {
constexpr size_t kHeaderSize = 12;

// Writes zero in the checksum field because the CRC is defined over the packet with that field
// zero; seal then overwrites it.
void put_common_header(std::vector<uint8_t>& b, const CommonHeader& h) {
  put16(b, h.source_port);
  put16(b, h.destination_port);
  put32(b, h.verification_tag);
  put32(b, 0);
}

// Computes the CRC over [start, end) of the buffer (checksum field zero) and
// writes it least-significant byte first.
void seal(std::vector<uint8_t>& b, size_t start) {
  little_endian::set32(b, start + 8, crc32c::value(b.data() + start, b.size() - start));
}

// Padding is counted from packet_start, not from the start of the buffer, which may already hold
// other packets. A 17-byte chunk after the 12-byte header ends at 29 and gets three zero bytes.
template <class C>
Result<void> append_chunk(const C& c, std::vector<uint8_t>& b, size_t packet_start) {
  QS_TRY(marshal_to(c, b));
  put_zeros(b, padding_of(b.size() - packet_start));
  return {};
}
}  // namespace

// Feeds four zeros in place of bytes 8 to 11, so the received packet need not be modified or
// copied. The input must hold at least 12 bytes, or the last size would wrap around; unmarshal
// checks this first.
uint32_t generate_packet_checksum(std::span<const uint8_t> raw) {
  static constexpr uint8_t kZeros[4] = {0, 0, 0, 0};
  uint32_t s = crc32c::extend(crc32c::kInit, raw.data(), 8);
  s = crc32c::extend(s, kZeros, 4);
  s = crc32c::extend(s, raw.data() + kHeaderSize, raw.size() - kHeaderSize);
  return crc32c::finish(s);
}

Result<PartialDecode> PartialDecode::unmarshal(const Bytes& raw) {
  if (raw.size() < kHeaderSize) return fail(ErrorKind::ErrPacketRawTooSmall);
  PartialDecode d;
  d.header.source_port = raw.be16(0);
  d.header.destination_port = raw.be16(2);
  d.header.verification_tag = raw.be32(4);
  const uint32_t their = little_endian::get32(raw.span(), 8);
  if (generate_packet_checksum(raw.span()) != their) return fail(ErrorKind::ErrChecksumMismatch);
  if (raw.size() - kHeaderSize < 4) return fail(ErrorKind::ErrParseSctpChunkNotEnoughData);
  Bytes rest = raw.slice_from(kHeaderSize);
  ChunkHeader first = QS_TRY(ChunkHeader::unmarshal(rest));
  d.first_chunk_type = first.typ.code;
  if (first.typ.code == chunk_code::kInit || first.typ.code == chunk_code::kInitAck) {
    // The tag is the first four bytes of the chunk's value, hence offset 4, just past the chunk
    // header.
    if (first.value_length < 4) return fail(ErrorKind::ErrChunkValueNotLongEnough);
    d.initiate_tag = rest.be32(4);
  } else if (first.typ.code == chunk_code::kCookieEcho) {
    d.cookie = rest.slice(4, first.value_length);
  }
  d.chunk_bytes = std::move(rest);
  return d;
}

Result<Packet> PartialDecode::finish() const {
  Packet p;
  p.source_port = header.source_port;
  p.destination_port = header.destination_port;
  p.verification_tag = header.verification_tag;
  const Bytes& data = chunk_bytes;
  size_t offset = 0;
  while (offset != data.size()) {
    // The padded step can pass the end: a final 17-byte chunk without padding moves the offset to
    // 20, and the packet is rejected. Testing that first also keeps the subtraction from wrapping.
    if (offset > data.size() || data.size() - offset < 4) return fail(ErrorKind::ErrParseSctpChunkNotEnoughData);
    size_t length = data.be16(offset + 2);
    // The length counts the four header bytes, so a smaller one is invalid; a zero would also keep
    // the loop from advancing.
    if (length < 4) return fail(ErrorKind::ErrChunkHeaderInvalidLength);
    if (offset + length > data.size()) return fail(ErrorKind::ErrChunkHeaderNotEnoughSpace);
    Chunk c = QS_TRY(unmarshal_chunk(data.slice(offset, length)));
    // Step by the length on the wire: a record that ignores part of its value
    // (a SHUTDOWN ACK with a body, a HEARTBEAT with trailing bytes) must not
    // shift the start of the next chunk.
    offset += padded(length);
    p.chunks.push_back(std::move(c));
  }
  return p;
}

// An INIT must travel alone and with tag 0; an INIT ACK is exempt from both rules.
Result<void> Packet::check() const {
  if (source_port == 0) return fail(ErrorKind::ErrSctpPacketSourcePortZero);
  if (destination_port == 0) return fail(ErrorKind::ErrSctpPacketDestinationPortZero);
  auto is_init = [](const Chunk& c) {
    const auto* i = std::get_if<ChunkInit>(&c);
    return i != nullptr && !i->is_ack;
  };
  if (chunks.size() == 1 && is_init(chunks[0]) && verification_tag != 0) {
    return fail(ErrorKind::ErrInitChunkVerifyTagNotZero);
  }
  if (chunks.size() > 1) {
    for (const auto& c : chunks) {
      if (is_init(c)) return fail(ErrorKind::ErrInitChunkBundled);
    }
  }
  return {};
}

Result<Bytes> Packet::marshal() const {
  size_t size = kHeaderSize;
  for (const auto& c : chunks) size += padded(4 + value_length(c));
  std::vector<uint8_t> b;
  b.reserve(size);
  put_common_header(b, CommonHeader{verification_tag, source_port, destination_port});
  for (const auto& c : chunks) QS_TRY(append_chunk(c, b, 0));
  seal(b, 0);
  return Bytes::from_vector(std::move(b));
}

// Appends one packet after whatever the buffer holds and returns the buffer's new total size, not
// the packet's length. A null chunk gives a bare header. If marshalling fails, the unsealed bytes
// stay in the buffer.
Result<size_t> write_framed(const CommonHeader& header, const Chunk* chunk, std::vector<uint8_t>& buffer) {
  size_t start = buffer.size();
  put_common_header(buffer, header);
  if (chunk != nullptr) QS_TRY(append_chunk(*chunk, buffer, start));
  seal(buffer, start);
  return buffer.size();
}

Result<size_t> write_framed(const CommonHeader& header, std::span<const ChunkPayloadData> chunks,
                            std::vector<uint8_t>& buffer) {
  size_t start = buffer.size();
  put_common_header(buffer, header);
  for (const auto& c : chunks) QS_TRY(append_chunk(c, buffer, start));
  seal(buffer, start);
  return buffer.size();
}

// The 16 is the DATA chunk's 4-byte header plus 12 bytes of fixed fields. One 5-byte payload gives
// 21, padded to 24, so 36 with the common header.
size_t packet_size(std::span<const ChunkPayloadData> chunks) {
  size_t size = kHeaderSize;
  for (const auto& c : chunks) size += padded(16 + c.user_data.size());
  return size;
}

std::string to_string(const Packet& p) {
  std::string s = fmt::format(
      "Packet:\n        source_port: {}\n        destination_port: {}\n        verification_tag: {}\n        ",
      p.source_port, p.destination_port, p.verification_tag);
  for (const auto& c : p.chunks) s += "Chunk: " + to_string(c);
  return s;
}

}  // namespace qs::sctp
