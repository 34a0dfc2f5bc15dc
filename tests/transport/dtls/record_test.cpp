/*
 * Checks the parsing of DTLS record headers against datagrams built byte by byte. The record()
 * helper lays out a header and body, and the tests hand the bytes to read_record_header() for a
 * single header or to read_records() for a whole datagram. The latter gives all the records or one
 * error, and a table pairs malformed datagrams with the error kind each must produce. A last test
 * covers the first-byte check that tells DTLS from other traffic on the same socket.
 */
#include <gtest/gtest.h>

#include "transport/dtls/record.h"

namespace qs::dtls {
namespace {

// Writes the 13-byte header and then the body. The length always matches the body, so a case that
// needs a wrong length has to alter the bytes afterwards.
Bytes record(std::uint8_t type, std::uint16_t version, std::uint16_t epoch, std::uint64_t seq, Bytes body) {
  Bytes out{type, static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version),
            static_cast<std::uint8_t>(epoch >> 8), static_cast<std::uint8_t>(epoch)};
  // The sequence number has 48 bits: shifts 40, 32, 24, 16, 8 and 0 give six bytes, highest first.
  for (int shift = 40; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(seq >> shift));
  out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(RecordHeader, ReadsEveryField) {
  // The bytes within each multi-byte field differ, so a swapped or skipped byte would show. Epoch
  // 0x0102 reads as 258.
  const Bytes r = record(23, kDtls12, 0x0102, 0xa1b2c3d4e5f6, {9, 8, 7});
  auto h = read_record_header(r);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->content_type, ContentType::application_data);
  EXPECT_EQ(h->version, kDtls12);
  EXPECT_EQ(h->epoch, 0x0102);
  EXPECT_EQ(h->sequence, 0xa1b2c3d4e5f6u);
  EXPECT_EQ(h->length, 3);
  EXPECT_EQ(describe(*h), "application_data v=fefd epoch=258 seq=177789161760246 len=3");
}

TEST(RecordHeader, WalksTheRecordsOfADatagram) {
  // Takes 13 + 40 = 53 bytes, so the second header starts at offset 53. The DTLS 1.0 version is
  // accepted here too.
  Bytes d = record(22, kDtls10, 0, 0, Bytes(40, 1));
  const Bytes second = record(20, kDtls12, 0, 1, {1});
  // An empty body is valid, even at the very end of the datagram.
  const Bytes third = record(22, kDtls12, 1, 0, {});
  d.insert(d.end(), second.begin(), second.end());
  d.insert(d.end(), third.begin(), third.end());
  auto all = read_records(d);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].length, 40);
  EXPECT_EQ((*all)[1].content_type, ContentType::change_cipher_spec);
  EXPECT_EQ((*all)[2].epoch, 1);
  EXPECT_EQ((*all)[2].length, 0);
}

struct BadCase {
  std::string name;
  Bytes datagram;
  error::Kind kind;
};

class BadRecord : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadRecord, IsRefused) {
  auto r = read_records(GetParam().datagram);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), GetParam().kind);
}

// A complete 15-byte record followed by a single byte, too few for another header. The good record
// does not save the datagram.
Bytes with_trailing_junk() {
  Bytes d = record(22, kDtls12, 0, 0, {1, 2});
  d.push_back(22);
  return d;
}

// ShortHeader has 12 bytes, one less than a header. Content types 19 and 24 lie just outside the
// accepted range. In LengthOverTheLimit the whole body is present, so only the size limit can
// refuse it.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadRecord,
    ::testing::Values(BadCase{"Empty", {}, error::Kind::ErrDtlspacketInvalidLength},
                      BadCase{"ShortHeader", Bytes(12, 22), error::Kind::ErrDtlspacketInvalidLength},
                      BadCase{"TrailingPartialHeader", with_trailing_junk(), error::Kind::ErrDtlspacketInvalidLength},
                      BadCase{"ContentType19", record(19, kDtls12, 0, 0, {}), error::Kind::ErrInvalidContentType},
                      BadCase{"ContentType24", record(24, kDtls12, 0, 0, {}), error::Kind::ErrInvalidContentType},
                      BadCase{"TlsVersion", record(22, 0x0303, 0, 0, {}), error::Kind::ErrUnsupportedProtocolVersion},
                      BadCase{"Dtls13Version", record(22, 0xfefc, 0, 0, {}),
                              error::Kind::ErrUnsupportedProtocolVersion},
                      BadCase{"LengthPastTheEnd",
                              [] {
                                Bytes d = record(23, kDtls12, 1, 0, {1, 2, 3});
                                // The header still claims 3 bytes while 2 are left.
                                d.pop_back();
                                return d;
                              }(),
                              error::Kind::ErrInvalidPacketLength},
                      BadCase{"LengthOverTheLimit", record(23, kDtls12, 1, 0, Bytes(kMaxRecordFragment + 1)),
                              error::Kind::ErrInvalidPacketLength}),
    [](const auto& info) { return info.param.name; });

// 20 and 63 are the two ends of the range for DTLS. An empty packet has no first byte and must
// give false.
TEST(RecordHeader, DemultiplexesByFirstByte) {
  EXPECT_TRUE(looks_like_dtls(Bytes{20}));
  EXPECT_TRUE(looks_like_dtls(Bytes{63}));
  EXPECT_FALSE(looks_like_dtls(Bytes{0, 1}));   // STUN
  EXPECT_FALSE(looks_like_dtls(Bytes{128}));    // RTP
  EXPECT_FALSE(looks_like_dtls(Bytes{}));
}

}  // namespace
}  // namespace qs::dtls
