// The per-second quality adaptation on scripted figures: the bitrate ladder,
// the ceiling, cuts, halvings and probing, the automatic resolution's
// ladder of heights, the minute report, and a trace-driven path model.
#include <gtest/gtest.h>

#include <vector>

#include "base/clock.h"
#include "tests/support/log_capture.h"
#include "tests/viewer/session/adaptation_simulator.h"
#include "viewer/session/adaptation.h"

namespace qs::viewer {
namespace {

using protocol::control::Quality;

TEST(BitrateForHeight, FollowsTheLadderAndTheFrameRate) {
  struct Case {
    std::uint32_t height, fps, kbps;
  };
  // Heights between rungs are interpolated: 600p lies halfway between 4,500 at 480p and 10,000 at
  // 720p, hence 7,250. The frame rate counts in steps, so 720p takes 12,500 at both 61 and 90 fps
  // and 15,000 at 91. Results end at 100,000, also for the largest 32-bit figures, where a product
  // must not wrap.
  const Case cases[] = {
      {1080, 60, 20000}, {1080, 120, 30000}, {900, 30, 9000},   {360, 60, 2000},    {100, 60, 2000},
      {0, 0, 1200},      {480, 31, 4500},    {600, 60, 7250},   {720, 61, 12500},   {720, 90, 12500},
      {720, 91, 15000},  {2160, 60, 80000},  {2161, 60, 80000}, {2160, 90, 100000}, {4320, 120, 100000},
      {1440, 30, 24000}, {4294967295u, 4294967295u, 100000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rate::bitrate_for_height(c.height, c.fps), c.kbps) << c.height << "p" << c.fps;
  }
}

TEST(AdaptationStart, TargetIsTwoThirdsOfTheFirstBitrateWithinBounds) {
  struct Case {
    std::uint32_t first, target;
  };
  // Two thirds of 20,000 is 13,333. 40,000 would give 26,666 and is cut to 25,000; 12,000 would
  // give 8,000 and is raised to 10,000. 9,000 and 500 lie below that minimum, so the first bitrate
  // itself is the limit.
  const Case cases[] = {{20000, 13333}, {40000, 25000}, {12000, 10000}, {9000, 9000}, {500, 500}};
  auto shared = session::make_shared_state({}, {.height = 1080, .bitrate_kbps = 20000, .fps = 60},
                                           std::make_shared<test::NullSink>(), nullptr);
  for (const auto& c : cases) {
    auto a = Adaptation::for_session(shared.controller, shared.cells, c.first);
    EXPECT_EQ(a.ceiling, c.first);
    EXPECT_EQ(a.target, c.target) << c.first;
    // The first second decides nothing; start_at clears this hold for tests that need an answer at
    // once.
    EXPECT_EQ(a.hold, 1u);
    EXPECT_TRUE(a.probing);
  }
}

class AdaptationTest : public ::testing::Test {
 protected:
  AdaptationTest() { (void)qs::test::log_lines(); }

  // The 1080p60 session (ceiling 20,000) at `target`, past its first hold.
  void start_at(std::uint32_t target, bool probing = false) {
    a().target = target;
    a().hold = 0;
    a().probing = probing;
  }
  Adaptation& a() { return sim.adaptation(); }
  QualityShared& q() { return sim.quality(); }

  // One second delivering the whole target at 60 fps; the targets it sent.
  std::vector<std::uint32_t> second(std::optional<double> loss, std::optional<double> rtt = std::nullopt,
                                    std::optional<std::uint32_t> kbps = std::nullopt, std::uint32_t fps = 60) {
    // By default the path delivers the current target, so it does not look short of data. Draining
    // the queue after each second means that an empty result stands for no message sent; `last`
    // keeps the messages whole for checks of height and reason.
    a().second(loss, rtt, kbps.value_or(a().target), fps);
    last = sim.take_sent();
    std::vector<std::uint32_t> out;
    for (const auto& m : last) out.push_back(m.max_bitrate_kbps);
    return out;
  }
  // The targets of `n` seconds alike.
  std::vector<std::uint32_t> seconds(int n, std::optional<double> loss, std::optional<double> rtt = std::nullopt) {
    // Reports the target after each second, whether or not a message went out, and leaves the
    // messages queued; a second() that follows would return them too.
    std::vector<std::uint32_t> out;
    for (int i = 0; i < n; ++i) {
      a().second(loss, rtt, a().target, 60);
      out.push_back(a().target);
    }
    return out;
  }

