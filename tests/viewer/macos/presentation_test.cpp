// The paced presentation on a virtual clock, with a display link the test
// ticks by hand (or that never ticks) and a recording display sink: steady
// 60 fps with jitter on a 60 Hz display, a burst, 30 fps on 120 Hz, the
// bounded queue, a pause that resets the pacer, missing refreshes, even
// motion turned off, and the stop sequence; and the timer link on the clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>

#include <fmt/format.h>

#include "platform/fake/display_layer.h"
#include "platform/fake/display_link.h"
#include "platform/fake/display_sink.h"
#include "platform/timer_display_link.h"
#include "tests/support/log_capture.h"
#include "viewer/macos/frame_queue.h"
#include "viewer/macos/pacing.h"
#include "viewer/macos/presentation.h"
#include "viewer/media/video_decode.h"

namespace qs::viewer::macos {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

std::shared_ptr<platform::PixelBuffer> a_picture() {
  return platform::PixelBuffer::create(2, 2, platform::PixelFormat::nv12_video);
}

double ms(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The instant `n` periods of a `hz` cadence after zero, to the nanosecond.
std::chrono::nanoseconds period(std::int64_t n, std::int64_t hz) {
  return std::chrono::nanoseconds((n * 1'000'000'000 + hz / 2) / hz);
}

class Paced : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)test::log_lines();
    pacing::set_even(true);
    REFRESH_MISSING = false;
  }
  void TearDown() override { pacing::set_even(true); }

  // Moves the clock to `t` after the start.
  void at(Duration t) {
    ASSERT_GE(start + t, clock.now());
    clock.advance(start + t - clock.now());
  }
  // Frame `i` of a stream `ticks` apart arrives now; answers its picture's
  // handle, which expires when the picture is released.
  std::weak_ptr<platform::PixelBuffer> arrive(std::uint32_t id) {
    auto p = a_picture();
    std::weak_ptr<platform::PixelBuffer> w = p;
    arrivals[id] = clock.now();
    presentation.picture(id, std::move(p));
    return w;
  }

  VirtualClock clock;
  const Instant start = clock.now();
  platform::fake::FakeDisplayLink link;
  platform::fake::RecordingDisplaySink sink{clock};
  std::uint64_t dropped = 0;
  std::vector<std::uint32_t> shown_hook;
  Presentation presentation{clock, link, sink,
                            Presentation::Hooks{.received = {},
                                                .shown = [this](Instant, std::uint32_t id) { shown_hook.push_back(id); },
                                                .dropped = [this](std::uint64_t n) { dropped += n; },
                                                .decode_failed = {}}};
  std::map<std::uint32_t, Instant> arrivals;
};

TEST_F(Paced, SixtyFramesASecondWithJitterOnASixtyHertzDisplay) {
  constexpr int kFrames = 600;
  const std::int64_t jitter_us[] = {0, 3000, 1000, 2000, 500, 2500};
  // Arrivals and refreshes (8 ms into each period) in time order.
  int tick = 0;
  for (int i = 0; i < kFrames; ++i) {
    const Duration arrival = period(i, 60) + microseconds(jitter_us[i % 6]);
    while (period(tick, 60) + 8ms <= arrival) {
      at(period(tick++, 60) + 8ms);
      link.tick();
    }
    at(arrival);
    arrive(static_cast<std::uint32_t>(1500 * i));
  }
  ASSERT_TRUE(link.running());
  // The delay covers the 3 ms of jitter plus 2 ms above the earliest arrival.
  EXPECT_NEAR(static_cast<double>(pacing::EXTRA_US.load()), 5000, 1);
  // After the first second: one picture per refresh, in order, none skipped.
  const auto shown = sink.shown();
  ASSERT_GT(shown.size(), 500u);
  for (std::size_t k = 60; k < shown.size(); ++k) {
    EXPECT_EQ(shown[k].frame_id, shown[k - 1].frame_id + 1500) << k;
    EXPECT_NEAR(ms(shown[k].at - shown[k - 1].at), 16.667, 0.01) << k;
  }
  EXPECT_EQ(presentation.skipped(), 0u);
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(shown_hook.size(), shown.size());
}

TEST_F(Paced, ABurstShowsTheNewestAndReleasesTheOthers) {
  auto first = arrive(0);
  at(16ms);
  auto second = arrive(1500);
  at(33ms);
  auto third = arrive(3000);
  at(50ms);
  link.tick();
  const auto shown = sink.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].frame_id, 3000u);
  EXPECT_EQ(presentation.skipped(), 2u);
  EXPECT_EQ(dropped, 2u);
  EXPECT_TRUE(first.expired());
  EXPECT_TRUE(second.expired());
  EXPECT_TRUE(third.expired());  // shown and released
  EXPECT_EQ(presentation.queued(), 0u);
}

