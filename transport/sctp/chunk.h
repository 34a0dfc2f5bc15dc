// SCTP chunk records: one record per chunk type the association exchanges,
// each with its decoder, encoder, length accounting, validity check and
// display text. Pure values and functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "transport/sctp/bytes.h"
#include "transport/sctp/error.h"
#include "transport/sctp/param.h"

namespace qs::sctp {

// Instants are those of the caller's monotonic clock (qs::Instant).

struct ChunkHeader {
  ChunkType typ;
  uint8_t flags = 0;
  uint16_t value_length = 0;
  // Decodes the header at the start of `input` (see the padding rule in
  // chunk.cpp); the value is input[4, 4 + value_length).
  static Result<ChunkHeader> unmarshal(const Bytes& input);
};
std::string to_string(const ChunkHeader& h);

enum class PayloadProtocolIdentifier : uint32_t {
  Dcep = 50,
  String = 51,
  Binary = 53,
  StringEmpty = 56,
  BinaryEmpty = 57,
  Unknown = 58,
};
PayloadProtocolIdentifier ppi_from_u32(uint32_t v);
std::string to_string(PayloadProtocolIdentifier p);

struct ChunkPayloadData {
  bool unordered = false;
  bool beginning_fragment = false;
  bool ending_fragment = false;
  bool immediate_sack = false;
  uint32_t tsn = 0;
  uint16_t stream_identifier = 0;
  uint16_t stream_sequence_number = 0;
  PayloadProtocolIdentifier payload_type = PayloadProtocolIdentifier::Unknown;
  Bytes user_data;

  // Data-path bookkeeping, never on the wire.
  bool acked = false;
  uint32_t miss_indicator = 0;
  std::optional<Instant> since;
  // When its latest transmission went out (`since` is the first).
  std::optional<Instant> sent_at;
  uint32_t nsent = 0;
  bool abandoned = false;
  bool all_inflight = false;
  bool retransmit = false;
  // After a retransmission: the first TSN assigned after it. Only a SACK
  // that acknowledges such a later TSN reports the chunk missing again.
  std::optional<uint32_t> resent_before_tsn;

  // Abandoned for every skipping rule: given up and its whole message sent.
  bool is_abandoned() const { return abandoned && all_inflight; }

  static Result<ChunkPayloadData> unmarshal(const Bytes& input);
};

struct ChunkInit {
  bool is_ack = false;
  uint32_t initiate_tag = 0;
  uint32_t advertised_receiver_window_credit = 0;
  uint16_t num_outbound_streams = 0;
  uint16_t num_inbound_streams = 0;
  uint32_t initial_tsn = 0;
  std::vector<Param> params;

