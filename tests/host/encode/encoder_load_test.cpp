/*
 * Drives the encoder load watcher with invented encode times on a virtual clock and checks when it
 * changes the picture height. Each recorded picture counts towards a 2 s window; overloaded or
 * idle windows lead to a new `height_cap` in the targets and a capture restart. State in
 * LoadShared holds back further steps after one that did not help. A step that did help is stored
 * through a writer callback, and starting_height() uses it for the next session.
 */
#include "host/encode/encoder_load.h"

#include <gtest/gtest.h>

#include "base/epoch_time.h"
#include "tests/support/log_capture.h"

namespace qs::host::encode {
namespace {

using test::log_lines;
using test::logged;

// `targets` and `limits` are shared with the watcher, not copied for it. A test can therefore
// change a target after SetUp() and read the cap straight from `targets`.
class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    log_lines();
    targets.fps_target = 60;
    targets.height_target = 2160;
    targets.restart_capture = [this] { ++restarts; };
    limits.path = "/config/encoder-limits.json";
    limits.limits = std::make_shared<SharedLimits>();
    load = std::make_unique<EncoderLoad>(shared, targets, limits, writer(), clock);
  }

  // Keeps each save as path, space and content in `writes` and reports success, so no test touches
  // a real file.
  LimitsWriter writer() {
    return [this](const std::string& path, std::string_view bytes) -> Result<void> {
      writes.push_back(path + " " + std::string(bytes));
      return {};
    };
  }

