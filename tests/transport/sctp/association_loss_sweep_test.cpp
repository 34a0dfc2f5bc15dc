// Bulk transfers over links that lose datagrams at random or in bursts, swept
// over many seeds: loss must be repaired by fast retransmission and probes,
// never by waiting on the retransmission timer or the delayed-ack timer while
// data is outstanding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim.h"

namespace qs::sctp {
namespace {
using sim::LinkConfig;
using sim::Simulator;
using std::chrono::milliseconds;
using std::chrono::seconds;
using A = AssociationInternals;

struct LossPattern {
  std::string name;
  LinkConfig link;
  friend void PrintTo(const LossPattern& p, std::ostream* os) { *os << p.name; }
};

LinkConfig random_loss(double loss) {
  LinkConfig l;
  l.loss = loss;
  return l;
}

LinkConfig burst_loss(double loss, int burst) {
  LinkConfig l;
  l.loss = loss;
  l.burst = burst;
  return l;
}

// Losses in bursts of `mean` datagrams on average (Gilbert-Elliott), over a
// link with the given one-way delay.
LinkConfig bursty_loss(double loss, double mean, milliseconds delay = milliseconds(10)) {
  LinkConfig l;
  l.loss = loss;
  l.mean_burst = mean;
  l.delay = delay;
  return l;
}

LinkConfig loss_with_jitter(double loss) {
  LinkConfig l;
  l.loss = loss;
  l.jitter = milliseconds(4);
  l.reorder = 0.02;
  l.reorder_delay = milliseconds(5);
  return l;
}

struct Outcome {
  bool done = false;
  uint64_t t3_timeouts = 0;
  uint64_t ack_timeouts = 0;  // the receiver's delayed-ack expiries
  milliseconds longest_wait{0};  // longest time with no new byte delivered
  // How long each gap in the received TSNs stayed open: from the first DATA
  // held past the cumulative TSN until the cumulative TSN moved.
  std::vector<milliseconds> holes;
  milliseconds total{0};
};

// Moves `total` bytes in 16 KiB messages from client to server, keeping at
// most 256 KiB queued, and records how the transfer went.
Outcome transfer(const LinkConfig& link, uint64_t seed, size_t total) {
  constexpr size_t kMessage = 16 << 10;
  constexpr uint64_t kQueued = 256 << 10;
  Outcome o;
  Simulator s(link, seed);
  if (!s.run_until([&] { return s.client().connected() && s.server().association && s.server().connected(); },
                   seconds(600))) {
    ADD_FAILURE() << "no connection";
    return o;
  }
  auto stream = s.client().a().open_stream(1, PayloadProtocolIdentifier::Binary);
  if (!stream) {
    ADD_FAILURE() << text_of(stream.error());
    return o;
  }
  const Bytes chunk = Bytes::zeros(kMessage);
  const uint64_t t3_before = A::n_t3_timeouts(s.client().a());
  const uint64_t ack_before = A::n_ack_timeouts(s.server().a());
  size_t sent = 0, delivered = 0;
  const Instant start = s.now();
  Instant last_progress = start;
  auto top_up = [&] {
    auto handle = s.client().a().stream(1);
    while (sent < total && handle && *handle->buffered_amount() < kQueued) {
      if (!handle->write_chunk_with_ppi(chunk, PayloadProtocolIdentifier::Binary)) break;
      sent += kMessage;
    }
  };
  top_up();
  std::optional<Instant> hole_since;
  uint32_t cumulative = A::peer_last_tsn(s.server().a());
  auto close_hole = [&] {
    if (hole_since) o.holes.push_back(std::chrono::duration_cast<milliseconds>(s.now() - *hole_since));
    hole_since.reset();
  };
  o.done = s.run_until(
      [&] {
        if (A::peer_last_tsn(s.server().a()) != cumulative) {
          cumulative = A::peer_last_tsn(s.server().a());
          close_hole();
        }
        if (A::payload_queue_size(s.server().a()) > 0 && !hole_since) hole_since = s.now();
        size_t now_delivered = 0;
        for (const auto& r : s.server().received) now_delivered += r.data.size();
        if (now_delivered != delivered) {
          auto wait = std::chrono::duration_cast<milliseconds>(s.now() - last_progress);
          o.longest_wait = std::max(o.longest_wait, wait);
          delivered = now_delivered;
          last_progress = s.now();
        }
        top_up();
        return delivered >= total;
      },
      seconds(120));
  o.total = std::chrono::duration_cast<milliseconds>(s.now() - start);
  o.t3_timeouts = A::n_t3_timeouts(s.client().a()) - t3_before;
  o.ack_timeouts = A::n_ack_timeouts(s.server().a()) - ack_before;
  return o;
}

constexpr milliseconds kNear{0};

// How many seeds each pattern is swept over: QS_LOSS_SWEEP_SEEDS widens (or
// narrows) the sweep, 64 unless set.
uint64_t sweep_seeds() {
  const char* text = std::getenv("QS_LOSS_SWEEP_SEEDS");
  const long long n = text != nullptr ? std::atoll(text) : 0;
  return n > 0 ? uint64_t(n) : 64;
}

class LossSweep : public ::testing::TestWithParam<LossPattern> {};

// With a 20 ms round trip, a loss is repaired by fast retransmission or a
// loss probe within a few round trips; a lost last packet, whose SACK the
// receiver may delay, within a few probe timeouts. No run may wait on T3-rtx
// or stall for as long as its shortest timeout (1 s).
TEST_P(LossSweep, RecoversWithoutTimeoutsOnEverySeed) {
  const uint64_t seeds = sweep_seeds();
  constexpr size_t kTotal = 1 << 20;
  const milliseconds bound(kRtoMinMs);
  std::ostringstream stalled;
  int failures = 0;
  milliseconds worst{0};
  for (uint64_t seed = 1; seed <= seeds; ++seed) {
    Outcome o = transfer(GetParam().link, seed, kTotal);
    worst = std::max(worst, o.longest_wait);
    if (!o.done || o.t3_timeouts > 0 || o.longest_wait >= bound) {
      ++failures;
      stalled << "\n  seed " << seed << (o.done ? "" : " (unfinished)") << ": " << o.t3_timeouts
              << " retransmission timeouts, longest wait " << o.longest_wait.count() << " ms, "
              << o.ack_timeouts << " delayed-ack expiries, " << o.total.count() << " ms in all";
    }
  }
  EXPECT_EQ(failures, 0) << "runs that waited on a timer:" << stalled.str();
  RecordProperty("longest_wait_ms", int(worst.count()));
}

// Both sides start the association, the second up to 30 ms after the first,
// over the same links: each seed ends in one association on each side with a
// message each way. The links lose in bursts counted in datagrams, so a side
// that sends little (a COOKIE ACK per retransmitted COOKIE ECHO) may see many
// answers in a row lost: the peer's COOKIE ECHO keeps going until one gets
// through, and no seed ends with one side established and the other failed.
TEST_P(LossSweep, BothSidesStartingEndInOneAssociationOnEverySeed) {
  const uint64_t seeds = sweep_seeds();
  std::ostringstream failed;
  int failures = 0;
  for (uint64_t seed = 1; seed <= seeds; ++seed) {
    Simulator s(sim::BothInitiate{}, GetParam().link, seed);
    s.connect(0);
    s.run_for(milliseconds(seed * 7 % 31));
    s.connect(1);
    std::string wrong = sim::one_association_with_data_both_ways(s, seconds(600));
    for (int i : {0, 1}) {
      const auto& events = s.peer(i).events;
      if (std::any_of(events.begin(), events.end(),
                      [](const Event& e) { return std::holds_alternative<event::HandshakeFailed>(e); }))
        wrong += " " + s.peer(i).name + " gave up;";
    }
    if (wrong.empty()) continue;
    ++failures;
    failed << "\n  seed " << seed << ": " << wrong;
  }
  EXPECT_EQ(failures, 0) << failed.str();
}

// A chunk lost in the middle of a transfer is repaired about a round trip
// after the receiver saw the gap: by three missing reports, or, when fewer
// than three chunks follow it in its flight, by the reorder deadline a
// quarter of a round trip after the SACK that showed it acknowledged around
// it (not by the next flight's reports, a round trip later). Counted over
// the seeds at 1 % random loss on a 20 ms round trip: no gap stays open past
// three round trips (a lost retransmission is found once data sent after it
// is acknowledged, one or two round trips later), and gaps open
// longer than a round trip and the reorder window are as rare as a
// retransmission lost too.
TEST(LossRepair, GapsCloseWithinARoundTripAtOnePercentLoss) {
  const uint64_t seeds = sweep_seeds();
  constexpr milliseconds kRoundTrip{20};
  const milliseconds repaired = kRoundTrip + kRoundTrip / 4;
  size_t gaps = 0, late = 0;
  milliseconds longest{0};
  std::ostringstream slow;
  for (uint64_t seed = 1; seed <= seeds; ++seed) {
    Outcome o = transfer(random_loss(0.01), seed, 1 << 20);
    ASSERT_TRUE(o.done) << "seed " << seed;
    for (milliseconds hole : o.holes) {
      ++gaps;
      longest = std::max(longest, hole);
      if (hole > repaired) {
        ++late;
        slow << "\n  seed " << seed << ": a gap open " << hole.count() << " ms";
      }
    }
  }
  ASSERT_GT(gaps, seeds * 4) << "too few losses to tell";
  EXPECT_LE(longest, 3 * kRoundTrip) << slow.str();
  // About one retransmission in a hundred is lost as well.
  EXPECT_LE(late * 50, gaps) << late << " of " << gaps << " gaps open longer than " << repaired.count() << " ms:"
                             << slow.str();
  RecordProperty("gaps", int(gaps));
  RecordProperty("late_gaps", int(late));
  RecordProperty("longest_gap_ms", int(longest.count()));
}

INSTANTIATE_TEST_SUITE_P(Patterns, LossSweep,
                         ::testing::Values(LossPattern{"Random1Percent", random_loss(0.01)},
                                           LossPattern{"Random5Percent", random_loss(0.05)},
                                           LossPattern{"Bursts2PercentOf3", burst_loss(0.02, 3)},
                                           LossPattern{"Random3PercentWithJitter", loss_with_jitter(0.03)},
                                           LossPattern{"Bursts1PercentMean4", bursty_loss(0.01, 4)},
                                           LossPattern{"Bursts5PercentMean4", bursty_loss(0.05, 4)},
                                           // No delay: the probe timeout at its floor, as in memory.
                                           LossPattern{"Bursts1PercentMean4Near", bursty_loss(0.01, 4, kNear)},
                                           LossPattern{"Bursts5PercentMean4Near", bursty_loss(0.05, 4, kNear)}),
                         [](const ::testing::TestParamInfo<LossPattern>& info) { return info.param.name; });

}  // namespace
}  // namespace qs::sctp
