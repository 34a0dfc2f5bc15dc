// Timer table rules, timer expiry and the RTO estimator.
#include <gtest/gtest.h>

#include "harness.h"

namespace qs::sctp {
namespace {
using namespace testing;
using A = AssociationInternals;

// The delay is base * 2^n, capped at 60000 ms: 1000 * 32 = 32000 passes, while 1000 * 64 = 64000
// is cut. The last case doubles to UINT64_MAX - 1, which still fits in 64 bits, and is cut as
// well.
TEST(Timers, Backoff) {
  EXPECT_EQ(backoff_ms(1000, 0), 1000u);
  EXPECT_EQ(backoff_ms(1000, 5), 32000u);
  EXPECT_EQ(backoff_ms(1000, 6), 60000u);
  EXPECT_EQ(backoff_ms(1, 31), 60000u);
  EXPECT_EQ(backoff_ms(UINT64_MAX / 2, 1), 60000u);
}

// T3 lasts max(rto, min(rto * 2^n, 3000)), n being the expiries so far. An RTO of 1000 gives 1000,
// 2000, then 3000 instead of 4000, while an RTO of 5000 is never shortened.
TEST(Timers, T3DurationNeverBacksOffPastThreeSecondsOrTheRto) {
  TimerTable t({8, 8, UINT64_MAX, UINT64_MAX, 5, 5});
  Instant now{};
  EXPECT_EQ(t.duration_ms(TimerId::T3Rtx, 5000), 5000u);
  EXPECT_EQ(t.duration_ms(TimerId::T3Rtx, 1000), 1000u);
  t.start(TimerId::T3Rtx, now, 1000);
  ASSERT_TRUE(t.expire(TimerId::T3Rtx, now + milliseconds(1000)));
  EXPECT_EQ(t.duration_ms(TimerId::T3Rtx, 1000), 2000u);
  EXPECT_EQ(t.duration_ms(TimerId::T3Rtx, 5000), 5000u);
  // Starting again keeps the expiry count, otherwise the second expiry could not lengthen the
  // delay further.
  t.start(TimerId::T3Rtx, now, 1000);
  ASSERT_TRUE(t.expire(TimerId::T3Rtx, now + milliseconds(2000)));
  EXPECT_EQ(t.duration_ms(TimerId::T3Rtx, 1000), 3000u);
  EXPECT_EQ(t.duration_ms(TimerId::Ack, 200), 200u);
}

TEST(Timers, PollTimeoutAndDueTimers) {
  TimerTable t({8, 8, 8, 8, 8, 8});
  Instant now{};
  EXPECT_FALSE(t.next_deadline());
  t.set_deadline(TimerId::Ack, now + seconds(5));
  t.set_deadline(TimerId::T1Init, now + seconds(5));
  EXPECT_EQ(t.next_deadline(), now + seconds(5));
  // A timer is due from its deadline onwards, inclusive, and expire() returns the new expiry
  // count; before that it returns nothing.
  EXPECT_FALSE(t.expire(TimerId::Ack, now + seconds(4)));
  EXPECT_EQ(t.expire(TimerId::Ack, now + seconds(5)), 1u);
  // restart_if_stale keeps a deadline equal to now.
  t.set_deadline(TimerId::T3Rtx, now + seconds(1));
  t.restart_if_stale(TimerId::T3Rtx, now + seconds(1), 3000);
  EXPECT_EQ(t.deadline(TimerId::T3Rtx), now + seconds(1));
  // The deadline at 1 s now lies in the past, so the timer is set afresh: 2 s + 3000 ms = 5 s.
  t.restart_if_stale(TimerId::T3Rtx, now + seconds(2), 3000);
  EXPECT_EQ(t.deadline(TimerId::T3Rtx), now + seconds(5));
  t.stop(TimerId::T3Rtx);
  EXPECT_FALSE(t.is_running(TimerId::T3Rtx));
  EXPECT_EQ(t.count(TimerId::T3Rtx), 0u);
}

TEST(Timers, T3ExpiryCollapsesTheWindowAndMarksChunks) {
  struct Case {
    uint32_t cwnd, ssthresh;
  };
  // ssthresh becomes max(cwnd / 2, 4 * 1160). 20000 gives 10000, but half of 6000 is 3000, so the
  // floor of 4640 applies. cwnd itself drops to one 1160-byte packet.
  for (auto c : {Case{20000, 10000}, Case{6000, 4640}}) {
    auto h = Harness::server();
    h->establish_server();
    auto s = h->a->open_stream(1, PayloadProtocolIdentifier::Binary);
    ASSERT_TRUE(s->write_chunk_with_ppi(Bytes::zeros(100), PayloadProtocolIdentifier::Binary));
    ASSERT_EQ(h->transmit().size(), 1u);
    A::set_cwnd(*h->a, c.cwnd);
    auto deadline = A::timers(*h->a).deadline(TimerId::T3Rtx);
    ASSERT_TRUE(deadline);
    h->now = *deadline;
    h->a->handle_timeout(h->now);
    EXPECT_EQ(A::ssthresh(*h->a), c.ssthresh);
    EXPECT_EQ(A::cwnd(*h->a), 1160u);
    EXPECT_EQ(A::n_t3_timeouts(*h->a), 1u);
    auto out = h->transmit();
    auto data = all_chunks<ChunkPayloadData>(out);
    ASSERT_EQ(data.size(), 1u);
    // The same TSN shows that this is the old chunk sent again, not new data.
    EXPECT_EQ(data[0].tsn, h->my_initial_tsn);
  }
}

TEST(Timers, AckTimerExpirySendsTheSack) {
  auto h = Harness::server();
  h->establish_server();
  // A single DATA chunk does not trigger an immediate SACK; it is held back for 200 ms and goes
  // out when the timer expires.
  h->feed({h->data(h->peer_next_tsn, 1, 0, 10)});
  EXPECT_EQ(A::ack_state(*h->a), AckState::Delay);
  EXPECT_TRUE(h->transmit().empty());
  EXPECT_EQ(A::timers(*h->a).deadline(TimerId::Ack), h->now + milliseconds(200));
  h->advance(milliseconds(200));
  EXPECT_EQ(A::n_ack_timeouts(*h->a), 1u);
  EXPECT_FALSE(A::timers(*h->a).is_running(TimerId::Ack));
  auto sent = h->transmit();
  const auto* sack = first_chunk<ChunkSelectiveAck>(sent);
  ASSERT_NE(sack, nullptr);
  EXPECT_EQ(sack->cumulative_tsn_ack, h->peer_next_tsn);
}

TEST(Timers, T1CookieRetransmitsTheCookieEcho) {
  auto h = Harness::client();
  h->transmit();
  ChunkInit ack = h->peer_init(true);
  // The cookie has to be kept after the first COOKIE ECHO, because each retransmission must return
  // the same bytes.
  ack.params.push_back(ParamStateCookie{Bytes::copy_from(std::string_view("xyz"))});
  h->feed({ack});
  ASSERT_EQ(h->a->state(), AssociationState::CookieEchoed);
  ASSERT_TRUE(has_chunk<ChunkCookieEcho>(h->transmit()));
  h->advance(milliseconds(3000));
  auto sent = h->transmit();
  const auto* echo = first_chunk<ChunkCookieEcho>(sent);
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->cookie, Bytes::copy_from(std::string_view("xyz")));
  // The first wait was 3000 ms, and one expiry doubles it.
  EXPECT_EQ(A::timers(*h->a).deadline(TimerId::T1Cookie), h->now + milliseconds(6000));
}

TEST(Rto, Estimator) {
  auto h = Harness::server();
  A::update_rto(*h->a, 300);
  EXPECT_EQ(A::srtt(*h->a), 300u);
  EXPECT_EQ(A::rttvar(*h->a), 150.0);
  // The first sample sets srtt to itself and rttvar to half of it. 300 + 4 * 150 = 900 is raised
  // to the 1000 ms minimum, as is 325 + 4 * 162.5 = 975 after the second.
  EXPECT_EQ(A::rto(*h->a), 1000u);
  A::update_rto(*h->a, 500);
  // rttvar = (2 * 200 + 6 * 150) / 8 = 162.5; srtt = (500 + 2100) / 8 = 325.
  EXPECT_EQ(A::rttvar(*h->a), 162.5);
  EXPECT_EQ(A::srtt(*h->a), 325u);
  EXPECT_EQ(A::rto(*h->a), 1000u);

  auto big = Harness::server();
  A::update_rto(*big->a, 20000);
  // 20000 + 4 * 10000 = 60000.
  EXPECT_EQ(A::rto(*big->a), 60000u);
}

}  // namespace
}  // namespace qs::sctp