  test::AdaptationSimulator sim;
  std::vector<Quality> last;
};

TEST_F(AdaptationTest, UnknownLossDecidesNothingButAFallingCeilingStillLowersTheTarget) {
  start_at(20000);
  EXPECT_TRUE(second(std::nullopt).empty());
  EXPECT_FALSE(a().congested);
  // The cap lowers the ceiling from 20,000 to 5,000, and a target above the ceiling is brought
  // down in the same second without needing a loss figure.
  q().bandwidth_cap = 5000;
  EXPECT_EQ(second(std::nullopt), std::vector<std::uint32_t>{5000});
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].max_height, 1080u);
  EXPECT_EQ(last[0].max_fps, 60u);
  EXPECT_FALSE(last[0].reason.has_value());
  EXPECT_EQ(sim.controller().bitrate_kbps->load(), 5000u);
}

TEST_F(AdaptationTest, TwoBadSecondsHalveTheTargetDownTo1500) {
  struct Case {
    std::uint32_t target, after;
  };
  // Half of 2,000 is 1,000, raised to the minimum of 1,500. At 1,500 the halving changes nothing,
  // so no message goes out.
  const Case cases[] = {{20000, 10000}, {2000, 1500}, {1500, 1500}};
  for (const auto& c : cases) {
    // A new simulator for each case, because the run of bad seconds and the hold would carry over.
    test::AdaptationSimulator fresh;
    fresh.quality().adaptive_resolution = false;  // a starved second would also step the height down
    fresh.adaptation().target = c.target;
    fresh.adaptation().hold = 0;
    fresh.adaptation().second(0.10, std::nullopt, c.target, 60);
    EXPECT_EQ(fresh.adaptation().target, c.target);
    fresh.adaptation().second(0.10, std::nullopt, c.target, 60);
    EXPECT_EQ(fresh.adaptation().target, c.after) << c.target;
    EXPECT_EQ(fresh.take_sent().size(), c.after != c.target ? 1u : 0u);
    if (c.after != c.target) {
      EXPECT_EQ(fresh.adaptation().held_at, c.target);
      EXPECT_EQ(fresh.adaptation().hold, 2u);
    }
  }
  EXPECT_TRUE(qs::test::logged("bitrate 10000 kbit/s (loss Some(0.1), rtt None)"));
}

TEST_F(AdaptationTest, TheTwoSecondsAfterAHalvingDecideNothing) {
  start_at(20000);
  second(0.10);
  EXPECT_EQ(second(0.10), std::vector<std::uint32_t>{10000});
  // Congested but not bad: a cut would follow two such seconds, but the hold
  // keeps both silent; the third decides.
  EXPECT_TRUE(second(0.03).empty());
  EXPECT_EQ(a().hold, 1u);
  EXPECT_TRUE(second(0.03).empty());
  EXPECT_EQ(a().hold, 0u);
  EXPECT_TRUE(second(0.03).empty());  // congested_run 1
  // A cut takes a fifth, 10,000 to 8,000. It comes on the second congested second after the hold,
  // so the two held seconds did not count towards the run.
  EXPECT_EQ(second(0.03), std::vector<std::uint32_t>{8000});
}

TEST_F(AdaptationTest, FiveCleanSecondsStartProbingByAQuarterASecond) {
  start_at(10000);
  EXPECT_EQ(seconds(4, 0.0), (std::vector<std::uint32_t>{10000, 10000, 10000, 10000}));
  EXPECT_FALSE(a().probing);
  // The fifth clean second both starts the probing and makes the first raise: 10,000 × 1.25 =
  // 12,500, then 15,625, then 19,531 with the fraction dropped. The next raise would pass 20,000
  // and stops at the ceiling.
  EXPECT_EQ(seconds(5, 0.0), (std::vector<std::uint32_t>{12500, 15625, 19531, 20000, 20000}));
  EXPECT_FALSE(a().probing);  // at the limit
}

TEST_F(AdaptationTest, APathThatDoesNotDeliverIsNotProbed) {
  start_at(10000, true);
  // Probing is already on and nothing is lost, but less than half of the target arrives. Such
  // seconds do not count as good, so no raise follows.
  for (int i = 0; i < 10; ++i) second(0.0, std::nullopt, 4000);  // 4000 × 2 < 10000
  EXPECT_EQ(a().target, 10000u);
  EXPECT_EQ(a().good_run, 0u);
}

