/*
 * Exercises the DNS message encoder and parser on messages built byte by byte, so that malformed
 * input the encoder would never write can be tested too. The helpers start with a 12-byte header,
 * and the tests append names, questions and records to it. Offsets inside names count from the
 * start of the message, so the first name after the header is at offset 12. One group of tests
 * checks what is read or written correctly, and a table of broken messages checks which error each
 * one gives.
 */
#include "transport/ice/dns_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qs::ice::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds the fixed header with id 0 and the flags in network byte order. The high byte of each
// count is written as zero, so a count must stay below 256.
Bytes header(std::uint16_t flags, std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0, std::uint16_t ar = 0) {
  return {0, 0, static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags),
          0, static_cast<std::uint8_t>(qd), 0, static_cast<std::uint8_t>(an),
          0, static_cast<std::uint8_t>(ns), 0, static_cast<std::uint8_t>(ar)};
}

void append(Bytes& b, std::initializer_list<std::uint8_t> more) { b.insert(b.end(), more); }

TEST(DnsMessage, QueryRoundTrips) {
  Message m;
  m.id = 0x1234;
  m.questions.push_back({"host-1.local", kTypeA, kClassIn});
  m.questions.push_back({"host-1.local", kTypeAaaa, kClassIn | kClassTopBit});
  auto bytes = encode_message(m);
  ASSERT_TRUE(bytes);
  // "host-1.local" takes 1 + 6 + 1 + 5 bytes and a closing zero, 14 in all, followed by 2 bytes of
  // type and 2 of class. The total of 48 holds only because the second, identical name is written
  // in full and not as a pointer.
  EXPECT_EQ(bytes->size(), 12u + 2 * (14 + 4));
  auto back = parse_message(*bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, m);
}

TEST(DnsMessage, ResponseWithCompressedNameAndAddresses) {
  // One A answer named in full, one AAAA answer whose name points at it.
  Bytes b = header(0x8400, 0, 2);
  append(b, {3, 'a', 'b', 'c', 5, 'l', 'o', 'c', 'a', 'l', 0});  // at offset 12
  // Type A, class IN with its top bit set, a lifetime of 120 seconds and 4 bytes of address. The
  // top bit must not stop record_address from seeing class IN.
  append(b, {0, 1, 0x80, 1, 0, 0, 0, 120, 0, 4, 192, 0, 2, 7});
  // 0xC0 marks a pointer and 12 is its target, the name above. Type 28 is AAAA, and the 16 data
  // bytes added below, fifteen zeros and a one, spell ::1.
  append(b, {0xC0, 12, 0, 28, 0, 1, 0, 0, 0, 120, 0, 16});
  for (int i = 0; i < 15; ++i) b.push_back(0);
  b.push_back(1);
  auto m = parse_message(b);
  ASSERT_TRUE(m) << m.error().to_string();
  ASSERT_EQ(m->answers.size(), 2u);
  EXPECT_TRUE(m->is_response());
  EXPECT_EQ(m->answers[0].name, "abc.local");
  EXPECT_EQ(m->answers[1].name, "abc.local");
  EXPECT_EQ(record_address(m->answers[0]), transport::IpAddr::v4(192, 0, 2, 7));
  EXPECT_EQ(record_address(m->answers[1])->to_string(), "::1");
}

TEST(DnsMessage, OddLabelBytesAreEscaped) {
  Bytes b = header(0x8400, 1, 0);
  append(b, {4, 'a', '.', ' ', 0xC3, 0, 0, 1, 0, 1});
  auto m = parse_message(b);
  ASSERT_TRUE(m);
  // Bytes that would be ambiguous in text become a backslash and three decimal digits: '.' is 46,
  // the space 32 and 0xC3 195. Without this, a dot inside a label would look like a break between
  // two labels.
  EXPECT_EQ(m->questions[0].name, "a\\046\\032\\195");
}

TEST(DnsMessage, AddressOnlyFromMatchingSizeAndClass) {
  // Three data bytes cannot be an IPv4 address, so the type alone is not enough to yield one.
  Record r{"x.local", kTypeA, kClassIn, 0, {1, 2, 3}};
  EXPECT_FALSE(record_address(r));
  r.data = {1, 2, 3, 4};
  r.klass = 3;  // CHAOS
  EXPECT_FALSE(record_address(r));
  r.klass = kClassIn | kClassTopBit;
  EXPECT_EQ(record_address(r), transport::IpAddr::v4(1, 2, 3, 4));
}

TEST(DnsMessage, NamesCompareWithoutCase) {
  EXPECT_TRUE(same_name("ABC.Local", "abc.local."));
  EXPECT_FALSE(same_name("abc.local", "abd.local"));
}

