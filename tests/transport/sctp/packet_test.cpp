/*
 * Checks whole SCTP packets: the 12-byte common header, its checksum and the list of chunks behind
 * it. Decoding runs in two stages, and many cases pin which stage reports an error:
 * PartialDecode::unmarshal verifies the checksum and examines the first chunk, and finish decodes
 * the full list. Malformed input is mostly built with raw_packet, whose valid checksum lets the
 * chunk checks be reached. Packet::check, framing into a shared buffer and the text form are
 * tested apart from that.
 */
#include "transport/sctp/packet.h"

#include <gtest/gtest.h>

#include "base/byte_order.h"
#include "test_util.h"

namespace qs::sctp {
namespace {
using testing::bytes;
using testing::error_kind;

// Builds a packet from raw chunk bytes with a correct checksum.
Bytes raw_packet(std::vector<uint8_t> chunks, uint32_t tag = 1, uint16_t sport = 5000, uint16_t dport = 5000) {
  std::vector<uint8_t> b;
  put16(b, sport);
  put16(b, dport);
  put32(b, tag);
  // Placeholder for the checksum at offset 8, filled in below once the chunks are in place. That
  // field is least significant byte first, unlike the network order of the rest of the header.
  put32(b, 0);
  b.insert(b.end(), chunks.begin(), chunks.end());
  qs::little_endian::set32(b, 8, generate_packet_checksum(b));
  return Bytes::from_vector(std::move(b));
}

TEST(Packet, SizeChecks) {
  // One byte less than the common header. The next case has a full header and a valid checksum but
  // no chunk behind it.
  EXPECT_EQ(error_kind(PartialDecode::unmarshal(Bytes::zeros(11))), ErrorKind::ErrPacketRawTooSmall);
  EXPECT_EQ(error_kind(PartialDecode::unmarshal(raw_packet({}))), ErrorKind::ErrParseSctpChunkNotEnoughData);
}

TEST(Packet, EveryFlippedBitFailsTheChecksum) {
  Packet p{5000, 5000, 99, {ChunkCookieAck{}, ChunkShutdown{5}}};
  auto enc = p.marshal();
  ASSERT_TRUE(enc);
  // Confirms that the untouched packet decodes, so the failures below come from the flipped bit.
  ASSERT_TRUE(PartialDecode::unmarshal(*enc));
  std::vector<uint8_t> raw = enc->to_vector();
  // Covers 12 + 4 + 8 = 24 bytes, or 192 bits, including the checksum field. Flips in ports, chunk
  // types and lengths must also report a mismatch, so the checksum has to be verified before the
  // chunks are examined.
  for (size_t i = 0; i < raw.size() * 8; ++i) {
    auto copy = raw;
    copy[i / 8] ^= uint8_t(1u << (i % 8));
    EXPECT_EQ(error_kind(PartialDecode::unmarshal(bytes(copy))), ErrorKind::ErrChecksumMismatch) << i;
  }
}

TEST(Packet, ChecksumIsLeastSignificantByteFirst) {
  Packet p{1, 2, 3, {ChunkCookieAck{}}};
  auto enc = p.marshal();
  ASSERT_TRUE(enc);
  // Runs over a packet whose checksum is already filled in and still matches it, so the function
  // must treat that field as zero whatever it holds.
  uint32_t crc = generate_packet_checksum(enc->span());
  EXPECT_EQ((*enc)[8], uint8_t(crc));
  EXPECT_EQ((*enc)[11], uint8_t(crc >> 24));
}

TEST(Packet, Padding) {
  // A COOKIE ECHO of length 5 (one cookie byte).
  auto padded_ok = PartialDecode::unmarshal(raw_packet({10, 0, 0, 5, 'c', 0, 0, 0}));
  ASSERT_TRUE(padded_ok);
  EXPECT_TRUE(padded_ok->finish());
  // Without the three padding bytes the first stage still succeeds, since the chunk itself is
  // complete; finish requires the padding, even after the last chunk.
  auto unpadded = PartialDecode::unmarshal(raw_packet({10, 0, 0, 5, 'c'}));
  ASSERT_TRUE(unpadded);
  EXPECT_EQ(error_kind(unpadded->finish()), ErrorKind::ErrParseSctpChunkNotEnoughData);
  EXPECT_EQ(error_kind(PartialDecode::unmarshal(raw_packet({10, 0, 0, 5, 'c', 0, 1, 0}))),
            ErrorKind::ErrChunkHeaderPaddingNonZero);
}

TEST(Packet, UnknownChunkRejectsWholePacket) {
  for (int type : {5, 12, 13, 99}) {
    // The valid COOKIE ACK in front gets the packet through the first stage, which does not look
    // at the second chunk. The failure then appears in finish, and no chunks are returned.
    auto d = PartialDecode::unmarshal(raw_packet({11, 0, 0, 4, uint8_t(type), 0, 0, 4}));
    ASSERT_TRUE(d);
    EXPECT_EQ(error_kind(d->finish()), ErrorKind::ErrUnmarshalUnknownChunkType) << type;
  }
}

TEST(Packet, PartialDecodeFirstChunkFields) {
  auto echo = PartialDecode::unmarshal(raw_packet({10, 0, 0, 7, 'a', 'b', 'c', 0}));
  ASSERT_TRUE(echo);
  // Length 7 gives a 3-byte cookie, so the padding byte must not become part of it.
  EXPECT_EQ(*echo->cookie, bytes({'a', 'b', 'c'}));
  EXPECT_FALSE(echo->initiate_tag);

  ChunkInit init;
  init.initiate_tag = 0xDEADBEEF;
  init.advertised_receiver_window_credit = 1500;
  init.num_inbound_streams = init.num_outbound_streams = 1;
  auto enc = Packet{5000, 5000, 0, {init}}.marshal();
  ASSERT_TRUE(enc);
  auto d = PartialDecode::unmarshal(*enc);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->initiate_tag, 0xDEADBEEFu);
  EXPECT_FALSE(d->cookie);
  EXPECT_EQ(d->first_chunk_type, 1);

