// SCTP packets: the 12-byte common header and its chunks, the two-stage
// decoder (a cheap partial decode for routing, the full decode inside the
// association), the packet checks, the encoder and the framed writer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transport/sctp/bytes.h"
#include "transport/sctp/chunk.h"
#include "transport/sctp/error.h"

namespace qs::sctp {

struct CommonHeader {
  uint32_t verification_tag = 0;
  uint16_t source_port = 0;
  uint16_t destination_port = 0;
  friend bool operator==(const CommonHeader&, const CommonHeader&) = default;
};

struct Packet {
  uint16_t source_port = 0;
  uint16_t destination_port = 0;
  uint32_t verification_tag = 0;
  std::vector<Chunk> chunks;

  // Encodes the whole packet into a fresh buffer.
  Result<Bytes> marshal() const;
  // The checks made before any chunk is processed.
  Result<void> check() const;
};
std::string to_string(const Packet& p);

// First decoding stage: header, checksum and the first chunk header.
struct PartialDecode {
  CommonHeader header;
  std::optional<uint32_t> initiate_tag;  // first chunk INIT or INIT ACK
  std::optional<Bytes> cookie;           // first chunk COOKIE ECHO
  uint8_t first_chunk_type = 0;
  Bytes chunk_bytes;  // everything after the common header

  static Result<PartialDecode> unmarshal(const Bytes& raw);
  // Second stage: decodes every chunk.
  Result<Packet> finish() const;
};

// CRC-32C of a packet with its checksum field taken as zero.
uint32_t generate_packet_checksum(std::span<const uint8_t> raw);

// Appends one complete packet (header, chunks, checksum) to `buffer` and
// returns the buffer's new length. On a chunk encoding error the bytes
// already appended stay.
Result<size_t> write_framed(const CommonHeader& header, const Chunk* chunk, std::vector<uint8_t>& buffer);
Result<size_t> write_framed(const CommonHeader& header, std::span<const ChunkPayloadData> chunks,
                            std::vector<uint8_t>& buffer);

// Size of a packet holding these chunks (header, chunks and their padding).
size_t packet_size(std::span<const ChunkPayloadData> chunks);

}  // namespace qs::sctp