TEST_F(AdaptationTest, RoundTripAboveThreeTimesTheLowestIsCongestion) {
  start_at(20000);
  second(0.0, 40.0);
  EXPECT_FALSE(a().congested);
  // Three times the lowest 40 ms is 120, yet 140 still passes: with so low a round trip the
  // multiple alone does not make congestion.
  second(0.0, 140.0);  // below 150
  EXPECT_FALSE(a().congested);
  second(0.0, 160.0);
  EXPECT_TRUE(a().congested);
  EXPECT_FALSE(a().bad);
  // 310 ms is bad, but it is only the first bad second, so the run of two congested seconds
  // decides: a cut to 16,000 and not a halving to 10,000.
  EXPECT_EQ(second(0.0, 310.0), std::vector<std::uint32_t>{16000});  // a cut after two congested seconds
  EXPECT_TRUE(a().bad);
  EXPECT_EQ(a().min_rtt, 40.0);
}

TEST_F(AdaptationTest, CutsStopAtTheFloor) {
  start_at(20000);
  // Congested, never bad: 20,000 → 16,000 → 12,800 → 10,240 → 8,192 → 7,000
  // (35 % of the ceiling) and no lower.
  std::vector<std::uint32_t> cuts;
  for (int i = 0; i < 14; ++i) {
    for (auto t : second(0.03)) cuts.push_back(t);
  }
  EXPECT_EQ(cuts, (std::vector<std::uint32_t>{16000, 12800, 10240, 8192, 7000}));
  EXPECT_TRUE(a().held);

  // Under a low ceiling the floor is 2,000.
  test::AdaptationSimulator low;
  // 35 % of 4,000 is 1,400, so the fixed minimum applies instead. The way down is 3,200, 2,560,
  // 2,048 and then 2,000.
  low.quality().bandwidth_cap = 4000;
  low.adaptation().target = 4000;
  low.adaptation().hold = 0;
  for (int i = 0; i < 20; ++i) low.adaptation().second(0.03, std::nullopt, low.adaptation().target, 60);
  EXPECT_EQ(low.adaptation().ceiling, 4000u);
  EXPECT_EQ(low.adaptation().target, 2000u);
}

TEST_F(AdaptationTest, CeilingStaysWithin500And100000) {
  struct Case {
    std::uint32_t height, fps, cap, max_bitrate, ceiling;
  };
  // A cap of 0 is taken as a figure and leads to the minimum, while kUnknownCell sets no limit.
  // 4320p120 stops at the upper bound although the options allow far more. In the last case the
  // options' 9,000 wins over the ladder's 20,000.
  const Case cases[] = {
      {1080, 60, 100, 100000, 500},          {1080, 60, 0, 100000, 500},
      {4320, 120, kUnknownCell, 4000000000u, 100000}, {1080, 60, kUnknownCell, 100000, 20000},
      {1080, 60, kUnknownCell, 9000, 9000},
  };
  for (const auto& c : cases) {
    Options o;
    o.max_bitrate_kbps = c.max_bitrate;
    test::AdaptationSimulator s(c.height, c.fps, o);
    s.quality().bandwidth_cap = c.cap;
    s.quality().host_max_kbps = 4000000000u;
    s.adaptation().second(std::nullopt, std::nullopt, 0, 0);
    EXPECT_EQ(s.adaptation().ceiling, c.ceiling) << c.height << " " << c.cap;
    EXPECT_LE(s.adaptation().target, s.adaptation().ceiling);
  }
}

TEST_F(AdaptationTest, ARisingCeilingStartsProbingAgainAndForgetsTheCut) {
  q().bandwidth_cap = 8000;
  start_at(8000);
  second(0.0);
  EXPECT_EQ(a().ceiling, 8000u);
  // Staged as if a cut at 9,000 had happened under the cap. Once the cap goes, the ceiling rises
  // from 8,000 to 20,000 and the old cut must no longer hold the target back.
  a().held = true;
  a().held_at = 9000;
  q().bandwidth_cap = kUnknownCell;
  second(0.0);
  EXPECT_EQ(a().ceiling, 20000u);
  EXPECT_FALSE(a().held);
  EXPECT_TRUE(a().probing);
}