  // Appends a Supported Extensions parameter listing RE-CONFIG and FORWARD TSN.
  void set_supported_extensions();
  Result<void> check() const;
  static Result<ChunkInit> unmarshal(const Bytes& input);
};

struct GapAckBlock {
  uint16_t start = 0;
  uint16_t end = 0;
  friend bool operator==(const GapAckBlock&, const GapAckBlock&) = default;
};

struct ChunkSelectiveAck {
  uint32_t cumulative_tsn_ack = 0;
  uint32_t advertised_receiver_window_credit = 0;
  std::vector<GapAckBlock> gap_ack_blocks;
  std::vector<uint32_t> duplicate_tsn;
  static Result<ChunkSelectiveAck> unmarshal(const Bytes& input);
};

struct ChunkHeartbeat {
  std::vector<Param> params;
  static Result<ChunkHeartbeat> unmarshal(const Bytes& input);
};

// Sent only; the packet decoder does not decode type 5.
struct ChunkHeartbeatAck {
  std::vector<Param> params;
};

struct ChunkAbort {
  std::vector<ErrorCause> error_causes;
  static Result<ChunkAbort> unmarshal(const Bytes& input);
};

struct ChunkError {
  std::vector<ErrorCause> error_causes;
  static Result<ChunkError> unmarshal(const Bytes& input);
};

struct ChunkShutdown {
  uint32_t cumulative_tsn_ack = 0;
  static Result<ChunkShutdown> unmarshal(const Bytes& input);
};

struct ChunkShutdownAck {
  static Result<ChunkShutdownAck> unmarshal(const Bytes& input);
};

struct ChunkCookieEcho {
  Bytes cookie;
  static Result<ChunkCookieEcho> unmarshal(const Bytes& input);
};

struct ChunkCookieAck {
  static Result<ChunkCookieAck> unmarshal(const Bytes& input);
};

struct ChunkShutdownComplete {
  static Result<ChunkShutdownComplete> unmarshal(const Bytes& input);
};

struct ChunkReconfig {
  std::optional<Param> param_a;
  std::optional<Param> param_b;
  static Result<ChunkReconfig> unmarshal(const Bytes& input);
};

struct ChunkForwardTsnStream {
  uint16_t identifier = 0;
  uint16_t sequence = 0;
  static Result<ChunkForwardTsnStream> unmarshal(const Bytes& input);
  friend bool operator==(const ChunkForwardTsnStream&, const ChunkForwardTsnStream&) = default;
};

struct ChunkForwardTsn {
  uint32_t new_cumulative_tsn = 0;
  std::vector<ChunkForwardTsnStream> streams;
  static Result<ChunkForwardTsn> unmarshal(const Bytes& input);
};

// An owned chunk of any kind; `std::get_if` is the runtime type query.
using Chunk = std::variant<ChunkPayloadData, ChunkInit, ChunkSelectiveAck, ChunkHeartbeat, ChunkHeartbeatAck,
                           ChunkAbort, ChunkShutdown, ChunkShutdownAck, ChunkError, ChunkCookieEcho, ChunkCookieAck,
                           ChunkShutdownComplete, ChunkReconfig, ChunkForwardTsn>;

// Per-record operations (overloads), and the same over `Chunk`.
#define QS_SCTP_CHUNK_OPS(T)                                          \
  ChunkHeader header(const T& c);                                     \
  size_t value_length(const T& c);                                    \
  Result<size_t> marshal_to(const T& c, std::vector<uint8_t>& buffer); \
  std::string to_string(const T& c);
QS_SCTP_CHUNK_OPS(ChunkPayloadData)
QS_SCTP_CHUNK_OPS(ChunkInit)
QS_SCTP_CHUNK_OPS(ChunkSelectiveAck)
QS_SCTP_CHUNK_OPS(ChunkHeartbeat)
QS_SCTP_CHUNK_OPS(ChunkHeartbeatAck)
QS_SCTP_CHUNK_OPS(ChunkAbort)
QS_SCTP_CHUNK_OPS(ChunkShutdown)
QS_SCTP_CHUNK_OPS(ChunkShutdownAck)
QS_SCTP_CHUNK_OPS(ChunkError)
QS_SCTP_CHUNK_OPS(ChunkCookieEcho)
QS_SCTP_CHUNK_OPS(ChunkCookieAck)
QS_SCTP_CHUNK_OPS(ChunkShutdownComplete)
QS_SCTP_CHUNK_OPS(ChunkReconfig)
QS_SCTP_CHUNK_OPS(ChunkForwardTsn)
QS_SCTP_CHUNK_OPS(Chunk)
#undef QS_SCTP_CHUNK_OPS

// Validation after decoding: fails only for INIT and INIT ACK.
Result<void> check(const Chunk& c);

template <class T>
Result<Bytes> marshal(const T& c) {
  std::vector<uint8_t> b;
  b.reserve(4 + value_length(c));
  QS_TRY(marshal_to(c, b));
  return Bytes::from_vector(std::move(b));
}

// Decodes one chunk of `input` (exactly the bytes up to its declared length),
// chosen by its type byte.
Result<Chunk> unmarshal_chunk(const Bytes& input);

}  // namespace qs::sctp
