/*
 * Feeds hand-written bytes to the SCTP chunk decoders and checks the encoders by exact bytes, by
 * length or by decoding their output again. Failures are compared by kind through error_kind, so
 * which error is reported is part of the contract, not just that decoding failed. In the byte
 * lists a chunk starts with its type, its flags and a 16-bit big-endian length that counts the
 * 4-byte header but not the padding after the chunk. Results are guarded with ASSERT_TRUE before
 * they are dereferenced, and the tests share no state.
 */
#include "transport/sctp/chunk.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace qs::sctp {
namespace {
using testing::bytes;
using testing::error_kind;

TEST(ChunkHeader, Checks) {
  EXPECT_EQ(error_kind(ChunkHeader::unmarshal(bytes({0, 0, 0}))), ErrorKind::ErrChunkHeaderTooSmall);
  EXPECT_EQ(error_kind(ChunkHeader::unmarshal(bytes({0, 0, 0, 3}))), ErrorKind::ErrChunkHeaderInvalidLength);
  // The length field claims 12 bytes but 10 are supplied, so the bound comes from the buffer and
  // not from the field.
  EXPECT_EQ(error_kind(ChunkHeader::unmarshal(bytes({0, 0, 0, 12, 0, 0, 0, 0, 0, 0}))),
            ErrorKind::ErrChunkHeaderNotEnoughSpace);
  // Length 6 leaves 6 - 4 = 2 value bytes; the two zeros behind them are padding up to the next
  // multiple of four.
  auto ok = ChunkHeader::unmarshal(bytes({7, 0, 0, 6, 1, 2, 0, 0}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->value_length, 2);
  EXPECT_EQ(error_kind(ChunkHeader::unmarshal(bytes({7, 0, 0, 6, 1, 2, 0, 1}))),
            ErrorKind::ErrChunkHeaderPaddingNonZero);
  // Six bytes follow the value here, more than padding can be, and they are accepted although
  // nonzero. The zero check is expected when fewer than four bytes remain, as in the case above
  // with two.
  EXPECT_TRUE(ChunkHeader::unmarshal(bytes({7, 0, 0, 6, 1, 2, 9, 9, 9, 9, 9, 9})));
}

// ECNE has a name for display even though unmarshal_chunk refuses type 12, so a printable name
// does not mean the type can be decoded.
TEST(ChunkType, Display) {
  EXPECT_EQ(to_string(ChunkType{12}), "ECNE");
  EXPECT_EQ(to_string(ChunkType{13}), "Unknown ChunkType: 13");
  EXPECT_EQ(to_string(ChunkType{255}), "Unknown ChunkType: 255");
}

TEST(ChunkPayloadData, FlagsAndEmptyData) {
  // The low four flag bits each set one of the booleans. Length 16 is the 4-byte header plus 12
  // fixed bytes, which leaves no user data, and that still has to decode.
  auto all = ChunkPayloadData::unmarshal(bytes({0, 0x0F, 0, 16, 0, 0, 0, 5, 0, 1, 0, 2, 0, 0, 0, 51}));
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->unordered && all->beginning_fragment && all->ending_fragment && all->immediate_sack);
  EXPECT_TRUE(all->user_data.empty());
  EXPECT_EQ(all->payload_type, PayloadProtocolIdentifier::String);
  // The same chunk with just the high four flag bits set: they must be ignored, not rejected.
  auto none = ChunkPayloadData::unmarshal(bytes({0, 0xF0, 0, 16, 0, 0, 0, 5, 0, 1, 0, 2, 0, 0, 0, 51}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->unordered || none->beginning_fragment || none->ending_fragment || none->immediate_sack);
}

// An unrecognised payload identifier is not preserved: 52 decodes to Unknown, and Unknown is
// written back as 58. Byte 15 is the last byte of the 32-bit identifier and byte 16 the first byte
// of user data.
TEST(ChunkPayloadData, UnknownIdentifierEncodesAs58) {
  auto d = ChunkPayloadData::unmarshal(bytes({0, 3, 0, 17, 0, 0, 0, 5, 0, 1, 0, 2, 0, 0, 0, 52, 'x'}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload_type, PayloadProtocolIdentifier::Unknown);
  auto enc = marshal(*d);
  ASSERT_TRUE(enc);
  EXPECT_EQ((*enc)[15], 58);
  EXPECT_EQ((*enc)[16], 'x');
}

TEST(ChunkPayloadData, Errors) {
  // The length is valid for DATA, so the type byte 3 alone causes this error; the next case has
  // the right type but 8 bytes where at least 16 are needed.
  EXPECT_EQ(error_kind(ChunkPayloadData::unmarshal(bytes({3, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}))),
            ErrorKind::ErrChunkTypeNotPayloadData);
  EXPECT_EQ(error_kind(ChunkPayloadData::unmarshal(bytes({0, 0, 0, 8, 0, 0, 0, 0}))), ErrorKind::ErrChunkPayloadSmall);
}

// An INIT that passes check(). Tests change one field at a time from here, so each failure can be
// tied to that field. The window of 1500 is the lowest value accepted, as 1499 is refused.
ChunkInit sample_init() {
  ChunkInit i;
  i.initiate_tag = 1;
  i.advertised_receiver_window_credit = 1500;
  i.num_inbound_streams = 1;
  i.num_outbound_streams = 1;
  i.initial_tsn = 77;
  return i;
}

TEST(ChunkInit, DecodingChecks) {
  // Flags must be zero in an INIT; this input differs from the accepted one below in the flag byte
  // alone. The bytes 5, 220 are the window: 5 * 256 + 220 = 1500.
  EXPECT_EQ(error_kind(ChunkInit::unmarshal(bytes({1, 1, 0, 20, 0, 0, 0, 1, 0, 0, 5, 220, 0, 1, 0, 1, 0, 0, 0, 0}))),
            ErrorKind::ErrChunkTypeInitFlagZero);
  auto bare = ChunkInit::unmarshal(bytes({1, 0, 0, 20, 0, 0, 0, 1, 0, 0, 5, 220, 0, 1, 0, 1, 0, 0, 0, 0}));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->params.empty());
  // Length 16 leaves 12 value bytes, four short of the 16 fixed ones, so the initial TSN is
  // absent.
  EXPECT_EQ(error_kind(ChunkInit::unmarshal(bytes({1, 0, 0, 16, 0, 0, 0, 1, 0, 0, 5, 220, 0, 1, 0, 1}))),
            ErrorKind::ErrChunkValueNotLongEnough);
  // Type 2 decodes through the same ChunkInit and is told apart by is_ack. The four bytes after
  // offset 20 are one parameter made of a header with no value.
  auto fwd = ChunkInit::unmarshal(
      bytes({2, 0, 0, 24, 0, 0, 0, 1, 0, 0, 5, 220, 0, 1, 0, 1, 0, 0, 0, 0, 0xC0, 0, 0, 4}));
  ASSERT_TRUE(fwd);
  ASSERT_EQ(fwd->params.size(), 1u);
  EXPECT_TRUE(fwd->is_ack);
  EXPECT_TRUE(std::holds_alternative<ParamForwardTsnSupported>(fwd->params.back()));
}

TEST(ChunkInit, Check) {
  // Decoding does not apply check(): a window of 1499 survives the round trip and is refused when
  // check() is called, so callers have to call it themselves.
  ChunkInit low = sample_init();
  low.advertised_receiver_window_credit = 1499;
  auto enc = marshal(low);
  ASSERT_TRUE(enc);
  auto dec = ChunkInit::unmarshal(*enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(error_kind(dec->check()), ErrorKind::ErrInitAdvertisedReceiver1500);
  ChunkInit zero = sample_init();
  // Two fields are wrong at once to pin the order of the checks: the zero initiate tag is reported
  // before the zero inbound stream count.
  zero.initiate_tag = 0;
  zero.num_inbound_streams = 0;
  EXPECT_EQ(error_kind(zero.check()), ErrorKind::ErrChunkTypeInitInitiateTagZero);
  ChunkInit in0 = sample_init();
  in0.num_inbound_streams = 0;
  EXPECT_EQ(error_kind(in0.check()), ErrorKind::ErrInitInboundStreamRequestZero);
  ChunkInit out0 = sample_init();
  out0.num_outbound_streams = 0;
  EXPECT_EQ(error_kind(out0.check()), ErrorKind::ErrInitOutboundStreamRequestZero);
  EXPECT_TRUE(sample_init().check());
}

TEST(ChunkInit, EncodedLengthsAndPadding) {
  ChunkInit i = sample_init();
  i.set_supported_extensions();
  auto one = marshal(i);
  ASSERT_TRUE(one);
  // 20 bytes of header and fixed fields plus one parameter of 4 + 2 bytes. The last parameter is
  // not padded, neither in the bytes written nor in the length field.
  EXPECT_EQ(one->size(), 26u);
  EXPECT_EQ(one->be16(2), 26);
  // Once another parameter follows, the 6-byte one is padded to 8 and the length counts that
  // padding: 20 + 8 + 4 = 32. The two zero bytes sit at offsets 26 and 27.
  i.params.push_back(ParamForwardTsnSupported{});
  auto two = marshal(i);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->be16(2), 20 + 8 + 4);
  EXPECT_EQ((*two)[26], 0);
  EXPECT_EQ((*two)[27], 0);
  auto back = ChunkInit::unmarshal(*two);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->params, i.params);
}

TEST(ChunkSelectiveAck, Checks) {
  // The fixed part announces two gap blocks, which would take 8 more bytes, but the chunk ends
  // there. The counts must be checked against the length before the blocks are read.
  EXPECT_EQ(error_kind(ChunkSelectiveAck::unmarshal(bytes({3, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 1, 0, 2, 0, 0}))),
            ErrorKind::ErrChunkUnmarshalSack);
  ChunkSelectiveAck s;
  s.cumulative_tsn_ack = 9;
  s.advertised_receiver_window_credit = 1000;
  s.gap_ack_blocks = {{2, 3}, {5, 5}};
  s.duplicate_tsn = {4};
  auto enc = marshal(s);
  ASSERT_TRUE(enc);
  auto dec = ChunkSelectiveAck::unmarshal(*enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->gap_ack_blocks, s.gap_ack_blocks);
  EXPECT_EQ(dec->duplicate_tsn, s.duplicate_tsn);
  EXPECT_EQ(to_string(*dec), "SACK cumTsnAck=9 arwnd=1000 dupTsn=[4]\n gap ack: 2 - 3\n gap ack: 5 - 5");
}

TEST(ChunkShutdown, Checks) {
  // The chunk must be exactly 8 bytes long; four extra bytes inside the stated length are an
  // error, not ignored.
  EXPECT_EQ(error_kind(ChunkShutdown::unmarshal(bytes({7, 0, 0, 12, 0, 0, 0, 1, 0, 0, 0, 0}))),
            ErrorKind::ErrChunkUnmarshalShutdown);
  auto ok = ChunkShutdown::unmarshal(bytes({7, 0, 0, 8, 0, 0, 0, 9}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->cumulative_tsn_ack, 9u);
}

TEST(ChunkHeartbeat, Checks) {
  // A heartbeat without a parameter and one whose parameter is not type 1 fail with different
  // errors.
  EXPECT_EQ(error_kind(ChunkHeartbeat::unmarshal(bytes({4, 0, 0, 4}))), ErrorKind::ErrHeartbeatNotLongEnoughInfo);
  EXPECT_EQ(error_kind(ChunkHeartbeat::unmarshal(bytes({4, 0, 0, 8, 0, 7, 0, 4}))), ErrorKind::ErrHeartbeatParam);
  auto ok = ChunkHeartbeat::unmarshal(bytes({4, 0, 0, 10, 0, 1, 0, 6, 'a', 'b'}));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->params.size(), 1u);
}

// Encoding is where this chunk is validated: zero or two parameters fail on the count, and a
// single parameter of another type fails on its type. The good case has length 4 + 4 + 3 = 11 and
// is written without trailing padding.
TEST(ChunkHeartbeatAck, NeedsExactlyOneHeartbeatInfo) {
  EXPECT_EQ(error_kind(marshal(ChunkHeartbeatAck{})), ErrorKind::ErrHeartbeatAckParams);
  ChunkHeartbeatAck two;
  two.params = {ParamHeartbeatInfo{}, ParamHeartbeatInfo{}};
  EXPECT_EQ(error_kind(marshal(two)), ErrorKind::ErrHeartbeatAckParams);
  ChunkHeartbeatAck cookie;
  cookie.params = {ParamStateCookie{}};
  EXPECT_EQ(error_kind(marshal(cookie)), ErrorKind::ErrHeartbeatAckNotHeartbeatInfo);
  ChunkHeartbeatAck ok;
  ok.params = {ParamHeartbeatInfo{bytes({1, 2, 3})}};
  auto enc = marshal(ok);
  ASSERT_TRUE(enc);
  EXPECT_EQ(*enc, bytes({5, 0, 0, 11, 0, 1, 0, 7, 1, 2, 3}));
}

TEST(ChunkAbort, Causes) {
  auto none = ChunkAbort::unmarshal(bytes({6, 0, 0, 4}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->error_causes.empty());
  // The first cause has length 6 and takes 8 bytes with padding, so the second starts at offset
  // 12. The flag byte 1 is accepted here but is written back as 0, so this chunk does not
  // round-trip byte for byte.
  auto two = ChunkAbort::unmarshal(bytes({6, 1, 0, 16, 0, 13, 0, 6, 'x', 'y', 0, 0, 0, 12, 0, 4}));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->error_causes.size(), 2u);
  EXPECT_EQ(two->error_causes[0].raw, bytes({'x', 'y'}));
  EXPECT_EQ(two->error_causes[1].code, 12);
  EXPECT_EQ(to_string(*two), "ABORT\n - Protocol Violation\n - User Initiated Abort");
  auto enc = marshal(*two);
  ASSERT_TRUE(enc);
  EXPECT_EQ(*enc, bytes({6, 0, 0, 16, 0, 13, 0, 6, 'x', 'y', 0, 0, 0, 12, 0, 4}));
}

TEST(ChunkForwardTsn, Streams) {
  auto none = ChunkForwardTsn::unmarshal(bytes({192, 0, 0, 8, 0, 0, 0, 5}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->streams.empty());
  // Each stream entry takes four bytes. Two remain after the new cumulative TSN, and a partial
  // entry is an error.
  EXPECT_EQ(error_kind(ChunkForwardTsn::unmarshal(bytes({192, 0, 0, 10, 0, 0, 0, 5, 0, 1}))),
            ErrorKind::ErrChunkTooShort);
  ChunkForwardTsn f{7, {{1, 2}, {3, 4}}};
  auto enc = marshal(f);
  ASSERT_TRUE(enc);
  auto dec = ChunkForwardTsn::unmarshal(*enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->streams, f.streams);
  EXPECT_EQ(to_string(f), "FORWARD-TSN\nNew Cumulative TSN: 7\n - si=1, ssn=2\n - si=3, ssn=4");
}

TEST(ChunkReconfig, SecondParameterOffsets) {
  // First parameter with a 6-byte value: the second starts at chunk offset 16.
  auto a = ChunkReconfig::unmarshal(bytes({130, 0, 0, 28, 0x80, 0x02, 0, 10, 1, 2, 3, 4, 5, 6, 0, 0,
                                           0, 16, 0, 12, 0, 0, 0, 1, 0, 0, 0, 1}));
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->param_b.has_value());
  EXPECT_EQ(std::get<ParamReconfigResponse>(*a->param_b).result, ReconfigResult::SuccessPerformed);

  // The first parameter is a 20-byte response ending at 4 + 20 = 24. Its decoded form encodes to
  // 12 bytes, so finding the second parameter from the re-encoded size would give 16; the offset
  // has to come from the length on the wire.
  std::vector<uint8_t> v = {130, 0, 0, 36, 0, 16, 0, 20, 0, 0, 0, 1, 0, 0, 0, 6};
  v.resize(24, 0);
  for (int x : {0, 16, 0, 12, 0, 0, 0, 2, 0, 0, 0, 2}) v.push_back(uint8_t(x));
  auto b = ChunkReconfig::unmarshal(bytes(v));
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->param_b.has_value());
  EXPECT_EQ(std::get<ParamReconfigResponse>(*b->param_b).reconfig_response_sequence_number, 2u);

