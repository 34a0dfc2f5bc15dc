// The impairment model on made-up instants: seeded decisions, loss rates,
// bursts, the rate cap's spacing and queue, delay and jitter.
#include <gtest/gtest.h>

#include <vector>

#include "tools/impair/impairment.h"

namespace qs::impair {
namespace {

using namespace std::chrono_literals;

// Feeds packets with invented arrival times to `ImpairmentModel::admit` and checks the release
// instant it returns, or the empty result that means a drop. Since the tests supply the times,
// nothing sleeps, and a fixed seed makes the random cases repeatable. `kept` turns a run into
// delivered-or-lost flags, and `mean_loss_run` measures how clustered the losses are, which
// separates bursts from independent loss. The remaining tests compare instants directly, all
// counted from this base.
const Instant kT0{std::chrono::hours(1)};

std::vector<bool> kept(Impairment settings, std::uint64_t seed, int n) {
  // A new model for each call, so no random state carries over and two calls with equal arguments
  // can be compared.
  ImpairmentModel m(settings, seed);
  std::vector<bool> out;
  for (int i = 0; i < n; ++i) out.push_back(m.admit(kT0 + std::chrono::milliseconds(i), 1000).has_value());
  return out;
}

TEST(Impairment, TheSameSeedGivesTheSameDecisions) {
  Impairment s;
  s.loss = 0.3;
  EXPECT_EQ(kept(s, 7, 500), kept(s, 7, 500));
  EXPECT_NE(kept(s, 7, 500), kept(s, 8, 500));
}

TEST(Impairment, ACleanPathDeliversAtOnceInOrder) {
  ImpairmentModel m;
  EXPECT_TRUE(Impairment{}.clean());
  EXPECT_EQ(m.admit(kT0, 1200), kT0);
  EXPECT_EQ(m.admit(kT0 + 1ms, 1200), kT0 + 1ms);
}

TEST(Impairment, RandomLossNearItsRate) {
  Impairment s;
  s.loss = 0.02;
  ImpairmentModel m(s, 42);
  for (int i = 0; i < 20000; ++i) m.admit(kT0, 100);
  // About 400 of 20000 packets should be lost; the tolerance accepts roughly 320 to 480, about
  // four standard deviations each way.
  EXPECT_NEAR(double(m.stats().lost) / 20000, 0.02, 0.004);
}

// Mean length of the runs of lost packets.
double mean_loss_run(const std::vector<bool>& kept) {
  int runs = 0, lost = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (kept[i]) continue;
    ++lost;
    // A run starts at a lost packet that is first or follows a delivered one. Delivered, lost,
    // lost, delivered, lost makes 3 losses in 2 runs, a mean of 1.5.
    if (i == 0 || kept[i - 1]) ++runs;
  }
  return runs ? double(lost) / runs : 0;
}

TEST(Impairment, BurstLossComesInRuns) {
  Impairment bursts;
  bursts.burst_enter = 0.01;
  bursts.burst_leave = 0.2;  // five packets a burst on average
  const auto b = kept(bursts, 3, 50000);
  const double burst_share = double(std::count(b.begin(), b.end(), false)) / double(b.size());
  // The long-run share of time spent in the burst state is enter / (enter + leave), here 0.01 /
  // 0.21, or about 0.048.
  EXPECT_NEAR(burst_share, 0.01 / (0.01 + 0.2), 0.015);
  EXPECT_GT(mean_loss_run(b), 4.0);

  Impairment random;
  // Same overall loss as the bursts, so only the grouping differs. Independent loss at about 0.048
  // gives runs of about 1 / (1 - 0.048) = 1.05 packets.
  random.loss = burst_share;
  EXPECT_LT(mean_loss_run(kept(random, 3, 50000)), 1.2);
}

TEST(Impairment, RateCapSpacesPacketsAndDropsPastTheQueueLimit) {
  Impairment s;
  s.rate_kbps = 1000;  // 1250 bytes take 10 ms
  s.queue_limit = 200ms;
  ImpairmentModel m(s, 1);
  std::vector<std::optional<Instant>> out;
  // All 23 packets arrive at the same instant, so packet i waits behind i others for i * 10 ms.
  for (int i = 0; i < 23; ++i) out.push_back(m.admit(kT0, 1250));
  EXPECT_EQ(out[0], kT0 + 10ms);
  EXPECT_EQ(out[1], kT0 + 20ms);
  EXPECT_EQ(out[20], kT0 + 210ms);  // waited exactly the limit
  // This packet would wait 210 ms, past the 200 ms limit. Dropped packets take no link time, so
  // the next one faces the same wait and is dropped too.
  EXPECT_FALSE(out[21]);
  EXPECT_FALSE(out[22]);
  EXPECT_EQ(m.stats().queue_dropped, 2u);
  // The link drains: later packets go again.
  EXPECT_EQ(m.admit(kT0 + 1s, 1250), kT0 + 1s + 10ms);
}

TEST(Impairment, DelayAndJitterStayInTheirBoundsAndKeepOrder) {
  Impairment s;
  s.delay = 30ms;
  s.jitter = 10ms;
  ImpairmentModel m(s, 9);
  std::optional<Instant> last;
  bool varied = false;
  for (int i = 0; i < 1000; ++i) {
    const Instant now = kT0 + std::chrono::microseconds(500 * i);
    auto at = m.admit(now, 100);
    // Packets come 0.5 ms apart, much closer than the 10 ms jitter, so independent delays alone
    // would often swap them.
    ASSERT_TRUE(at);
    EXPECT_GE(*at, now + 30ms);
    if (last) {
      EXPECT_GE(*at, *last);
      // Compares this packet's total delay with the previous one's, which arrived 500us earlier;
      // one difference shows that jitter is at work.
      varied = varied || *at - now != *last - (now - 500us);
    }
    EXPECT_LE(*at, now + 40ms + 500us);
    last = at;
  }
  EXPECT_TRUE(varied);
}

TEST(Impairment, ReorderingWhenAllowed) {
  Impairment s;
  s.jitter = 20ms;
  s.reorder = true;
  ImpairmentModel m(s, 5);
  int reordered = 0;
  std::optional<Instant> last;
  for (int i = 0; i < 200; ++i) {
    auto at = m.admit(kT0 + std::chrono::milliseconds(i), 100);
    // With arrivals 1 ms apart and up to 20 ms of jitter, a later packet often gets an earlier
    // release instant than the one before it.
    if (last && *at < *last) ++reordered;
    last = at;
  }
  EXPECT_GT(reordered, 10);
}

TEST(Impairment, NewSettingsApplyFromTheNextPacket) {
  ImpairmentModel m;
  EXPECT_TRUE(m.admit(kT0, 100));
  Impairment s;
  s.loss = 1;
  m.set(s);
  EXPECT_FALSE(m.admit(kT0, 100));
  // Default settings lift the total loss, showing that `set` replaces the earlier settings on the
  // same model.
  m.set({});
  EXPECT_TRUE(m.admit(kT0 + 1ms, 100));
}

}  // namespace
}  // namespace qs::impair
