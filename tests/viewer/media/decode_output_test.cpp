// Decode timing: submit instants against picture instants on a virtual
// clock, directly and through the window path's decoder with pictures coming
// back out of order.
#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"
#include "platform/fake/picture_sink.h"
#include "platform/fake/video_decoder.h"
#include "platform/linux/video_decoder.h"
#include "tests/support/parameter_sets.h"
#include "viewer/media/decode_output.h"
#include "viewer/media/video_decode.h"

namespace qs::viewer::decode_output {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Frame 1 is begun but id 2 is completed. The lookup goes by id, so nothing is counted, frame 1
// stays pending, and the average has no value rather than being zero.
TEST(DecodeTiming, CompleteOfAnIdNeverBegunChangesNothing) {
  VirtualClock clock;
  DecodeTiming t(&clock);
  t.begin(1);
  clock.advance(milliseconds(5));
  t.complete(2);
  EXPECT_EQ(t.stats().count, 0u);
  EXPECT_EQ(t.stats().pending, 1u);
  EXPECT_EQ(t.take_average_ms(), std::nullopt);
}

// The pending table holds at most 64 ids. A begin that finds it full empties it before adding its
// own, so ids 0 to 63 go together and 1000 stands alone. Their later completes find no start and
// add nothing, which leaves 1000 with its 4 ms as the only sample.
TEST(DecodeTiming, SixtyFiveOutstandingLeaveOnlyTheNewest) {
  VirtualClock clock;
  DecodeTiming t(&clock);
  for (std::uint32_t id = 0; id < 64; ++id) t.begin(id);
  EXPECT_EQ(t.stats().pending, 64u);
  t.begin(1000);
  EXPECT_EQ(t.stats().pending, 1u);
  clock.advance(milliseconds(4));
  for (std::uint32_t id = 0; id < 64; ++id) t.complete(id);
  EXPECT_EQ(t.stats().count, 0u);
  t.complete(1000);
  EXPECT_EQ(t.take_average_ms(), 4.0);
}

// A second begin for a pending id replaces its start. Measured from the first begin, the result
// would be 13 ms instead of 3.
TEST(DecodeTiming, ABeginAgainMeasuresFromTheSecond) {
  VirtualClock clock;
  DecodeTiming t(&clock);
  t.begin(7);
  clock.advance(milliseconds(10));
  t.begin(7);
  clock.advance(milliseconds(3));
  t.complete(7);
  EXPECT_EQ(t.take_average_ms(), 3.0);
}

// Frame 1 takes 2 ms and frame 2 takes 3 ms, which gives 2.5. Taking the average also clears the
// totals, so a second read without new pictures has no value.
TEST(DecodeTiming, ReaderAveragesThenClears) {
  VirtualClock clock;
  DecodeTiming t(&clock);
  EXPECT_EQ(t.take_average_ms(), std::nullopt);
  t.begin(1);
  t.begin(2);
  clock.advance(milliseconds(2));
  t.complete(1);
  clock.advance(milliseconds(1));
  t.complete(2);
  EXPECT_EQ(t.take_average_ms(), 2.5);
  EXPECT_EQ(t.take_average_ms(), std::nullopt);
}

// 1.25 is exact in binary, so it is a true tie: rounding half to even would give 1.2, not 1.3. The
// 1.24 case shows that values below the tie still go down. The first take clears the totals, so
// the second average holds frame 2 alone.
TEST(DecodeTiming, AverageRoundsToATenthHalfAwayFromZero) {
  VirtualClock clock;
  DecodeTiming t(&clock);
  t.begin(1);
  clock.advance(microseconds(1250));
  t.complete(1);
  EXPECT_EQ(t.take_average_ms(), 1.3);
  t.begin(2);
  clock.advance(microseconds(1240));
  t.complete(2);
  EXPECT_EQ(t.take_average_ms(), 1.2);
}

// Frame 1 is already in the totals and frame 2 still pending at the reset. Having no average
// afterwards proves both are gone, since either one left behind would produce a value.
TEST(DecodeTiming, ResetForgetsPendingAndTotals) {
  VirtualClock clock;
  DecodeTiming t(&clock);
  t.begin(1);
  t.begin(2);
  clock.advance(milliseconds(1));
  t.complete(1);
  t.reset_timing();
  EXPECT_EQ(t.stats().pending, 0u);
  t.complete(2);
  EXPECT_EQ(t.take_average_ms(), std::nullopt);
}

// Through the window path: the fake decoder holds every frame and the test
// releases them in reverse order; each is measured from its own submission.
class TimedWindowPath : public ::testing::Test {
 protected:
  // DECODE_TIMING is shared by the tests, so it is reset after the virtual clock is in place and
  // each test starts with no pending ids or totals.
  void SetUp() override {
    DECODE_TIMING.use_clock(&clock);
    reset_timing();
    use_video_decoder(decoder);
    use_picture_sink(&sink);
  }
  // The clock and the sink were handed over by address and are members of the fixture, so they
  // must be detached before it is destroyed.
  void TearDown() override {
    use_picture_sink(nullptr);
    use_video_decoder(platform::linux_impl::video_decoder());
    DECODE_TIMING.use_clock(nullptr);
    reset_timing();
  }
  // The start is recorded before the decode call, so even a picture that came back inside that
  // call would find its id pending. The same sample bytes serve for all frames; only the key flag
  // and the id differ.
  int submit(std::uint32_t id, bool key) {
    const std::vector<std::uint8_t> sample = {0, 0, 0, 2, 0x65, 0x88};
    begin(id);  // as the window's intake does
    return qs_video_decode(sample.data(), sample.size(), sps.data(), sps.size(), pps.data(), pps.size(), key, id);
  }

