// Containers between the stream interface and the wire: the pending queue of
// chunks without a TSN, the TSN-ordered payload queue (used for chunks in
// flight and for received chunks above the cumulative TSN), and the per-stream
// reassembly queue that turns fragments into messages.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "transport/sctp/chunk.h"
#include "transport/sctp/error.h"

namespace qs::sctp {

class PendingQueue {
 public:
  void push(ChunkPayloadData chunk);
  // The chunk `pop` would take, without removing it.
  const ChunkPayloadData* front() const;
  // Removes the next chunk; callers pass the flags of the chunk `front` showed.
  std::optional<ChunkPayloadData> pop(bool beginning_fragment, bool unordered);

  uint64_t chunk_count() const { return chunk_count_; }
  uint64_t byte_count() const { return byte_count_; }
  bool empty() const { return unordered_.empty() && ordered_.empty(); }

 private:
  std::deque<ChunkPayloadData> unordered_;
  std::deque<ChunkPayloadData> ordered_;
  uint64_t chunk_count_ = 0;
  uint64_t byte_count_ = 0;
  bool draining_ = false;
  bool draining_unordered_ = false;
};

// Chunks held in serial TSN order. Lookups take the direct index when the
// TSNs are consecutive (the usual case) and a binary search otherwise.
class PayloadQueue {
 public:
  // Receive side: refuses (and records as duplicate) a TSN already held or at
  // or before the cumulative TSN.
  bool push(ChunkPayloadData chunk, uint32_t cumulative_tsn);
  // Stores without the checks (replacing a chunk with the same TSN).
  void push_no_check(ChunkPayloadData chunk);
  // Removes the lowest chunk when its TSN is `tsn`.
  std::optional<ChunkPayloadData> pop(uint32_t tsn);
  ChunkPayloadData* get(uint32_t tsn);
  const ChunkPayloadData* get(uint32_t tsn) const;
  // Marks as acknowledged and releases the payload; returns the bytes released.
  size_t mark_as_acked(uint32_t tsn);
  void mark_all_to_retransmit();
  std::vector<GapAckBlock> get_gap_ack_blocks(uint32_t cumulative_tsn) const;
  std::string get_gap_ack_blocks_string(uint32_t cumulative_tsn) const;
  std::vector<uint32_t> pop_duplicates();
  std::optional<uint32_t> last_tsn_received() const;
  std::optional<uint32_t> first_tsn() const;

  size_t size() const { return chunks_.size(); }
  bool empty() const { return chunks_.empty(); }
  uint64_t byte_count() const { return byte_count_; }

 private:
  size_t lower_bound(uint32_t tsn) const;
  std::deque<ChunkPayloadData> chunks_;
  std::vector<uint32_t> duplicate_tsns_;
  uint64_t byte_count_ = 0;
};

// The fragments of one message, ascending by TSN.
struct Chunks {
  std::vector<ChunkPayloadData> fragments;
  Instant created_at;
  PayloadProtocolIdentifier ppi = PayloadProtocolIdentifier::Unknown;
  uint16_t ssn = 0;
  uint64_t bytes = 0;  // user-data bytes of the fragments

  // Inserts a fragment; false when it was a duplicate, else `is_complete()`.
  bool push(ChunkPayloadData chunk);
  bool is_complete() const;
  // The message as one contiguous buffer; ErrShortBuffer when above `limit`.
  Result<Bytes> to_payload(size_t limit) const;
};

class ReassemblyQueue {
 public:
  explicit ReassemblyQueue(uint16_t stream_identifier) : stream_identifier_(stream_identifier) {}

  // True when the chunk completed a message. `now` stamps new message records.
  bool push(ChunkPayloadData chunk, Instant now);
  std::optional<Chunks> read();
  bool is_readable() const;
  void forward_tsn_for_ordered(uint16_t last_ssn);
  void forward_tsn_for_unordered(uint32_t new_cumulative_tsn);
  // Bytes held of the not yet complete message that `chunk` (already pushed)
  // belongs to; 0 when that message is complete.
  uint64_t incomplete_message_bytes(const ChunkPayloadData& chunk) const;
  // Drops everything held.
  void clear();

  uint64_t byte_count() const { return byte_count_; }
  uint16_t expected_ssn() const { return expected_ssn_; }
  uint16_t stream_identifier() const { return stream_identifier_; }

 private:
  std::deque<Chunks> ordered_;
  std::deque<Chunks> unordered_;
  std::vector<ChunkPayloadData> unordered_fragments_;
  uint64_t byte_count_ = 0;
  uint16_t stream_identifier_;
  uint16_t expected_ssn_ = 0;
};

}  // namespace qs::sctp