// The automatic resolution, judged second by second.
class AutoResolutionTest : public ::testing::Test {
 protected:
  // A clear second at `current`: no pressure, no loss.
  rate::Sample clear(std::uint32_t current) const {
    // Target and frame rate are all that is wanted, and the limit of 2160 leaves room to step up.
    // Fields not set here keep their defaults, so a test changes just the figures it is about.
    rate::Sample s;
    s.current = current;
    s.limit_h = 2160;
    s.target = 40000;
    s.ceiling = 40000;
    s.fps = 60;
    s.wanted_fps = 60;
    return s;
  }
  // A second whose path the host measured far below the ceiling.
  rate::Sample low_path(std::uint32_t current) const {
    rate::Sample s = clear(current);
    s.host_transport_kbps = 10000;
    return s;
  }
  // Runs `n` seconds of `make(current)`, following each step; the steps.
  template <class F>
  std::vector<rate::Step> run(int n, F make) {
    std::vector<rate::Step> out;
    for (int i = 0; i < n; ++i) {
      if (auto step = r.sample(make(current))) {
        current = step->height;
        out.push_back(*step);
      }
    }
    return out;
  }

  rate::AutoResolution r;
  std::uint32_t current = 1080;
};

TEST_F(AutoResolutionTest, StepUpWaitsDoubleAfterQuickStepDownsAndReturnTo30) {
  auto clr = [this](std::uint32_t h) { return clear(h); };
  auto low = [this](std::uint32_t h) { return low_path(h); };
  // 10 s of cool-down, then 30 clear seconds.
  EXPECT_TRUE(run(39, clr).empty());
  EXPECT_EQ(run(1, clr), (std::vector<rate::Step>{{1440, "path healthy"}}));
  // Back down within 40 s: the wait doubles to 60.
  auto down = run(8, low);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].height, 1080u);
  EXPECT_EQ(down[0].reason, "the host measured the path at 10000 kbit/s");
  EXPECT_EQ(r.wait, 60u);
  // The step up comes on the 62nd clear second, not the 60th, because the cool-down after the step
  // down comes on top of the wait. The 123 seconds further down leave the same room around a wait
  // of 120.
  EXPECT_TRUE(run(61, clr).empty());
  EXPECT_EQ(run(1, clr).size(), 1u);
  EXPECT_EQ(run(8, low).size(), 1u);
  EXPECT_EQ(r.wait, 120u);
  EXPECT_EQ(run(123, clr).size(), 1u);  // up again, at 1440
  EXPECT_EQ(current, 1440u);
  EXPECT_EQ(run(8, low).size(), 1u);
  EXPECT_EQ(r.wait, 120u);  // never above 120
  // A step up that lasts 60 s is accepted: the wait is 30 again, and the
  // clear seconds since the step up already allow the next one.
  EXPECT_EQ(run(123, clr).size(), 1u);
  EXPECT_EQ(current, 1440u);
  EXPECT_EQ(run(60, clr), (std::vector<rate::Step>{{2160, "path healthy"}}));
  EXPECT_EQ(r.wait, 30u);
}

TEST_F(AutoResolutionTest, AnEncoderThatCannotKeepUpCapsTheHeightForGood) {
  current = 2160;
  auto busy = [this](std::uint32_t h) {
    rate::Sample s = clear(h);
    s.fps = 40;
    s.host_encode_tenths = 250;  // 40 × 25 ms = 1000 > 850
    return s;
  };
  auto steps = run(20, busy);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0], (rate::Step{1440, "host encode 25 ms"}));
  EXPECT_TRUE(r.capped);
  EXPECT_EQ(r.capped_height, 2160u);
  // Clear seconds for a long time: 2160 is never tried again.
  auto clr = [this](std::uint32_t h) { return clear(h); };
  // capped_height is the height that failed, not the one stepped to, so 1440 stays in use. 600
  // clear seconds are five times the longest wait, enough to show that the cap does not expire.
  EXPECT_TRUE(run(600, clr).empty());
  EXPECT_EQ(current, 1440u);
}

TEST_F(AutoResolutionTest, UnknownHostRateIsNeverPressure) {
  // The first value means not measured, the second is a very fast path. Scaled in 32 bits the
  // second would look like a path of almost nothing and bring a step down in place of the step up.
  for (std::uint32_t transport : {kUnknownCell, 429496730u}) {
    rate::AutoResolution fresh;
    rate::Sample s = clear(1080);
    s.host_transport_kbps = transport;  // × 10 wraps to 4 in 32 bits
    std::optional<rate::Step> step;
    // 40 seconds are the cool-down of 10 and the 30 clear ones. A step down would end the loop
    // too, which is why the reason is checked.
    for (int i = 0; i < 40 && !step; ++i) step = fresh.sample(s);
    ASSERT_TRUE(step.has_value()) << transport;
    EXPECT_EQ(step->reason, "path healthy");
  }
}