TEST_F(Paced, ThirtyFramesASecondOnAHundredTwentyHertzDisplayAreNeverEarly) {
  constexpr int kFrames = 120;
  int tick = 0;
  for (int i = 0; i < kFrames; ++i) {
    const Duration arrival = period(i, 30);
    while (period(tick, 120) + 1ms <= arrival) {
      at(period(tick++, 120) + 1ms);
      link.tick();
    }
    at(arrival);
    arrive(static_cast<std::uint32_t>(3000 * i));
  }
  const auto shown = sink.shown();
  ASSERT_GT(shown.size(), 100u);
  for (const auto& s : shown) {
    if (s.frame_id < 3000 * 30) continue;  // the intervals settle first
    EXPECT_GE(ms(s.at - arrivals[s.frame_id]), 2.0 - 1e-6) << s.frame_id;
  }
  EXPECT_EQ(presentation.skipped(), 0u);
}

TEST_F(Paced, TheNinthQueuedPictureDiscardsTheOldest) {
  std::vector<std::weak_ptr<platform::PixelBuffer>> held;
  for (int i = 0; i < 9; ++i) {
    at(microseconds(5000 * i));
    held.push_back(arrive(static_cast<std::uint32_t>(1500 * i)));
  }
  EXPECT_EQ(presentation.queued(), 8u);
  EXPECT_TRUE(held[0].expired());
  EXPECT_FALSE(held[1].expired());
  EXPECT_EQ(presentation.skipped(), 1u);
  EXPECT_EQ(dropped, 1u);
  EXPECT_TRUE(sink.shown().empty());
}

