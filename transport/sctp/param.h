// SCTP parameters carried in INIT, INIT ACK, HEARTBEAT, HEARTBEAT ACK and
// RE-CONFIG chunks, the parameter factory, fresh state cookies, and the error
// causes carried by ABORT and ERROR chunks. Pure values and functions.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "transport/sctp/bytes.h"
#include "transport/sctp/error.h"

namespace qs::sctp {

// One-byte chunk type code; the display text is shared by every chunk record.
struct ChunkType {
  uint8_t code = 0;
  friend bool operator==(ChunkType, ChunkType) = default;
};
std::string to_string(ChunkType t);

namespace chunk_code {
inline constexpr uint8_t kPayloadData = 0, kInit = 1, kInitAck = 2, kSack = 3, kHeartbeat = 4, kHeartbeatAck = 5,
                         kAbort = 6, kShutdown = 7, kShutdownAck = 8, kError = 9, kCookieEcho = 10, kCookieAck = 11,
                         kEcne = 12, kCwr = 13, kShutdownComplete = 14, kReconfig = 130, kForwardTsn = 192;
}

// Parameter type code; codes without a name are the unknown type.
struct ParamType {
  uint16_t code = 0;
  friend bool operator==(ParamType, ParamType) = default;
};
std::string to_string(ParamType t);

namespace param_code {
inline constexpr uint16_t kHeartbeatInfo = 1, kIpv4 = 5, kIpv6 = 6, kStateCookie = 7, kUnrecognizedParam = 8,
                          kCookiePreservative = 9, kHostName = 11, kSupportedAddrTypes = 12,
                          kOutgoingResetRequest = 13, kIncomingResetRequest = 14, kSsnTsnResetRequest = 15,
                          kReconfigResponse = 16, kAddOutgoingStreams = 17, kAddIncomingStreams = 18,
                          kRandom = 0x8002, kChunkList = 0x8003, kRequestedHmacAlgorithm = 0x8004, kPadding = 0x8005,
                          kSupportedExtensions = 0x8008, kForwardTsnSupported = 0xC000, kAddIp = 0xC001,
                          kDeleteIp = 0xC002, kErrorCauseIndication = 0xC003, kSetPrimaryIp = 0xC004,
                          kSuccessIndication = 0xC005, kAdaptationLayerIndication = 0xC006;
}

struct ParamHeader {
  ParamType typ;
  uint16_t value_length = 0;
  // Decodes the header of a parameter at the start of `input`.
  static Result<ParamHeader> unmarshal(const Bytes& input);
};
std::string to_string(const ParamHeader& h);

enum class ReconfigResult : uint32_t {
  SuccessNop = 0,
  SuccessPerformed = 1,
  Denied = 2,
  ErrorWrongSsn = 3,
  ErrorRequestAlreadyInProgress = 4,
  ErrorBadSequenceNumber = 5,
  InProgress = 6,
  Unknown = 7,
};
std::string to_string(ReconfigResult r);

enum class HmacAlgorithm : uint16_t { HmacResv1 = 0, HmacSha128 = 1, HmacResv2 = 2, HmacSha256 = 3, Unknown = 4 };
std::string to_string(HmacAlgorithm a);

struct ParamHeartbeatInfo {
  Bytes heartbeat_information;
  friend bool operator==(const ParamHeartbeatInfo&, const ParamHeartbeatInfo&) = default;
};
struct ParamStateCookie {
  Bytes cookie;
  // 32 bytes from the process's cryptographically secure random generator.
  static ParamStateCookie make_new();
  friend bool operator==(const ParamStateCookie&, const ParamStateCookie&) = default;
};
struct ParamOutgoingResetRequest {
  uint32_t reconfig_request_sequence_number = 0;
  uint32_t reconfig_response_sequence_number = 0;
  uint32_t sender_last_tsn = 0;
  std::vector<uint16_t> stream_identifiers;
  friend bool operator==(const ParamOutgoingResetRequest&, const ParamOutgoingResetRequest&) = default;
};
struct ParamReconfigResponse {
  uint32_t reconfig_response_sequence_number = 0;
  ReconfigResult result = ReconfigResult::SuccessNop;
  friend bool operator==(const ParamReconfigResponse&, const ParamReconfigResponse&) = default;
};
struct ParamRandom {
  Bytes random_data;
  friend bool operator==(const ParamRandom&, const ParamRandom&) = default;
};
struct ParamChunkList {
  std::vector<ChunkType> chunk_types;
  friend bool operator==(const ParamChunkList&, const ParamChunkList&) = default;
};
struct ParamRequestedHmacAlgorithm {
  std::vector<HmacAlgorithm> available_algorithms;
  friend bool operator==(const ParamRequestedHmacAlgorithm&, const ParamRequestedHmacAlgorithm&) = default;
};
struct ParamSupportedExtensions {
  std::vector<ChunkType> chunk_types;
  friend bool operator==(const ParamSupportedExtensions&, const ParamSupportedExtensions&) = default;
};
struct ParamForwardTsnSupported {
  friend bool operator==(const ParamForwardTsnSupported&, const ParamForwardTsnSupported&) = default;
};
struct ParamUnknown {
  uint16_t typ = 0;
  Bytes value;
  friend bool operator==(const ParamUnknown&, const ParamUnknown&) = default;
};

// An owned parameter of any kind; `std::get_if` is the runtime type query and
// a copy is the clone.
using Param = std::variant<ParamHeartbeatInfo, ParamStateCookie, ParamOutgoingResetRequest, ParamReconfigResponse,
                           ParamRandom, ParamChunkList, ParamRequestedHmacAlgorithm, ParamSupportedExtensions,
                           ParamForwardTsnSupported, ParamUnknown>;

// Record decoders; `input` starts with the parameter header and may run on.
Result<ParamHeartbeatInfo> unmarshal_heartbeat_info(const Bytes& input);
Result<ParamStateCookie> unmarshal_state_cookie(const Bytes& input);
Result<ParamOutgoingResetRequest> unmarshal_outgoing_reset_request(const Bytes& input);
Result<ParamReconfigResponse> unmarshal_reconfig_response(const Bytes& input);
Result<ParamRandom> unmarshal_random(const Bytes& input);
Result<ParamChunkList> unmarshal_chunk_list(const Bytes& input);
Result<ParamRequestedHmacAlgorithm> unmarshal_requested_hmac_algorithm(const Bytes& input);
Result<ParamSupportedExtensions> unmarshal_supported_extensions(const Bytes& input);
Result<ParamForwardTsnSupported> unmarshal_forward_tsn_supported(const Bytes& input);
Result<ParamUnknown> unmarshal_unknown(const Bytes& input);

// A decoded parameter and the length its header gave on the wire (4 + value),
// which the enclosing chunk uses to step to the next parameter.
struct BuiltParam {
  Param param;
  size_t wire_length = 0;
};
// Chooses the record by type code; only the parameter's own length is read.
Result<BuiltParam> build_param(const Bytes& input);

ParamHeader header(const Param& p);
size_t value_length(const Param& p);
// Appends type, length and value (no padding); returns the buffer's length.
size_t marshal_to(const Param& p, std::vector<uint8_t>& buffer);
Bytes marshal(const Param& p);
std::string to_string(const Param& p);

// Error cause of ABORT and ERROR chunks.
struct ErrorCause {
  uint16_t code = 0;
  Bytes raw;
  static Result<ErrorCause> unmarshal(const Bytes& input);
  size_t length() const { return 4 + raw.size(); }
  size_t marshal_to(std::vector<uint8_t>& buffer) const;
  Bytes marshal() const;
  friend bool operator==(const ErrorCause&, const ErrorCause&) = default;
};
namespace cause_code {
inline constexpr uint16_t kInvalidStreamIdentifier = 1, kMissingMandatoryParameter = 2, kStaleCookieError = 3,
                          kOutOfResource = 4, kUnresolvableAddress = 5, kUnrecognizedChunkType = 6,
                          kInvalidMandatoryParameter = 7, kUnrecognizedParameters = 8, kNoUserData = 9,
                          kCookieReceivedWhileShuttingDown = 10, kRestartWithNewAddresses = 11,
                          kUserInitiatedAbort = 12, kProtocolViolation = 13;
}
std::string cause_code_text(uint16_t code);
std::string to_string(const ErrorCause& c);

}  // namespace qs::sctp