  auto other = PartialDecode::unmarshal(raw_packet({11, 0, 0, 4}));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->initiate_tag);
  EXPECT_FALSE(other->cookie);

  // An INIT whose value is too short for the initiate tag.
  EXPECT_FALSE(PartialDecode::unmarshal(raw_packet({1, 0, 0, 6, 0, 0, 0, 0})));
}

TEST(Packet, Checks) {
  ChunkInit init;
  ChunkInit ack;
  ack.is_ack = true;
  ChunkPayloadData data;
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(error_kind((Packet{0, 1, 0, {ChunkCookieAck{}}}).check()), ErrorKind::ErrSctpPacketSourcePortZero);
  EXPECT_EQ(error_kind((Packet{1, 0, 0, {ChunkCookieAck{}}}).check()), ErrorKind::ErrSctpPacketDestinationPortZero);
  EXPECT_EQ(error_kind((Packet{1, 1, 0, {data, init}}).check()), ErrorKind::ErrInitChunkBundled);
  EXPECT_EQ(error_kind((Packet{1, 1, 7, {init}}).check()), ErrorKind::ErrInitChunkVerifyTagNotZero);
  // The single-chunk and zero-tag rules apply to INIT alone. An INIT ACK uses the same type with
  // is_ack set, and may carry a tag and be bundled.
  EXPECT_TRUE((Packet{1, 1, 7, {ack}}).check());
  EXPECT_TRUE((Packet{1, 1, 7, {ack, data}}).check());
}

TEST(Packet, WriteFramedAppendsAnIndependentPacket) {
  std::vector<uint8_t> buf;
  Chunk first = ChunkCookieAck{};
  auto n1 = write_framed(CommonHeader{1, 5000, 5000}, &first, buf);
  ASSERT_TRUE(n1);
  ChunkPayloadData d;
  d.tsn = 5;
  d.user_data = bytes({1, 2, 3, 4, 5});
  std::vector<ChunkPayloadData> datas = {d, d};
  auto n2 = write_framed(CommonHeader{2, 5000, 5000}, datas, buf);
  ASSERT_TRUE(n2);
  // Both results are total buffer lengths, so the second packet's size is their difference. Each
  // DATA chunk has 16 + 5 = 21 bytes and is padded to 24.
  EXPECT_EQ(*n2 - *n1, packet_size(datas));
  Bytes all = Bytes::from_vector(std::move(buf));
  auto p1 = PartialDecode::unmarshal(all.slice(0, *n1));
  ASSERT_TRUE(p1);
  // Decoding the second slice alone shows that its checksum covers its own bytes and not the
  // packet before it.
  auto p2 = PartialDecode::unmarshal(all.slice(*n1, *n2 - *n1));
  ASSERT_TRUE(p2);
  auto full = p2->finish();
  ASSERT_TRUE(full);
  ASSERT_EQ(full->chunks.size(), 2u);
  EXPECT_EQ(std::get<ChunkPayloadData>(full->chunks[1]).user_data, d.user_data);
}

TEST(Packet, Display) {
  Packet p{5000, 5001, 7, {ChunkCookieAck{}, ChunkShutdownAck{}}};
  EXPECT_EQ(to_string(p),
            "Packet:\n        source_port: 5000\n        destination_port: 5001\n        verification_tag: 7\n"
            "        Chunk: COOKIE-ACKChunk: SHUTDOWN-ACK");
}

}  // namespace
}  // namespace qs::sctp
