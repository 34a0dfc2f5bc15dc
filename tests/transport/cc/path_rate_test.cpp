// The path rate from transport-wide feedback: packets go out through the
// path-feedback stage one per millisecond (8000 kbit/s on the wire), reach a
// made-up viewer over a path the test shapes (an extra delay, or a
// bottleneck of a given capacity), and come back as feedback built by the
// stack's own recorder.
#include <gtest/gtest.h>

#include "base/numbers.h"
#include "transport/cc/path_feedback.h"
#include "tests/transport/cc/path_support.h"
#include "tests/support/case_name.h"
#include "tests/support/log_capture.h"

namespace qs::cc {
namespace {

using namespace std::chrono_literals;
using testing::PathFlow;
using testing::PathHarness;

// ---- queue-delay regimes ----

struct RegimeCase {
  const char* name;
  Duration extra;
  bool overuse;
  bool grows;
};
std::string describe(const RegimeCase& c) { return c.name; }

class QueueRegimes : public ::testing::TestWithParam<RegimeCase> {};

// Above 30 ms of queue is overuse, below 10 ms is underuse, and both edges belong to the range
// between, where the estimate holds.
TEST_P(QueueRegimes, ThirtyAndTenMillisecondsAreTheEdges) {
  const RegimeCase& c = GetParam();
  PathHarness h(10000);
  PathFlow flow(h);
  // The first 300 ms run without extra delay, so the path's lowest delay is known before the
  // shift. The queue delay is what comes on top of it.
  const Instant shift = h.t0 + 300ms;
  flow.extra = [&](Instant sent) { return sent >= shift ? c.extra : Duration::zero(); };
  flow.run(h.t0 + 700ms);
  h.with_state([&](PathState& s) {
    const double extra_ms = std::chrono::duration<double, std::milli>(c.extra).count();
    // The comparison can be exact because feedback carries arrival times in steps of 250 us, and
    // each extra in the table is a multiple of that: 9.75 ms is 39 steps.
    EXPECT_DOUBLE_EQ(s.queue_delay, extra_ms);
    EXPECT_EQ(s.overuse_since.has_value(), c.overuse);
    EXPECT_EQ(s.last_overuse.has_value(), c.overuse);
    // Set well under the 10000 ceiling, so growth has room to show. At the ceiling, holding and
    // growing would look the same.
    s.rate_estimate = 5000;
  });
  flow.run(h.t0 + 800ms);
  h.with_state([&](PathState& s) {
    // Overuse does not lower the 5000 here either: 0.85 of the 8000 delivered is 6800, above the
    // estimate.
    if (c.grows)
      EXPECT_GT(s.rate_estimate, 5000);
    else
      EXPECT_EQ(s.rate_estimate, 5000);
  });
}

INSTANTIATE_TEST_SUITE_P(Table, QueueRegimes,
                         ::testing::Values(RegimeCase{"exactly 30 ms holds", 30ms, false, false},
                                           RegimeCase{"30.5 ms is overuse", 30500us, true, false},
                                           RegimeCase{"20 ms holds", 20ms, false, false},
                                           RegimeCase{"exactly 10 ms holds", 10ms, false, false},
                                           RegimeCase{"9.75 ms is underuse", 9750us, false, true}),
                         test::DescribedName{});

// ---- decreases ----

// Runs feedback every 10 ms until the first overuse and returns its instant.
Instant until_overuse(PathHarness& h, PathFlow& flow) {
  for (Instant t = flow.clock + 10ms; t < h.t0 + 5s; t += 10ms) {
    flow.feedback_at(t);
    if (auto since = h.with_state([](PathState& s) { return s.overuse_since; })) return *since;
  }
  ADD_FAILURE() << "no overuse";
  return h.t0;
}

// A bottleneck of 6400 kbit/s under 8000 sent: one arrival every 1.25 ms.
TEST(PathDecrease, OveruseOf149MillisecondsNeverDecreasesAnd150Does) {
  PathHarness h(10000);
  PathFlow flow(h);
  // Each packet waits 0.25 ms longer than the one before, so more than 120 packets must pass
  // before the queue exceeds 30 ms.
  flow.capacity_kbps = 6400;
  const Instant over = until_overuse(h, flow);
  flow.feedback_at(over + 149ms);
  EXPECT_EQ(h.with_state([](PathState& s) { return s.decreases; }), 0u);
  // The published rate stays at no limit until a decrease is made, however long the queue already
  // is.
  EXPECT_EQ(h.handles->path_rate_kbps.load(), kNoCap);
  test::log_lines();
  flow.feedback_at(over + 150ms);
  h.with_state([&](PathState& s) {
    EXPECT_EQ(s.decreases, 1u);
    EXPECT_DOUBLE_EQ(s.rate_estimate, 5440);  // 0.85 x the 6400 kbit/s the path delivered
    EXPECT_EQ(s.last_decrease, over + 150ms);
    // A decrease disarms the next one. It then takes 500 ms, or a queue that drains below 10 ms,
    // before another can follow.
    EXPECT_FALSE(s.armed);
  });
  EXPECT_EQ(h.handles->path_rate_kbps.load(), 5440u);
  EXPECT_TRUE(test::logged("the path to the viewer queues ("));
  EXPECT_TRUE(test::logged("ms): at most 5440 kbit/s (sent "));
  EXPECT_TRUE(test::logged(", received 6400 kbit/s)"));
}

TEST(PathDecrease, TheNextDecreaseWaits500Milliseconds) {
  PathHarness h(10000);
  PathFlow flow(h);
  flow.capacity_kbps = 6400;
  const Instant over = until_overuse(h, flow);
  const Instant first = over + 150ms;
  flow.feedback_at(first);
  ASSERT_EQ(h.with_state([](PathState& s) { return s.decreases; }), 1u);
  // With less delivered, the next target lies clearly below 5440, so a second decrease cannot go
  // unnoticed in the estimate.
  flow.capacity_kbps = 4000;  // the path gets worse
  // Feedback every 10 ms up to 490 ms after it (a feedback with no new
  // arrival decides nothing, so the edge is taken where arrivals are sure).
  for (Instant t = first + 10ms; t < first + 500ms; t += 10ms) flow.feedback_at(t);
  // The queue has been in overuse the whole time, so the wait since the first decrease is all that
  // holds the second one back.
  h.with_state([&](PathState& s) {
    EXPECT_EQ(s.decreases, 1u);
    EXPECT_EQ(s.last_decrease, first);
    EXPECT_DOUBLE_EQ(s.rate_estimate, 5440);
  });
  flow.feedback_at(first + 500ms);
  h.with_state([&](PathState& s) {
    EXPECT_EQ(s.decreases, 2u);
    EXPECT_EQ(s.last_decrease, first + 500ms);
    // Only an upper bound is checked, as the received rate may still include arrivals from before
    // the capacity fell.
    EXPECT_LT(s.rate_estimate, 5440);
  });
  // The two seconds run from the latest feedback that showed overuse, not from its start, so
  // continued queueing keeps moving last_overuse on.
  EXPECT_TRUE(queued_recently(*h.handles, first + 500ms + 2s));
  EXPECT_FALSE(queued_recently(*h.handles, first + 500ms + 2s + 1ns));
}

TEST(PathDecrease, AQueueUnder10MillisecondsReArmsAnEarlyDecrease) {
  PathHarness h(10000);
  PathFlow flow(h);
  const Instant onset = h.t0 + 300ms;
  std::optional<Instant> relief;
  std::optional<Instant> again;
  // The lambda holds relief and again by reference, so setting them later changes the path for
  // packets sent from then on. The latest phase is tested first, because a packet past again is
  // also past relief and onset.
  flow.extra = [&](Instant sent) {
    if (again && sent >= *again) return Duration(50ms);
    if (relief && sent >= *relief) return Duration::zero();
    return sent >= onset ? Duration(50ms) : Duration::zero();
  };
  Instant first{};
  for (Instant t = h.t0 + 10ms;; t += 10ms) {
    flow.feedback_at(t);
    if (h.with_state([](PathState& s) { return s.decreases; }) == 1) {
      first = t;
      break;
    }
    // The loop has no end condition of its own; this stops it if no decrease comes.
    ASSERT_LT(t, h.t0 + 2s);
  }
  relief = first;
  // The delay is gone for 50 ms of sending, enough for the queue to read under 10 ms. The second
  // overuse then still has time for its 150 ms before the 500 ms are over.
  again = first + 50ms;
  bool rearmed = false;
  Instant second{};
  for (Instant t = first + 10ms; t < first + 500ms; t += 10ms) {
    flow.feedback_at(t);
    // Collected over the loop, since the second decrease clears armed again and a check at the end
    // would miss it.
    rearmed = rearmed || h.with_state([](PathState& s) { return s.armed; });
    // The second decision is seen by its instant, not by the decreases count: a decision that does
    // not lower the estimate moves last_decrease but leaves the count alone.
    if (h.with_state([&](PathState& s) { return s.last_decrease != first; })) {
      second = t;
      break;
    }
  }
  EXPECT_TRUE(rearmed);
  ASSERT_NE(second, Instant{}) << "no second decision within 500 ms";
  EXPECT_LT(second - first, 500ms);
}

struct FloorCase {
  const char* name;
  std::size_t wire_bytes;  // per millisecond
  double capacity;
  std::uint32_t initial;
  double estimate;
  std::uint32_t decreases;
  std::uint32_t published;
};
std::string describe(const FloorCase& c) { return c.name; }
class DecreaseTarget : public ::testing::TestWithParam<FloorCase> {};

// The target is 0.85 of the received rate, not of the sent rate or the old estimate, and is then
// held between 500 and the initial rate.
TEST_P(DecreaseTarget, PointEightFiveOfTheDeliveredRateWithinFloorAndCeiling) {
  const FloorCase& c = GetParam();
  PathHarness h(c.initial);
  PathFlow flow(h);
  flow.wire_bytes = c.wire_bytes;
  flow.capacity_kbps = c.capacity;
  const Instant over = until_overuse(h, flow);
  flow.feedback_at(over + 150ms);
  h.with_state([&](PathState& s) {
    EXPECT_DOUBLE_EQ(s.rate_estimate, c.estimate);
    EXPECT_EQ(s.decreases, c.decreases);
    // Holds in the ceiling case too: the decision is dated even though the estimate stayed where
    // it was and decreases is 0.
    EXPECT_EQ(s.last_decrease, over + 150ms);
  });
  EXPECT_EQ(h.handles->path_rate_kbps.load(), c.published);
}

// 80 bytes a millisecond are 640 kbit/s sent; 560 delivered would give 476, raised to 500. In the
// last case 1360 is cut to the ceiling of 1000, which is published as no limit.
INSTANTIATE_TEST_SUITE_P(Table, DecreaseTarget,
                         ::testing::Values(FloorCase{"6400 delivered gives 5440", 1000, 6400, 10000, 5440, 1, 5440},
                                           FloorCase{"1600 delivered gives 1360", 250, 1600, 10000, 1360, 1, 1360},
                                           FloorCase{"1000 delivered gives 850", 150, 1000, 10000, 850, 1, 850},
                                           FloorCase{"560 delivered gives the 500 floor", 80, 560, 10000, 500, 1, 500},
                                           FloorCase{"never above the ceiling", 250, 1600, 1000, 1000, 0, kNoCap}),
                         test::DescribedName{});

TEST(PathDecrease, APathDeliveringLessThanSentCountsAsPushed) {
  // Sending 8000 kbit/s is under half the 40000 estimate, but the path
  // delivers only 6400 of it: the queue is the path's.
  PathHarness h(40000);
  PathFlow flow(h);
  flow.capacity_kbps = 6400;
  const Instant over = until_overuse(h, flow);
  flow.feedback_at(over + 150ms);
  // The estimate drops from 40000 to 0.85 x 6400 in one step, with no limit on the size of a
  // decrease.
  EXPECT_EQ(h.handles->path_rate_kbps.load(), 5440u);
}

// ---- growth ----

struct GrowthCase {
  const char* name;
  std::uint32_t ceiling;
  double estimate;
  std::optional<Duration> decrease_ago;
  double rate_at_decrease;
  Duration dt;
  double expected;
};
std::string describe(const GrowthCase& c) { return c.name; }
class Growth : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(Growth, EightPercentASecondOrTwoAfterACloseDecrease) {
  const GrowthCase& c = GetParam();
  PathHarness h(c.ceiling);
  PathFlow flow(h);
  // Gives the state a lowest delay and a received rate of its own, so that the feedback below
  // finds no queue and growth is allowed.
  flow.run(h.t0 + 300ms);
  const Instant at = h.t0 + 400ms;
  // Written just before the feedback under test, so that it alone acts on these values and the
  // elapsed time is exactly dt.
  h.with_state([&](PathState& s) {
    s.rate_estimate = c.estimate;
    if (c.decrease_ago) s.last_decrease = at - *c.decrease_ago;
    s.rate_at_last_decrease = c.rate_at_decrease;
    s.last_feedback = at - c.dt;
  });
  flow.feedback_at(at);
  h.with_state([&](PathState& s) {
    EXPECT_NEAR(s.rate_estimate, c.expected, 1e-9);
    EXPECT_DOUBLE_EQ(s.queue_delay, 0);
    EXPECT_EQ(s.last_feedback, at);
  });
  // Stored only when the rounded estimate moved (it was below the ceiling
  // already when the feedback came).
  const bool moved = c.expected != c.estimate;
  const std::uint32_t published =
      moved && c.expected < c.ceiling ? round_saturating<std::uint32_t>(c.expected) : kNoCap;
  EXPECT_EQ(h.handles->path_rate_kbps.load(), published);
}

// Half a second at 8 percent a second turns 4000 into 4160, at 2 percent into 4040. The 3 s gap
// counts as 1 s, giving 4320. 9900 would reach 10296 and stops at 10000. 17000 stays, as 8000
// delivered is under its half, 8500.
INSTANTIATE_TEST_SUITE_P(
    Table, Growth,
    ::testing::Values(GrowthCase{"8 percent a second", 10000, 4000, std::nullopt, 0, 500ms, 4160},
                      GrowthCase{"2 percent within 30 s of a close decrease", 10000, 4000, 10s, 4000, 500ms, 4040},
                      GrowthCase{"8 percent from 30 s after it", 10000, 4000, 30s, 4000, 500ms, 4160},
                      GrowthCase{"8 percent after a decrease far below", 10000, 4000, 10s, 3000, 500ms, 4160},
                      GrowthCase{"a decrease in the future counts as recent", 10000, 4000, -1s, 4000, 500ms, 4040},
                      GrowthCase{"dt is at most a second", 10000, 4000, std::nullopt, 0, 3s, 4320},
                      GrowthCase{"never above the ceiling", 10000, 9900, std::nullopt, 0, 500ms, 10000},
                      GrowthCase{"not while the path delivers under half", 20000, 17000, std::nullopt, 0, 500ms,
                                 17000}),
    test::DescribedName{});

TEST(PathPublish, BackAtTheCeilingIsPublishedOnceAsNoLimit) {
  PathHarness h(10000);
  PathFlow flow(h);
  flow.run(h.t0 + 300ms);
  // Half a kbit/s below the ceiling, so the growth of a single feedback is enough to reach it.
  h.with_state([&](PathState& s) { s.rate_estimate = 9999.5; });
  flow.feedback_at(h.t0 + 310ms);
  EXPECT_EQ(h.handles->path_rate_kbps.load(), kNoCap);
  // A marker value: if the stage stored its rate on each feedback at the ceiling, the 7 would be
  // overwritten.
  h.handles->path_rate_kbps = 7;  // whatever is there now stays
  flow.run(h.t0 + 400ms);
  EXPECT_EQ(h.handles->path_rate_kbps.load(), 7u);
}

TEST(PathPublish, AnUnchangedEstimateBelowTheCeilingIsNotStoredAgain) {
  PathHarness h(10000);
  PathFlow flow(h);
  flow.extra = [&](Instant sent) { return sent >= h.t0 + 300ms ? Duration(20ms) : Duration::zero(); };
  flow.run(h.t0 + 600ms);
  // Changed behind the stage's back. With 20 ms of queue the next feedbacks neither raise nor
  // lower it, and without a move nothing is published.
  h.with_state([&](PathState& s) { s.rate_estimate = 5000; });
  flow.run(h.t0 + 700ms);  // holding
  EXPECT_EQ(h.handles->path_rate_kbps.load(), kNoCap);
}

// ---- feedback contents ----

rtp::rtcp::TransportCcFeedback feedback(std::uint16_t base, std::uint16_t count,
                                        std::vector<rtp::rtcp::StatusSymbol> symbols, std::vector<std::int16_t> deltas,
                                        std::uint32_t reference = 1000) {
  rtp::rtcp::TransportCcFeedback f;
  f.base_sequence = base;
  f.status_count = count;
  f.reference_time = reference;
  // A vector chunk of two-bit symbols carries exactly seven. Shorter lists are filled up with
  // NotReceived, and status_count tells how many of the seven count.
  symbols.resize(7, rtp::rtcp::StatusSymbol::NotReceived);
  f.chunks = {rtp::rtcp::StatusVectorChunk{true, symbols}};
  f.deltas = std::move(deltas);
  return f;
}

TEST(PathFeedbackInput, LostThenLateAndResentPacketsGiveNoDelaySample) {
  using S = rtp::rtcp::StatusSymbol;
  PathHarness h(10000);
  // Before anything was sent, feedback is ignored.
  h.feedback(h.t0, feedback(0, 3, {S::SmallDelta, S::SmallDelta, S::SmallDelta}, {1, 1, 1}));
  EXPECT_FALSE(h.with_state([](PathState& s) { return s.started; }));

  std::vector<rtp::Message> sent;
  for (int i = 0; i < 4; ++i) sent.push_back(h.send(h.t0 + std::chrono::milliseconds(i))[0]);
  ASSERT_TRUE(h.resend(sent[3], h.t0 + 10ms));
  // #0 lost, #1 received with time, #2 received but no delta left, a fourth
  // symbol beyond the count.
  h.feedback(h.t0 + 50ms, feedback(0, 3, {S::NotReceived, S::SmallDelta, S::LargeDelta, S::SmallDelta}, {4}));
  // Packet 2 has no delta left, so it is marked received but enters neither window; the one entry
  // in each is packet 1. The fourth symbol is beyond the count of 3, so packet 3 stays unknown.
  h.with_state([](PathState& s) {
    EXPECT_EQ(s.history[0].status, SentStatus::Lost);
    EXPECT_EQ(s.history[1].status, SentStatus::Received);
    EXPECT_EQ(s.history[2].status, SentStatus::Received);
    EXPECT_EQ(s.history[3].status, SentStatus::Unknown);
    EXPECT_EQ(s.queue_window.size(), 1u);
    EXPECT_EQ(s.received_window.size(), 1u);
  });
  // #0 arrives late, #3 (resent) arrives: both counted as received, neither
  // gives a delay sample; #1 again changes nothing.
  h.feedback(h.t0 + 60ms, feedback(0, 4, {S::SmallDelta, S::SmallDelta, S::NotReceived, S::SmallDelta}, {8, 1, 1}));
  // The deltas 8, 1 and 1 belong to packets 0, 1 and 3; packet 1 takes its delta even though it
  // was counted before. Packets 0 and 3 bring the received window from 1 to 3.
  h.with_state([](PathState& s) {
    EXPECT_EQ(s.history[0].status, SentStatus::Received);
    EXPECT_EQ(s.history[1].status, SentStatus::Received);
    EXPECT_EQ(s.history[2].status, SentStatus::Received);  // not lost again
    EXPECT_EQ(s.history[3].status, SentStatus::Received);
    EXPECT_EQ(s.queue_window.size(), 1u);
    EXPECT_EQ(s.received_window.size(), 3u);
  });
}

TEST(PathFeedbackInput, NumbersOutsideTheHistoryAreSkipped) {
  using S = rtp::rtcp::StatusSymbol;
  PathHarness h(10000);
  h.send(h.t0);
  h.feedback(h.t0 + 50ms, feedback(40000, 3, {S::SmallDelta, S::SmallDelta, S::SmallDelta}, {1, 1, 1}));
  h.with_state([](PathState& s) {
    EXPECT_EQ(s.history[0].status, SentStatus::Unknown);
    EXPECT_TRUE(s.received_window.empty());
    // Feedback that matches no sent packet does not count as feedback at all, so it does not shift
    // the time that growth is measured from.
    EXPECT_FALSE(s.last_feedback);
  });
}

}  // namespace
}  // namespace qs::cc

