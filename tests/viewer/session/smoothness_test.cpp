// Smoothness statistics: intervals between received and shown pictures
// judged against their RTP timestamps, freezes and stutters, and the
// process-wide minute with its reader and reset.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "viewer/session/smoothness.h"

namespace qs::viewer::smoothness {
namespace {

using namespace std::chrono_literals;

// The median is the element at index size/2 after sorting: {4, 1, 3, 2} sorts to 1, 2, 3, 4 and
// gives 3, with no averaging of the middle pair. An empty queue gives no value rather than 0. In
// the NaN case 2 is the answer whether the NaN is dropped or sorts last.
TEST(SmoothnessMedian, TakesTheUpperMiddleOfTheSortedValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::deque<double> values;
    std::optional<double> median;
  };
  const Case cases[] = {
      {{}, std::nullopt}, {{3}, 3.0}, {{1, 2}, 2.0}, {{5, 1, 3}, 3.0}, {{4, 1, 3, 2}, 3.0}, {{nan, 2, 1}, 2.0},
  };
  for (const auto& c : cases) EXPECT_EQ(median(c.values), c.median);
}

// Pictures on a 90 kHz clock: `show` advances the screen time by `ms` and
// the RTP timestamp by `media_ms`.
class Pictures {
 public:
  void show(double ms, std::optional<double> media_ms) {
    at_ += std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(ms));
    std::optional<std::uint32_t> ts;
    if (media_ms) {
      // Rounding matters because kFrame * 90 must give exactly 1500 ticks, and truncating could
      // give 1499. The unsigned sum wraps modulo 2^32 as RTP timestamps do. Without `media_ms` the
      // clock stands still, so the next stamped picture steps from the last stamped one.
      ts_ += static_cast<std::uint32_t>(std::lround(*media_ms * 90));
      ts = ts_;
    }
    record.shown(at_, ts);
  }
  // `n` pictures `ms` apart on screen and in media time.
  void steady(int n, double ms) {
    for (int i = 0; i < n; ++i) show(ms, ms);
  }
  void set_timestamp(std::uint32_t ts) { ts_ = ts; }

  Smoothness record;

 private:
  Instant at_ = Instant(std::chrono::seconds(1000));
  std::uint32_t ts_ = 4294000000u;  // wraps on the way
};

constexpr double kFrame = 1500.0 / 90;  // 60 fps: 16.67 ms

TEST(SmoothnessShown, TheFirstPictureRecordsNothingAndTheSecondOneInterval) {
  Pictures p;
  p.show(0, 0);
  EXPECT_TRUE(p.record.shown_intervals.empty());
  EXPECT_TRUE(p.record.last_shown.has_value());
  p.show(kFrame, kFrame);
  ASSERT_EQ(p.record.shown_intervals.size(), 1u);
  EXPECT_NEAR(p.record.shown_intervals[0], kFrame, 0.01);
  EXPECT_EQ(p.record.media_intervals.size(), 1u);
}

// An interval is judged only when at least five were queued before it. Here the 200 ms gap meets
// four, so it is queued as the fifth and counted as nothing.
TEST(SmoothnessShown, FewerThanFiveIntervalsJudgeNothing) {
  Pictures p;
  p.steady(5, kFrame);  // 4 intervals
  p.show(200, kFrame);
  EXPECT_EQ(p.record.freezes, 0u);
  EXPECT_EQ(p.record.stutters, 0u);
  EXPECT_TRUE(p.record.samples.empty());
  EXPECT_EQ(p.record.shown_intervals.size(), 5u);
}

TEST(SmoothnessShown, GapsAt60FpsAreStuttersOrFreezes) {
  struct Case {
    double gap_ms;
    std::uint32_t stutters, freezes;
    bool recorded;
  };
  // The reference is 16.67 ms. A gap of 25 ms (1.5 times) passes, 40 and 160 ms are stutters, and
  // 200 ms is a freeze.
  const Case cases[] = {
      {kFrame, 0, 0, true}, {25, 0, 0, true}, {40, 1, 0, true}, {160, 1, 0, true}, {200, 0, 1, false},
  };
  for (const auto& c : cases) {
    Pictures p;
    p.steady(7, kFrame);  // 6 intervals
    p.show(c.gap_ms, kFrame);
    EXPECT_EQ(p.record.stutters, c.stutters) << c.gap_ms;
    EXPECT_EQ(p.record.freezes, c.freezes) << c.gap_ms;
    EXPECT_EQ(p.record.shown_intervals.size(), c.recorded ? 7u : 6u) << c.gap_ms;
    // Of the six steady intervals only the sixth had five before it, hence one sample already. A
    // judged gap adds a second, but a freeze goes into neither the samples nor the queue, so it
    // cannot raise the reference for later pictures.
    EXPECT_EQ(p.record.samples.size(), c.recorded ? 2u : 1u) << c.gap_ms;
    if (!c.recorded) {
      // The whole 200 ms gap counts as frozen time, not just the part beyond the expected 16.67
      // ms.
      EXPECT_NEAR(p.record.freeze_ms, 200, 0.001);
    }
  }
}