TEST_F(Paced, ALinkThatNeverTicksFallsBackToImmediateDisplayOnce) {
  link.refuse = true;
  const auto before = test::count_logged(std::string(kRefreshMissingText));
  std::vector<std::weak_ptr<platform::PixelBuffer>> held;
  for (int i = 0; i < 10; ++i) {
    at(20ms * i);
    held.push_back(arrive(static_cast<std::uint32_t>(1800 * i)));
    if (i == 5) {
      EXPECT_EQ(presentation.queued(), 6u);
    }
  }
  // Frames 0 to 5 arrived within 100 ms of the request (the last exactly at
  // 100 ms) and queued; frame 6 emptied the queue unshown and was shown at
  // once, as were the later ones.
  const auto shown = sink.shown();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0].frame_id, 6u * 1800);
  EXPECT_EQ(shown[0].at, arrivals[6u * 1800]);
  EXPECT_EQ(shown[3].frame_id, 9u * 1800);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(held[i].expired()) << i;
  EXPECT_EQ(presentation.queued(), 0u);
  EXPECT_EQ(pacing::EXTRA_US.load(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(test::count_logged(std::string(kRefreshMissingText)) - before, 1u);
  EXPECT_EQ(link.starts(), 1);
}

TEST_F(Paced, RefreshesThatStopForAHundredMillisecondsFallBackUntilTheyReturn) {
  arrive(0);
  at(10ms);
  link.tick();
  ASSERT_EQ(sink.shown().size(), 1u);
  at(200ms);  // no refresh for 190 ms
  arrive(1500);
  EXPECT_EQ(sink.shown().size(), 2u);
  EXPECT_EQ(sink.shown()[1].at, clock.now());
  at(210ms);
  link.tick();  // refreshes again: the next picture is paced
  at(220ms);
  arrive(3000);
  EXPECT_EQ(sink.shown().size(), 2u);
  EXPECT_EQ(presentation.queued(), 1u);
}

TEST_F(Paced, TurningEvenMotionOffDrainsTheQueueAndShowsAtOnce) {
  auto queued = arrive(0);
  at(5ms);
  arrive(1500);
  ASSERT_EQ(presentation.queued(), 2u);
  pacing::set_even(false);
  EXPECT_EQ(pacing::EXTRA_US.load(), std::numeric_limits<std::uint64_t>::max());
  at(10ms);
  arrive(3000);
  EXPECT_EQ(presentation.queued(), 0u);
  EXPECT_TRUE(queued.expired());
  ASSERT_EQ(sink.shown().size(), 1u);
  EXPECT_EQ(sink.shown()[0].frame_id, 3000u);
  EXPECT_EQ(pacing::EXTRA_US.load(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(link.running());  // a running link keeps ticking, with nothing to show
}

TEST_F(Paced, TheStopSequenceReleasesEverythingAndTheNextSessionStartsAgain) {
  auto a = arrive(0);
  at(5ms);
  auto b = arrive(1500);
  presentation.stop();
  EXPECT_FALSE(link.running());
  EXPECT_EQ(link.stops(), 1);
  EXPECT_TRUE(a.expired());
  EXPECT_TRUE(b.expired());
  EXPECT_EQ(presentation.queued(), 0u);
  EXPECT_FALSE(presentation.delay());
  presentation.stop();  // twice: the link is stopped once
  EXPECT_EQ(link.stops(), 1);
  at(1s);
  arrive(90000);
  EXPECT_EQ(link.starts(), 2);
  EXPECT_TRUE(link.running());
}

// The decoder's display layer in the failed state is logged and flushed
// before the next picture is shown, paced or at once; a layer that only
// asks for a flush is left to the decoder's path.
TEST_F(Paced, AFailedDisplayLayerIsLoggedAndFlushedBeforeAPictureIsShown) {
  platform::fake::FakeDisplayLayer layer;
  use_display_layer(&layer);
  struct Uninstall {
    ~Uninstall() { use_display_layer(nullptr); }
  } uninstall;
  const std::string text = "quillstone: display layer failed: the layer's decoder stopped";
  const auto before = test::count_logged(text);
  layer.set_failed(true, "the layer's decoder stopped");
  arrive(0);
  EXPECT_EQ(layer.flushes(), 0);  // queued, not shown yet
  at(10ms);
  link.tick();
  ASSERT_EQ(sink.shown().size(), 1u);
  EXPECT_EQ(layer.flushes(), 1);
  EXPECT_EQ(layer.status(), platform::DisplayLayer::Status::unknown);
  EXPECT_EQ(test::count_logged(text) - before, 1u);

  at(20ms);
  arrive(1500);
  at(40ms);
  link.tick();
  ASSERT_EQ(sink.shown().size(), 2u);
  EXPECT_EQ(layer.flushes(), 1);  // nothing failed since

  layer.set_requires_flush(true);
  pacing::set_even(false);
  at(50ms);
  arrive(3000);
  ASSERT_EQ(sink.shown().size(), 3u);
  EXPECT_EQ(layer.flushes(), 1);
  layer.set_failed(true, "the layer's decoder stopped");
  arrive(4500);
  ASSERT_EQ(sink.shown().size(), 4u);
  EXPECT_EQ(layer.flushes(), 2);
  EXPECT_EQ(test::count_logged(text) - before, 2u);
}

TEST(Pacer, APauseOrAStepBackStartsAfreshTwoMillisecondsAfterArrival) {
  VirtualClock clock;
  pacing::Pacer pacer(clock.now());
  const Instant t0 = clock.now();
  for (int i = 0; i < 120; ++i) {
    clock.advance(microseconds(i % 2 ? 20'000 : 13'333));
    (void)pacer.due(static_cast<std::uint32_t>(1500 * i), clock.now());
  }
  ASSERT_GT(*pacer.delay(), 2.0);
  const std::uint32_t last = 1500 * 119;
  for (const std::uint32_t id : {last + 6 * 90'000, last + 6 * 90'000 - 3000}) {
    clock.advance(6s);
    const Instant now = clock.now();
    EXPECT_EQ(pacer.due(id, now), now + 2ms) << id;
    EXPECT_EQ(*pacer.delay(), ms(now - t0) + 2) << id;
  }
  // A step of exactly 5 s of media time is no jump.
  clock.advance(5s);
  const Instant before = clock.now();
  const Instant due = pacer.due(last + 6 * 90'000 - 3000 + 450'000, before);
  EXPECT_EQ(due, before + 2ms);  // media and arrival moved alike
}

TEST(Pacer, TheDelayFallsOnlyAfterFourSecondsTooHigh) {
  VirtualClock clock;
  pacing::Pacer pacer(clock.now());
  std::uint32_t id = 0;
  int n = 0;
  auto frame = [&](Duration late) {
    id += 1500;
    ++n;
    clock.advance(period(n, 60) - period(n - 1, 60));
    return pacer.due(id, clock.now() + late);
  };
  (void)frame(0ms);
  (void)frame(20ms);  // one picture 20 ms late: the delay jumps to cover it
  const double high = *pacer.delay();
  // Steady again: the late one leaves the window after 2 s, but the delay
  // stays for 4 s more before it falls.
  for (int i = 0; i < 60 * 5; ++i) (void)frame(0ms);
  EXPECT_EQ(*pacer.delay(), high);
  for (int i = 0; i < 60 * 2; ++i) (void)frame(0ms);
  EXPECT_LT(*pacer.delay(), high);
  for (int i = 0; i < 60 * 5; ++i) (void)frame(0ms);
  EXPECT_NEAR(pacer.extra(), 2.0, 0.01);
}

// A steady stream whose pictures arrive exactly at their media times (a
// 10 ms step is 900 ticks, so arrival and media time agree to the bit):
// every lateness is 0 and the delay settles at the 2 ms margin. Then one
// picture arrives `late` ms late.
struct OneLate {
  double late_ms;
  bool counted;        // counted as late: beyond the delay + 0.5 ms
  double delay_after;  // the delay that picture leaves
};

class JitterEdges : public ::testing::TestWithParam<OneLate> {};

TEST_P(JitterEdges, TheDelayCoversTheJitterUpToItsCap) {
  VirtualClock clock;
  const Instant t0 = clock.now();
  pacing::Pacer pacer(t0);
  for (std::uint32_t i = 0; i < 50; ++i) (void)pacer.due(900 * i, t0 + 10ms * i);
  ASSERT_EQ(*pacer.delay(), 2.0);
  ASSERT_EQ(pacer.late(), 0u);
  const auto late =
      std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(GetParam().late_ms));
  const Instant due = pacer.due(900 * 50, t0 + 500ms + late);
  EXPECT_EQ(pacer.late(), GetParam().counted ? 1u : 0u);
  EXPECT_NEAR(*pacer.delay(), GetParam().delay_after, 1e-6);
  // The earliest lateness of the window is still 0: what lies above it is
  // the extra delay, and the picture is due that long after its media time.
  EXPECT_NEAR(pacer.extra(), GetParam().delay_after, 1e-6);
  EXPECT_NEAR(ms(due - t0), 500 + GetParam().delay_after, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(
    Pacer, JitterEdges,
    ::testing::Values(OneLate{0, false, 2},           // on time: the margin alone
                      OneLate{2, false, 2},           // within the margin
                      OneLate{2.5, false, 2},         // exactly delay + 0.5: neither late nor a rise
                      OneLate{2.501, true, 4.501},    // just beyond: late, and the delay rises at once
                      OneLate{20, true, 22},          // jitter plus the margin
                      OneLate{31, true, 33},          // jitter plus the margin reaches the cap
                      OneLate{33, true, 33},          // the cap: 33 ms above the earliest arrival
                      OneLate{50, true, 33},          // more jitter than the cap
                      OneLate{500, true, 33}),
    [](const auto& info) {
      std::string name = fmt::format("{:.3f}msLate", info.param.late_ms);
      std::replace(name.begin(), name.end(), '.', '_');
      return name;
    });

// Beyond the cap the target stops at 33 ms: a picture later than the
// delay + 0.5 ms is counted as late, yet the delay does not rise, since the
// target is not above it.
TEST(Pacer, BeyondTheCapALatePictureIsCountedButTheDelayHolds) {
  VirtualClock clock;
  const Instant t0 = clock.now();
  pacing::Pacer pacer(t0);
  std::uint32_t n = 0;
  const auto arrive = [&](Duration late) {
    (void)pacer.due(900 * n, t0 + 10ms * n + late);
    ++n;
  };
  for (int i = 0; i < 10; ++i) arrive(0ms);
  arrive(50ms);
  ASSERT_EQ(*pacer.delay(), 33.0);
  ASSERT_EQ(pacer.late(), 1u);
  arrive(33500us);  // exactly delay + 0.5
  EXPECT_EQ(pacer.late(), 1u);
  arrive(40ms);
  EXPECT_EQ(pacer.late(), 2u);
  EXPECT_EQ(*pacer.delay(), 33.0);
}

// The display's refresh interval is smoothed with weight 0.1, and only from
// intervals between 1 and 50 ms (exclusive): a stalled or doubled tick
// leaves it alone.
TEST(FrameQueue, TheRefreshIntervalFollowsTicksBetweenOneAndFiftyMilliseconds) {
  struct Case {
    std::int64_t dt_us;
    bool weighed;
  };
  const Case cases[] = {{500, false},   {1000, false}, {1001, true},    {8333, true},
                        {16667, true},  {49999, true}, {50000, false},  {200000, false}};
  for (const Case& c : cases) {
    VirtualClock clock;
    const Instant t = clock.now();
    frame_queue::FrameQueue<int> q;
    (void)q.refresh(t);
    const double before = q.refresh_ms;
    (void)q.refresh(t + microseconds(c.dt_us));
    const double dt = static_cast<double>(c.dt_us) / 1000;
    EXPECT_DOUBLE_EQ(q.refresh_ms, c.weighed ? 0.1 * dt + 0.9 * before : before) << c.dt_us << " us";
  }
}

// The interval between decoded pictures comes from their frame ids (90 kHz,
// a signed 32-bit difference, so a wrap counts forwards), smoothed with
// weight 0.1 from intervals between 1 and 100 ms (exclusive); a step back
// or a pause leaves it alone.
TEST(FrameQueue, ThePictureIntervalFollowsFrameIdsBetweenOneAndAHundredMilliseconds) {
  struct Case {
    std::uint32_t from, to;
    double dt_ms;  // what the step means
    bool weighed;
  };
  const Case cases[] = {
      {1000, 1090, 1, false},           {1000, 1091, 91.0 / 90, true},  {1000, 2500, 1500.0 / 90, true},
      {1000, 3700, 30, true},           {1000, 9999, 8999.0 / 90, true}, {1000, 10000, 100, false},
      {1000, 100000, 1100, false},      {3700, 1000, -30, false},       {0xFFFFFC00u, 0x000001DCu, 1500.0 / 90, true},
  };
  for (const Case& c : cases) {
    frame_queue::FrameQueue<int> q;
    const Instant t{};
    ASSERT_TRUE(q.push({t, 1, c.from}).empty());
    const double before = q.frame_ms;
    ASSERT_TRUE(q.push({t, 2, c.to}).empty());
    EXPECT_DOUBLE_EQ(q.frame_ms, c.weighed ? 0.1 * c.dt_ms + 0.9 * before : before) << c.from << " to " << c.to;
  }
}

TEST(FrameQueue, TheHalfRefreshAllowanceNeedsAFastEnoughDisplay) {
  VirtualClock clock;
  const Instant t = clock.now();
  frame_queue::FrameQueue<int> q;
  ASSERT_TRUE(q.push({t + 5ms, 1, 1500}).empty());
  auto r = q.refresh(t);  // due within half of 16.7 ms: shown early
  ASSERT_TRUE(r.show);
  EXPECT_EQ(r.show->picture, 1);
  q.frame_ms = 40;  // 16.7 < 0.75 x 40: only when due
  ASSERT_TRUE(q.push({t + 5ms, 2, 3000}).empty());
  EXPECT_FALSE(q.refresh(t).show);
  EXPECT_TRUE(q.refresh(t + 5ms).show);
}

TEST(TimerDisplayLink, TicksAtTheRefreshRateOnTheClock) {
  VirtualClock clock;
  platform::TimerDisplayLink link(clock);
  int ticks = 0;
  ASSERT_TRUE(link.start([&] { ++ticks; }));
  EXPECT_TRUE(link.start([&] { ticks += 100; }));  // already running
  clock.advance(100ms);
  EXPECT_EQ(ticks, 5);  // 16.7, 33.3, 50, 66.7, 83.3
  clock.advance(1ms);
  EXPECT_EQ(ticks, 6);
  link.stop();
  clock.advance(1s);
  EXPECT_EQ(ticks, 6);
  ASSERT_TRUE(link.start([&] { ++ticks; }));
  clock.advance(17ms);
  EXPECT_EQ(ticks, 7);
}

}  // namespace
}  // namespace qs::viewer::macos

namespace qs::viewer::macos {
namespace {

TEST(MinuteSummaries, WrittenOnlyWhenSomethingWasShownOrLate) {
  (void)test::log_lines();
  const std::string shown_text = "even motion, last minute: ";
  const std::string late_text = "even motion: +";
  const auto shown_before = test::count_logged(shown_text), late_before = test::count_logged(late_text);
  VirtualClock clock;
  const Instant t0 = clock.now();
  frame_queue::FrameQueue<int> q;
  (void)q.refresh(t0);  // the first refresh starts the minute
  ASSERT_TRUE(q.push({t0, 1, 1500}).empty());
  ASSERT_TRUE(q.push({t0, 2, 3000}).empty());
  ASSERT_TRUE(q.refresh(t0 + 1s).show);  // 2 shown, 1 skipped
  (void)q.refresh(t0 + 60s);
  EXPECT_EQ(test::count_logged(shown_text) - shown_before, 1u);
  EXPECT_EQ(test::count_logged(
                "even motion, last minute: 1 pictures shown at the display's refresh, 1 skipped for newer pictures "
                "or to keep the decoded queue bounded"),
            1u);
  (void)q.refresh(t0 + 121s);  // a minute with nothing shown
  EXPECT_EQ(test::count_logged(shown_text) - shown_before, 1u);

  pacing::Pacer pacer(t0);
  std::uint32_t id = 0;
  for (int i = 0; i < 10; ++i) (void)pacer.due(id += 1500, t0 + period(i, 60));
  // 30 ms late, 28 ms beyond the 2 ms delay: counted, and reported after
  // the minute.
  (void)pacer.due(id += 1500, t0 + period(10, 60) + 30ms);
  EXPECT_EQ(pacer.late(), 1u);
  for (int i = 11; i < 60 * 61; ++i) (void)pacer.due(id += 1500, t0 + period(i, 60));
  EXPECT_EQ(test::count_logged(late_text) - late_before, 1u);
  EXPECT_EQ(test::count_logged("1 pictures late in the last minute (up to 28 ms)"), 1u);
  for (int i = 60 * 61; i < 60 * 122; ++i) (void)pacer.due(id += 1500, t0 + period(i, 60));
  EXPECT_EQ(test::count_logged(late_text) - late_before, 1u);  // nothing late since
}

}  // namespace
}  // namespace qs::viewer::macos
