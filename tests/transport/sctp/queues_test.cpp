/*
 * Checks the SCTP queues one at a time, with no association or link around them. Chunks built by
 * one helper go into a queue, and return values, byte counts and reading order are compared with
 * numbers worked out by hand. The cases cover chunks waiting to be sent, chunks held by TSN, and
 * fragments collected into whole messages. Several place TSNs or stream sequence numbers across
 * the wrap to zero, where a plain integer comparison would give the wrong order.
 */
#include "transport/sctp/queues.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace qs::sctp {
namespace {
using testing::bytes;
using testing::error_kind;

// The payload is all zeros, so tests tell chunks apart by length, TSN or flags, not by content.
ChunkPayloadData data(uint32_t tsn, bool b, bool e, bool unordered = false, uint16_t ssn = 0, size_t len = 1,
                      uint16_t stream = 0) {
  ChunkPayloadData c;
  c.tsn = tsn;
  c.beginning_fragment = b;
  c.ending_fragment = e;
  c.unordered = unordered;
  c.stream_sequence_number = ssn;
  c.stream_identifier = stream;
  c.user_data = Bytes::zeros(len);
  return c;
}

TEST(PendingQueue, MessageLeavesWholeBeforeOthers) {
  PendingQueue q;
  q.push(data(0, true, false, false, 0, 1));
  q.push(data(0, false, false, false, 0, 2));
  q.push(data(0, false, true, false, 0, 3));
  auto first = q.pop(true, false);
  ASSERT_TRUE(first);
  // One of three ordered fragments is already out, so this unordered message must wait; otherwise
  // it would land inside the unfinished one.
  q.push(data(0, true, true, true, 0, 9));
  // Still draining the ordered message: its fragments come first.
  EXPECT_EQ(q.front()->user_data.size(), 2u);
  EXPECT_EQ(q.pop(q.front()->beginning_fragment, q.front()->unordered)->user_data.size(), 2u);
  EXPECT_EQ(q.pop(q.front()->beginning_fragment, q.front()->unordered)->user_data.size(), 3u);
  EXPECT_TRUE(q.front()->unordered);
  EXPECT_EQ(q.pop(true, true)->user_data.size(), 9u);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.chunk_count(), 0u);
  EXPECT_EQ(q.byte_count(), 0u);
}

TEST(PendingQueue, UnorderedGoesFirstAndNonBeginningIsRefused) {
  PendingQueue q;
  q.push(data(0, true, true, false, 0, 1));
  q.push(data(0, true, true, true, 0, 2));
  EXPECT_TRUE(q.front()->unordered);
  // The front chunk begins a message, so a request for a continuation is refused and the chunk
  // stays for the next pop.
  EXPECT_FALSE(q.pop(false, true));
  EXPECT_EQ(q.pop(true, true)->user_data.size(), 2u);
}

TEST(PayloadQueue, PushRefusesDuplicatesAndOld) {
  PayloadQueue q;
  EXPECT_FALSE(q.push(data(10, true, true), 10));
  EXPECT_TRUE(q.push(data(11, true, true), 10));
  EXPECT_FALSE(q.push(data(11, true, true), 10));
  // 10 + 2^31 is exactly half the number space ahead of the cumulative TSN and still counts as
  // new.
  EXPECT_TRUE(q.push(data(10 + (1u << 31), true, true), 10));
  // 10 is reported because the cumulative TSN covers it, 11 because it was already queued. Reading
  // the list empties it.
  EXPECT_EQ(q.pop_duplicates(), (std::vector<uint32_t>{10, 11}));
  EXPECT_TRUE(q.pop_duplicates().empty());
}