TEST(SmoothnessShown, APauseOfTheSourceIsNeitherJudgedNorRecorded) {
  Pictures p;
  p.steady(7, kFrame);
  // The media time also advanced 300 ms, so the picture came as the source spaced it. The same gap
  // with a 16.67 ms media step would be a freeze.
  p.show(300, 300);
  EXPECT_EQ(p.record.freezes, 0u);
  EXPECT_EQ(p.record.stutters, 0u);
  EXPECT_EQ(p.record.shown_intervals.size(), 6u);
  EXPECT_EQ(p.record.media_intervals.size(), 6u);
  EXPECT_EQ(p.record.samples.size(), 1u);
}

TEST(SmoothnessShown, APictureWithoutTimestampIsJudgedAgainstTheReference) {
  Pictures p;
  p.steady(7, kFrame);
  const auto last_ts = p.record.last_shown_timestamp;
  p.show(40, std::nullopt);
  EXPECT_EQ(p.record.stutters, 1u);
  // The stored timestamp stays, so the next stamped picture is still measured from the last known
  // one. Only the shown queue grows, which leaves the two queues with different lengths.
  EXPECT_EQ(p.record.last_shown_timestamp, last_ts);
  EXPECT_EQ(p.record.shown_intervals.size(), 7u);
  EXPECT_EQ(p.record.media_intervals.size(), 6u);
}

TEST(SmoothnessShown, ATimestampGoingBackwardsEmptiesTheQueuesUntilFiveNewIntervals) {
  Pictures p;
  p.steady(10, kFrame);
  p.set_timestamp(1000);  // backwards from the wrapped timestamps
  p.show(kFrame, 0);
  EXPECT_TRUE(p.record.shown_intervals.empty());
  EXPECT_TRUE(p.record.media_intervals.empty());
  p.steady(4, kFrame);
  p.show(40, kFrame);  // only 4 intervals: not judged
  EXPECT_EQ(p.record.stutters, 0u);
  // This interval is the sixth since the queues were emptied and the first to be judged. The
  // unjudged 40 ms is in the queue, but the median stays at 16.67 ms, so the next 40 ms gap counts
  // as a stutter.
  p.show(kFrame, kFrame);
  p.show(40, kFrame);
  EXPECT_EQ(p.record.stutters, 1u);
}

TEST(SmoothnessShown, DisplayGapsOfFiveSecondsOrBackwardTimeAreDiscontinuities) {
  for (double gap : {5000.0, -10.0}) {
    Pictures p;
    p.steady(10, kFrame);
    p.show(gap, kFrame);
    EXPECT_TRUE(p.record.shown_intervals.empty()) << gap;
    EXPECT_EQ(p.record.freezes, 0u) << gap;
  }
}

TEST(SmoothnessShown, TwentyFpsAddsNoSamplesOrStuttersButCountsFreezes) {
  Pictures p;
  p.steady(10, 50);
  // 90 ms is 1.8 times the 50 ms reference, yet at this frame rate it is no stutter; only freezes
  // are still counted.
  p.show(90, 50);
  EXPECT_TRUE(p.record.samples.empty());
  EXPECT_EQ(p.record.stutters, 0u);
  p.show(300, 50);
  EXPECT_EQ(p.record.freezes, 1u);
}

TEST(SmoothnessShown, QueuesKeepTheLatestThirty) {
  Pictures p;
  p.steady(100, kFrame);
  EXPECT_EQ(p.record.shown_intervals.size(), kQueueLength);
  EXPECT_EQ(p.record.media_intervals.size(), kQueueLength);
  // 100 pictures make 99 intervals, and the first five are not judged, leaving 94. The samples are
  // not trimmed to the queue length.
  EXPECT_EQ(p.record.samples.size(), 94u);  // every judged interval of the minute
}

TEST(SmoothnessReceived, LateArrivalsAreReceiveStutters) {
  struct Case {
    std::vector<std::int64_t> steps;  // timestamp steps in 90 kHz ticks
    std::uint32_t stutters;
    std::size_t queued;
  };
  const std::vector<std::int64_t> steady(6, 1500);
  auto with = [&](std::vector<std::int64_t> tail) {
    auto s = steady;
    s.insert(s.end(), tail.begin(), tail.end());
    return s;
  };
  const Case cases[] = {
      {with({3600}), 1, 7},            // 40 ms against 16.7
      {with({2000}), 0, 7},            // 22 ms: not 1.75 times
      {with({13500}), 0, 7},           // 150 ms: a gap, not a late arrival
      {with({-1500}), 0, 0},           // backwards
      {with({450000}), 0, 0},          // 5 s
      {{1500, 1500, 1500, 3600}, 0, 4},  // too few intervals
      {with({3600, 1500, 3600}), 2, 9},
  };
  for (const auto& c : cases) {
    Smoothness r;
    // Starts 7296 ticks below the 32-bit limit, so the fifth step of 1500 wraps to 204. The steady
    // cases thus also check that a wrap is not taken for a backward jump.
    std::uint32_t ts = 4294960000u;
    r.received(ts);
    for (auto step : c.steps) {
      // Casting a negative step to unsigned and adding it modulo 2^32 subtracts it, so -1500 moves
      // the timestamp back.
      ts += static_cast<std::uint32_t>(step);
      r.received(ts);
    }
    EXPECT_EQ(r.receive_stutters, c.stutters);
    EXPECT_EQ(r.received_intervals.size(), c.queued);
    // The last timestamp follows even a jump that empties the queue, so the next interval starts
    // from the new position.
    EXPECT_EQ(r.last_received_timestamp, ts);
  }
}

