/*
 * Translates SCTP chunks between wire bytes and typed records. Decoding enters at unmarshal_chunk,
 * which picks the record by the type byte; the record's decoder validates the header, then reads
 * fixed offsets or walks a list of parameters or causes. Encoding appends a header and the same
 * fields to a growing buffer. The length written there has to match what value_length reports and
 * what is then appended, so a layout change touches decoder, value_length and marshal_to together.
 * Padding after the end of a chunk is neither written nor counted here.
 */
#include "transport/sctp/chunk.h"

#include <fmt/format.h>

namespace qs::sctp {

// ---- header ---------------------------------------------------------------

Result<ChunkHeader> ChunkHeader::unmarshal(const Bytes& input) {
  if (input.size() < 4) return fail(ErrorKind::ErrChunkHeaderTooSmall);
  ChunkHeader h;
  h.typ = ChunkType{input[0]};
  h.flags = input[1];
  uint16_t length = input.be16(2);
  // The length on the wire includes the four header bytes, so 4 means an empty value, and a
  // smaller number would wrap in the subtraction at the end. A length of 10 gives a value_length
  // of 6.
  if (length < 4) return fail(ErrorKind::ErrChunkHeaderInvalidLength);
  // The record decoders depend on this check: after it, all of input[4, 4 + value_length) is
  // present.
  if (input.size() < length) return fail(ErrorKind::ErrChunkHeaderNotEnoughSpace);
  // One to three bytes beyond the length are this chunk's padding and must
  // be zero; four or more belong to the next chunk.
  size_t extra = input.size() - length;
  // A length of 10 in 12 bytes of input leaves 2 bytes to check; in 14 bytes it leaves 4, which
  // are not looked at.
  if (extra > 0 && extra < 4) {
    for (size_t i = length; i < input.size(); ++i) {
      if (input[i] != 0) return fail(ErrorKind::ErrChunkHeaderPaddingNonZero);
    }
  }
  h.value_length = uint16_t(length - 4);
  return h;
}

std::string to_string(const ChunkHeader& h) { return to_string(h.typ); }

namespace {

// Header decoding followed by the record's own type check.
Result<ChunkHeader> expect(const Bytes& input, uint8_t code, ErrorKind wrong_type) {
  ChunkHeader h = QS_TRY(ChunkHeader::unmarshal(input));
  // Header errors win over a wrong type, because the header has been fully decoded by now.
  if (h.typ.code != code) return fail(wrong_type);
  return h;
}

// `length` is the whole chunk including these four bytes, unlike ChunkHeader::value_length. The
// field has 16 bits, so callers must stay within 65535.
void write_header(std::vector<uint8_t>& b, uint8_t type, uint8_t flags, size_t length) {
  put8(b, type);
  put8(b, flags);
  put16(b, uint16_t(length));
}

// Error causes from byte 4 to the end of the value, each padded.
Result<std::vector<ErrorCause>> causes_of(const Bytes& input, const ChunkHeader& h) {
  std::vector<ErrorCause> causes;
  // Measured from the start of the chunk, so the chunk's own trailing padding stays out of the
  // list.
  size_t end = 4 + size_t(h.value_length);
  size_t offset = 4;
  // A cause needs at least its 4-byte header; a shorter tail is ignored, not reported.
  while (offset + 4 <= end) {
    ErrorCause c = QS_TRY(ErrorCause::unmarshal(input.slice(offset, end - offset)));
    // A cause of length 6 moves the offset by 8. After the last cause this may step past `end`,
    // which simply stops the loop.
    offset += padded(c.length());
    causes.push_back(std::move(c));
  }
  return causes;
}

// Padding counts between causes but not after the last one: lengths 6 and 5 give 6 + 2 + 5 = 13.
// write_causes has to produce exactly this many bytes, since the chunk header is written from this
// sum.
size_t causes_value_length(const std::vector<ErrorCause>& causes) {
  size_t n = 0;
  for (size_t i = 0; i < causes.size(); ++i) {
    n += causes[i].length();
    if (i + 1 < causes.size()) n += padding_of(causes[i].length());
  }
  return n;
}

// Depends on each cause appending exactly length() bytes; otherwise the next cause would start at
// an offset where causes_of does not look for it.
void write_causes(std::vector<uint8_t>& b, const std::vector<ErrorCause>& causes) {
  for (size_t i = 0; i < causes.size(); ++i) {
    causes[i].marshal_to(b);
    if (i + 1 < causes.size()) put_zeros(b, padding_of(causes[i].length()));
  }
}

std::string causes_text(const char* type, const std::vector<ErrorCause>& causes) {
  std::string s = type;
  for (const auto& c : causes) s += "\n - " + to_string(c);
  return s;
}

}  // namespace

// ---- DATA -----------------------------------------------------------------

PayloadProtocolIdentifier ppi_from_u32(uint32_t v) {
  // Any number not listed, 58 included, becomes Unknown, and the received number is not kept in
  // the record.
  switch (v) {
    case 50: return PayloadProtocolIdentifier::Dcep;
    case 51: return PayloadProtocolIdentifier::String;
    case 53: return PayloadProtocolIdentifier::Binary;
    case 56: return PayloadProtocolIdentifier::StringEmpty;
    case 57: return PayloadProtocolIdentifier::BinaryEmpty;
    default: return PayloadProtocolIdentifier::Unknown;
  }
}

std::string to_string(PayloadProtocolIdentifier p) {
  switch (p) {
    case PayloadProtocolIdentifier::Dcep: return "WebRTC DCEP";
    case PayloadProtocolIdentifier::String: return "WebRTC String";
    case PayloadProtocolIdentifier::Binary: return "WebRTC Binary";
    case PayloadProtocolIdentifier::StringEmpty: return "WebRTC String (Empty)";
    case PayloadProtocolIdentifier::BinaryEmpty: return "WebRTC Binary (Empty)";
    default: return "Unknown Payload Protocol Identifier";
  }
}

namespace data_flag {
// Bits of the header's flags byte. A message that fits in one chunk is both its beginning and its
// end, giving 3; sent unordered it is 7.
constexpr uint8_t kEnding = 1, kBeginning = 2, kUnordered = 4, kImmediateSack = 8;
}

Result<ChunkPayloadData> ChunkPayloadData::unmarshal(const Bytes& input) {
  ChunkHeader h = QS_TRY(expect(input, chunk_code::kPayloadData, ErrorKind::ErrChunkTypeNotPayloadData));
  // The input may run past the declared length, so both sizes are tested. This one covers the
  // fixed reads below (4 header bytes plus 12 of fields); the next one keeps `value_length - 12`
  // from going negative.
  if (input.size() < 16) return fail(ErrorKind::ErrChunkPayloadSmall);
  if (h.value_length < 12) return fail(ErrorKind::ErrChunkUnmarshalPayloadData);
  ChunkPayloadData d;
  d.ending_fragment = h.flags & data_flag::kEnding;
  d.beginning_fragment = h.flags & data_flag::kBeginning;
  d.unordered = h.flags & data_flag::kUnordered;
  d.immediate_sack = h.flags & data_flag::kImmediateSack;
  d.tsn = input.be32(4);
  d.stream_identifier = input.be16(8);
  d.stream_sequence_number = input.be16(10);
  d.payload_type = ppi_from_u32(input.be32(12));
  // Shares the packet's storage, so holding the payload keeps that storage alive. A value_length
  // of 17 gives 5 bytes, without the padding; 12 gives an empty payload.
  d.user_data = input.slice(16, h.value_length - 12);
  return d;
}

ChunkHeader header(const ChunkPayloadData& c) {
  // The reverse of the flag decoding above. marshal_to takes its flags byte from here, so a new
  // flag needs a change in these two places only.
  uint8_t flags = (c.ending_fragment ? data_flag::kEnding : 0) | (c.beginning_fragment ? data_flag::kBeginning : 0) |
                  (c.unordered ? data_flag::kUnordered : 0) | (c.immediate_sack ? data_flag::kImmediateSack : 0);
  return ChunkHeader{ChunkType{chunk_code::kPayloadData}, flags, uint16_t(value_length(c))};
}
// The 12 bytes are TSN (4), stream identifier (2), stream sequence number (2) and payload type
// (4).
size_t value_length(const ChunkPayloadData& c) { return 12 + c.user_data.size(); }
Result<size_t> marshal_to(const ChunkPayloadData& c, std::vector<uint8_t>& b) {
  // A 100-byte payload is written with length 116, while value_length reports 112.
  write_header(b, chunk_code::kPayloadData, header(c).flags, 16 + c.user_data.size());
  put32(b, c.tsn);
  put16(b, c.stream_identifier);
  put16(b, c.stream_sequence_number);
  put32(b, uint32_t(c.payload_type));
  put_bytes(b, c.user_data);
  // This is the size of the whole buffer, not the number of bytes added; a caller appending to a
  // buffer already in use must subtract the earlier size. The other chunk encoders return the
  // same.
  return b.size();
}
std::string to_string(const ChunkPayloadData& c) {
  return fmt::format("{}\n{}", to_string(ChunkType{chunk_code::kPayloadData}), c.tsn);
}

// ---- INIT / INIT ACK ------------------------------------------------------

void ChunkInit::set_supported_extensions() {
  // Appends without looking for an existing entry, so a second call would list the extensions
  // twice.
  params.push_back(ParamSupportedExtensions{{ChunkType{chunk_code::kReconfig}, ChunkType{chunk_code::kForwardTsn}}});
}

Result<void> ChunkInit::check() const {
  // The first broken rule is the one reported. ChunkInit::unmarshal does not call this, so a
  // freshly decoded record may still hold a zero tag or zero stream counts.
  if (initiate_tag == 0) return fail(ErrorKind::ErrChunkTypeInitInitiateTagZero);
  if (num_inbound_streams == 0) return fail(ErrorKind::ErrInitInboundStreamRequestZero);
  if (num_outbound_streams == 0) return fail(ErrorKind::ErrInitOutboundStreamRequestZero);
  // A window of exactly 1500 passes.
  if (advertised_receiver_window_credit < 1500) return fail(ErrorKind::ErrInitAdvertisedReceiver1500);
  return {};
}

Result<ChunkInit> ChunkInit::unmarshal(const Bytes& input) {
  ChunkHeader h = QS_TRY(ChunkHeader::unmarshal(input));
  // One record serves both types, so `expect`, which accepts a single code, does not fit here;
  // `is_ack` remembers which one arrived.
  if (h.typ.code != chunk_code::kInit && h.typ.code != chunk_code::kInitAck) {
    return fail(ErrorKind::ErrChunkTypeNotTypeInit);
  }
  // The 20 bytes are the header and 16 bytes of fixed fields. The next check asks the same of the
  // declared value, as the input may extend beyond it.
  if (input.size() < 20) return fail(ErrorKind::ErrChunkValueNotLongEnough);
  if (h.value_length < 16) return fail(ErrorKind::ErrChunkTypeInitUnmarshalFailed);
  if (h.flags != 0) return fail(ErrorKind::ErrChunkTypeInitFlagZero);
  ChunkInit c;
  c.is_ack = h.typ.code == chunk_code::kInitAck;
  c.initiate_tag = input.be32(4);
  c.advertised_receiver_window_credit = input.be32(8);
  c.num_outbound_streams = input.be16(12);
  c.num_inbound_streams = input.be16(14);
  c.initial_tsn = input.be32(16);
  size_t end = 4 + size_t(h.value_length);
  size_t offset = 20;
  // The order of the two tests matters. Padding after the last parameter can carry the offset past
  // the input, and `input.size() - offset` would then wrap; `offset < end` rules that out because
  // `end` is at most the input size. Fewer than four remaining bytes cannot hold a parameter
  // header and are ignored.
  while (offset < end && input.size() - offset >= 4) {
    BuiltParam p = QS_TRY(build_param(input.slice(offset, end - offset)));
    // A wire_length of 7 at offset 20 puts the next parameter at 28.
    offset += padded(p.wire_length);
    c.params.push_back(std::move(p.param));
  }
  return c;
}

namespace {
// Counts a 4-byte header per parameter and the padding between parameters, but none after the
// last. Values of 3 and 8 bytes give 7 + 1 + 12 = 20, which the encoder's loop below must
// reproduce.
size_t params_length(const std::vector<Param>& params) {
  size_t n = 0;
  for (size_t i = 0; i < params.size(); ++i) {
    size_t l = 4 + value_length(params[i]);
    n += l;
    if (i + 1 < params.size()) n += padding_of(l);
  }
  return n;
}
}  // namespace

ChunkHeader header(const ChunkInit& c) {
  return ChunkHeader{ChunkType{c.is_ack ? chunk_code::kInitAck : chunk_code::kInit}, 0, uint16_t(value_length(c))};
}
size_t value_length(const ChunkInit& c) { return 16 + params_length(c.params); }
Result<size_t> marshal_to(const ChunkInit& c, std::vector<uint8_t>& b) {
  write_header(b, c.is_ack ? chunk_code::kInitAck : chunk_code::kInit, 0, 4 + value_length(c));
  put32(b, c.initiate_tag);
  put32(b, c.advertised_receiver_window_credit);
  put16(b, c.num_outbound_streams);
  put16(b, c.num_inbound_streams);
  put32(b, c.initial_tsn);
  for (size_t i = 0; i < c.params.size(); ++i) {
    // Padding follows from the bytes this parameter added, not from the buffer's total size, since
    // the buffer may already hold other data of any length.
    size_t before = b.size();
    marshal_to(c.params[i], b);
    if (i + 1 < c.params.size()) put_zeros(b, padding_of(b.size() - before));
  }
  return b.size();
}
std::string to_string(const ChunkInit& c) {
  std::string s = fmt::format(
      "{} is_ack: {}\n            initiate_tag: {}\n            advertised_receiver_window_credit: {}\n"
      "            num_outbound_streams: {}\n            num_inbound_streams: {}\n            initial_tsn: {}",
      to_string(header(c).typ), c.is_ack, c.initiate_tag, c.advertised_receiver_window_credit,
      c.num_outbound_streams, c.num_inbound_streams, c.initial_tsn);
  for (size_t i = 0; i < c.params.size(); ++i) s += fmt::format("Param {}:\n {}", i, to_string(c.params[i]));
  return s;
}

// ---- SACK -----------------------------------------------------------------

Result<ChunkSelectiveAck> ChunkSelectiveAck::unmarshal(const Bytes& input) {
  ChunkHeader h = QS_TRY(expect(input, chunk_code::kSack, ErrorKind::ErrChunkTypeNotSack));
  if (h.value_length < 12) return fail(ErrorKind::ErrChunkUnmarshalSack);
  if (input.size() < 16) return fail(ErrorKind::ErrSackSizeNotLargeEnoughInfo);
  ChunkSelectiveAck s;
  s.cumulative_tsn_ack = input.be32(4);
  s.advertised_receiver_window_credit = input.be32(8);
  size_t gaps = input.be16(12);
  size_t dups = input.be16(14);
  // The counts are claims made by the sender, so they are held against the real length before they
  // drive the reserves and reads below. Two gap blocks and one duplicate need 12 + 4 * 3 = 24
  // value bytes; a longer value is accepted and its rest ignored.
  if (h.value_length < 12 + 4 * (gaps + dups)) return fail(ErrorKind::ErrChunkUnmarshalSack);
  if (input.size() < 16 + 4 * (gaps + dups)) return fail(ErrorKind::ErrSackSizeNotLargeEnoughInfo);
  s.gap_ack_blocks.reserve(gaps);
  size_t offset = 16;
  for (size_t i = 0; i < gaps; ++i, offset += 4) {
    s.gap_ack_blocks.push_back(GapAckBlock{input.be16(offset), input.be16(offset + 2)});
  }
  s.duplicate_tsn.reserve(dups);
  // The offset carries on from the gap loop: with two gap blocks the duplicates start at 16 + 8 =
  // 24.
  for (size_t i = 0; i < dups; ++i, offset += 4) s.duplicate_tsn.push_back(input.be32(offset));
  return s;
}

ChunkHeader header(const ChunkSelectiveAck& c) {
  return ChunkHeader{ChunkType{chunk_code::kSack}, 0, uint16_t(value_length(c))};
}
size_t value_length(const ChunkSelectiveAck& c) { return 12 + 4 * (c.gap_ack_blocks.size() + c.duplicate_tsn.size()); }
Result<size_t> marshal_to(const ChunkSelectiveAck& c, std::vector<uint8_t>& b) {
  write_header(b, chunk_code::kSack, 0, 4 + value_length(c));
  put32(b, c.cumulative_tsn_ack);
  put32(b, c.advertised_receiver_window_credit);
  put16(b, uint16_t(c.gap_ack_blocks.size()));
  put16(b, uint16_t(c.duplicate_tsn.size()));
  // Gap blocks must come before duplicates, because the decoder locates the duplicates from the
  // gap count alone.
  for (const auto& g : c.gap_ack_blocks) {
    put16(b, g.start);
    put16(b, g.end);
  }
  for (uint32_t d : c.duplicate_tsn) put32(b, d);
  return b.size();
}
std::string to_string(const ChunkSelectiveAck& c) {
  std::string s = fmt::format("SACK cumTsnAck={} arwnd={} dupTsn=[{}]", c.cumulative_tsn_ack,
                              c.advertised_receiver_window_credit, fmt::join(c.duplicate_tsn, ", "));
  for (const auto& g : c.gap_ack_blocks) s += fmt::format("\n gap ack: {} - {}", g.start, g.end);
  return s;
}

// ---- HEARTBEAT / HEARTBEAT ACK ----------------------------------------------

Result<ChunkHeartbeat> ChunkHeartbeat::unmarshal(const Bytes& input) {
  ChunkHeader h = QS_TRY(expect(input, chunk_code::kHeartbeat, ErrorKind::ErrChunkTypeNotHeartbeat));
  if (input.size() <= 4) return fail(ErrorKind::ErrHeartbeatNotLongEnoughInfo);
  // Only the first parameter is decoded; anything after it is ignored. A decoded record therefore
  // holds exactly one heartbeat info, which is also the form the HEARTBEAT ACK encoder demands of
  // its own list.
  BuiltParam p = QS_TRY(build_param(input.slice(4, h.value_length)));
  if (!std::holds_alternative<ParamHeartbeatInfo>(p.param)) return fail(ErrorKind::ErrHeartbeatParam);
  ChunkHeartbeat c;
  c.params.push_back(std::move(p.param));
  return c;
}

ChunkHeader header(const ChunkHeartbeat& c) {
  return ChunkHeader{ChunkType{chunk_code::kHeartbeat}, 0, uint16_t(value_length(c))};
}
size_t value_length(const ChunkHeartbeat& c) {
  size_t n = 0;
  for (const auto& p : c.params) n += 4 + value_length(p);
  return n;
}
Result<size_t> marshal_to(const ChunkHeartbeat& c, std::vector<uint8_t>& b) {
  write_header(b, chunk_code::kHeartbeat, 0, 4 + value_length(c));
  for (const auto& p : c.params) marshal_to(p, b);
  return b.size();
}
std::string to_string(const ChunkHeartbeat&) { return to_string(ChunkType{chunk_code::kHeartbeat}); }

ChunkHeader header(const ChunkHeartbeatAck& c) {
  return ChunkHeader{ChunkType{chunk_code::kHeartbeatAck}, 0, uint16_t(value_length(c))};
}
size_t value_length(const ChunkHeartbeatAck& c) {
  // The 0 for a missing or surplus parameter never reaches the wire, as marshal_to refuses such a
  // record.
  return c.params.size() == 1 ? 4 + value_length(c.params[0]) : 0;
}
Result<size_t> marshal_to(const ChunkHeartbeatAck& c, std::vector<uint8_t>& b) {
  // Both checks come before the header is written, so a refused record leaves the buffer
  // unchanged.
  if (c.params.size() != 1) return fail(ErrorKind::ErrHeartbeatAckParams);
  if (!std::holds_alternative<ParamHeartbeatInfo>(c.params[0])) {
    return fail(ErrorKind::ErrHeartbeatAckNotHeartbeatInfo);
  }
  // The 8 covers the chunk header and the parameter's own header, 4 bytes each.
  write_header(b, chunk_code::kHeartbeatAck, 0, 8 + value_length(c.params[0]));
  marshal_to(c.params[0], b);
  return b.size();
}
std::string to_string(const ChunkHeartbeatAck&) { return to_string(ChunkType{chunk_code::kHeartbeatAck}); }

// ---- ABORT / ERROR ----------------------------------------------------------

// Both records are a list of error causes under their own type code.
#define QS_SCTP_CAUSES_CHUNK(T, CODE, WRONG, TEXT)                                     \
  Result<T> T::unmarshal(const Bytes& input) {                                          \
    ChunkHeader h = QS_TRY(expect(input, CODE, ErrorKind::WRONG));                      \
    return T{QS_TRY(causes_of(input, h))};                                              \
  }                                                                                     \
  ChunkHeader header(const T& c) { return ChunkHeader{ChunkType{CODE}, 0, uint16_t(value_length(c))}; } \
  size_t value_length(const T& c) { return causes_value_length(c.error_causes); }       \
  Result<size_t> marshal_to(const T& c, std::vector<uint8_t>& b) {                      \
    write_header(b, CODE, 0, 4 + value_length(c));                                      \
    write_causes(b, c.error_causes);                                                    \
    return b.size();                                                                    \
  }                                                                                     \
  std::string to_string(const T& c) { return causes_text(TEXT, c.error_causes); }
// A chunk without causes is valid in both directions: it decodes to an empty list and encodes as a
// bare 4-byte header. Received flags are not kept, and 0 is written for them.
QS_SCTP_CAUSES_CHUNK(ChunkAbort, chunk_code::kAbort, ErrChunkTypeNotAbort, "ABORT")
QS_SCTP_CAUSES_CHUNK(ChunkError, chunk_code::kError, ErrChunkTypeNotCt, "ERROR")
#undef QS_SCTP_CAUSES_CHUNK

// ---- SHUTDOWN family, COOKIE ECHO / ACK ---------------------------------------

Result<ChunkShutdown> ChunkShutdown::unmarshal(const Bytes& input) {
  ChunkHeader h = QS_TRY(expect(input, chunk_code::kShutdown, ErrorKind::ErrChunkTypeNotShutdown));
  if (h.value_length != 4) return fail(ErrorKind::ErrChunkUnmarshalShutdown);
  // The input must end right after the TSN, so the caller has to cut out this one chunk first;
  // passing the rest of a packet fails here.
  if (input.size() != 8) return fail(ErrorKind::ErrInvalidChunkSize);
  return ChunkShutdown{input.be32(4)};
}
ChunkHeader header(const ChunkShutdown&) { return ChunkHeader{ChunkType{chunk_code::kShutdown}, 0, 4}; }
size_t value_length(const ChunkShutdown&) { return 4; }
Result<size_t> marshal_to(const ChunkShutdown& c, std::vector<uint8_t>& b) {
  write_header(b, chunk_code::kShutdown, 0, 8);
  put32(b, c.cumulative_tsn_ack);
  return b.size();
}
std::string to_string(const ChunkShutdown&) { return to_string(ChunkType{chunk_code::kShutdown}); }

// For chunks that are nothing but a header. The decoder checks the header and type, and ignores
// any value bytes that follow; the encoder writes the length 4.
#define QS_SCTP_EMPTY_CHUNK(T, CODE, WRONG)                                                  \
  Result<T> T::unmarshal(const Bytes& input) {                                               \
    QS_TRY(expect(input, CODE, ErrorKind::WRONG));                                           \
    return T{};                                                                              \
  }                                                                                          \
  ChunkHeader header(const T&) { return ChunkHeader{ChunkType{CODE}, 0, 0}; }                \
  size_t value_length(const T&) { return 0; }                                                \
  Result<size_t> marshal_to(const T&, std::vector<uint8_t>& b) {                             \
    write_header(b, CODE, 0, 4);                                                             \
    return b.size();                                                                         \
  }                                                                                          \
  std::string to_string(const T&) { return to_string(ChunkType{CODE}); }
QS_SCTP_EMPTY_CHUNK(ChunkShutdownAck, chunk_code::kShutdownAck, ErrChunkTypeNotShutdownAck)
QS_SCTP_EMPTY_CHUNK(ChunkCookieAck, chunk_code::kCookieAck, ErrChunkTypeNotCookieAck)
QS_SCTP_EMPTY_CHUNK(ChunkShutdownComplete, chunk_code::kShutdownComplete, ErrChunkTypeNotShutdownComplete)
#undef QS_SCTP_EMPTY_CHUNK

Result<ChunkCookieEcho> ChunkCookieEcho::unmarshal(const Bytes& input) {
  ChunkHeader h = QS_TRY(expect(input, chunk_code::kCookieEcho, ErrorKind::ErrChunkTypeNotCookieEcho));
  // The cookie is kept as opaque bytes sharing the input's storage. Its length comes from the
  // header, so trailing padding is not taken as part of it.
  return ChunkCookieEcho{input.slice(4, h.value_length)};
}
ChunkHeader header(const ChunkCookieEcho& c) {
  return ChunkHeader{ChunkType{chunk_code::kCookieEcho}, 0, uint16_t(c.cookie.size())};
}
size_t value_length(const ChunkCookieEcho& c) { return c.cookie.size(); }
Result<size_t> marshal_to(const ChunkCookieEcho& c, std::vector<uint8_t>& b) {
  // The length is that of the unpadded cookie: 30 bytes of cookie are written with length 34.
  write_header(b, chunk_code::kCookieEcho, 0, 4 + c.cookie.size());
  put_bytes(b, c.cookie);
  return b.size();
}
std::string to_string(const ChunkCookieEcho&) { return to_string(ChunkType{chunk_code::kCookieEcho}); }

// ---- RE-CONFIG --------------------------------------------------------------

Result<ChunkReconfig> ChunkReconfig::unmarshal(const Bytes& input) {
  ChunkHeader h = QS_TRY(expect(input, chunk_code::kReconfig, ErrorKind::ErrChunkTypeNotReconfig));
  size_t end = 4 + size_t(h.value_length);
  ChunkReconfig c;
  // The first parameter is mandatory, so an error in it fails the whole chunk.
  BuiltParam a = QS_TRY(build_param(input.slice(4, h.value_length)));
  // The slice began after the chunk header, hence the added 4. A wire_length of 14 pads to 16 and
  // puts the second parameter at 20.
  size_t offset = 4 + padded(a.wire_length);
  c.param_a = std::move(a.param);
  // A first parameter that reaches the end of the value leaves `param_b` unset. Whatever follows a
  // second one is not examined.
  if (offset < end) {
    BuiltParam b = QS_TRY(build_param(input.slice(offset, end - offset)));
    c.param_b = std::move(b.param);
  }
  return c;
}
ChunkHeader header(const ChunkReconfig& c) {
  return ChunkHeader{ChunkType{chunk_code::kReconfig}, 0, uint16_t(value_length(c))};
}
size_t value_length(const ChunkReconfig& c) {
  size_t a = c.param_a ? 4 + value_length(*c.param_a) : 0;
  // The first parameter is padded only when another follows: 14 bytes alone count as 14, but with
  // a second one of 12 bytes the sum is 16 + 12 = 28.
  if (c.param_b) return padded(a) + 4 + value_length(*c.param_b);
  return a;
}
Result<size_t> marshal_to(const ChunkReconfig& c, std::vector<uint8_t>& b) {
  // Fails before writing anything. The second parameter cannot be sent alone, since a decoder
  // would read it as the first.
  if (!c.param_a) return fail(ErrorKind::ErrChunkReconfigInvalidParamA);
  write_header(b, chunk_code::kReconfig, 0, 4 + value_length(c));
  size_t before = b.size();
  marshal_to(*c.param_a, b);
  if (c.param_b) {
    put_zeros(b, padding_of(b.size() - before));
    marshal_to(*c.param_b, b);
  }
  return b.size();
}
std::string to_string(const ChunkReconfig& c) {
  std::string s;
  if (c.param_a) s += "Param A:\n " + to_string(*c.param_a);
  if (c.param_b) s += "Param B:\n " + to_string(*c.param_b);
  return s;
}

// ---- FORWARD TSN ------------------------------------------------------------

Result<ChunkForwardTsnStream> ChunkForwardTsnStream::unmarshal(const Bytes& input) {
  if (input.size() < 4) return fail(ErrorKind::ErrChunkTooShort);
  return ChunkForwardTsnStream{input.be16(0), input.be16(2)};
}

Result<ChunkForwardTsn> ChunkForwardTsn::unmarshal(const Bytes& input) {
  ChunkHeader h = QS_TRY(expect(input, chunk_code::kForwardTsn, ErrorKind::ErrChunkTypeNotForwardTsn));
  if (input.size() < 8) return fail(ErrorKind::ErrChunkTooShort);
  ChunkForwardTsn c;
  c.new_cumulative_tsn = input.be32(4);
  size_t end = 4 + size_t(h.value_length);
  // With a value_length of 12 the entries lie at 8 and 12 and `end` is 16. A leftover of one to
  // three bytes makes the entry decoder fail, unlike the parameter and cause lists, which skip
  // such a tail.
  for (size_t offset = 8; offset < end; offset += 4) {
    c.streams.push_back(QS_TRY(ChunkForwardTsnStream::unmarshal(input.slice(offset, end - offset))));
  }
  return c;
}
ChunkHeader header(const ChunkForwardTsn& c) {
  return ChunkHeader{ChunkType{chunk_code::kForwardTsn}, 0, uint16_t(value_length(c))};
}
// The new cumulative TSN plus 4 bytes per stream: two streams give 12.
size_t value_length(const ChunkForwardTsn& c) { return 4 + 4 * c.streams.size(); }
Result<size_t> marshal_to(const ChunkForwardTsn& c, std::vector<uint8_t>& b) {
  write_header(b, chunk_code::kForwardTsn, 0, 4 + value_length(c));
  put32(b, c.new_cumulative_tsn);
  for (const auto& s : c.streams) {
    put16(b, s.identifier);
    put16(b, s.sequence);
  }
  return b.size();
}
std::string to_string(const ChunkForwardTsn& c) {
  std::string s = fmt::format("FORWARD-TSN\nNew Cumulative TSN: {}", c.new_cumulative_tsn);
  for (const auto& st : c.streams) s += fmt::format("\n - si={}, ssn={}", st.identifier, st.sequence);
  return s;
}

// ---- the variant ------------------------------------------------------------

ChunkHeader header(const Chunk& c) {
  // Overload resolution picks the record's own function. A variant member lacking one would
  // convert implicitly back to Chunk and call this overload again without end, so a new record
  // needs its own header, value_length, marshal_to and to_string.
  return std::visit([](const auto& x) { return header(x); }, c);
}
size_t value_length(const Chunk& c) {
  return std::visit([](const auto& x) { return value_length(x); }, c);
}
Result<size_t> marshal_to(const Chunk& c, std::vector<uint8_t>& b) {
  return std::visit([&](const auto& x) { return marshal_to(x, b); }, c);
}
std::string to_string(const Chunk& c) {
  return std::visit([](const auto& x) { return to_string(x); }, c);
}
Result<void> check(const Chunk& c) {
  // Covers INIT ACK too, as it is the same record. unmarshal_chunk does not run this, so callers
  // have to do so after decoding.
  if (const auto* init = std::get_if<ChunkInit>(&c)) return init->check();
  return {};
}

Result<Chunk> unmarshal_chunk(const Bytes& input) {
  // Turns a Result of one record type into a Result of the variant, moving the error or the value
  // across.
  auto as_chunk = [](auto r) -> Result<Chunk> {
    if (!r) return qs::unexpected(std::move(r).error());
    return Chunk(std::move(*r));
  };
  // Empty input takes the value 0xFF, so the first byte is not read and the default case reports
  // the error.
  switch (input.size() > 0 ? input[0] : 0xFF) {
    case chunk_code::kPayloadData: return as_chunk(ChunkPayloadData::unmarshal(input));
    case chunk_code::kInit:
    // Both codes share a decoder, which looks at the type byte again to set `is_ack`.
    case chunk_code::kInitAck: return as_chunk(ChunkInit::unmarshal(input));
    case chunk_code::kSack: return as_chunk(ChunkSelectiveAck::unmarshal(input));
    case chunk_code::kHeartbeat: return as_chunk(ChunkHeartbeat::unmarshal(input));
    case chunk_code::kAbort: return as_chunk(ChunkAbort::unmarshal(input));
    case chunk_code::kShutdown: return as_chunk(ChunkShutdown::unmarshal(input));
    case chunk_code::kShutdownAck: return as_chunk(ChunkShutdownAck::unmarshal(input));
    case chunk_code::kError: return as_chunk(ChunkError::unmarshal(input));
    case chunk_code::kCookieEcho: return as_chunk(ChunkCookieEcho::unmarshal(input));
    case chunk_code::kCookieAck: return as_chunk(ChunkCookieAck::unmarshal(input));
    case chunk_code::kShutdownComplete: return as_chunk(ChunkShutdownComplete::unmarshal(input));
    case chunk_code::kReconfig: return as_chunk(ChunkReconfig::unmarshal(input));
    case chunk_code::kForwardTsn: return as_chunk(ChunkForwardTsn::unmarshal(input));
    // HEARTBEAT ACK also ends up here, as it has no case above; a caller that may receive one must
    // expect this error.
    default: return fail(ErrorKind::ErrUnmarshalUnknownChunkType);
  }
}

}  // namespace qs::sctp