  // A default ChunkReconfig holds no usable first parameter and cannot be encoded, while param_b
  // is optional.
  EXPECT_EQ(error_kind(marshal(ChunkReconfig{})), ErrorKind::ErrChunkReconfigInvalidParamA);
  // The first parameter has 4 + 2 bytes and is padded to 8 because another follows, which gives 4
  // + 8 + 12 = 24.
  ChunkReconfig two{Param{ParamRandom{bytes({1, 2})}}, Param{ParamReconfigResponse{3, ReconfigResult::Denied}}};
  auto enc = marshal(two);
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->size(), 4u + 8 + 12);
  auto round = ChunkReconfig::unmarshal(*enc);
  ASSERT_TRUE(round);
  EXPECT_EQ(*round->param_b, *two.param_b);
}

TEST(Chunk, MarshalToReturnsTotalLength) {
  std::vector<uint8_t> buf(12, 0);
  auto n = marshal_to(ChunkCookieAck{}, buf);
  ASSERT_TRUE(n);
  // The result is the buffer's total length, 12 bytes already present plus 4 written, and not the
  // number of bytes added.
  EXPECT_EQ(*n, 16u);
}

TEST(Chunk, UnknownTypesAreRefused) {
  // Type 5 is in this list although ChunkHeartbeatAck can be encoded: it can be sent but not
  // decoded.
  for (int type : {5, 12, 13, 200}) {
    EXPECT_EQ(error_kind(unmarshal_chunk(bytes({type, 0, 0, 4}))), ErrorKind::ErrUnmarshalUnknownChunkType) << type;
  }
}

}  // namespace
}  // namespace qs::sctp
