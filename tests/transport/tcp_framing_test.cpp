/*
 * Checks the framing that carries packets over a TCP stream, where each packet follows its length
 * as two bytes, high byte first. One test covers the encoder and its size limit, two feed the
 * decoder partial and joined frames, and the last sends encoder output through the decoder in
 * pieces of several sizes. A decoder keeps unread bytes between calls, so each test creates its
 * own.
 */
#include "transport/tcp_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qs::tcp_framing {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(TcpFraming, FramePacketPrefixesTheLength) {
  EXPECT_EQ(*frame_packet({}), bytes({0x00, 0x00}));
  EXPECT_EQ(*frame_packet(bytes({0x61, 0x62, 0x63})), bytes({0x00, 0x03, 0x61, 0x62, 0x63}));

  const Bytes max(65535, 0x5A);
  const auto framed = frame_packet(max);
  ASSERT_TRUE(framed.has_value());
  ASSERT_EQ(framed->size(), 65537u);
  EXPECT_EQ((*framed)[0], 0xFF);
  EXPECT_EQ((*framed)[1], 0xFF);
  EXPECT_TRUE(std::equal(framed->begin() + 2, framed->end(), max.begin()));

  // 65536 is the first length that two bytes cannot hold, so it is refused instead of wrapping to
  // 0.
  const auto too_big = frame_packet(Bytes(65536, 0));
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error(), error::Error::Other("packet length 65536 exceeds maximum 65535"));
  EXPECT_EQ(too_big.error().to_string(), "packet length 65536 exceeds maximum 65535");
}

TEST(TcpFraming, DecoderWaitsForWholeFrames) {
  TcpFrameDecoder d;
  EXPECT_FALSE(d.next_packet().has_value());
  d.extend_from_slice(bytes({0x00}));
  EXPECT_FALSE(d.next_packet().has_value());  // half a length
  d.extend_from_slice(bytes({0x03, 0x61, 0x62}));
  EXPECT_FALSE(d.next_packet().has_value());  // partial frame stays
  // The count includes the length prefix: two length bytes and two of the three payload bytes.
  EXPECT_EQ(d.buffered(), 4u);
  d.extend_from_slice(bytes({0x63}));
  EXPECT_EQ(d.next_packet(), bytes({0x61, 0x62, 0x63}));
  EXPECT_EQ(d.buffered(), 0u);
  EXPECT_FALSE(d.next_packet().has_value());
  d.extend_from_slice({});
  EXPECT_FALSE(d.next_packet().has_value());
}

TEST(TcpFraming, DecoderSplitsJoinedFrames) {
  TcpFrameDecoder d;
  d.extend_from_slice(bytes({0x00, 0x00, 0x00, 0x01, 0x41}));
  // A frame of length zero yields an empty packet, which is not the same as the missing value that
  // means more data is needed.
  EXPECT_EQ(d.next_packet(), Bytes{});
  EXPECT_EQ(d.next_packet(), bytes({0x41}));
  EXPECT_FALSE(d.next_packet().has_value());

  // Two whole frames and the start of a third in one append.
  d.extend_from_slice(bytes({0x00, 0x02, 1, 2, 0x00, 0x01, 3, 0x00, 0x02, 4}));
  EXPECT_EQ(d.next_packet(), bytes({1, 2}));
  EXPECT_EQ(d.next_packet(), bytes({3}));
  EXPECT_FALSE(d.next_packet().has_value());
  // The decoder still holds 00 02 04, so this one byte completes the third frame.
  d.extend_from_slice(bytes({5}));
  EXPECT_EQ(d.next_packet(), bytes({4, 5}));
}

TEST(TcpFraming, DecoderRoundTripsAnyCutOfTheStream) {
  // The sizes cover an empty packet, one whose length needs both bytes (300 is 01 2C) and the
  // largest allowed.
  std::vector<Bytes> packets = {Bytes{}, Bytes(1, 7), Bytes(300, 9), Bytes(65535, 1), Bytes(2, 3)};
  Bytes stream;
  for (const auto& p : packets) {
    const auto f = *frame_packet(p);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // A cut of 1 splits each length prefix in two, and the last cut delivers the whole stream in one
  // call.
  for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1000}, stream.size()}) {
    TcpFrameDecoder d;
    std::vector<Bytes> got;
    for (std::size_t pos = 0; pos < stream.size(); pos += cut) {
      // The last piece may be shorter. The stream has 65848 bytes, so a cut of 1000 ends with 848.
      const std::size_t n = std::min(cut, stream.size() - pos);
      d.extend_from_slice(std::span(stream).subspan(pos, n));
      while (auto p = d.next_packet()) got.push_back(std::move(*p));
    }
    EXPECT_EQ(got, packets) << "cut " << cut;
    EXPECT_EQ(d.buffered(), 0u);
  }
}

}  // namespace
}  // namespace qs::tcp_framing