TEST_F(AutoResolutionTest, StarvedSecondsStepDownAtOnceWithTheirReasons) {
  rate::Sample s = clear(1080);
  s.bad = true;
  s.congested = true;
  s.loss = 0.123;
  s.rtt_ms = 456.4;
  // 1,500 is where halving stops. A bad second at that target has no bitrate left to give up, so
  // the height has to give way.
  s.target = 1500;
  auto step = r.sample(s);  // the cool-down does not hold a starved second
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(*step, (rate::Step{720, "loss 12.3 %, RTT 456 ms"}));
  EXPECT_EQ(r.cooldown, 2u);
}

TEST_F(AutoResolutionTest, NoLowerHeightKeepsTheHeight) {
  current = 480;
  auto low = [this](std::uint32_t h) { return low_path(h); };
  EXPECT_TRUE(run(30, low).empty());
  EXPECT_EQ(current, 480u);
}

TEST_F(AdaptationTest, AHeightChangeAsksWithItsReasonAndTheNewCeiling) {
  q().host_transport_kbps = 5000;  // low path
  q().source_height = 2160;
  start_at(20000);
  std::optional<Quality> asked;
  // Messages that only move the bitrate carry no reason, so the loop passes over them until the
  // height changes.
  for (int i = 0; i < 30 && !asked; ++i) {
    second(0.0);
    for (const auto& m : last) {
      if (m.reason) asked = m;
    }
  }
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->max_height, 720u);
  EXPECT_EQ(*asked->reason, "the host measured the path at 5000 kbit/s");
  // The ceiling already belongs to the new height when the message is built; otherwise it could
  // ask for 720p at a bitrate meant for 1080p.
  EXPECT_EQ(a().ceiling, 10000u);  // the ladder at 720p60
  EXPECT_EQ(asked->max_bitrate_kbps, a().target);
  EXPECT_EQ(sim.controller().height->load(), 720u);
  EXPECT_TRUE(qs::test::logged("resolution 1080p \u2192 720p (the host measured the path at 5000 kbit/s)"));
}

TEST_F(AdaptationTest, WithoutAutomaticResolutionTheHeightNeverMoves) {
  q().adaptive_resolution = false;
  q().host_transport_kbps = 5000;
  start_at(20000);
  for (int i = 0; i < 120; ++i) {
    // Loss of 20 % every seventh second and round trips from 50 to 450 ms keep the path under
    // pressure. The bitrate may move, but each message must repeat 1080 and give no reason.
    second(i % 7 == 0 ? 0.2 : 0.0, 50.0 + (i % 5) * 100);
    for (const auto& m : last) {
      EXPECT_FALSE(m.reason.has_value());
      EXPECT_EQ(m.max_height, 1080u);
    }
  }
  EXPECT_EQ(sim.controller().height->load(), 1080u);
}

TEST(MinuteReport, LogsTheMinuteEvery60Seconds) {
  (void)qs::test::log_lines();
  VirtualClock clock;
  MinuteReport report(clock.now());
  const std::string line =
      "video, last minute: 60 fps, 8000 kbit/s, worst loss 2.5 % a second, 5 packets rebuilt by FEC, 3 frames "
      "given up, 1 dropped, rtt up to 45.5 ms";
  const auto before = qs::test::count_logged("video, last minute:");
  for (int i = 1; i <= 59; ++i) {
    clock.advance(std::chrono::seconds(1));
    // The counters are running totals, repeated unchanged each second, so the minute shows their
    // growth from 0: 3, 1 and 5, not sixty times that. Loss and round trip peak in one second
    // each, 7 and 9, and the report must keep those peaks.
    report.second(clock.now(), 60, 8000, i == 7 ? std::optional(0.025) : std::nullopt, i == 9 ? 45.5 : 20.0,
                  {.losses = 3, .frames_dropped = 1}, 5);
  }
  EXPECT_EQ(qs::test::count_logged("video, last minute:"), before);
  clock.advance(std::chrono::seconds(1));
  report.second(clock.now(), 60, 8000, 0.0, 20.0, {.losses = 3, .frames_dropped = 1}, 5);
  EXPECT_TRUE(qs::test::logged(line));
  EXPECT_EQ(report.count, 0u);
  EXPECT_EQ(report.started, clock.now());

  // The next minute: counters that went down count as no growth.
  for (int i = 1; i <= 60; ++i) {
    clock.advance(std::chrono::seconds(1));
    // The FEC total grows from 5 to 9, hence 4 in the line. Losses fall from 3 to 1 and count as
    // 0. Unknown loss and round trip are printed as 0.0.
    report.second(clock.now(), 30, 4000, std::nullopt, std::nullopt, {.losses = 1, .frames_dropped = 0}, 9);
  }
  EXPECT_TRUE(qs::test::logged(
      "video, last minute: 30 fps, 4000 kbit/s, worst loss 0.0 % a second, 4 packets rebuilt by FEC, 0 frames "
      "given up, 0 dropped, rtt up to 0.0 ms"));
}