  VirtualClock clock;
  platform::fake::FakeVideoDecoder decoder;
  platform::fake::RecordingPictureSink sink;
  const std::vector<std::uint8_t> sps = test::h264_sps(8, 8);
  const std::vector<std::uint8_t> pps = {0x68, 0xCE, 0x38, 0x80};
};

// The argument of release is the frame's position in submission order, not its id: release(2)
// returns frame 12.
TEST_F(TimedWindowPath, OutOfOrderPicturesAreEachMeasuredFromTheirSubmission) {
  using A = platform::fake::FakeVideoDecoder::Answer;
  decoder.script({A::later, A::later, A::later});
  ASSERT_EQ(submit(10, true), kDecodeSubmitted);  // t = 0
  clock.advance(milliseconds(1));
  ASSERT_EQ(submit(11, false), kDecodeSubmitted);  // t = 1
  clock.advance(milliseconds(1));
  ASSERT_EQ(submit(12, false), kDecodeSubmitted);  // t = 2
  clock.advance(milliseconds(2));
  ASSERT_TRUE(decoder.release(2));  // 12 at t = 4: 2 ms
  clock.advance(milliseconds(2));
  ASSERT_TRUE(decoder.release(1));  // 11 at t = 6: 5 ms
  ASSERT_TRUE(decoder.release(0));  // 10 at t = 6: 6 ms
  EXPECT_EQ(take_average_ms(), 4.3);  // 13 / 3
  // The sink receives pictures in the order they are released and does not sort them back into
  // submission order.
  const auto got = sink.entries();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].frame_id, 12u);
  EXPECT_EQ(got[1].frame_id, 11u);
  EXPECT_EQ(got[2].frame_id, 10u);
}

TEST_F(TimedWindowPath, AFailedFrameIsNotMeasured) {
  using A = platform::fake::FakeVideoDecoder::Answer;
  decoder.script({A::later, A::later});
  ASSERT_EQ(submit(1, true), kDecodeSubmitted);
  ASSERT_EQ(submit(2, false), kDecodeSubmitted);
  clock.advance(milliseconds(3));
  ASSERT_TRUE(decoder.release(1, A::failed));
  ASSERT_TRUE(decoder.release(0));
  EXPECT_EQ(take_average_ms(), 3.0);
  // The average alone could not tell whether frame 2 was measured, as both frames waited 3 ms and
  // would average 3.0 either way. The pending entry shows that a failure does not complete the id.
  EXPECT_EQ(DECODE_TIMING.stats().pending, 1u);  // frame 2, forgotten with the next 64
}

}  // namespace
}  // namespace qs::viewer::decode_output
