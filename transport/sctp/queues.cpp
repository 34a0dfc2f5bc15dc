/*
 * Holds the three queues that DATA chunks go through. PendingQueue hands out chunks so that the
 * fragments of one message are never interleaved with another; PayloadQueue keeps chunks sorted by
 * TSN and tracks acknowledgement, retransmission, duplicates and gaps; ReassemblyQueue collects
 * one stream's fragments into Chunks sets and releases whole messages through read. Ordering uses
 * the serial comparisons sna32lt and sna16lt, so it survives wrap-around of TSNs and stream
 * sequence numbers. Each queue keeps a running byte count that has to change together with its
 * contents.
 */
#include "transport/sctp/queues.h"

#include <algorithm>

#include <fmt/format.h>

#include "transport/sctp/serial.h"

namespace qs::sctp {

// ---- PendingQueue -----------------------------------------------------------

void PendingQueue::push(ChunkPayloadData chunk) {
  // Both counters are updated first because the chunk's data is moved away by the push below.
  ++chunk_count_;
  byte_count_ += chunk.user_data.size();
  (chunk.unordered ? unordered_ : ordered_).push_back(std::move(chunk));
}

// Shows the chunk that pop should take next. In the middle of a message that is the head of the
// queue being drained; otherwise unordered data goes ahead of ordered data.
const ChunkPayloadData* PendingQueue::front() const {
  if (draining_) {
    const auto& q = draining_unordered_ ? unordered_ : ordered_;
    return q.empty() ? nullptr : &q.front();
  }
  if (!unordered_.empty()) return &unordered_.front();
  if (!ordered_.empty()) return &ordered_.front();
  return nullptr;
}

// Expects the flags of the chunk that front returned. They matter only when a new message starts;
// while a message is being drained they are ignored and the remembered queue is used.
std::optional<ChunkPayloadData> PendingQueue::pop(bool beginning_fragment, bool unordered) {
  std::deque<ChunkPayloadData>* q = nullptr;
  if (draining_) {
    q = draining_unordered_ ? &unordered_ : &ordered_;
    if (q->empty()) return std::nullopt;
    // The last fragment ends the drain, so the next pop may choose either queue again.
    if (q->front().ending_fragment) draining_ = false;
  } else {
    // A new message can only start with its first fragment; anything else is refused and the queue
    // stays as it was.
    if (!beginning_fragment) return std::nullopt;
    q = unordered ? &unordered_ : &ordered_;
    if (q->empty()) return std::nullopt;
    // Only a fragmented message locks the choice of queue. After the first of three ordered
    // fragments is popped, an unordered chunk pushed later waits until the third has gone.
    if (!q->front().ending_fragment) {
      draining_ = true;
      draining_unordered_ = unordered;
    }
  }
  ChunkPayloadData c = std::move(q->front());
  q->pop_front();
  --chunk_count_;
  byte_count_ -= c.user_data.size();
  return c;
}

// ---- PayloadQueue -----------------------------------------------------------

size_t PayloadQueue::lower_bound(uint32_t tsn) const {
  if (chunks_.empty()) return 0;
  // Fast paths: appending after the last TSN, or a direct index hit.
  if (sna32lt(chunks_.back().tsn, tsn)) return chunks_.size();
  // With no gaps the distance from the first TSN is the index. For TSNs 100, 101, 103, looking up
  // 101 gives index 1 at once, while 103 gives 3, which is out of range, and the binary search
  // finds it at 2. A TSN before the front wraps to a huge index and also falls through.
  uint32_t index = tsn - chunks_.front().tsn;
  if (index < chunks_.size() && chunks_[index].tsn == tsn) return index;
  auto it = std::partition_point(chunks_.begin(), chunks_.end(),
                                 [tsn](const ChunkPayloadData& c) { return sna32lt(c.tsn, tsn); });
  return size_t(it - chunks_.begin());
}

// A TSN counts as a duplicate if the cumulative point already covers it or if it is queued. Its
// number is remembered for pop_duplicates and the chunk is dropped.
bool PayloadQueue::push(ChunkPayloadData chunk, uint32_t cumulative_tsn) {
  if (sna32lte(chunk.tsn, cumulative_tsn) || get(chunk.tsn) != nullptr) {
    duplicate_tsns_.push_back(chunk.tsn);
    return false;
  }
  push_no_check(std::move(chunk));
  return true;
}

void PayloadQueue::push_no_check(ChunkPayloadData chunk) {
  byte_count_ += chunk.user_data.size();
  size_t at = lower_bound(chunk.tsn);
  if (at < chunks_.size() && chunks_[at].tsn == chunk.tsn) {
    // The new chunk's size was added above, so taking off the replaced one leaves the count exact.
    byte_count_ -= chunks_[at].user_data.size();
    chunks_[at] = std::move(chunk);
    return;
  }
  if (at == chunks_.size()) {
    chunks_.push_back(std::move(chunk));
  } else {
    chunks_.insert(chunks_.begin() + ptrdiff_t(at), std::move(chunk));
  }
}

// Removes only from the front: a TSN that is queued further back gives nullopt and stays in place.
std::optional<ChunkPayloadData> PayloadQueue::pop(uint32_t tsn) {
  if (chunks_.empty() || chunks_.front().tsn != tsn) return std::nullopt;
  ChunkPayloadData c = std::move(chunks_.front());
  chunks_.pop_front();
  byte_count_ -= c.user_data.size();
  return c;
}

ChunkPayloadData* PayloadQueue::get(uint32_t tsn) {
  size_t at = lower_bound(tsn);
  if (at < chunks_.size() && chunks_[at].tsn == tsn) return &chunks_[at];
  return nullptr;
}

const ChunkPayloadData* PayloadQueue::get(uint32_t tsn) const {
  // Casting const away is sound because the non-const overload only searches and modifies nothing.
  return const_cast<PayloadQueue*>(this)->get(tsn);
}

// The chunk stays queued with its data released, so its TSN still holds its place until pop.
// Returns the number of bytes released, or 0 when the TSN is not queued.
size_t PayloadQueue::mark_as_acked(uint32_t tsn) {
  ChunkPayloadData* c = get(tsn);
  if (c == nullptr) return 0;
  c->acked = true;
  c->retransmit = false;
  size_t n = c->user_data.size();
  byte_count_ -= n;
  c->user_data.reset();
  return n;
}

void PayloadQueue::mark_all_to_retransmit() {
  for (auto& c : chunks_) {
    if (c.acked || c.is_abandoned()) continue;
    c.retransmit = true;
  }
}

std::vector<GapAckBlock> PayloadQueue::get_gap_ack_blocks(uint32_t cumulative_tsn) const {
  std::vector<GapAckBlock> blocks;
  bool open = false;
  GapAckBlock b;
  for (const auto& c : chunks_) {
    // Offsets are relative to the cumulative TSN: with 10 as the base, TSNs 12, 13 and 15 give 2,
    // 3 and 5, hence the blocks 2-3 and 5-5. Queued TSNs must lie within 65535 of the base for the
    // offset to fit.
    uint16_t offset = uint16_t(c.tsn - cumulative_tsn);
    if (open && offset == uint16_t(b.end + 1)) {
      b.end = offset;
      continue;
    }
    if (open) blocks.push_back(b);
    b = GapAckBlock{offset, offset};
    open = true;
  }
  // A block is stored only when the next one starts, so the final one must be added here.
  if (open) blocks.push_back(b);
  return blocks;
}

std::string PayloadQueue::get_gap_ack_blocks_string(uint32_t cumulative_tsn) const {
  std::string s = fmt::format("cumTSN={}", cumulative_tsn);
  for (const auto& b : get_gap_ack_blocks(cumulative_tsn)) s += fmt::format(",{}-{}", b.start, b.end);
  return s;
}

std::vector<uint32_t> PayloadQueue::pop_duplicates() {
  std::vector<uint32_t> d;
  // Swapping empties the stored list, so each recorded duplicate is reported once. A TSN refused
  // twice appears twice.
  d.swap(duplicate_tsns_);
  return d;
}

std::optional<uint32_t> PayloadQueue::last_tsn_received() const {
  if (chunks_.empty()) return std::nullopt;
  return chunks_.back().tsn;
}

std::optional<uint32_t> PayloadQueue::first_tsn() const {
  if (chunks_.empty()) return std::nullopt;
  return chunks_.front().tsn;
}

// ---- Chunks -----------------------------------------------------------------

bool Chunks::push(ChunkPayloadData chunk) {
  // Inserts the fragment at its TSN position. A false result means either a duplicate or a message
  // that is still incomplete, so a caller that needs the difference must compare the fragment
  // count.
  auto it = std::partition_point(fragments.begin(), fragments.end(),
                                 [&](const ChunkPayloadData& c) { return sna32lt(c.tsn, chunk.tsn); });
  if (it != fragments.end() && it->tsn == chunk.tsn) return false;
  bytes += chunk.user_data.size();
  fragments.insert(it, std::move(chunk));
  return is_complete();
}

// Complete means a beginning fragment at the front, an ending fragment at the back and no TSN
// missing between them. The unsigned addition lets a message run across the wrap from 0xFFFFFFFF
// to 0.
bool Chunks::is_complete() const {
  if (fragments.empty() || !fragments.front().beginning_fragment || !fragments.back().ending_fragment) return false;
  for (size_t i = 1; i < fragments.size(); ++i) {
    if (fragments[i].tsn != fragments[i - 1].tsn + 1) return false;
  }
  return true;
}

Result<Bytes> Chunks::to_payload(size_t limit) const {
  size_t total = 0;
  for (const auto& f : fragments) total += f.user_data.size();
  // The size is checked before anything is copied, so a limit that is too small costs no
  // allocation.
  if (limit < total) return fail(ErrorKind::ErrShortBuffer);
  if (fragments.size() == 1) return fragments.front().user_data;
  std::vector<uint8_t> out;
  out.reserve(total);
  for (const auto& f : fragments) put_bytes(out, f.user_data);
  return Bytes::from_vector(std::move(out));
}

// ---- ReassemblyQueue --------------------------------------------------------

namespace {
uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Bounds [first, last] of the run of consecutive fragments around `at` that
// can belong to one message: it stops at a beginning fragment going back and
// at an ending fragment going forward.
std::pair<size_t, size_t> message_run(const std::vector<ChunkPayloadData>& f, size_t at) {
  size_t first = at;
  // For TSNs 5 (beginning), 6, 7 (ending) and 8 (beginning), starting at 6 walks back to 5 and
  // forward to 7. The run may still lack its beginning or ending, so callers check both ends.
  while (first > 0 && !f[first].beginning_fragment && f[first - 1].tsn + 1 == f[first].tsn &&
         !f[first - 1].ending_fragment) {
    --first;
  }
  size_t last = at;
  while (last + 1 < f.size() && !f[last].ending_fragment && f[last + 1].tsn == f[last].tsn + 1 &&
         !f[last + 1].beginning_fragment) {
    ++last;
  }
  return {first, last};
}
}  // namespace

// Returns true when this chunk completes a message. For ordered data that does not yet mean it can
// be read, since an earlier sequence number may still be outstanding.
bool ReassemblyQueue::push(ChunkPayloadData chunk, Instant now) {
  if (chunk.stream_identifier != stream_identifier_) return false;

  if (chunk.unordered) {
    auto& f = unordered_fragments_;
    auto it = std::partition_point(f.begin(), f.end(),
                                   [&](const ChunkPayloadData& c) { return sna32lt(c.tsn, chunk.tsn); });
    if (it != f.end() && it->tsn == chunk.tsn) return false;
    byte_count_ += chunk.user_data.size();
    size_t at = size_t(it - f.begin());
    f.insert(it, std::move(chunk));
    // Only the message the new fragment belongs to can have become complete.
    auto [first, last] = message_run(f, at);
    if (!f[first].beginning_fragment || !f[last].ending_fragment) return false;
    Chunks message;
    // An unordered message is stamped when it completes, an ordered one when its first fragment
    // arrives; read compares these times to choose between them.
    message.created_at = now;
    message.ppi = f[first].payload_type;
    message.ssn = 0;
    message.fragments.reserve(last - first + 1);
    for (size_t i = first; i <= last; ++i) {
      message.bytes += f[i].user_data.size();
      message.fragments.push_back(std::move(f[i]));
    }
    // The fragments in this range have been moved from, so they must go before the next search
    // looks at them. The byte count is unchanged because the data is still held, now in
    // unordered_.
    f.erase(f.begin() + ptrdiff_t(first), f.begin() + ptrdiff_t(last + 1));
    unordered_.push_back(std::move(message));
    return true;
  }

  // This sequence number has already been read or skipped, so a late chunk must not open a new set
  // for it.
  if (sna16lt(chunk.stream_sequence_number, expected_ssn_)) return false;
  uint16_t ssn = chunk.stream_sequence_number;
  auto it = std::partition_point(ordered_.begin(), ordered_.end(),
                                 [ssn](const Chunks& c) { return sna16lt(c.ssn, ssn); });
  size_t len = chunk.user_data.size();
  if (it != ordered_.end() && it->ssn == ssn) {
    size_t before = it->fragments.size();
    bool complete = it->push(std::move(chunk));
    // Chunks::push also returns false for a duplicate, so growth of the set is what shows that the
    // bytes were really stored.
    if (it->fragments.size() != before) byte_count_ += len;
    return complete;
  }
  Chunks set;
  set.created_at = now;
  set.ppi = chunk.payload_type;
  set.ssn = ssn;
  bool complete = set.push(std::move(chunk));
  byte_count_ += len;
  ordered_.insert(it, std::move(set));
  return complete;
}

bool ReassemblyQueue::is_readable() const {
  if (!unordered_.empty()) return true;
  // Uses at-or-before rather than equality because forward_tsn_for_ordered can move expected_ssn_
  // past complete messages that are still waiting to be read.
  return !ordered_.empty() && ordered_.front().is_complete() && sna16lte(ordered_.front().ssn, expected_ssn_);
}

std::optional<Chunks> ReassemblyQueue::read() {
  bool has_u = !unordered_.empty();
  bool has_o = !ordered_.empty() && ordered_.front().is_complete() && sna16lte(ordered_.front().ssn, expected_ssn_);
  if (!has_u && !has_o) return std::nullopt;
  // When both kinds are ready the earlier timestamp wins, and a tie goes to the ordered message.
  bool take_o = has_o && (!has_u || ordered_.front().created_at <= unordered_.front().created_at);
  Chunks taken;
  if (take_o) {
    taken = std::move(ordered_.front());
    ordered_.pop_front();
    // A message kept from before a skip has a lower number, and reading it must not advance the
    // expected value again.
    if (taken.ssn == expected_ssn_) ++expected_ssn_;
  } else {
    taken = std::move(unordered_.front());
    unordered_.pop_front();
  }
  byte_count_ = saturating_sub(byte_count_, taken.bytes);
  return taken;
}

// Drops ordered messages up to last_ssn that can no longer be completed, and keeps the complete
// ones for read. With 3 expected and last_ssn 5, an incomplete 4 is removed, a complete 5 stays,
// and 6 is expected next.
void ReassemblyQueue::forward_tsn_for_ordered(uint16_t last_ssn) {
  for (auto it = ordered_.begin(); it != ordered_.end();) {
    if (sna16lte(it->ssn, last_ssn) && !it->is_complete()) {
      byte_count_ = saturating_sub(byte_count_, it->bytes);
      it = ordered_.erase(it);
    } else {
      ++it;
    }
  }
  // The guard keeps an old or repeated skip from moving the expected number backwards.
  if (sna16lte(expected_ssn_, last_ssn)) expected_ssn_ = uint16_t(last_ssn + 1);
}

// Fragments are sorted by TSN, so those covered by the new cumulative point form a prefix and go
// in one erase. Messages already assembled in unordered_ are not touched.
void ReassemblyQueue::forward_tsn_for_unordered(uint32_t new_cumulative_tsn) {
  size_t n = 0;
  while (n < unordered_fragments_.size() && sna32lte(unordered_fragments_[n].tsn, new_cumulative_tsn)) {
    byte_count_ = saturating_sub(byte_count_, unordered_fragments_[n].user_data.size());
    ++n;
  }
  unordered_fragments_.erase(unordered_fragments_.begin(), unordered_fragments_.begin() + ptrdiff_t(n));
}

// Gives the bytes held so far for the unfinished message this chunk belongs to. The result is 0
// when the message is complete or the chunk is not held; completed unordered messages have already
// left the fragment list.
uint64_t ReassemblyQueue::incomplete_message_bytes(const ChunkPayloadData& chunk) const {
  if (chunk.unordered) {
    const auto& f = unordered_fragments_;
    auto it = std::partition_point(f.begin(), f.end(),
                                   [&](const ChunkPayloadData& c) { return sna32lt(c.tsn, chunk.tsn); });
    if (it == f.end() || it->tsn != chunk.tsn) return 0;
    auto [first, last] = message_run(f, size_t(it - f.begin()));
    uint64_t bytes = 0;
    for (size_t i = first; i <= last; ++i) bytes += f[i].user_data.size();
    return bytes;
  }
  uint16_t ssn = chunk.stream_sequence_number;
  auto it = std::partition_point(ordered_.begin(), ordered_.end(),
                                 [ssn](const Chunks& c) { return sna16lt(c.ssn, ssn); });
  if (it == ordered_.end() || it->ssn != ssn || it->is_complete()) return 0;
  return it->bytes;
}

// Drops all held data, but expected_ssn_ keeps its value, so sequence numbers already passed are
// still refused afterwards.
void ReassemblyQueue::clear() {
  ordered_.clear();
  unordered_.clear();
  unordered_fragments_.clear();
  byte_count_ = 0;
}

}  // namespace qs::sctp