namespace qs::cc {
namespace {

// Arrival times that run backwards never trim the queue window by time; its
// size is bounded all the same.
TEST(PathFeedbackInput, ArrivalsRunningBackwardsKeepTheWindowsBounded) {
  using S = rtp::rtcp::StatusSymbol;
  PathHarness h(10000);
  // More than the 32768 entries a window may hold, so the size limit has to act.
  constexpr int kPackets = 40000;
  for (int i = 0; i < kPackets; ++i)
    ASSERT_TRUE(h.chain->handle_write(testing::message(h.t0, h.packet(100))).has_value());
  while (h.chain->poll_write()) {
  }
  // A run-length chunk has 13 bits for its length, at most 8191, so the 40000 packets are split
  // into five runs of 8000.
  rtp::rtcp::TransportCcFeedback f;
  f.status_count = kPackets;
  f.reference_time = 1000;
  for (int left = kPackets; left > 0; left -= 8000)
    f.chunks.push_back(rtp::rtcp::RunLengthChunk{S::LargeDelta, std::uint16_t(std::min(left, 8000))});
  // -4 steps of 250 us put each arrival 1 ms before the one before it, 40 s back over the whole
  // feedback. No entry ever becomes old compared with the newest.
  f.deltas.assign(kPackets, -4);
  h.feedback(h.t0 + 100ms, f);
  h.with_state([](PathState& s) {
    EXPECT_LE(s.queue_window.size(), 32768u);
    EXPECT_LE(s.delay_window.size(), 32768u);
    EXPECT_LE(s.received_window.size(), 32768u);
  });
}

TEST(PathFeedbackInput, AReferenceTimeFarAheadSaturatesInsteadOfOverflowing) {
  using S = rtp::rtcp::StatusSymbol;
  PathHarness h(10000);
  h.send(h.t0);
  h.send(h.t0 + 1ms);
  // The reference time counts units of 64 ms. Turned into nanoseconds, a value this large does not
  // fit into 64 bits, and the largest deltas are added on top.
  h.with_state([](PathState& s) { s.reference_time = std::numeric_limits<std::int64_t>::max() / 2; });
  h.feedback(h.t0 + 50ms, feedback(0, 2, {S::LargeDelta, S::LargeDelta}, {32767, 32767}, 0xFFFFFF));
  // The impossible times must not cost the packets their status: both still count as received.
  h.with_state([](PathState& s) {
    EXPECT_EQ(s.history[0].status, SentStatus::Received);
    EXPECT_EQ(s.received_window.size(), 2u);
  });
}

}  // namespace
}  // namespace qs::cc