// The trace-driven path model: capacity steps, loss bursts and RTT spikes.
std::vector<test::PathSecond> mixed_trace() {
  std::vector<test::PathSecond> trace = test::steps({{20000, 30}, {6000, 40}, {30000, 60}, {3000, 30},
                                                     {15000, 60}, {800, 20}, {25000, 60}});
  for (std::size_t i = 0; i < trace.size(); ++i) {
    // This line assigns and the later ones add, so the order matters: second 0 gets 0.15 + 0.01 +
    // 0.04 = 0.20.
    if (i % 37 < 3) trace[i].burst_loss = 0.15;        // loss bursts
    if (i % 53 < 2) trace[i].rtt_ms = 600;             // RTT spikes
    if (i % 11 == 0) trace[i].burst_loss += 0.01;      // light loss
    if (i % 29 < 2) trace[i].burst_loss += 0.04;       // congestion that is not yet bad
  }
  return trace;
}

TEST(AdaptationSimulation, TargetStaysUnderTheCeilingWithOneQualityASecondAtMost) {
  // With automatic resolution on, a step in height moves the ceiling as well, and the new height
  // and bitrate must share one message. With it off, only the bitrate moves.
  for (bool adaptive : {true, false}) {
    test::AdaptationSimulator sim;
    sim.quality().adaptive_resolution = adaptive;
    for (const auto& s : sim.run(mixed_trace())) {
      EXPECT_LE(s.target_after, s.ceiling);
      EXPECT_GE(s.ceiling, rate::kMinCeiling);
      EXPECT_LE(s.ceiling, rate::kMaxCeiling);
      EXPECT_LE(s.quality_messages, 1u);
    }
  }
}

TEST(AdaptationSimulation, TwoCongestedSecondsBringACut) {
  test::AdaptationSimulator sim;
  sim.quality().adaptive_resolution = false;
  // Steady capacities with episodes of congestion that is not bad.
  auto trace = test::steps({{20000, 100}, {12000, 100}, {30000, 100}});
  // Three seconds in a row out of every 20, with 17 between them to recover. 0.04 is above the
  // 0.02 checked below and under the 0.10 that halves the target.
  for (std::size_t i = 0; i < trace.size(); ++i) {
    if (i % 20 >= 17) trace[i].burst_loss = 0.04;
  }
  const auto out = sim.run(trace);
  std::size_t cuts_checked = 0;
  for (std::size_t i = 1; i < out.size(); ++i) {
    const auto& first = out[i - 1];
    const auto& then = out[i];
    const bool both_congested = first.loss > 0.02 && then.loss > 0.02;
    // Both seconds decided (no hold), above the lowest cut of this ceiling.
    const std::uint32_t floor = std::max<std::uint32_t>(2000, then.ceiling * 35 / 100);
    // Pairs that need not bring a cut are skipped: a held second decides nothing, and a target at
    // the floor cannot go lower. A target above the ceiling is left out because it would fall for
    // another reason.
    if (both_congested && first.hold_before == 0 && then.hold_before == 0 && first.target_before > floor &&
        first.target_before <= then.ceiling) {
      EXPECT_LT(then.target_after, first.target_before) << "second " << i;
      ++cuts_checked;
    }
  }
  // Without this the test would pass even if the conditions above skipped each pair.
  EXPECT_GE(cuts_checked, 10u);
}

TEST(AdaptationSimulation, TheTargetFollowsARaisedCapacity) {
  test::AdaptationSimulator sim;
  sim.quality().adaptive_resolution = false;
  // The first check allows 6,250, one probing step of a quarter above the low capacity. 20,000 is
  // both the later capacity and the ceiling at 1080p60, so the target can reach it without
  // overloading the path.
  const auto out = sim.run(test::steps({{5000, 60}, {20000, 120}}));
  // Settled under the low capacity, then climbing to the ceiling once the
  // capacity rises.
  EXPECT_LE(out[59].target_after, 5000u * 5 / 4);
  EXPECT_EQ(out.back().target_after, 20000u);
}

}  // namespace
}  // namespace qs::viewer
