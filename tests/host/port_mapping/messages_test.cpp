// Byte fixtures of the PCP, NAT-PMP and STUN requests and the tables of how
// router answers are classified.
#include "host/port_mapping/messages.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"

#include "tests/host/port_mapping/hex.h"

namespace qs::host::port_mapping {
namespace {

using test::hex;
using test::with_byte;

// The bytes 01 to 0c are written out again in the hex fixtures and in pcp_answer, so a change here
// has to be made there too.
const MappingNonce kNonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST(PcpRequest, CreateWithoutPreviousMapping) {
  PcpMapRequest req;
  req.client = IpAddr::v4(192, 168, 1, 20);
  req.nonce = kNonce;
  const auto b = encode_pcp_map(req);
  EXPECT_EQ(Bytes(b.begin(), b.end()),
            hex("02 01 0000 00001c20"
                "00000000000000000000ffff c0a80114"
                "0102030405060708090a0b0c"
                "11 000000 bacd bacd"
                "00000000000000000000ffff 00000000"));
}

// Lifetime 0 is what makes this a removal. The internal port stays 0xbacd, while the external
// fields carry the given mapping: 0xc350 is 50000 and cb007107 is 203.0.113.7.
TEST(PcpRequest, RemovalCarriesTheMappingsExternalAddress) {
  const auto b = encode_pcp_map({.client = IpAddr::v4(10, 0, 0, 5),
                                 .nonce = kNonce,
                                 .lifetime = 0,
                                 .external_port = 50000,
                                 .external_ip = IpAddr::v4(203, 0, 113, 7)});
  EXPECT_EQ(Bytes(b.begin(), b.end()),
            hex("02 01 0000 00000000"
                "00000000000000000000ffff 0a000005"
                "0102030405060708090a0b0c"
                "11 000000 bacd c350"
                "00000000000000000000ffff cb007107"));
}

// A well-formed MAP answer for kNonce, UDP, internal port 47821, with the
// given result code, lifetime, external port and external address field.
Bytes pcp_answer(std::uint8_t code, std::string_view lifetime = "00001c20",
                 std::string_view port = "bacd",
                 std::string_view address = "00000000000000000000ffff cb007107") {
  // The tables below patch this layout by offset: result code at byte 3, lifetime at 4, nonce at
  // 24, protocol at 36, internal port at 40, external port at 42 and external address at 44, 60
  // bytes in all. A field added or resized here would shift the bytes they change.
  return hex(std::string("02 81 00 ") + hex_encode(Bytes{code}) + std::string(lifetime) +
             "00000000 000000000000000000000000" + "0102030405060708090a0b0c" + "11 000000 bacd " +
             std::string(port) + std::string(address));
}

// The name becomes the suffix of the gtest test name, so it has to be unique in its table and made
// of letters, digits and underscores.
struct PcpCase {
  std::string name;
  Bytes bytes;
  pcp::Answer expected;
};

class PcpAnswers : public ::testing::TestWithParam<PcpCase> {};

TEST_P(PcpAnswers, Classify) {
  // The comparison covers both the kind of answer and its values, so Failed{2} does not match
  // Failed{14}.
  EXPECT_EQ(parse_mapping_response(GetParam().bytes, kNonce), GetParam().expected);
}

// Keeps the PCP header and cuts off everything from the nonce on.
Bytes first24(Bytes b) {
  b.resize(24);
  return b;
}

// Four bytes are enough to recognise version 0, or code 1 from another version, as unsupported.
// Other answers need the whole 24-byte header: eight bytes with code 2 are ignored, 24 bytes give
// Failed{2} although there is no nonce to check. Once the nonce is there it must match even for an
// error, so OtherNonce, with byte 30 changed from 07 to EE, is ignored. Setting byte 41 to CE
// turns port 47821 into 47822, and protocol 6 is TCP. A lifetime of 0 is still Mapped; the caller
// has to look at it.
INSTANTIATE_TEST_SUITE_P(
    Table, PcpAnswers,
    ::testing::Values(
        PcpCase{"Mapped", pcp_answer(0), pcp::Mapped{IpAddr::v4(203, 0, 113, 7), 47821, 7200}},
        PcpCase{"ThreeBytes", hex("028100"), pcp::Ignored{}},
        PcpCase{"NatPmpOnlyGatewayVersion0", hex("00800003"), pcp::UnsupportedVersion{}},
        PcpCase{"NatPmpVersion0EvenWithCode0", hex("0081000000000000"), pcp::UnsupportedVersion{}},
        PcpCase{"OtherVersionCode1", hex("01810001"), pcp::UnsupportedVersion{}},
        PcpCase{"OtherVersionOtherCode", hex("03810002"), pcp::Ignored{}},
        PcpCase{"ShortHeader", hex("02810002 00000000"), pcp::Ignored{}},
        PcpCase{"NotMapResponse", with_byte(pcp_answer(0), 1, 0x82), pcp::Ignored{}},
        PcpCase{"RequestEcho", with_byte(pcp_answer(0), 1, 0x01), pcp::Ignored{}},
        PcpCase{"ShortCode0", first24(pcp_answer(0)), pcp::Ignored{}},
        PcpCase{"ShortCode1", first24(pcp_answer(1)),
                pcp::UnsupportedVersion{}},
        PcpCase{"ShortNotAuthorized", first24(pcp_answer(2)),
                pcp::Failed{2}},
        PcpCase{"OtherNonce", with_byte(pcp_answer(2), 30, 0xEE), pcp::Ignored{}},
        PcpCase{"OtherProtocol", with_byte(pcp_answer(0), 36, 6), pcp::Ignored{}},
        PcpCase{"OtherInternalPort", with_byte(pcp_answer(0), 41, 0xCE), pcp::Ignored{}},
        PcpCase{"FullCode1", pcp_answer(1), pcp::UnsupportedVersion{}},
        PcpCase{"NotAuthorized", pcp_answer(2), pcp::Failed{2}},
        PcpCase{"UnknownCode", pcp_answer(14), pcp::Failed{14}},
        PcpCase{"Ipv6External", pcp_answer(0, "00001c20", "bacd", "20010db8000000000000000000000001"),
                pcp::NoUsableMapping{}},
        PcpCase{"PortZero", pcp_answer(0, "00001c20", "0000"), pcp::NoUsableMapping{}},
        PcpCase{"AddressZero",
                pcp_answer(0, "00001c20", "bacd", "00000000000000000000ffff 00000000"),
                pcp::NoUsableMapping{}},
        PcpCase{"LifetimeZeroStillMapped", pcp_answer(0, "00000000"),
                pcp::Mapped{IpAddr::v4(203, 0, 113, 7), 47821, 0}},
        PcpCase{"TrailingOptionsAccepted", [] {
                  // Eight zero bytes after the 60 of the answer must not change the result, since
                  // the length is a minimum and not an exact size.
                  Bytes b = pcp_answer(0);
                  b.resize(b.size() + 8, 0);
                  return b;
                }(),
                pcp::Mapped{IpAddr::v4(203, 0, 113, 7), 47821, 7200}}),
    [](const auto& info) { return info.param.name; });

TEST(PcpAnswers, RemovalConfirmation) {
  EXPECT_TRUE(pcp_removal_confirmed(pcp::Mapped{}));
  // A successful answer with external port or address zero parses as NoUsableMapping, and for a
  // removal that is still a success. The three kinds below carry no success for this request.
  EXPECT_TRUE(pcp_removal_confirmed(pcp::NoUsableMapping{}));
  EXPECT_FALSE(pcp_removal_confirmed(pcp::Failed{2}));
  EXPECT_FALSE(pcp_removal_confirmed(pcp::UnsupportedVersion{}));
  EXPECT_FALSE(pcp_removal_confirmed(pcp::Ignored{}));
}

TEST(ResultCodes, PcpNames) {
  EXPECT_EQ(pcp_result_text(2), "NOT_AUTHORIZED");
  EXPECT_EQ(pcp_result_text(7), "NETWORK_FAILURE");
  EXPECT_EQ(pcp_result_text(11), "CANNOT_PROVIDE_EXTERNAL");
  EXPECT_EQ(pcp_result_text(13), "EXCESSIVE_REMOTE_PEERS");
  // 13 is the highest code with a name here. 14 is the first beyond it, and 255 is the largest
  // value the one-byte field can hold.
  EXPECT_EQ(pcp_result_text(14), "an unknown error");
  EXPECT_EQ(pcp_result_text(255), "an unknown error");
}

// NAT-PMP numbers its errors differently from PCP: a network failure is 3 here and 7 there. The
// two protocols therefore cannot share one table.
TEST(ResultCodes, NatPmpTexts) {
  EXPECT_EQ(nat_pmp_result_text(1), "unsupported version");
  EXPECT_EQ(nat_pmp_result_text(2), "not authorized");
  EXPECT_EQ(nat_pmp_result_text(3), "network failure");
  EXPECT_EQ(nat_pmp_result_text(4), "out of resources");
  EXPECT_EQ(nat_pmp_result_text(5), "unsupported opcode");
  EXPECT_EQ(nat_pmp_result_text(6), "an unknown error");
}

TEST(NatPmpRequest, Bytes) {
  const auto a = encode_nat_pmp_address_request();
  EXPECT_EQ(Bytes(a.begin(), a.end()), hex("0000"));
  // The argument is the wanted external port. The internal port stays 0xbacd (47821), as the next
  // request shows, where only the second port becomes 0xbace (47822).
  const auto m = encode_nat_pmp_map(47821);
  EXPECT_EQ(Bytes(m.begin(), m.end()), hex("0001 0000 bacd bacd 00001c20"));
  const auto p = encode_nat_pmp_map(47822);
  EXPECT_EQ(Bytes(p.begin(), p.end()), hex("0001 0000 bacd bace 00001c20"));
  // A removal is the same mapping request with external port 0 and lifetime 0.
  const auto u = encode_nat_pmp_unmap();
  EXPECT_EQ(Bytes(u.begin(), u.end()), hex("0001 0000 bacd 0000 00000000"));
}

struct NatPmpAddressCase {
  std::string name;
  Bytes bytes;
  nat_pmp::AddressAnswer expected;
};
class NatPmpAddressAnswers : public ::testing::TestWithParam<NatPmpAddressCase> {};
TEST_P(NatPmpAddressAnswers, Classify) {
  EXPECT_EQ(parse_nat_pmp_address(GetParam().bytes), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(
    Table, NatPmpAddressAnswers,
    ::testing::Values(
        NatPmpAddressCase{"Address", hex("0080 0000 00001234 0a000001"),
                          nat_pmp::ExternalAddress{IpAddr::v4(10, 0, 0, 1)}},
        NatPmpAddressCase{"Failed", hex("0080 0003 00001234"), nat_pmp::Failed{3}},
        NatPmpAddressCase{"Code0TooShort", hex("0080 0000 00001234 0a00"), nat_pmp::Ignored{}},
        NatPmpAddressCase{"Seven", hex("0080 0000 000012"), nat_pmp::Ignored{}},
        NatPmpAddressCase{"WrongOpcode", hex("0081 0000 00001234 0a000001"), nat_pmp::Ignored{}},
        NatPmpAddressCase{"PcpVersion", hex("0280 0000 00001234 0a000001"), nat_pmp::Ignored{}}),
    [](const auto& info) { return info.param.name; });

struct NatPmpMapCase {
  std::string name;
  Bytes bytes;
  nat_pmp::MapAnswer expected;
};
class NatPmpMapAnswers : public ::testing::TestWithParam<NatPmpMapCase> {};
TEST_P(NatPmpMapAnswers, Classify) {
  EXPECT_EQ(parse_nat_pmp_map(GetParam().bytes), GetParam().expected);
}
// An error is accepted from 8 bytes on, a mapping only with all 16. The internal port is compared
// once both its bytes are there: with 9 bytes the lone ba is disregarded and Failed{4} stands,
// with 10 bytes the port bace (47822) makes the answer somebody else's, even though it carries an
// error. A confirmed removal has no kind of its own and shows as Mapped{0, 0}.
INSTANTIATE_TEST_SUITE_P(
    Table, NatPmpMapAnswers,
    ::testing::Values(
        NatPmpMapCase{"Mapped", hex("0081 0000 00001234 bacd c350 00000e10"),
                      nat_pmp::Mapped{50000, 3600}},
        NatPmpMapCase{"RemovalConfirmed", hex("0081 0000 00001234 bacd 0000 00000000"),
                      nat_pmp::Mapped{0, 0}},
        NatPmpMapCase{"EightBytesCode0", hex("0081 0000 00001234"), nat_pmp::Ignored{}},
        NatPmpMapCase{"NineBytesCode0", hex("0081 0000 00001234 ba"), nat_pmp::Ignored{}},
        NatPmpMapCase{"EightBytesFailed", hex("0081 0002 00001234"), nat_pmp::Failed{2}},
        NatPmpMapCase{"NineBytesFailed", hex("0081 0004 00001234 ba"), nat_pmp::Failed{4}},
        NatPmpMapCase{"OtherInternalPort", hex("0081 0002 00001234 bace"), nat_pmp::Ignored{}},
        NatPmpMapCase{"Code0Fifteen", hex("0081 0000 00001234 bacd c350 00000e"),
                      nat_pmp::Ignored{}},
        NatPmpMapCase{"AddressOpcode", hex("0080 0000 00001234 bacd c350 00000e10"),
                      nat_pmp::Ignored{}}),
    [](const auto& info) { return info.param.name; });

TEST(StunBindingRequest, PlainRequestHasNoAttribute) {
  const auto r = binding_request(false);
  // The header alone: type, length 0, the fixed STUN cookie and a 12-byte transaction ID. The ID
  // returned beside the bytes must equal the one in them, because it is what an answer is matched
  // by.
  ASSERT_EQ(r.bytes.size(), 20u);
  EXPECT_EQ(Bytes(r.bytes.begin(), r.bytes.begin() + 8), hex("0001 0000 2112a442"));
  EXPECT_EQ(Bytes(r.bytes.begin() + 8, r.bytes.end()),
            Bytes(r.transaction_id.begin(), r.transaction_id.end()));
}

TEST(StunBindingRequest, ChangeRequestAsksForOtherAddressAndPort) {
  const auto r = binding_request(true);
  // 20 bytes of header and 8 of attribute. The length field says 8, as it leaves out the header.
  ASSERT_EQ(r.bytes.size(), 28u);
  EXPECT_EQ(Bytes(r.bytes.begin(), r.bytes.begin() + 8), hex("0001 0008 2112a442"));
  // The value 6 combines two flags, 4 for another address and 2 for another port.
  EXPECT_EQ(Bytes(r.bytes.begin() + 20, r.bytes.end()), hex("0003 0004 00000006"));
  // Each request needs its own ID, or a late answer to one could pass for an answer to the other.
  EXPECT_NE(binding_request(true).transaction_id, r.transaction_id);
}

}  // namespace
}  // namespace qs::host::port_mapping