struct Bad {
  std::string name;
  Bytes bytes;
  error::Kind kind;
};

Bytes with(Bytes b, std::initializer_list<std::uint8_t> more) {
  append(b, more);
  return b;
}

// Each label is within the 63-byte limit, so only the total length can fail: 5 * 61 + 1 = 306
// bytes, over the 255 allowed for a name.
Bytes long_name_question() {
  Bytes b = header(0, 1, 0);
  for (int i = 0; i < 5; ++i) {
    b.push_back(60);
    for (int j = 0; j < 60; ++j) b.push_back('x');
  }
  append(b, {0, 0, 1, 0, 1});
  return b;
}

// Reading question n follows n pointers, so the last one follows exactly `hops`. The first
// question takes 7 bytes and the others 6, which puts the names at 12, 19, 25 and so on. The
// target must fit in one byte; with 11 hops the largest is 73.
Bytes pointer_chain(int hops) {
  // A name at offset 12, then `hops` records each pointing at the one before.
  Bytes b = header(0, static_cast<std::uint16_t>(hops + 1), 0);
  append(b, {1, 'a', 0, 0, 1, 0, 1});
  std::size_t prev = 12;
  for (int i = 0; i < hops; ++i) {
    const std::size_t here = b.size();
    append(b, {0xC0, static_cast<std::uint8_t>(prev), 0, 1, 0, 1});
    prev = here;
  }
  return b;
}

class DnsMessageBad : public ::testing::TestWithParam<Bad> {};

TEST_P(DnsMessageBad, IsRefused) {
  auto m = parse_message(GetParam().bytes);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), GetParam().kind) << m.error().to_string();
}

// Pointers must lead backwards, so one to its own offset 12 and one ahead to 14 both fail, which
// rules out loops. "AnswerCountBeyondMessage" carries 11 bytes, room for one smallest record, yet
// claims nine. "RecordDataPastEnd" announces 9 data bytes and supplies 8.
INSTANTIATE_TEST_SUITE_P(
    Messages, DnsMessageBad,
    ::testing::Values(
        Bad{"ShortHeader", {0, 0, 0}, error::Kind::ErrSectionHeader},
        Bad{"QuestionCountBeyondMessage", header(0, 200, 0), error::Kind::ErrTooManyQuestions},
        Bad{"AnswerCountBeyondMessage", with(header(0x8400, 0, 9), {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0}),
            error::Kind::ErrTooManyAnswers},
        Bad{"LabelPastEnd", with(header(0, 1, 0), {10, 'a', 'b', 0, 0, 0}), error::Kind::ErrSegTooLong},
        Bad{"NameWithoutEnd", with(header(0, 1, 0), {1, 'a', 1, 'b', 1}), error::Kind::ErrSegTooLong},
        Bad{"PointerToItself", with(header(0, 1, 0), {0xC0, 12, 0, 1, 0, 1}), error::Kind::ErrInvalidPtr},
        Bad{"PointerForward", with(header(0, 1, 0), {0xC0, 14, 0, 0, 1, 0, 1}), error::Kind::ErrInvalidPtr},
        Bad{"PointerCutShort", with(header(0, 1, 0), {5, 'a', 'b', 'c', 'd', 'e', 0xC0}), error::Kind::ErrInvalidPtr},
        Bad{"ReservedLabelType", with(header(0, 1, 0), {0x40, 0, 0, 1, 0, 1}), error::Kind::ErrReserved},
        Bad{"TooManyPointers", pointer_chain(11), error::Kind::ErrTooManyPtr},
        Bad{"NameOver255Bytes", long_name_question(), error::Kind::InvalidDnsName},
        Bad{"RecordDataPastEnd",
            with(header(0x8400, 0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8}),
            error::Kind::ErrResourceLen}),
    [](const ::testing::TestParamInfo<Bad>& info) { return info.param.name; });

// Together with the "TooManyPointers" row, which uses 11, this fixes the limit at exactly ten
// pointers in one name.
TEST(DnsMessage, TenPointersAreEnough) {
  auto m = parse_message(pointer_chain(10));
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->questions.back().name, "a");
}

TEST(DnsMessage, EncoderRefusesBadLabels) {
  Message m;
  m.questions.push_back({"a..local", kTypeA, kClassIn});
  EXPECT_EQ(encode_message(m).error().kind(), error::Kind::ErrZeroSegLen);
  // 64 bytes is one more than a label may have.
  m.questions[0].name = std::string(64, 'x');
  m.questions[0].name.append(".local");
  EXPECT_EQ(encode_message(m).error().kind(), error::Kind::ErrSegTooLong);
}

}  // namespace
}  // namespace qs::ice::dns
