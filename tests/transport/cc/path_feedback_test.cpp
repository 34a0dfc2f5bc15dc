// The path-feedback stage's send side: transport-wide numbering, the resend
// budget and its log line, the send history and the payload ratio.
#include <gtest/gtest.h>

#include "transport/cc/path_feedback.h"
#include "tests/transport/cc/path_support.h"
#include "tests/support/case_name.h"
#include "tests/support/log_capture.h"

namespace qs::cc {
namespace {

using namespace std::chrono_literals;
using testing::PathHarness;

// Numbers start at 0 and go up by one per numbered packet, so three packets take 0, 1 and 2 and
// leave 3 as the next number.
TEST(PathNumbering, NumbersBoundStreamsInOrderAndWraps) {
  PathHarness h(8000);
  std::vector<std::uint16_t> numbers;
  for (int i = 0; i < 3; ++i)
    for (const auto& m : h.send(h.t0)) numbers.push_back(PathHarness::number_of(m));
  EXPECT_EQ(numbers, (std::vector<std::uint16_t>{0, 1, 2}));
  EXPECT_EQ(h.stage->stats().next_number, 3);

  // A stream that did not negotiate the extension passes unnumbered.
  ASSERT_TRUE(h.chain->handle_write(testing::message(h.t0, h.packet(1000, 0x5555))).has_value());
  auto other = h.drain();
  // Asserted rather than expected, because other[0] is read next and an empty result would be
  // indexed out of range.
  ASSERT_EQ(other.size(), 1u);
  EXPECT_FALSE(other[0].rtp()->header.extension(PathHarness::kExtensionId));
  // A packet without the extension must not use up a number, or the viewer would see a gap that
  // looks like a loss.
  EXPECT_EQ(h.stage->stats().next_number, 3);
}

// The first 65534 packets take 0 to 65533, so the next three straddle the 16-bit wrap. The number
// on the wire goes back to 0 while the one kept in the history goes on rising.
TEST(PathNumbering, NumbersWrapAndTheHistoryKeepsGrowing) {
  PathHarness h(8000);
  // Skip ahead to 65534 by writing packets quickly.
  for (int i = 0; i < 65534; ++i) ASSERT_TRUE(h.chain->handle_write(testing::message(h.t0, h.packet(100))).has_value());
  // Empties the chain first, so the messages read below are those of the three new packets alone.
  while (h.chain->poll_write()) {
  }
  std::vector<std::uint16_t> numbers;
  for (int i = 0; i < 3; ++i)
    for (const auto& m : h.send(h.t0 + 1ms)) numbers.push_back(PathHarness::number_of(m));
  EXPECT_EQ(numbers, (std::vector<std::uint16_t>{65534, 65535, 0}));
  h.with_state([](PathState& s) {
    ASSERT_TRUE(s.highest_sent);
    // The first number n is kept as 65536 + n. The first 0 is therefore 65536, 65535 is 131071,
    // and the second 0 is 131072.
    EXPECT_EQ(*s.highest_sent, 65536u + 65536u);
    EXPECT_EQ(s.history.back().number, 65536u + 65536u);
  });
}

TEST(PathNumbering, AFailedWriteLeavesThePacketUnnumberedAndKeepsTheNumber) {
  PathHarness h(8000);
  rtp::Packet p = h.packet(1000);
  // A header-extension block of a profile of its own cannot take the element.
  p.header.has_extension = true;
  // 0xABCD is neither the one-byte (0xBEDE) nor the two-byte (0x1000 to 0x100F) RTP extension
  // profile, so the block has no room for an element with an id.
  p.header.extension_profile = 0xABCD;
  p.header.extension_tail = {1, 2, 3, 4};
  ASSERT_TRUE(h.chain->handle_write(testing::message(h.t0, p)).has_value());
  auto left = h.drain();
  ASSERT_EQ(left.size(), 1u);  // still sent
  // The number is used up only when it could be written. The next packet that can carry it gets 0,
  // and the history then holds that packet alone.
  EXPECT_EQ(h.stage->stats().next_number, 0);
  EXPECT_EQ(PathHarness::number_of(h.send(h.t0)[0]), 0);
  h.with_state([](PathState& s) { EXPECT_EQ(s.history.size(), 1u); });
}

TEST(PathRecording, FirstNumberSevenIsRecordedAbove65536) {
  PathHarness h(8000);
  rtp::Packet p = h.packet(1000);
  const auto bytes = rtp::TransportCcExtension{7}.bytes();
  ASSERT_TRUE(p.header.set_extension(PathHarness::kExtensionId, bytes).has_value());
  ASSERT_TRUE(h.resend(testing::message(h.t0, p), h.t0));  // leaves as a new packet: first of its stream
  h.with_state([&](PathState& s) {
    EXPECT_TRUE(s.started);
    EXPECT_EQ(s.epoch, h.t0);
    ASSERT_EQ(s.history.size(), 1u);
    // 7 + 65536. Starting one full cycle up leaves room below the first number for older ones.
    EXPECT_EQ(s.history[0].number, 65543u);
    EXPECT_EQ(s.history[0].wire_size, 1000u);
    EXPECT_FALSE(s.history[0].resent);
  });
}

// The transport-wide number is two bytes long. One byte cannot give a number, so the packet leaves
// no record and does not start the state.
TEST(PathRecording, AShortExtensionIsNotRecorded) {
  PathHarness h(8000);
  rtp::Packet p = h.packet(1000);
  const std::uint8_t one[] = {7};
  ASSERT_TRUE(p.header.set_extension(PathHarness::kExtensionId, one).has_value());
  ASSERT_TRUE(h.resend(testing::message(h.t0, p), h.t0));
  h.with_state([](PathState& s) { EXPECT_FALSE(s.started); });
}

TEST(PathRecording, HistoryKeepsThreeSecondsAndResendsMarkTheirRecord) {
  PathHarness h(8000);
  const auto first = h.send(h.t0);
  h.send(h.t0 + 1s);
  ASSERT_TRUE(h.resend(first[0], h.t0 + 2s));
  h.with_state([](PathState& s) {
    // The resend marks the record its number already has instead of adding one, so two records
    // stand for three packets on the wire. The meter counts all three.
    ASSERT_EQ(s.history.size(), 2u);
    EXPECT_TRUE(s.history[0].resent);
    EXPECT_FALSE(s.history[1].resent);
    EXPECT_EQ(s.sent_meter.size(), 3u);
  });
  // Exactly 3 s old stays; older goes.
  h.send(h.t0 + 3s);
  h.with_state([](PathState& s) { EXPECT_EQ(s.history.size(), 3u); });
  h.send(h.t0 + 3s + 1ns);
  h.with_state([](PathState& s) {
    EXPECT_EQ(s.history.size(), 3u);
    // The front is now the packet of 1 s and the back the one just sent at 3 s + 1 ns, which shows
    // that the packet of t0 was the one removed.
    EXPECT_EQ(s.history.front().sent - s.history.back().sent, -(2s + 1ns));
  });
  // A resend whose record left the history still goes and is metered.
  ASSERT_TRUE(h.resend(first[0], h.t0 + 3s + 2ns));
  h.with_state([](PathState& s) {
    EXPECT_EQ(s.history.size(), 3u);
    // Six packets have been metered by now, and the one of t0 has aged out here too.
    EXPECT_EQ(s.sent_meter.size(), 5u);
  });
}

// The rate is the bytes of the last second times 8. At t + 1s all 2500 bytes count, giving 20
// kbit/s; 1 ns later the first 1000 are out and 1500 give 12.
TEST(RateMeter, CountsTheLastSecondWithItsEdge) {
  RateMeter m;
  const Instant t{std::chrono::hours(1)};
  m.push(t, 1000);
  m.push(t + 500ms, 1000);
  m.push(t + 2s, 500);
  EXPECT_DOUBLE_EQ(m.kbps(t + 1s), 20.0);        // exactly 1 s old counts, so do later ones
  EXPECT_DOUBLE_EQ(m.kbps(t + 1s + 1ns), 12.0);
  EXPECT_DOUBLE_EQ(m.kbps(t + 3s), 4.0);
  // The limit itself stays: the entry at t goes, those at t + 500ms and t + 2s remain.
  m.drop_before(t + 500ms);
  EXPECT_EQ(m.size(), 2u);
}

// ---- classification and the resend budget ----

TEST(ResendBudget, TheFirstResendFindsAFullBucketAtTheInitialRate) {
  PathHarness h(8000);
  const auto sent = h.send(h.t0);
  ASSERT_TRUE(h.resend(sent[0], h.t0 + 10ms));
  // Resends may use 15 percent of the rate. 8000 kbit/s gives 150000 bytes a second, and the
  // bucket holds a tenth of a second of that, 15000 bytes, before this resend takes 1000.
  EXPECT_DOUBLE_EQ(h.stage->stats().budget_tokens, 15000.0 - 1000);
  EXPECT_EQ(h.stage->stats().resent, 1u);
}

TEST(ResendBudget, AtTwoMegabitsTwoOfThreeResendsGoThrough) {
  PathHarness h(8000);
  h.handles->path_rate_kbps = 2000;
  std::vector<rtp::Message> sent;
  for (int i = 0; i < 3; ++i) sent.push_back(h.send(h.t0, 1280)[0]);
  std::vector<bool> through;
  // All three resends share one instant, so nothing flows back into the bucket between them.
  for (const auto& m : sent) through.push_back(h.resend(m, h.t0 + 5ms));
  // The bucket holds 3750 bytes at 2000 kbit/s. Two resends of 1280 leave 1190, too little for the
  // third.
  EXPECT_EQ(through, (std::vector<bool>{true, true, false}));
  // Dropped: not recorded, not metered.
  h.with_state([](PathState& s) { EXPECT_EQ(s.sent_meter.size(), 5u); });
  // 37500 bytes a second: 1280 bytes are back after 34.2 ms (1190 left).
  EXPECT_FALSE(h.resend(sent[2], h.t0 + 5ms + 2ms));
  // The third resend lacks 90 bytes, and 37.5 come back each millisecond. After 2 ms there are
  // 1265, still short of 1280; after 5 ms there are 1377.5.
  EXPECT_TRUE(h.resend(sent[2], h.t0 + 5ms + 2ms + 3ms));
}

TEST(ResendBudget, ABucketNeverHoldsMoreThanATenthOfASecond) {
  PathHarness h(8000);
  h.handles->path_rate_kbps = 2000;
  const auto sent = h.send(h.t0, 1280);
  ASSERT_TRUE(h.resend(sent[0], h.t0));
  ASSERT_TRUE(h.resend(sent[0], h.t0 + 10s));
  // Ten idle seconds would bring 375000 bytes, but the refill stops at 3750, so the second resend
  // leaves 2470 just as the first did.
  EXPECT_DOUBLE_EQ(h.stage->stats().budget_tokens, 3750.0 - 1280);
}

struct ClassCase {
  const char* name;
  std::uint16_t highest;
  std::uint16_t next;
  bool resend;
};
std::string describe(const ClassCase& c) { return c.name; }

class Classification : public ::testing::TestWithParam<ClassCase> {};

// A packet is new when its sequence number is less than half the 16-bit range ahead of the highest
// seen; otherwise it is a resend. A new packet adds a history record, a resend does not.
TEST_P(Classification, NewOrResentByTheSequenceNumber) {
  const ClassCase& c = GetParam();
  PathHarness h(8000);
  // Leaves 15000 bytes of resend budget, so a 1000-byte resend cannot be refused and the counter
  // depends on the classification alone.
  h.handles->path_rate_kbps = 8000;
  h.next_seq = c.highest;
  h.send(h.t0);
  h.next_seq = c.next;
  h.send(h.t0 + 1ms);
  EXPECT_EQ(h.stage->stats().resent, c.resend ? 1u : 0u);
  h.with_state([&](PathState& s) { EXPECT_EQ(s.history.size(), c.resend ? 1u : 2u); });
}

// From 65535 to 3 is 4 ahead across the wrap, hence new. From 100 to 40100 is 40000 ahead, more
// than 32768, hence read as 25536 behind.
INSTANTIATE_TEST_SUITE_P(Table, Classification,
                         ::testing::Values(ClassCase{"one ahead is new", 100, 101, false},
                                           ClassCase{"wrapping ahead is new", 65535, 3, false},
                                           ClassCase{"equal is a resend", 100, 100, true},
                                           ClassCase{"behind is a resend", 100, 90, true},
                                           ClassCase{"40000 ahead is a resend", 100, 40100, true}),
                         test::DescribedName{});

TEST(ResendBudget, SkipsAreLoggedAtMostEveryFiveSecondsWithTheirCounts) {
  test::log_lines();
  const std::string text = "the path is full: resent";
  // The tests compare against this starting count, since earlier tests in the same process may
  // have logged the same text.
  const std::size_t before = test::count_logged(text);
  PathHarness h(8000);
  h.handles->path_rate_kbps = 2000;
  const auto sent = h.send(h.t0, 1280);
  // Let-through resends alone write nothing.
  ASSERT_TRUE(h.resend(sent[0], h.t0));
  EXPECT_EQ(test::count_logged(text), before);
  // Two resends of 1280 fit into the 3750 bytes and the third does not. That first skip writes the
  // line at once, with both counts.
  ASSERT_TRUE(h.resend(sent[0], h.t0));
  ASSERT_FALSE(h.resend(sent[0], h.t0));
  EXPECT_EQ(test::count_logged(text), before + 1);
  EXPECT_TRUE(test::logged("the path is full: resent 2 lost packets, skipped 1 (the viewer asks for a keyframe instead)"));
  // Writing the line resets the counts, so each line covers only what happened since the one
  // before it.
  EXPECT_EQ(h.stage->stats().skipped, 0u);
  // Within 5 s: counted, not logged.
  ASSERT_FALSE(h.resend(sent[0], h.t0 + 1ms));
  ASSERT_FALSE(h.resend(sent[0], h.t0 + 1ms));
  EXPECT_EQ(test::count_logged(text), before + 1);
  EXPECT_EQ(h.stage->stats().skipped, 2u);
  // A resend that goes through also writes the pending line once 5 s have passed; it does not take
  // a further skip. Its own count is the 1 in "resent 1".
  ASSERT_TRUE(h.resend(sent[0], h.t0 + 5s));
  EXPECT_EQ(test::count_logged(text), before + 2);
  EXPECT_TRUE(test::logged("the path is full: resent 1 lost packets, skipped 2"));
  EXPECT_EQ(h.stage->stats().skipped, 0u);
}

// ---- payload ratio ----

struct RatioCase {
  const char* name;
  std::uint32_t target_kbps;
  std::uint32_t expected;
};
std::string describe(const RatioCase& c) { return c.name; }

class PayloadRatio : public ::testing::TestWithParam<RatioCase> {};

// 124 packets of 1250 wire bytes at once, one more 100 ms later: 1250 kbit/s
// measured at the second sample.
TEST_P(PayloadRatio, MovesThirtyPercentTowardsTargetOverSent) {
  // The ratio starts at 1000 permille, and one sample moves it 30 percent of the way to target
  // over sent, with that quotient held between 0.7 and 1.
  const RatioCase& c = GetParam();
  PathHarness h(8000);
  h.handles->encoder_target_kbps = c.target_kbps;
  for (int i = 0; i < 124; ++i) h.send(h.t0, 1250);
  // A burst at one instant leaves room for no second sample. A sample at the first packet sees 10
  // kbit/s, under half of each nonzero target, and changes nothing.
  EXPECT_EQ(h.handles->payload_ratio_permille.load(), 1000u);
  h.send(h.t0 + 100ms, 1250);
  EXPECT_EQ(h.handles->payload_ratio_permille.load(), c.expected);
}

// 1000 / 1250 is 0.8, and 1 + 0.3 x (0.8 - 1) is 0.94. 500 / 1250 is 0.4, raised to 0.7, which
// gives 0.91. For 2600 the measured 1250 is under the half, 1300.
INSTANTIATE_TEST_SUITE_P(Table, PayloadRatio,
                         ::testing::Values(RatioCase{"target 1000 over 1250 gives 940", 1000, 940},
                                           RatioCase{"a ratio under 0.7 counts as 0.7", 500, 910},
                                           RatioCase{"above 1 counts as 1", 2000, 1000},
                                           RatioCase{"no target leaves it", 0, 1000},
                                           RatioCase{"sent under half the target leaves it", 2600, 1000}),
                         test::DescribedName{});

TEST(PayloadRatio, SamplesAtMostEveryHundredMilliseconds) {
  PathHarness h(8000);
  h.handles->encoder_target_kbps = 1000;
  for (int i = 0; i < 124; ++i) h.send(h.t0, 1250);
  h.send(h.t0 + 99ms, 1250);
  EXPECT_EQ(h.handles->payload_ratio_permille.load(), 1000u);
  h.send(h.t0 + 100ms, 1250);
  // A sample at 99 ms would already have moved the ratio. Now 126 packets make 1260 kbit/s, so it
  // falls to about 938.
  EXPECT_NE(h.handles->payload_ratio_permille.load(), 1000u);
}

TEST(QueuedRecently, OnlyWithinTwoSecondsOfQueueing) {
  PathHandles path;
  const Instant t{std::chrono::hours(1)};
  EXPECT_FALSE(queued_recently(path, t));
  path.state.start(t, 8000);
  // A started path that has never shown overuse does not count as queued; only last_overuse
  // decides.
  EXPECT_FALSE(queued_recently(path, t));
  path.state.last_overuse = t;
  EXPECT_TRUE(queued_recently(path, t + 2s));
  EXPECT_FALSE(queued_recently(path, t + 2s + 1ns));
}

struct UnwrapCase {
  const char* name;
  std::optional<std::uint64_t> highest;
  std::uint16_t n;
  std::uint64_t candidate;
  std::uint64_t highest_after;
};
std::string describe(const UnwrapCase& c) { return c.name; }
class SequenceUnwrap : public ::testing::TestWithParam<UnwrapCase> {};
// The function returns the full number nearest to highest and updates highest in place, but only
// upwards, so a late number cannot pull it back.
TEST_P(SequenceUnwrap, LandsNearestTheHighest) {
  const UnwrapCase& c = GetParam();
  auto highest = c.highest;
  EXPECT_EQ(unwrap_sequence(highest, c.n), c.candidate);
  EXPECT_EQ(highest, c.highest_after);
}
// 131071 followed by 1 is two steps on, 131073. With 3 as the highest, 65000 would be 536 below
// zero and is held at 0, as the result is unsigned.
INSTANTIATE_TEST_SUITE_P(Table, SequenceUnwrap,
                         ::testing::Values(UnwrapCase{"first", std::nullopt, 7, 65543, 65543},
                                           UnwrapCase{"forward", 65543, 9, 65545, 65545},
                                           UnwrapCase{"back stays below", 65543, 5, 65541, 65543},
                                           UnwrapCase{"over the wrap", 65536 + 65535, 1, 131073, 131073},
                                           UnwrapCase{"never below zero", 3, 65000, 0, 3}),
                         test::DescribedName{});

struct ReferenceCase {
  const char* name;
  std::optional<std::int64_t> stored;
  std::uint32_t value;
  std::int64_t candidate;
  std::int64_t stored_after;
};
std::string describe(const ReferenceCase& c) { return c.name; }
class ReferenceUnwrap : public ::testing::TestWithParam<ReferenceCase> {};
// The same idea for the 24-bit reference time, with two differences: the first value is taken
// without an added cycle, and the result is signed and may fall below zero.
TEST_P(ReferenceUnwrap, LandsNearestTheStored) {
  const ReferenceCase& c = GetParam();
  auto stored = c.stored;
  EXPECT_EQ(unwrap_reference_time(stored, c.value), c.candidate);
  EXPECT_EQ(stored, c.stored_after);
}
// 16777215 near 100 is one step before 0, hence -1. A distance of exactly half the range, 1 << 23,
// counts as back and leaves the stored value alone; one less counts as forward.
INSTANTIATE_TEST_SUITE_P(Table, ReferenceUnwrap,
                         ::testing::Values(ReferenceCase{"first as is", std::nullopt, 16777215, 16777215, 16777215},
                                           ReferenceCase{"one step back", 100, 16777215, -1, 100},
                                           ReferenceCase{"forward over the wrap", 16777215, 0, 16777216, 16777216},
                                           ReferenceCase{"half range back", 1 << 23, 0, 0, 1 << 23},
                                           ReferenceCase{"under half range forward", 0, (1 << 23) - 1, (1 << 23) - 1,
                                                         (1 << 23) - 1}),
                         test::DescribedName{});

}  // namespace
}  // namespace qs::cc