TEST(PayloadQueue, GapBlocks) {
  PayloadQueue q;
  for (uint32_t t : {15u, 12u, 13u}) q.push(data(t, true, true), 10);
  // Blocks are offsets from the cumulative TSN: 12 and 13 become 2-3, and 15 becomes 5-5.
  EXPECT_EQ(q.get_gap_ack_blocks(10), (std::vector<GapAckBlock>{{2, 3}, {5, 5}}));
  EXPECT_EQ(q.get_gap_ack_blocks_string(10), "cumTSN=10,2-3,5-5");

  PayloadQueue w;
  w.push(data(2, true, true), 4294967294u);
  w.push(data(3, true, true), 4294967294u);
  // Offsets wrap with the TSN: 2 - 4294967294 is 4 modulo 2^32, and 3 gives 5.
  EXPECT_EQ(w.get_gap_ack_blocks(4294967294u), (std::vector<GapAckBlock>{{4, 5}}));
}

TEST(PayloadQueue, PopOnlyTheLowestAndMarkAsAcked) {
  PayloadQueue q;
  q.push_no_check(data(5, true, true, false, 0, 10));
  q.push_no_check(data(6, true, true, false, 0, 20));
  EXPECT_EQ(q.byte_count(), 30u);
  EXPECT_FALSE(q.pop(6));
  // Acknowledging returns the 20 bytes it frees, but the entry stays until popped in TSN order.
  // The later pop must not subtract those bytes again.
  EXPECT_EQ(q.mark_as_acked(6), 20u);
  EXPECT_EQ(q.byte_count(), 10u);
  EXPECT_TRUE(q.get(6)->acked);
  EXPECT_TRUE(q.get(6)->user_data.empty());
  EXPECT_EQ(q.mark_as_acked(99), 0u);
  ASSERT_TRUE(q.pop(5));
  ASSERT_TRUE(q.pop(6));
  EXPECT_EQ(q.byte_count(), 0u);
  EXPECT_TRUE(q.empty());
}

TEST(PayloadQueue, LookupAcrossWrapAndHoles) {
  PayloadQueue q;
  for (uint32_t t : {4294967295u, 0u, 3u, 1u}) q.push_no_check(data(t, true, true));
  EXPECT_EQ(q.first_tsn(), 4294967295u);
  EXPECT_EQ(q.last_tsn_received(), 3u);
  for (uint32_t t : {4294967295u, 0u, 1u, 3u}) EXPECT_NE(q.get(t), nullptr) << t;
  EXPECT_EQ(q.get(2), nullptr);
}

TEST(ReassemblyQueue, UnorderedLastFirstAndInterleaved) {
  ReassemblyQueue q(0);
  Instant now{};
  EXPECT_FALSE(q.push(data(3, false, true, true), now));
  EXPECT_FALSE(q.push(data(2, false, false, true), now));
  EXPECT_FALSE(q.push(data(11, true, false, true), now));
  // TSN 1 supplies the missing beginning of 1 to 3, so this push reports a complete message; 11
  // lies apart and keeps waiting for 12.
  EXPECT_TRUE(q.push(data(1, true, false, true), now));
  EXPECT_TRUE(q.push(data(12, false, true, true), now));
  auto m1 = q.read();
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->fragments.size(), 3u);
  EXPECT_EQ(m1->fragments.front().tsn, 1u);
  auto m2 = q.read();
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->fragments.size(), 2u);
  EXPECT_EQ(q.byte_count(), 0u);
}

TEST(ReassemblyQueue, OrderedDropsOldAndWrapsSsn) {
  ReassemblyQueue q(0);
  Instant now{};
  // Bring expected_ssn to 65535 by skipping with a forward TSN.
  for (uint16_t ssn : {20000, 40000, 60000, 65534}) q.forward_tsn_for_ordered(ssn);
  // Each skip is less than half the 16-bit space ahead of the last, so it counts as forward; a
  // single jump from 0 to 65534 would look like a step back.
  EXPECT_EQ(q.expected_ssn(), 65535);
  EXPECT_FALSE(q.push(data(1, true, true, false, 65000), now));
  EXPECT_EQ(q.byte_count(), 0u);
  // SSN 0 follows 65535 after the wrap. The message is complete, but it is not readable until
  // 65535 has arrived.
  EXPECT_TRUE(q.push(data(3, true, true, false, 0), now));
  EXPECT_FALSE(q.is_readable());
  EXPECT_TRUE(q.push(data(2, true, true, false, 65535), now));
  EXPECT_EQ(q.read()->ssn, 65535);
  EXPECT_EQ(q.read()->ssn, 0);
  EXPECT_FALSE(q.read());
}