TEST(SmoothnessMinute, FiguresArePercentilesOfTheSortedSamples) {
  std::vector<double> samples;
  // Filled in descending order, so the expected 51, 95 and 99 come out only if `figures` sorts
  // first. Freeze time is rounded to whole milliseconds: 123.5 gives 124 and 0.4 gives 0.
  for (int i = 100; i >= 1; --i) samples.push_back(i);
  const auto f = figures(samples, 123.5, 2, 3, 4, 5);
  EXPECT_EQ(f, (MinuteFigures{51.0, 95.0, 99.0, 124, 2, 3, 4, 5}));
  EXPECT_EQ(figures({}, 0.4, 0, 0, 0, 0), (MinuteFigures{std::nullopt, std::nullopt, std::nullopt, 0, 0, 0, 0, 0}));
  EXPECT_EQ(figures({7.0}, 0, 0, 0, 0, 0).p99, 7.0);
  EXPECT_EQ(figures({1.0, 2.0}, 0, 0, 0, 0, 0), (MinuteFigures{2.0, 2.0, 2.0, 0, 0, 0, 0, 0}));
}

TEST(SmoothnessMinute, TheReaderTakesTheMinuteAfterSixtySeconds) {
  Minute record;
  const Instant t0 = Instant(std::chrono::seconds(5000));
  // 1440 ticks are 16 ms at 90 kHz, matching the screen step. Twelve pictures give 11 intervals,
  // six of them judged, all 16 ms.
  for (int i = 0; i < 12; ++i) record.shown(t0 + i * 16ms, static_cast<std::uint32_t>(i * 1440));
  record.add_dropped(3);
  record.with([](Smoothness& s) { s.freeze_ms = 250.4; });

  MinuteReader reader(t0);
  // A read before the minute is over returns nothing and must leave the record untouched, since
  // the read at 60 s still finds every figure.
  EXPECT_FALSE(reader.read(record, t0 + 59s).has_value());
  auto f = reader.read(record, t0 + 60s);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->p50, 16.0);
  EXPECT_EQ(f->dropped, 3u);
  EXPECT_EQ(f->freeze_ms, 250u);
  EXPECT_EQ(reader.began(), t0 + 60s);
  // Samples and counters were zeroed; the queues stay for the next minute.
  record.with([](Smoothness& s) {
    EXPECT_TRUE(s.samples.empty());
    EXPECT_EQ(s.dropped, 0u);
    EXPECT_EQ(s.freeze_ms, 0.0);
    EXPECT_EQ(s.shown_intervals.size(), 11u);
    EXPECT_TRUE(s.last_shown.has_value());
  });
  // Only 40 s have passed since the new start at t0 + 60 s. At 120 s a minute without pictures
  // still yields figures, with empty percentiles and zero counters.
  EXPECT_FALSE(reader.read(record, t0 + 100s).has_value());
  EXPECT_EQ(reader.read(record, t0 + 120s), (MinuteFigures{}));
}

TEST(SmoothnessMinute, ResetStartsAFreshRecord) {
  // The free functions `received` and `shown` write to this process-wide record, so whatever other
  // tests left there has to go first.
  minute().reset();
  received(1000);
  shown(Instant(std::chrono::seconds(1)), 1000);
  minute().add_dropped(2);
  minute().reset();
  minute().with([](Smoothness& s) {
    EXPECT_FALSE(s.last_received_timestamp.has_value());
    EXPECT_FALSE(s.last_shown.has_value());
    EXPECT_EQ(s.dropped, 0u);
  });
}

TEST(SmoothnessMinute, StaysUsableAfterAHolderFailed) {
  minute().reset();
  std::thread failing([] {
    // The exception must be caught within the thread, as one escaping a thread's function ends the
    // process.
    try {
      minute().with([](Smoothness& s) -> int {
        s.dropped = 1;
        throw std::runtime_error("holder failed");
      });
    } catch (const std::runtime_error&) {
    }
  });
  failing.join();
  // These calls need the record's lock, so they would hang if the throwing holder had kept it. The
  // 1500-tick step gives the one interval expected below.
  received(90);
  received(1590);
  minute().with([](Smoothness& s) {
    // What the holder wrote before it threw remains; nothing is rolled back.
    EXPECT_EQ(s.dropped, 1u);
    EXPECT_EQ(s.received_intervals.size(), 1u);
  });
  minute().reset();
}

}  // namespace
}  // namespace qs::viewer::smoothness
