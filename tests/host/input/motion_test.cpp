/*
 * Checks how accept_motion filters pointer messages by epoch, sequence and value, and turns the
 * accepted ones into input messages. Relative messages carry running totals, so the state
 * remembers the last accepted one and yields differences. A message for a later epoch is held as
 * pending until advance_epoch reaches that epoch and replays it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host/input/motion.h"

namespace qs::host::input {
namespace {

using protocol::InputMessage;

qs::input::Motion rel(std::uint64_t epoch, std::uint64_t seq, double x, double y) {
  return {epoch, seq, qs::input::PointerMode::Relative, x, y};
}
qs::input::Motion abs(std::uint64_t epoch, std::uint64_t seq, double x, double y) {
  return {epoch, seq, qs::input::PointerMode::Absolute, x, y};
}

TEST(AcceptMotion, RelativeTotalsBecomeDeltas) {
  MotionState st;
  auto a = accept_motion(st, rel(0, 1, 5, -2));
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<InputMessage::MouseRelative>(*a), (InputMessage::MouseRelative{5, -2}));
  // Totals go from (5, -2) to (8, -2), so the delta is (3, 0). A lost message therefore costs no
  // distance, because the next total includes it.
  auto b = accept_motion(st, rel(0, 2, 8, -2));
  ASSERT_TRUE(b);
  EXPECT_EQ(std::get<InputMessage::MouseRelative>(*b), (InputMessage::MouseRelative{3, 0}));
  // Out of order within the epoch.
  EXPECT_FALSE(accept_motion(st, rel(0, 2, 9, 9)));
  // Mode changes within an epoch are refused.
  EXPECT_FALSE(accept_motion(st, abs(0, 3, 0.5, 0.5)));
}

TEST(AcceptMotion, OlderSeqAfterNewerIsDropped) {
  MotionState st;
  ASSERT_TRUE(accept_motion(st, rel(0, 7, 1, 1)));
  EXPECT_FALSE(accept_motion(st, rel(0, 5, 2, 2)));
}

TEST(AcceptMotion, FutureEpochWaitsAsPending) {
  MotionState st;
  st.current_epoch = 2;
  // Held, not accepted: the state is still at epoch 2, so the caller gets nothing to inject yet.
  EXPECT_FALSE(accept_motion(st, abs(3, 4, 0.25, 0.5)));
  EXPECT_FALSE(accept_motion(st, abs(3, 2, 0.9, 0.9)));  // older: does not replace
  ASSERT_TRUE(st.pending);
  EXPECT_EQ(st.pending->seq, 4u);
  auto replay = advance_epoch(st);
  ASSERT_TRUE(replay);
  EXPECT_EQ(std::get<InputMessage::MouseMove>(*replay), (InputMessage::MouseMove{0.25, 0.5}));
  EXPECT_FALSE(st.pending);
  EXPECT_FALSE(accept_motion(st, abs(2, 9, 0.1, 0.1)));  // stale epoch
}

TEST(AcceptMotion, NewEpochStartsRelativeTotalsAfresh) {
  MotionState st;
  ASSERT_TRUE(accept_motion(st, rel(0, 1, 10, 10)));
  // No message was waiting for the new epoch, so there is nothing to replay.
  EXPECT_FALSE(advance_epoch(st));
  // The result is (2, 3) and not (-8, -7), because the totals of the old epoch are no longer the
  // baseline.
  auto a = accept_motion(st, rel(1, 1, 2, 3));
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<InputMessage::MouseRelative>(*a), (InputMessage::MouseRelative{2, 3}));
}

struct RejectCase {
  const char* name;
  qs::input::Motion motion;
};
class Rejected : public ::testing::TestWithParam<RejectCase> {};

TEST_P(Rejected, YieldsNothingAndChangesNothing) {
  MotionState st;
  EXPECT_FALSE(accept_motion(st, GetParam().motion));
  // A refused message must not become the baseline for later deltas, nor wait as pending even when
  // its epoch lies ahead.
  EXPECT_FALSE(st.last_accepted);
  EXPECT_FALSE(st.pending);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The absolute range is 0 to 1 with no tolerance, and sequences start at 1. The value
// 9007199254740991 is 2^53 - 1 and is itself refused, for the sequence as for the epoch. NaN needs
// its own row because it compares false with both ends of a range.
INSTANTIATE_TEST_SUITE_P(
    Bounds, Rejected,
    ::testing::Values(RejectCase{"AbsoluteAboveOne", abs(0, 1, 1.0000001, 0.5)},
                      RejectCase{"AbsoluteNegative", abs(0, 1, 0.5, -0.0001)},
                      RejectCase{"RelativeTooFar", rel(0, 1, 1e12, 0)},
                      RejectCase{"NaN", rel(0, 1, kNaN, 0)},
                      RejectCase{"Infinite", abs(0, 1, 0, std::numeric_limits<double>::infinity())},
                      RejectCase{"SeqZero", abs(0, 0, 0, 0)},
                      RejectCase{"SeqTooLarge", abs(0, 9007199254740991ull, 0, 0)},
                      RejectCase{"EpochTooLarge", abs(9007199254740991ull, 1, 0, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AcceptMotion, ClosedStateAcceptsNothing) {
  MotionState st;
  st.closed = true;
  // This message would be accepted in a fresh state, so only the closed flag can refuse it.
  EXPECT_FALSE(accept_motion(st, abs(0, 1, 0.5, 0.5)));
}

}  // namespace
}  // namespace qs::host::input