TEST(ReassemblyQueue, ReadOrderFollowsCreation) {
  Instant t0{};
  Instant t1 = t0 + std::chrono::milliseconds(1);
  {
    ReassemblyQueue q(0);
    q.push(data(1, true, true, true), t0);
    q.push(data(2, true, true, false, 0), t1);
    EXPECT_TRUE(q.read()->fragments.front().unordered);
  }
  {
    // With equal creation times the ordered message is read first; above, the older unordered one
    // won.
    ReassemblyQueue q(0);
    q.push(data(1, true, true, true), t0);
    q.push(data(2, true, true, false, 0), t0);
    EXPECT_FALSE(q.read()->fragments.front().unordered);
  }
}

TEST(ReassemblyQueue, ForwardTsnKeepsCompleteSets) {
  ReassemblyQueue q(0);
  Instant now{};
  q.push(data(1, true, false, false, 0, 5), now);       // incomplete, SSN 0
  q.push(data(5, true, true, false, 1, 7), now);        // complete, SSN 1
  q.push(data(9, true, false, true, 0, 3), now);        // unordered fragment
  EXPECT_EQ(q.byte_count(), 15u);
  // Skipping through SSN 1 discards the 5 bytes of the incomplete SSN 0. The complete SSN 1 stays
  // readable although the expected number has moved to 2, so 7 + 3 bytes remain.
  q.forward_tsn_for_ordered(1);
  EXPECT_EQ(q.byte_count(), 10u);
  EXPECT_EQ(q.expected_ssn(), 2);
  auto m = q.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ssn, 1);
  q.forward_tsn_for_unordered(9);
  EXPECT_EQ(q.byte_count(), 0u);
}

TEST(ReassemblyQueue, IncompleteMessageBytes) {
  ReassemblyQueue q(0);
  Instant now{};
  auto a = data(1, true, false, false, 0, 100);
  auto b = data(2, false, false, false, 0, 50);
  q.push(a, now);
  q.push(b, now);
  EXPECT_EQ(q.incomplete_message_bytes(b), 150u);
  auto u1 = data(10, true, false, true, 0, 30);
  auto u2 = data(11, false, false, true, 0, 40);
  auto other = data(20, false, false, true, 0, 1000);
  q.push(u1, now);
  q.push(u2, now);
  q.push(other, now);
  // TSNs 10 and 11 are adjacent and count together, 30 + 40; TSN 20 is separated by a gap and
  // counts alone.
  EXPECT_EQ(q.incomplete_message_bytes(u2), 70u);
  EXPECT_EQ(q.incomplete_message_bytes(other), 1000u);
  auto e = data(3, false, true, false, 0, 1);
  EXPECT_TRUE(q.push(e, now));
  EXPECT_EQ(q.incomplete_message_bytes(e), 0u);
  q.clear();
  EXPECT_EQ(q.byte_count(), 0u);
}

TEST(Chunks, ToPayload) {
  Chunks c;
  auto a = data(1, true, false, false, 0, 3);
  a.user_data = bytes({1, 2, 3});
  auto b = data(2, false, true, false, 0, 2);
  b.user_data = bytes({4, 5});
  EXPECT_FALSE(c.push(b));
  EXPECT_TRUE(c.push(a));
  EXPECT_FALSE(c.push(a));
  // The message holds 5 bytes, so a limit of 4 gives an error and not a shortened payload.
  EXPECT_EQ(error_kind(c.to_payload(4)), ErrorKind::ErrShortBuffer);
  auto p = c.to_payload(5);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, bytes({1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace qs::sctp