  // One window of 2 s: `encoded` pictures encoded out of `captured` captured
  // ones (per second), each taking `ms`. The first window also takes the
  // opening picture.
  void window(std::uint32_t height, double captured, double encoded, double ms, std::uint32_t full = 2160,
              std::uint32_t width = 3840) {
    // With 60 captured and 45 encoded per second this gives 90 calls over a span of 120 sequence
    // numbers. The numbers skipped between calls are the pictures the encoder missed.
    const int calls = static_cast<int>(encoded * 2);
    const double span = captured * 2;
    const EncoderSettings s{width, height, 60, 20000};
    // The division rounds down, so one nanosecond is added. For 90 calls that is 22,222,223 ns
    // each, 2,000,000,070 ns in all, and the last call surely reaches the end of the window.
    const auto dt = std::chrono::nanoseconds(2'000'000'000 / calls + 1);
    // A new watcher first gets one picture without the clock moving, so that the full 2 s follow
    // it. A test that replaces `load` must reset `opened`.
    if (!opened) {
      load->record(s, false, full, seq, std::chrono::microseconds(static_cast<long>(ms * 1000)));
      opened = true;
    }
    const std::uint64_t base = seq;
    for (int i = 1; i <= calls; ++i) {
      clock.advance(dt);
      // Worked out from `base` each time, so rounding does not add up: the last call lands exactly
      // on `base` plus the span.
      seq = base + static_cast<std::uint64_t>(i * span / calls);
      load->record(s, false, full, seq, std::chrono::microseconds(static_cast<long>(ms * 1000)));
    }
  }

  VirtualClock clock;
  LoadTargets targets;
  std::shared_ptr<LoadShared> shared = std::make_shared<LoadShared>();
  LoadedLimits limits;
  std::unique_ptr<EncoderLoad> load;
  std::vector<std::string> writes;
  int restarts = 0;
  std::uint64_t seq = 1;
  bool opened = false;
};

TEST(P90, Index) {
  EXPECT_EQ(p90({}), 0);
  EXPECT_EQ(p90({5}), 5);
  std::vector<double> v;
  // Pushes 10 down to 1, so the right answer also depends on the values being sorted first.
  for (int i = 1; i <= 10; ++i) v.push_back(11 - i);
  EXPECT_EQ(p90(v), 9);  // index round(9 × 0.9) = 8
}

// At 60 fps a picture may take 16.7 ms. Taking 16 ms and delivering 45 of 60 counts as overload,
// but one such window could be chance, so only the second lowers the height.
TEST_F(Load, StepsDownAfterTwoOverloadedWindows) {
  window(2160, 60, 45, 16);
  EXPECT_EQ(restarts, 0);
  window(2160, 60, 45, 16);
  EXPECT_EQ(targets.height_cap.load(), 1908u);
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(logged("the encoder cannot keep up with 3840x2160 (45 of 60 fps, encode p90 16.0 ms for 16.7 ms a "
                     "picture): streaming 1908 lines high"));
}

// The same overload as in the step-down test, three windows long, but already at the lowest
// height. Nothing is left to lower, so capture must not be restarted for nothing.
TEST_F(Load, NeverBelow720Lines) {
  targets.height_target = 720;
  window(720, 60, 45, 16, 720, 1280);
  window(720, 60, 45, 16, 720, 1280);
  window(720, 60, 45, 16, 720, 1280);
  EXPECT_EQ(restarts, 0);
}

// Ten pictures a second make about 20 in a window. That is too few for a verdict, although 40 ms
// each is far over the time allowed.
TEST_F(Load, TooFewPicturesToJudge) {
  for (int i = 0; i < 4; ++i) window(2160, 15, 10, 40);
  EXPECT_EQ(restarts, 0);
}

TEST_F(Load, SlowAtAnySizeGoesBackAndHoldsOff) {
  window(2160, 60, 45, 16);
  window(2160, 60, 45, 16);
  ASSERT_EQ(targets.height_cap.load(), 1908u);
  // The smaller picture takes 15 ms after 16 ms, so size is not the cause. The cap returns to 0,
  // meaning no cap, and that costs a second restart.
  window(1908, 60, 45, 15);
  EXPECT_EQ(targets.height_cap.load(), 0u);
  EXPECT_EQ(restarts, 2);
  EXPECT_TRUE(logged("the encoder is slow at any size (encode p90 16.0 ms before, 15.0 ms at 1908 lines): not the "
                     "picture, the graphics card is held up (a game, or a GPU priority below realtime); streaming at "
                     "full size again"));
  {
    // The inner scope releases the lock before the following windows are recorded, since the
    // watcher works on the same shared state.
    std::lock_guard lock(shared->lock);
    ASSERT_TRUE(shared->hold_until);
    EXPECT_EQ(*shared->hold_until, clock.now() + std::chrono::seconds(60));
  }
  // Held: nothing is decided for 60 s.
  for (int i = 0; i < 29; ++i) window(2160, 60, 45, 16);
  // 29 windows cover a little over 58 s, still within the hold. The 30th ends just past 60 s and
  // is the first to count again.
  EXPECT_EQ(restarts, 2);
  window(2160, 60, 45, 16);  // past the hold: first overloaded window
  window(2160, 60, 45, 16);
  EXPECT_EQ(targets.height_cap.load(), 1908u);
  window(1908, 60, 45, 15);
  std::lock_guard lock(shared->lock);
  // The second failed attempt doubles the hold from 60 s to 120 s, so a lasting slowdown causes
  // fewer and fewer restarts.
  EXPECT_EQ(*shared->hold_until, clock.now() + std::chrono::seconds(120));
  EXPECT_EQ(shared->backoff_count, 2u);
}

// Going up is slower than going down: 14 easy windows change nothing and the 15th raises 1080
// lines to 1270.
TEST_F(Load, RoomAfterFifteenWindowsOrTwoAfterARememberedStart) {
  targets.height_target = 2160;
  for (int i = 0; i < 14; ++i) window(1080, 60, 60, 4);
  EXPECT_EQ(restarts, 0);
  window(1080, 60, 60, 4);
  EXPECT_EQ(targets.height_cap.load(), 1270u);
  EXPECT_TRUE(logged("the encoder has room again (encode p90 4.0 ms at 1080 lines): streaming 1270 lines high"));

  // A session started from a remembered limit probes after two windows.
  auto quick_shared = std::make_shared<LoadShared>();
  quick_shared->quick_probe = true;
  load = std::make_unique<EncoderLoad>(quick_shared, targets, limits, writer(), clock);
  opened = false;
  restarts = 0;
  window(1080, 60, 60, 4);
  window(1080, 60, 60, 4);
  EXPECT_EQ(restarts, 1);
}

TEST_F(Load, ConfirmedStepIsRememberedAndStartsTheNextSession) {
  window(2160, 60, 45, 16, 2160, 3840);
  window(2160, 60, 45, 16, 2160, 3840);
  ASSERT_EQ(targets.height_cap.load(), 1908u);
  // One window that keeps up at the lower height confirms the step. The stored size is that of
  // this window, 3392 x 1908 = 6,471,936 pixels.
  window(1908, 60, 60, 8, 2160, 3392);
  EXPECT_TRUE(logged("the encoder keeps up at 1908 lines (encode p90 8.0 ms): remembered for the next session"));
  ASSERT_EQ(writes.size(), 1u);
  const std::uint64_t now = epoch_seconds(clock.wall_now());
  EXPECT_EQ(writes[0], "/config/encoder-limits.json {\"version\":2,\"limits\":[{\"hevc\":false,\"fps\":60,"
                       "\"pixels\":6471936,\"recorded\":" +
                           std::to_string(now) + "}]}");
  EXPECT_EQ(starting_height(limits, 3840, 2160, false, 60, now), 1908u);
  EXPECT_TRUE(logged("the encoder fell behind on pictures this large before: starting 3840x2160 at 1908 lines"));
  // A limit holds only for the codec it was measured with: the entry is for H.264, so HEVC starts
  // at full size.
  EXPECT_FALSE(starting_height(limits, 3840, 2160, true, 60, now));
  // 1,209,600 s are 14 days. An entry exactly that old still counts, one second more and it is
  // ignored.
  EXPECT_FALSE(starting_height(limits, 3840, 2160, false, 60, now + 1'209'601));
  EXPECT_EQ(starting_height(limits, 3840, 2160, false, 60, now + 1'209'600), 1908u);
  EXPECT_FALSE(starting_height(limits, 1280, 720, false, 60, now));
  EXPECT_FALSE(starting_height(limits, 3392, 1908, false, 60, now));  // within 10 %
}

// Codec and frame rate identify an entry. The same pixel count is written again only once more
// than 86,400 s have passed, while a new count is written at once and replaces the old one,
// leaving a single entry.
TEST_F(Load, SamePixelsRewrittenOnlyAfterADay) {
  EXPECT_TRUE(remember_limit(limits, writer(), true, 30, 1000, 5000));
  EXPECT_FALSE(remember_limit(limits, writer(), true, 30, 1000, 5000 + 86'400));
  EXPECT_TRUE(remember_limit(limits, writer(), true, 30, 1000, 5000 + 86'401));
  EXPECT_TRUE(remember_limit(limits, writer(), true, 30, 2000, 5000 + 86'402));
  EXPECT_EQ(writes.size(), 3u);
  std::lock_guard lock(limits.limits->lock);
  ASSERT_EQ(limits.limits->value.limits.size(), 1u);
  EXPECT_EQ(limits.limits->value.limits[0].pixels, 2000u);
}

// The limit still helps this process when it cannot be saved. Both calls return true, with a
// failing writer and with no path at all, and the different frame rates give two entries.
TEST_F(Load, SaveFailureKeepsTheEntry) {
  LimitsWriter failing = [](const std::string&, std::string_view) -> Result<void> { return fail("disk full"); };
  EXPECT_TRUE(remember_limit(limits, failing, false, 60, 1, 1));
  EXPECT_TRUE(logged("could not save the encoder's limits: disk full"));
  limits.path.reset();
  EXPECT_TRUE(remember_limit(limits, failing, false, 30, 1, 1));
  std::lock_guard lock(limits.limits->lock);
  EXPECT_EQ(limits.limits->value.limits.size(), 2u);
}

}  // namespace
}  // namespace qs::host::encode
