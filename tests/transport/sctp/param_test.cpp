/*
 * Checks SCTP parameters and error causes, which share a layout of 16-bit type or code, 16-bit
 * length including the 4-byte header, and value. build_param returns the decoded record together
 * with wire_length, the length stated in the input, and the tests keep that apart from the size
 * marshal produces. The two differ where a decoder drops part of a value. Several cases pin which
 * odd inputs are tolerated and which are refused.
 */
#include "transport/sctp/param.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace qs::sctp {
namespace {
using testing::bytes;
using testing::error_kind;

TEST(Param, HeaderTooShort) {
  EXPECT_EQ(error_kind(build_param(bytes({0, 1, 0}))), ErrorKind::ErrParamHeaderTooShort);
  EXPECT_EQ(error_kind(build_param(bytes({0, 1, 0, 3}))), ErrorKind::ErrParamHeaderTooShort);
  // The stated length of 12 exceeds the 8 bytes supplied, and this is reported with the same error
  // as a missing header.
  EXPECT_EQ(error_kind(build_param(bytes({0, 1, 0, 12, 1, 2, 3, 4}))), ErrorKind::ErrParamHeaderTooShort);
}

// The top bit of the type decides what happens to a type with no record. Types 5 and 0x4001 have
// it clear and fail; 0xC006 and 0x8005 have it set and are kept as ParamUnknown, so the
// surrounding chunk can still be decoded.
TEST(Param, TypesWithoutRecord) {
  auto ipv4 = build_param(bytes({0, 5, 0, 8, 127, 0, 0, 1}));
  EXPECT_EQ(error_kind(ipv4), ErrorKind::ErrParamTypeUnhandled);
  EXPECT_EQ(text_of(ipv4.error()), "unhandled ParamType: 5");
  EXPECT_EQ(error_kind(build_param(bytes({0x40, 0x01, 0, 4}))), ErrorKind::ErrParamTypeUnhandled);

  Bytes adaptation = bytes({0xC0, 0x06, 0, 8, 1, 2, 3, 4});
  auto p = build_param(adaptation);
  ASSERT_TRUE(p);
  const auto* u = std::get_if<ParamUnknown>(&p->param);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->typ, 0xC006);
  // The type and raw value are both kept, so an unknown parameter is written back byte for byte.
  EXPECT_EQ(marshal(p->param), adaptation);
  EXPECT_EQ(to_string(p->param), "ParamUnknown( Unknown ParamType b\"\\x01\\x02\\x03\\x04\" )");

  auto padding = build_param(bytes({0x80, 0x05, 0, 4}));
  ASSERT_TRUE(padding);
  EXPECT_TRUE(std::holds_alternative<ParamUnknown>(padding->param));
}

TEST(Param, DecodesFromItsOwnLengthOnly) {
  auto p = build_param(bytes({0, 1, 0, 6, 'h', 'i', 0, 0, 9, 9, 9, 9}));
  ASSERT_TRUE(p);
  // Padding is not included: the next parameter would start at 8, and the caller has to do that
  // rounding.
  EXPECT_EQ(p->wire_length, 6u);
  EXPECT_EQ(std::get<ParamHeartbeatInfo>(p->param).heartbeat_information, bytes({'h', 'i'}));
}

TEST(Param, OutgoingResetRequest) {
  // Length 17 leaves 13 value bytes: 12 fixed ones and half a stream identifier, which is refused.
  // The case below with exactly 12 is valid and has an empty list.
  std::vector<uint8_t> v13 = {0, 13, 0, 17};
  v13.resize(17, 0);
  EXPECT_EQ(error_kind(build_param(bytes(v13))), ErrorKind::ErrUnmarshalSsnResetRequestParam);

  std::vector<uint8_t> v12 = {0, 13, 0, 16, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  auto empty = build_param(bytes(v12));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::get<ParamOutgoingResetRequest>(empty->param).stream_identifiers.empty());

  Param req = ParamOutgoingResetRequest{1, 2, 3, {4, 5}};
  // 4 header bytes, 12 fixed bytes and two 2-byte stream identifiers.
  EXPECT_EQ(marshal(req).size(), 20u);
  EXPECT_EQ(to_string(req), "Outgoing SSN Reset Request Parameter 1 2 3 [4, 5]");
  auto back = build_param(marshal(req));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->param, req);
}

