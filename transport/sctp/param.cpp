/*
 * Converts SCTP parameters and error causes between wire bytes, typed values and display text. On
 * the way in, build_param reads the type code, picks the matching record decoder and wraps its
 * result in the Param variant; every record decoder first goes through ParamHeader::unmarshal,
 * which makes sure the declared length lies inside the input. On the way out, marshal_to runs
 * three visitors over the variant, for type code, value length and value bytes, and these have to
 * agree for each alternative. Padding is neither written nor counted here. Apart from fresh state
 * cookies, results depend on the arguments alone.
 */
#include "transport/sctp/param.h"

#include <fmt/format.h>

#include "transport/sctp/random.h"

namespace qs::sctp {

std::string to_string(ChunkType t) {
  switch (t.code) {
    case chunk_code::kPayloadData: return "DATA";
    case chunk_code::kInit: return "INIT";
    case chunk_code::kInitAck: return "INIT-ACK";
    case chunk_code::kSack: return "SACK";
    case chunk_code::kHeartbeat: return "HEARTBEAT";
    case chunk_code::kHeartbeatAck: return "HEARTBEAT-ACK";
    case chunk_code::kAbort: return "ABORT";
    case chunk_code::kShutdown: return "SHUTDOWN";
    case chunk_code::kShutdownAck: return "SHUTDOWN-ACK";
    case chunk_code::kError: return "ERROR";
    case chunk_code::kCookieEcho: return "COOKIE-ECHO";
    case chunk_code::kCookieAck: return "COOKIE-ACK";
    case chunk_code::kEcne: return "ECNE";
    case chunk_code::kShutdownComplete: return "SHUTDOWN-COMPLETE";
    case chunk_code::kReconfig: return "RECONFIG";
    case chunk_code::kForwardTsn: return "FORWARD-TSN";
    // Codes without a case keep their number in the text, so an unexpected chunk can still be
    // identified from a log line.
    default: return fmt::format("Unknown ChunkType: {}", t.code);
  }
}

// Unlike the chunk type text, the fallback here drops the numeric code, so a caller that needs to
// tell unnamed parameter types apart must print the code itself.
std::string to_string(ParamType t) {
  using namespace param_code;
  switch (t.code) {
    case kHeartbeatInfo: return "Heartbeat Info";
    case kIpv4: return "IPv4 IP";
    case kIpv6: return "IPv6 IP";
    case kStateCookie: return "State Cookie";
    case kUnrecognizedParam: return "Unrecognized Parameters";
    case kCookiePreservative: return "Cookie Preservative";
    case kHostName: return "Host Name IP";
    case kSupportedAddrTypes: return "Supported IP Types";
    case kOutgoingResetRequest: return "Outgoing SSN Reset Request Parameter";
    case kIncomingResetRequest: return "Incoming SSN Reset Request Parameter";
    case kSsnTsnResetRequest: return "SSN/TSN Reset Request Parameter";
    case kReconfigResponse: return "Re-configuration Response Parameter";
    case kAddOutgoingStreams: return "Add Outgoing Streams Request Parameter";
    case kAddIncomingStreams: return "Add Incoming Streams Request Parameter";
    case kRandom: return "Random";
    case kChunkList: return "Chunk List";
    case kRequestedHmacAlgorithm: return "Requested HMAC Algorithm Parameter";
    case kPadding: return "Padding";
    case kSupportedExtensions: return "Supported Extensions";
    case kForwardTsnSupported: return "Forward TSN supported";
    case kAddIp: return "Add IP IP";
    case kDeleteIp: return "Delete IP IP";
    case kErrorCauseIndication: return "Error Cause Indication";
    case kSetPrimaryIp: return "Set Primary IP";
    case kSuccessIndication: return "Success Indication";
    case kAdaptationLayerIndication: return "Adaptation Layer Indication";
    default: return "Unknown ParamType";
  }
}

std::string to_string(const ParamHeader& h) { return to_string(h.typ); }

// The leading digit in each text is the enum's numeric value, which is also the value sent on the
// wire.
std::string to_string(ReconfigResult r) {
  switch (r) {
    case ReconfigResult::SuccessNop: return "0: Success - Nothing to do";
    case ReconfigResult::SuccessPerformed: return "1: Success - Performed";
    case ReconfigResult::Denied: return "2: Denied";
    case ReconfigResult::ErrorWrongSsn: return "3: Error - Wrong SSN";
    case ReconfigResult::ErrorRequestAlreadyInProgress: return "4: Error - Request already in progress";
    case ReconfigResult::ErrorBadSequenceNumber: return "5: Error - Bad Sequence Number";
    case ReconfigResult::InProgress: return "6: In progress";
    default: return "Unknown ReconfigResult";
  }
}

std::string to_string(HmacAlgorithm a) {
  switch (a) {
    case HmacAlgorithm::HmacResv1: return "HMAC Reserved (0x00)";
    case HmacAlgorithm::HmacSha128: return "HMAC SHA-128";
    case HmacAlgorithm::HmacResv2: return "HMAC Reserved (0x02)";
    case HmacAlgorithm::HmacSha256: return "HMAC SHA-256";
    default: return "Unknown HMAC Algorithm";
  }
}

// The wire length counts the four header bytes as well, so the stored value_length is four less.
// For example, the bytes 00 07 00 24 give type 7 and length 36, hence a 32-byte value.
Result<ParamHeader> ParamHeader::unmarshal(const Bytes& input) {
  if (input.size() < 4) return fail(ErrorKind::ErrParamHeaderTooShort);
  uint16_t code = input.be16(0);
  uint16_t length = input.be16(2);
  // The lower bound keeps the subtraction below from wrapping: a length of 3 would otherwise
  // become a value_length of 65535. The upper bound is what lets the decoders slice or index the
  // value without running past the input.
  if (length < 4 || input.size() < length) return fail(ErrorKind::ErrParamHeaderTooShort);
  return ParamHeader{ParamType{code}, uint16_t(length - 4)};
}

namespace {

// Header plus the value slice of a parameter at the start of `input`.
struct Raw {
  ParamHeader header;
  Bytes value;
};
// Common first step of the decoders whose value is one variable-length run. The type code is
// passed on unchecked, so a caller that cares about it has to compare it. Bytes after the declared
// length are left out of the slice.
Result<Raw> raw_param(const Bytes& input) {
  ParamHeader h = QS_TRY(ParamHeader::unmarshal(input));
  return Raw{h, input.slice(4, h.value_length)};
}

// Each value byte is one chunk type. Order, repeats and codes without a name are all kept, so
// encoding the list again gives the same bytes.
std::vector<ChunkType> chunk_types_of(const Bytes& value) {
  std::vector<ChunkType> types;
  types.reserve(value.size());
  for (uint8_t b : value) types.push_back(ChunkType{b});
  return types;
}

// Puts a single space between names and none at either end; an empty list gives an empty string.
std::string join_chunk_types(const std::vector<ChunkType>& types) {
  std::string s;
  for (size_t i = 0; i < types.size(); ++i) {
    if (i) s += ' ';
    s += to_string(types[i]);
  }
  return s;
}

}  // namespace

Result<ParamHeartbeatInfo> unmarshal_heartbeat_info(const Bytes& input) {
  Raw r = QS_TRY(raw_param(input));
  return ParamHeartbeatInfo{r.value};
}

Result<ParamStateCookie> unmarshal_state_cookie(const Bytes& input) {
  Raw r = QS_TRY(raw_param(input));
  return ParamStateCookie{r.value};
}

Result<ParamRandom> unmarshal_random(const Bytes& input) {
  Raw r = QS_TRY(raw_param(input));
  return ParamRandom{r.value};
}

// The value is three 32-bit numbers followed by a list of 16-bit stream identifiers. Offsets below
// count from the start of the parameter, so the value begins at 4 and the identifiers at 16.
Result<ParamOutgoingResetRequest> unmarshal_outgoing_reset_request(const Bytes& input) {
  ParamHeader h = QS_TRY(ParamHeader::unmarshal(input));
  // Twelve bytes is the fixed part, and whatever follows must split into whole 16-bit identifiers.
  // A value of 16 bytes is accepted with two identifiers, while 15 is refused.
  if (h.value_length < 12 || h.value_length % 2 != 0) return fail(ErrorKind::ErrUnmarshalSsnResetRequestParam);
  if (input.size() < size_t(4) + h.value_length) return fail(ErrorKind::ErrSsnResetRequestParamTooShort);
  ParamOutgoingResetRequest p;
  p.reconfig_request_sequence_number = input.be32(4);
  p.reconfig_response_sequence_number = input.be32(8);
  p.sender_last_tsn = input.be32(12);
  // A value_length of 18 gives n = 3, read at offsets 16, 18 and 20. A value_length of exactly 12
  // gives an empty list, which is valid.
  size_t n = (h.value_length - 12) / 2;
  p.stream_identifiers.reserve(n);
  for (size_t i = 0; i < n; ++i) p.stream_identifiers.push_back(input.be16(16 + 2 * i));
  return p;
}

Result<ParamReconfigResponse> unmarshal_reconfig_response(const Bytes& input) {
  ParamHeader h = QS_TRY(ParamHeader::unmarshal(input));
  // Only two sizes are legal: 8 bytes for the sequence number and result, or 16 when the two
  // optional TSNs follow. The optional pair is accepted but not stored, so a decoded response is
  // always encoded again in the 8-byte form.
  if (h.value_length != 8 && h.value_length != 16) return fail(ErrorKind::ErrUnmarshalReconfigRespParam);
  if (input.size() < size_t(4) + h.value_length) return fail(ErrorKind::ErrReconfigRespParamTooShort);
  ParamReconfigResponse p;
  p.reconfig_response_sequence_number = input.be32(4);
  uint32_t result = input.be32(8);
  // The range check comes before the cast so that the enum only ever holds a named value. A wire
  // value of 9 becomes Unknown, and encoding that record writes 7 rather than 9.
  p.result = result <= 6 ? ReconfigResult(result) : ReconfigResult::Unknown;
  return p;
}

Result<ParamChunkList> unmarshal_chunk_list(const Bytes& input) {
  Raw r = QS_TRY(raw_param(input));
  // This is the one record decoder that compares the type code itself; the others decode whatever
  // header they are given and rely on being called for the right type, as build_param does.
  if (r.header.typ.code != param_code::kChunkList) return fail(ErrorKind::ErrParamTypeUnexpected);
  return ParamChunkList{chunk_types_of(r.value)};
}

Result<ParamSupportedExtensions> unmarshal_supported_extensions(const Bytes& input) {
  Raw r = QS_TRY(raw_param(input));
  return ParamSupportedExtensions{chunk_types_of(r.value)};
}

// Reads the value as a list of 16-bit identifiers and keeps them in wire order.
Result<ParamRequestedHmacAlgorithm> unmarshal_requested_hmac_algorithm(const Bytes& input) {
  Raw r = QS_TRY(raw_param(input));
  ParamRequestedHmacAlgorithm p;
  // The bound is written as i + 2 so that be16 never reads past the value. A 5-byte value yields
  // two entries and its last byte is not read.
  for (size_t i = 0; i + 2 <= r.value.size(); i += 2) {
    switch (r.value.be16(i)) {
      case 1: p.available_algorithms.push_back(HmacAlgorithm::HmacSha128); break;
      case 3: p.available_algorithms.push_back(HmacAlgorithm::HmacSha256); break;
      // One identifier other than 1 or 3 fails the whole parameter, even when supported ones came
      // before it. The reserved values 0 and 2 end here too, although the enum names them.
      default: return fail(ErrorKind::ErrInvalidAlgorithmType);
    }
  }
  return p;
}

// The parameter's presence is the whole message, so only the header is validated. A non-empty
// value is accepted and dropped, and build_param still reports its full length so the next
// parameter is found correctly.
Result<ParamForwardTsnSupported> unmarshal_forward_tsn_supported(const Bytes& input) {
  QS_TRY(raw_param(input));
  return ParamForwardTsnSupported{};
}

// Keeps the raw type code beside the value, which lets marshal_to reproduce the parameter exactly.
Result<ParamUnknown> unmarshal_unknown(const Bytes& input) {
  Raw r = QS_TRY(raw_param(input));
  return ParamUnknown{r.header.typ.code, r.value};
}

Result<BuiltParam> build_param(const Bytes& input) {
  // The type code is read before any decoder has run, so the four header bytes must be checked
  // here as well.
  if (input.size() < 4) return fail(ErrorKind::ErrParamHeaderTooShort);
  uint16_t code = input.be16(0);
  // Lifts any decoder's Result into a Result of BuiltParam: an error passes through unchanged, and
  // a record is moved into the variant. It is generic because each decoder returns a different
  // record type.
  auto built = [&](auto result) -> Result<BuiltParam> {
    if (!result) return qs::unexpected(std::move(result).error());
    // The decoder has succeeded by this point, so the length at offset 2 is known to be at least 4
    // and within the input. It is the declared length without padding.
    return BuiltParam{Param(std::move(*result)), size_t(input.be16(2))};
  };
  switch (code) {
    case param_code::kHeartbeatInfo: return built(unmarshal_heartbeat_info(input));
    case param_code::kStateCookie: return built(unmarshal_state_cookie(input));
    case param_code::kOutgoingResetRequest: return built(unmarshal_outgoing_reset_request(input));
    case param_code::kReconfigResponse: return built(unmarshal_reconfig_response(input));
    case param_code::kRandom: return built(unmarshal_random(input));
    case param_code::kChunkList: return built(unmarshal_chunk_list(input));
    case param_code::kRequestedHmacAlgorithm: return built(unmarshal_requested_hmac_algorithm(input));
    case param_code::kSupportedExtensions: return built(unmarshal_supported_extensions(input));
    case param_code::kForwardTsnSupported: return built(unmarshal_forward_tsn_supported(input));
    default:
      // In SCTP the top bit of a parameter type tells a receiver that does not recognise it to
      // skip it and carry on, while a clear bit means stop. So kPadding (0x8005), which has no
      // record of its own, becomes ParamUnknown, whereas kIpv4 (0x0005) fails with the type code
      // in the error.
      if (code & 0x8000) return built(unmarshal_unknown(input));
      return fail(Error::ErrParamTypeUnhandled(code));
  }
}

namespace {

// Gives the size of the value without the header. Each result must equal the number of bytes
// WriteValue appends for the same alternative, because marshal_to writes the length field before
// the value and never goes back to correct it.
struct ValueLength {
  size_t operator()(const ParamHeartbeatInfo& p) const { return p.heartbeat_information.size(); }
  size_t operator()(const ParamStateCookie& p) const { return p.cookie.size(); }
  // Three 32-bit numbers plus two bytes for each identifier: two streams give 12 + 4 = 16, the
  // same layout the decoder accepts.
  size_t operator()(const ParamOutgoingResetRequest& p) const { return 12 + 2 * p.stream_identifiers.size(); }
  size_t operator()(const ParamReconfigResponse&) const { return 8; }
  size_t operator()(const ParamRandom& p) const { return p.random_data.size(); }
  size_t operator()(const ParamChunkList& p) const { return p.chunk_types.size(); }
  size_t operator()(const ParamRequestedHmacAlgorithm& p) const { return 2 * p.available_algorithms.size(); }
  size_t operator()(const ParamSupportedExtensions& p) const { return p.chunk_types.size(); }
  size_t operator()(const ParamForwardTsnSupported&) const { return 0; }
  size_t operator()(const ParamUnknown& p) const { return p.value.size(); }
};

// Maps each alternative to its wire code. Adding an alternative to Param means adding an overload
// in all four visitors, otherwise std::visit does not compile.
struct TypeCode {
  uint16_t operator()(const ParamHeartbeatInfo&) const { return param_code::kHeartbeatInfo; }
  uint16_t operator()(const ParamStateCookie&) const { return param_code::kStateCookie; }
  uint16_t operator()(const ParamOutgoingResetRequest&) const { return param_code::kOutgoingResetRequest; }
  uint16_t operator()(const ParamReconfigResponse&) const { return param_code::kReconfigResponse; }
  uint16_t operator()(const ParamRandom&) const { return param_code::kRandom; }
  uint16_t operator()(const ParamChunkList&) const { return param_code::kChunkList; }
  uint16_t operator()(const ParamRequestedHmacAlgorithm&) const { return param_code::kRequestedHmacAlgorithm; }
  uint16_t operator()(const ParamSupportedExtensions&) const { return param_code::kSupportedExtensions; }
  uint16_t operator()(const ParamForwardTsnSupported&) const { return param_code::kForwardTsnSupported; }
  // Unknown parameters are the one case where the code comes from the value rather than from the
  // type.
  uint16_t operator()(const ParamUnknown& p) const { return p.typ; }
};

// Appends the value bytes only; the header is already in the buffer. It holds a reference to the
// caller's vector, so it must not outlive the visit it is created for.
struct WriteValue {
  std::vector<uint8_t>& b;
  void operator()(const ParamHeartbeatInfo& p) const { put_bytes(b, p.heartbeat_information); }
  void operator()(const ParamStateCookie& p) const { put_bytes(b, p.cookie); }
  // The field order has to mirror the offsets 4, 8, 12 and 16 used by
  // unmarshal_outgoing_reset_request.
  void operator()(const ParamOutgoingResetRequest& p) const {
    put32(b, p.reconfig_request_sequence_number);
    put32(b, p.reconfig_response_sequence_number);
    put32(b, p.sender_last_tsn);
    for (uint16_t id : p.stream_identifiers) put16(b, id);
  }
  void operator()(const ParamReconfigResponse& p) const {
    put32(b, p.reconfig_response_sequence_number);
    put32(b, uint32_t(p.result));
  }
  void operator()(const ParamRandom& p) const { put_bytes(b, p.random_data); }
  void operator()(const ParamChunkList& p) const {
    for (ChunkType t : p.chunk_types) put8(b, t.code);
  }
  void operator()(const ParamRequestedHmacAlgorithm& p) const {
    for (HmacAlgorithm a : p.available_algorithms) put16(b, uint16_t(a));
  }
  void operator()(const ParamSupportedExtensions& p) const {
    for (ChunkType t : p.chunk_types) put8(b, t.code);
  }
  // Nothing to append, in step with the zero from ValueLength; the parameter is a bare 4-byte
  // header.
  void operator()(const ParamForwardTsnSupported&) const {}
  void operator()(const ParamUnknown& p) const { put_bytes(b, p.value); }
};

// Builds one line of text per alternative. Binary values go through escaped before being joined to
// the name, and lists are written out element by element.
struct Display {
  std::string operator()(const ParamHeartbeatInfo& p) const {
    return to_string(ParamType{param_code::kHeartbeatInfo}) + " " + escaped(p.heartbeat_information);
  }
  std::string operator()(const ParamStateCookie& p) const {
    return to_string(ParamType{param_code::kStateCookie}) + ": " + escaped(p.cookie);
  }
  std::string operator()(const ParamOutgoingResetRequest& p) const {
    return fmt::format("{} {} {} {} [{}]", to_string(ParamType{param_code::kOutgoingResetRequest}),
                       p.reconfig_request_sequence_number, p.reconfig_response_sequence_number,
                       p.sender_last_tsn, fmt::join(p.stream_identifiers, ", "));
  }
  std::string operator()(const ParamReconfigResponse& p) const {
    return fmt::format("{} {} {}", to_string(ParamType{param_code::kReconfigResponse}),
                       p.reconfig_response_sequence_number, to_string(p.result));
  }
  std::string operator()(const ParamRandom& p) const {
    return to_string(ParamType{param_code::kRandom}) + " " + escaped(p.random_data);
  }
  std::string operator()(const ParamChunkList& p) const {
    return to_string(ParamType{param_code::kChunkList}) + " " + join_chunk_types(p.chunk_types);
  }
  std::string operator()(const ParamRequestedHmacAlgorithm& p) const {
    std::string s = to_string(ParamType{param_code::kRequestedHmacAlgorithm}) + " ";
    for (size_t i = 0; i < p.available_algorithms.size(); ++i) {
      if (i) s += ' ';
      s += to_string(p.available_algorithms[i]);
    }
    return s;
  }
  std::string operator()(const ParamSupportedExtensions& p) const {
    return to_string(ParamType{param_code::kSupportedExtensions}) + " " + join_chunk_types(p.chunk_types);
  }
  std::string operator()(const ParamForwardTsnSupported&) const {
    return to_string(ParamType{param_code::kForwardTsnSupported});
  }
  std::string operator()(const ParamUnknown& p) const {
    // An unknown-parameter record always shows the unknown type's name.
    return fmt::format("ParamUnknown( Unknown ParamType {} )", escaped(p.value));
  }
};

}  // namespace

// Describes the parameter as its wire header would, without encoding it. The length is narrowed to
// 16 bits, so the value must not exceed what a parameter can carry.
ParamHeader header(const Param& p) {
  return ParamHeader{ParamType{std::visit(TypeCode{}, p)}, uint16_t(std::visit(ValueLength{}, p))};
}

size_t value_length(const Param& p) { return std::visit(ValueLength{}, p); }

// Appends to whatever the buffer already holds, so several parameters can be written one after
// another. The return value is the total buffer length, not the bytes added here.
size_t marshal_to(const Param& p, std::vector<uint8_t>& buffer) {
  size_t vl = value_length(p);
  put16(buffer, std::visit(TypeCode{}, p));
  // The length field includes the header, the reverse of the subtraction in
  // ParamHeader::unmarshal. It has 16 bits, so a value may hold at most 65531 bytes.
  put16(buffer, uint16_t(4 + vl));
  std::visit(WriteValue{buffer}, p);
  return buffer.size();
}

Bytes marshal(const Param& p) {
  std::vector<uint8_t> b;
  // Reserving the exact final size up front means the vector does not have to grow while the
  // parameter is written.
  b.reserve(4 + value_length(p));
  marshal_to(p, b);
  return Bytes::from_vector(std::move(b));
}

std::string to_string(const Param& p) { return std::visit(Display{}, p); }

ParamStateCookie ParamStateCookie::make_new() { return ParamStateCookie{random_bytes(32)}; }

// Error causes share the parameter layout: a 16-bit code, a 16-bit length that includes these four
// bytes, then the data. Any code is accepted, and the data is kept raw without being interpreted.
Result<ErrorCause> ErrorCause::unmarshal(const Bytes& input) {
  if (input.size() < 4) return fail(ErrorKind::ErrErrorCauseTooSmall);
  uint16_t code = input.be16(0);
  uint16_t length = input.be16(2);
  // A length below 4 would make the slice size wrap, and one above the input size would reach past
  // its end. A length of exactly 4 is valid and gives an empty cause body.
  if (length < 4 || length > input.size()) return fail(ErrorKind::ErrErrorCauseTooSmall);
  return ErrorCause{code, input.slice(4, length - 4)};
}

// Like the parameter version, this appends without padding and returns the whole buffer's length.
// The body must fit the 16-bit length field together with its header.
size_t ErrorCause::marshal_to(std::vector<uint8_t>& buffer) const {
  put16(buffer, code);
  put16(buffer, uint16_t(4 + raw.size()));
  put_bytes(buffer, raw);
  return buffer.size();
}

Bytes ErrorCause::marshal() const {
  std::vector<uint8_t> b;
  b.reserve(length());
  marshal_to(b);
  return Bytes::from_vector(std::move(b));
}

// Takes the bare code so that text can be produced without an ErrorCause; codes without a case
// keep their number.
std::string cause_code_text(uint16_t code) {
  using namespace cause_code;
  switch (code) {
    case kInvalidStreamIdentifier: return "Invalid Stream Identifier";
    case kMissingMandatoryParameter: return "Missing Mandatory Parameter";
    case kStaleCookieError: return "Stale Cookie Error";
    case kOutOfResource: return "Out Of Resource";
    case kUnresolvableAddress: return "Unresolvable IP";
    case kUnrecognizedChunkType: return "Unrecognized Chunk Type";
    case kInvalidMandatoryParameter: return "Invalid Mandatory Parameter";
    case kUnrecognizedParameters: return "Unrecognized Parameters";
    case kNoUserData: return "No User Data";
    case kCookieReceivedWhileShuttingDown: return "Cookie Received While Shutting Down";
    case kRestartWithNewAddresses: return "Restart Of An Association With New Addresses";
    case kUserInitiatedAbort: return "User Initiated Abort";
    case kProtocolViolation: return "Protocol Violation";
    default: return fmt::format("Unknown CauseCode: {}", code);
  }
}

// Only the code is shown; the raw body is left out of the text.
std::string to_string(const ErrorCause& c) { return cause_code_text(c.code); }

}  // namespace qs::sctp