TEST(Param, ReconfigResponse) {
  // A response with 16 value bytes instead of 8. The second half, filled with 0xAA, is accepted
  // but not kept, so encoding gives 12 bytes.
  std::vector<uint8_t> v16 = {0, 16, 0, 20, 0, 0, 0, 7, 0, 0, 0, 1};
  v16.resize(20, 0xAA);
  auto p = build_param(bytes(v16));
  ASSERT_TRUE(p);
  EXPECT_EQ(marshal(p->param).size(), 12u);
  EXPECT_EQ(std::get<ParamReconfigResponse>(p->param).result, ReconfigResult::SuccessPerformed);

  // Result code 9 maps to Unknown instead of failing, whereas a value of 10 bytes, neither 8 nor
  // 16, is refused below.
  auto unknown = build_param(bytes({0, 16, 0, 12, 0, 0, 0, 7, 0, 0, 0, 9}));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(std::get<ParamReconfigResponse>(unknown->param).result, ReconfigResult::Unknown);
  EXPECT_EQ(to_string(ReconfigResult::Unknown), "Unknown ReconfigResult");

  EXPECT_EQ(error_kind(build_param(bytes({0, 16, 0, 14, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0}))),
            ErrorKind::ErrUnmarshalReconfigRespParam);
}

TEST(Param, RequestedHmacAlgorithm) {
  auto both = build_param(bytes({0x80, 0x04, 0, 8, 0, 1, 0, 3}));
  ASSERT_TRUE(both);
  EXPECT_EQ(std::get<ParamRequestedHmacAlgorithm>(both->param).available_algorithms,
            (std::vector<HmacAlgorithm>{HmacAlgorithm::HmacSha128, HmacAlgorithm::HmacSha256}));
  // One unsupported identifier makes the whole parameter fail; it is not skipped.
  EXPECT_EQ(error_kind(build_param(bytes({0x80, 0x04, 0, 6, 0, 2}))), ErrorKind::ErrInvalidAlgorithmType);
  // Length 7 leaves three value bytes: one full identifier and a stray byte that is ignored. The
  // outgoing reset request treats an odd remainder as an error instead.
  auto odd = build_param(bytes({0x80, 0x04, 0, 7, 0, 1, 0, 0}));
  ASSERT_TRUE(odd);
  EXPECT_EQ(std::get<ParamRequestedHmacAlgorithm>(odd->param).available_algorithms.size(), 1u);
}

TEST(Param, ForwardTsnSupportedIgnoresAValue) {
  auto p = build_param(bytes({0xC0, 0, 0, 8, 1, 2, 3, 4}));
  ASSERT_TRUE(p);
  // The value is dropped, but wire_length must still report 8, or a caller would look for the next
  // parameter inside this one.
  EXPECT_EQ(p->wire_length, 8u);
  EXPECT_EQ(marshal(p->param).size(), 4u);
  EXPECT_EQ(to_string(p->param), "Forward TSN supported");
}

TEST(Param, SupportedExtensionsDisplay) {
  Param p = ParamSupportedExtensions{{ChunkType{130}, ChunkType{192}}};
  EXPECT_EQ(to_string(p), "Supported Extensions RECONFIG FORWARD-TSN");
}

TEST(Param, ErrorCauses) {
  EXPECT_EQ(error_kind(ErrorCause::unmarshal(bytes({0, 1, 0, 3}))), ErrorKind::ErrErrorCauseTooSmall);
  // The cause claims 20 bytes and 8 are present, which gives the same error as a length below the
  // header size.
  EXPECT_EQ(error_kind(ErrorCause::unmarshal(bytes({0, 1, 0, 20, 0, 0, 0, 0}))), ErrorKind::ErrErrorCauseTooSmall);
  auto empty = ErrorCause::unmarshal(bytes({0, 12, 0, 4}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->raw.empty());
  EXPECT_EQ(to_string(ErrorCause{99, {}}), "Unknown CauseCode: 99");
  EXPECT_EQ(to_string(ErrorCause{12, {}}), "User Initiated Abort");
}

TEST(Param, FreshStateCookies) {
  auto a = ParamStateCookie::make_new();
  auto b = ParamStateCookie::make_new();
  EXPECT_EQ(a.cookie.size(), 32u);
  EXPECT_EQ(b.cookie.size(), 32u);
  // Two calls must give different cookies, so a fixed or zero-filled value would fail here even
  // though its size is right.
  EXPECT_FALSE(a.cookie == b.cookie);
}

}  // namespace
}  // namespace qs::sctp
