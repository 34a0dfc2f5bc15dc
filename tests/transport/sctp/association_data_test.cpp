// The data path: sending within the windows, packing, retransmission, fast
// retransmission, partial reliability, SACK processing, receiving and SACKs.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "harness.h"

namespace qs::sctp {
namespace {
using namespace testing;
using A = AssociationInternals;
using PPI = PayloadProtocolIdentifier;

// An association taken through the handshake as the server, with the harness playing the peer. The
// constructor's own initializer replaces the default one of h, so a single harness is built, with
// the given config, before the handshake runs.
struct Established {
  std::unique_ptr<Harness> h = Harness::server();
  Established(TransportConfig config = {}) : h(Harness::server(config)) { h->establish_server(); }
  // Opens the stream or, when it cannot be opened again, takes the existing one, then sets its
  // reliability. Tests rely on the second way: some hold stream 1 already when
  // three_missing_reports asks for it too, and the reliability is then simply set again.
  Stream stream(uint16_t id, bool unordered = false, ReliabilityType type = ReliabilityType::Reliable,
                uint32_t value = 0) {
    auto s = h->a->open_stream(id, PPI::Binary);
    if (!s) s = h->a->stream(id);
    EXPECT_TRUE(s->set_reliability_params(unordered, type, value));
    return *s;
  }
  // The TSN of the first DATA chunk the association sends. Until that chunk is acknowledged the
  // cumulative point is t0() - 1, so offset n in a gap block names TSN t0() + n - 1: the block {2,
  // 2} stands for t0() + 1 alone.
  uint32_t t0() const { return h->my_initial_tsn; }
};

// ---- sending ------------------------------------------------------------------

TEST(Outbound, CongestionWindowLimitsNewData) {
  Established e;
  Stream s = e.stream(1);
  // The peer's window is made far larger than the data, so that only the congestion window can
  // hold a chunk back.
  A::set_rwnd(*e.h->a, 100000);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(s.write_chunk_with_ppi(Bytes::zeros(1132), PPI::Binary));
  auto raw = e.h->transmit_raw();
  // Three chunks put 3 * 1132 = 3396 bytes in flight. A fourth would make it 4528, more than the
  // initial congestion window takes.
  ASSERT_EQ(raw.size(), 3u);
  // A full packet: 12 bytes of common header, 16 of DATA chunk header and 1132 of user data.
  for (const auto& d : raw) EXPECT_EQ(d.size(), 1160u);
  EXPECT_EQ(A::pending_chunks(*e.h->a), 1u);
  // Only user data is charged to the peer's window, not headers: 100000 - 3396 = 96604.
  EXPECT_EQ(A::rwnd(*e.h->a), 96604u);
  EXPECT_EQ(e.h->a->bytes_in_flight(), 3396u);
  EXPECT_TRUE(A::timers(*e.h->a).is_running(TimerId::T3Rtx));
}

// The I bit (an immediate SACK) is asked for on the last chunk sent when
// nothing is queued behind it, and on no other: chunks held back by the
// congestion window are followed by more, whose SACKs come soon enough.
TEST(Outbound, LastChunkWithNothingQueuedAsksForAnImmediateSack) {
  struct Case {
    const char* name;
    int messages;
    std::vector<bool> flags;  // of the chunks sent, in order
  };
  for (const Case& c : {Case{"one", 1, {true}}, Case{"three that fit", 3, {false, false, true}},
                        Case{"four, one held back by the window", 4, {false, false, false}}}) {
    SCOPED_TRACE(c.name);
    Established e;
    Stream s = e.stream(1);
    A::set_rwnd(*e.h->a, 100000);
    for (int i = 0; i < c.messages; ++i) ASSERT_TRUE(s.write_chunk_with_ppi(Bytes::zeros(1132), PPI::Binary));
    std::vector<bool> flags;
    for (const auto& d : all_chunks<ChunkPayloadData>(e.h->transmit())) flags.push_back(d.immediate_sack);
    EXPECT_EQ(flags, c.flags);
  }
}

// With a closed peer window one chunk may still go out while nothing is in flight; without it the
// sender might never learn that the window has opened again. The second chunk waits as long as the
// first is outstanding.
TEST(Outbound, ZeroWindowProbe) {
  Established e;
  Stream s = e.stream(1);
  A::set_rwnd(*e.h->a, 0);
  ASSERT_TRUE(s.write_chunk_with_ppi(Bytes::zeros(100), PPI::Binary));
  ASSERT_TRUE(s.write_chunk_with_ppi(Bytes::zeros(100), PPI::Binary));
  auto out = e.h->transmit();
  EXPECT_EQ(all_chunks<ChunkPayloadData>(out).size(), 1u);
  // The probe's 100 bytes are taken from a window that is already 0: it must stop there and not
  // wrap round to a huge unsigned value.
  EXPECT_EQ(A::rwnd(*e.h->a), 0u);
  EXPECT_TRUE(e.h->transmit().empty());
}

// The three chunks fill one packet to the last byte: 12 + 516 + 516 + 116 = 1160, each chunk being
// its user data plus a 16-byte header.
TEST(Outbound, SmallChunksShareAPacket) {
  Established e;
  Stream s = e.stream(1);
  for (size_t n : {500u, 500u, 100u}) ASSERT_TRUE(s.write_chunk_with_ppi(Bytes::zeros(n), PPI::Binary));
  auto raw = e.h->transmit_raw();
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].size(), 12u + 516 + 516 + 116);
}

// Closing a stream queues a reset among the pending data. It must neither stop the chunk queued
// behind it nor get lost between the two, so both messages of stream 1 and one RECONFIG are
// expected.
TEST(Outbound, ResetMarkerBetweenDataChunks) {
  Established e;
  Stream one = e.stream(1);
  Stream two = e.stream(2);
  ASSERT_TRUE(one.write_chunk_with_ppi(Bytes::zeros(10), PPI::Binary));
  ASSERT_TRUE(two.close());
  ASSERT_TRUE(one.write_chunk_with_ppi(Bytes::zeros(10), PPI::Binary));
  auto out = e.h->transmit();
  EXPECT_EQ(all_chunks<ChunkPayloadData>(out).size(), 2u);
  auto reconfigs = all_chunks<ChunkReconfig>(out);
  ASSERT_EQ(reconfigs.size(), 1u);
  const auto& req = std::get<ParamOutgoingResetRequest>(*reconfigs[0].param_a);
  EXPECT_EQ(req.stream_identifiers, std::vector<uint16_t>{2});
  // The two messages take TSNs t0 and t0 + 1. The request names the last TSN assigned, which
  // covers the message written after close() as well, since that one is sent in the same round.
  EXPECT_EQ(req.sender_last_tsn, e.t0() + 1);
  EXPECT_EQ(req.reconfig_response_sequence_number, 0u);
}

// After a T3-rtx expiry the five chunks are all marked, but leave in portions. With the window
// down to one packet, 1160 bytes, two chunks of 500 fit and a third would make 1500, so the calls
// send 2, 2 and 1.
TEST(Outbound, RetransmissionAfterT3IsBoundedByTheWindows) {
  Established e;
  Stream s = e.stream(1);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.write_chunk_with_ppi(Bytes::zeros(500), PPI::Binary));
  EXPECT_EQ(all_chunks<ChunkPayloadData>(e.h->transmit()).size(), 5u);
  // Long enough for T3-rtx to expire; the collapse of the congestion window to 1160 on the next
  // line confirms that it did.
  e.h->advance(milliseconds(3000));
  ASSERT_EQ(A::cwnd(*e.h->a), 1160u);
  auto first = all_chunks<ChunkPayloadData>(e.h->transmit_once());
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].tsn, e.t0());
  // Chunks that did not fit keep their mark, and the next call goes on from the lowest marked TSN,
  // here t0 + 2.
  EXPECT_TRUE(A::will_retransmit_data(*e.h->a));
  auto second = all_chunks<ChunkPayloadData>(e.h->transmit_once());
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].tsn, e.t0() + 2);
  auto third = all_chunks<ChunkPayloadData>(e.h->transmit_once());
  ASSERT_EQ(third.size(), 1u);
  EXPECT_FALSE(A::will_retransmit_data(*e.h->a));
  // The next expiry comes after the backed-off RTO.
  EXPECT_EQ(A::timers(*e.h->a).deadline(TimerId::T3Rtx), e.h->now + milliseconds(3000));
}

// Sends four chunks and reports the first one missing three times.
void three_missing_reports(Established& e) {
  // The chunks get TSNs t0 to t0 + 3. The return type has to stay void, because the ASSERT macros
  // leave the function with a plain return; a failure here does not end the calling test.
  Stream s = e.stream(1);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(s.write_chunk_with_ppi(Bytes::zeros(100), PPI::Binary));
  e.h->transmit();
  uint32_t cum = e.t0() - 1;
  // The blocks {2,2}, {2,3} and {2,4} acknowledge one more chunk each time, so every SACK brings
  // news and counts as a further report against t0. The retransmission is only marked at the end:
  // it goes out with the caller's next transmit().
  for (uint16_t end : {2, 3, 4}) e.h->feed({e.h->sack(cum, {{2, end}})});
}

TEST(Outbound, FastRetransmitOnceAfterThreeMissingReports) {
  Established e;
  // A high threshold to start from, so that the value checked below can only come from entering
  // recovery.
  A::set_ssthresh(*e.h->a, 65535);
  three_missing_reports(e);
  EXPECT_TRUE(A::in_fast_recovery(*e.h->a));
  // Half of the small initial window is less than four packets, so the floor of 4 * 1160 = 4640
  // applies to the threshold, and the window is set to the same value.
  EXPECT_EQ(A::ssthresh(*e.h->a), 4640u);
  EXPECT_EQ(A::cwnd(*e.h->a), 4640u);
  // The exit point is the highest TSN outstanding when recovery begins: four chunks were sent, so
  // t0 + 3.
  EXPECT_EQ(A::fast_recover_exit_point(*e.h->a), e.t0() + 3);
  auto out = all_chunks<ChunkPayloadData>(e.h->transmit());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tsn, e.t0());
  EXPECT_EQ(A::n_fast_retrans(*e.h->a), 1u);
  // The same gap once more acknowledges nothing new, so it must not bring a second retransmission
  // of t0.
  e.h->feed({e.h->sack(e.t0() - 1, {{2, 4}})});
  EXPECT_TRUE(all_chunks<ChunkPayloadData>(e.h->transmit()).empty());
  // The cumulative acknowledgement reaching the exit point ends recovery.
  e.h->feed({e.h->sack(e.t0() + 3)});
  EXPECT_FALSE(A::in_fast_recovery(*e.h->a));
  EXPECT_EQ(e.h->a->bytes_in_flight(), 0u);
  EXPECT_FALSE(A::timers(*e.h->a).is_running(TimerId::T3Rtx));
}

// Recovery from the loss of t0 is still going on when a second chunk turns out to be missing. It
// is repaired by the same three reports, without waiting for T3-rtx, but the congestion window is
// reduced once per recovery and not once per loss.
TEST(Outbound, SecondLossInTheSameRecoveryIsFastRetransmittedToo) {
  Established e;
  A::set_ssthresh(*e.h->a, 65535);
  Stream s = e.stream(1);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(s.write_chunk_with_ppi(Bytes::zeros(100), PPI::Binary));
  e.h->transmit();
  uint32_t cum = e.t0() - 1;
  for (uint16_t end : {2, 3, 4}) e.h->feed({e.h->sack(cum, {{2, end}})});
  ASSERT_EQ(all_chunks<ChunkPayloadData>(e.h->transmit()).size(), 1u);
  uint32_t cwnd = A::cwnd(*e.h->a);
  // TSN t0 + 5 is missing too; three SACKs acknowledge later TSNs.
  for (uint16_t end : {7, 8, 9}) e.h->feed({e.h->sack(cum, {{2, 5}, {7, end}})});
  // The blocks leave out offsets 1 and 6, that is t0 and t0 + 5. Only the latter goes out: the
  // later TSNs acknowledged here were sent before t0 was retransmitted, so they say nothing about
  // that retransmission.
  auto again = all_chunks<ChunkPayloadData>(e.h->transmit());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].tsn, e.t0() + 5);
  EXPECT_EQ(A::cwnd(*e.h->a), cwnd);
  EXPECT_EQ(A::n_t3_timeouts(*e.h->a), 0u);
}

// Reports count again for a chunk already retransmitted once they concern data sent after the
// retransmission. The three new chunks are t0 + 4 to t0 + 6, at offsets 5 to 7, and each SACK
// acknowledges one of them.
TEST(Outbound, LostFastRetransmissionIsRepairedByLaterAcknowledgements) {
  Established e;
  Stream s = e.stream(1);
  three_missing_reports(e);
  ASSERT_EQ(all_chunks<ChunkPayloadData>(e.h->transmit()).size(), 1u);
  // The retransmission is lost. Data sent after it is acknowledged three times.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.write_chunk_with_ppi(Bytes::zeros(100), PPI::Binary));
  e.h->transmit();
  uint32_t cum = e.t0() - 1;
  for (uint16_t end : {5, 6, 7}) e.h->feed({e.h->sack(cum, {{2, end}})});
  auto out = all_chunks<ChunkPayloadData>(e.h->transmit());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tsn, e.t0());
  // The original transmission, the fast retransmission that got lost and the one that repairs it.
  EXPECT_EQ(A::inflight(*e.h->a).get(e.t0())->nsent, 3u);
}

TEST(Outbound, FastRetransmitSendsEveryMarkedChunkTheWindowAllows) {
  Established e;
  A::set_ssthresh(*e.h->a, 65535);
  // Room for all twelve chunks, 12000 bytes, to be in flight at once. A window that held some back
  // would leave fewer TSNs outstanding than the SACKs below name.
  A::set_cwnd(*e.h->a, 20000);
  Stream s = e.stream(1);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(s.write_chunk_with_ppi(Bytes::zeros(1000), PPI::Binary));
  ASSERT_EQ(all_chunks<ChunkPayloadData>(e.h->transmit()).size(), 12u);
  // The first three TSNs are missing, each in a packet of its own.
  uint32_t cum = e.t0() - 1;
  for (uint16_t end : {5, 6, 7}) e.h->feed({e.h->sack(cum, {{4, end}})});
  auto out = e.h->transmit();
  auto chunks = all_chunks<ChunkPayloadData>(out);
  ASSERT_EQ(chunks.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(chunks[i].tsn, e.t0() + i);
  // The last of them asks for an immediate SACK (I bit), the others not.
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(chunks[i].immediate_sack, i == 2) << i;
  // The counter goes up per chunk retransmitted, not per recovery entered.
  EXPECT_EQ(A::n_fast_retrans(*e.h->a), 3u);
  // Retransmitting the earliest outstanding chunk restarts T3-rtx.
  EXPECT_EQ(A::timers(*e.h->a).deadline(TimerId::T3Rtx), e.h->now + milliseconds(A::rto(*e.h->a)));
}

TEST(Outbound, LostRetransmissionIsProbedBeforeT3) {
  Established e;
  three_missing_reports(e);
  ASSERT_EQ(all_chunks<ChunkPayloadData>(e.h->transmit()).size(), 1u);
  // The retransmission is lost and nothing new is sent: no SACK comes. A
  // probe resends the earliest outstanding chunk, asking for an immediate
  // SACK, well before T3-rtx.
  const Instant t3 = *A::timers(*e.h->a).deadline(TimerId::T3Rtx);
  ASSERT_TRUE(e.h->a->poll_timeout());
  const Instant probe_at = *e.h->a->poll_timeout();
  // The next deadline of the association has to be the probe's. Were it T3-rtx's, the loss would
  // cost a timeout and a collapsed window.
  EXPECT_LT(probe_at, t3);
  e.h->advance(std::chrono::duration_cast<milliseconds>(probe_at - e.h->now));
  auto out = all_chunks<ChunkPayloadData>(e.h->transmit());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tsn, e.t0());
  EXPECT_TRUE(out[0].immediate_sack);
  EXPECT_EQ(A::n_loss_probes(*e.h->a), 1u);
  EXPECT_EQ(A::n_t3_timeouts(*e.h->a), 0u);
  // Its SACK acknowledges everything: no probe is left waiting.
  e.h->feed({e.h->sack(e.t0() + 3)});
  // No deadline of any kind remains, T3-rtx included, since nothing is in flight.
  EXPECT_FALSE(e.h->a->poll_timeout());
}

TEST(Outbound, LossProbesToAPeerThatIsGoneBackOffWithT3) {
  Established e;
  A::update_rto(*e.h->a, 30);  // smoothed RTT 30 ms: probes 40 ms apart
  Stream s = e.stream(1);
  ASSERT_TRUE(s.write_chunk_with_ppi(Bytes::zeros(100), PPI::Binary));
  ASSERT_EQ(all_chunks<ChunkPayloadData>(e.h->transmit()).size(), 1u);
  // Nothing ever comes back. Probes go on after each T3-rtx expiry, the
  // time between two of them doubled by each expiry.
  std::map<uint64_t, std::set<milliseconds::rep>> spacing;  // by T3-rtx expiries so far
  Instant last_probe{};
  bool probed = false;  // since the last T3-rtx retransmission
  while (A::n_t3_timeouts(*e.h->a) < 3) {
    // The loop steps from one deadline to the next until T3-rtx has expired three times. Should
    // the association have no timer left, the test fails here and does not spin for ever.
    ASSERT_TRUE(e.h->a->poll_timeout());
    e.h->advance(std::chrono::duration_cast<milliseconds>(*e.h->a->poll_timeout() - e.h->now));
    // Both counters are read after the clock moved and before transmit(): an expiry that has just
    // fired already belongs to the new round, while a probe is recognised by the counter rising
    // during transmit().
    const uint64_t probes = A::n_loss_probes(*e.h->a);
    const uint64_t t3 = A::n_t3_timeouts(*e.h->a);
    auto out = all_chunks<ChunkPayloadData>(e.h->transmit());
    if (A::n_loss_probes(*e.h->a) > probes) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_TRUE(out[0].immediate_sack);
      // Only the time between two probes with no T3-rtx retransmission between them is recorded;
      // the wait from such a retransmission to the first probe after it is left out.
      if (probed) spacing[t3].insert(std::chrono::duration_cast<milliseconds>(e.h->now - last_probe).count());
      last_probe = e.h->now;
      probed = true;
    } else if (t3 > 0 && !out.empty()) {
      probed = false;  // T3-rtx's own retransmission
    }
  }
  // The interval is 40 ms doubled once per expiry: 40, 80, 160. Equal intervals fall together in
  // the set, so a single probe out of step would add a second value and fail the comparison.
  const std::map<uint64_t, std::set<milliseconds::rep>> expected{{0, {40}}, {1, {80}}, {2, {160}}};
  EXPECT_EQ(spacing, expected);
}

// A chunk sent well before one that is acknowledged is lost: one SACK is
// enough to retransmit it (a loss among a transfer's last packets has fewer
// than three SACKs after it). Sent together, the later one may only have
// overtaken it.
TEST(Outbound, ChunkSentWellBeforeAnAcknowledgedOneIsRetransmittedAtOnce) {
  struct Case {
    const char* name;
    int ms_between;  // between the two chunks' transmissions
    bool lost;
  };
  for (const Case& c : {Case{"apart", 20, true}, Case{"together", 0, false}, Case{"within the reorder window", 5, false}}) {
    SCOPED_TRACE(c.name);
    Established e;
    // The window is a quarter of the round trip, 40 / 4 = 10 ms. The cases lie on both sides of
    // it: 20 ms apart counts as lost, 5 ms and 0 ms may be mere reordering.
    A::update_rto(*e.h->a, 40);  // reorder window: 10 ms
    Stream s = e.stream(1);
    ASSERT_TRUE(s.write_chunk_with_ppi(Bytes::zeros(100), PPI::Binary));
    ASSERT_EQ(all_chunks<ChunkPayloadData>(e.h->transmit()).size(), 1u);
    e.h->advance(milliseconds(c.ms_between));
    ASSERT_TRUE(s.write_chunk_with_ppi(Bytes::zeros(100), PPI::Binary));
    ASSERT_EQ(all_chunks<ChunkPayloadData>(e.h->transmit()).size(), 1u);
    // Acknowledges t0 + 1 and leaves t0 missing. It is a single report, so the count of three
    // cannot be what triggers the retransmission.
    e.h->feed({e.h->sack(e.t0() - 1, {{2, 2}})});
    auto out = all_chunks<ChunkPayloadData>(e.h->transmit());
    EXPECT_EQ(A::in_fast_recovery(*e.h->a), c.lost);
    if (c.lost) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].tsn, e.t0());
      EXPECT_EQ(A::n_fast_retrans(*e.h->a), 1u);
      EXPECT_EQ(A::fast_recover_exit_point(*e.h->a), e.t0() + 1);
    } else {
      EXPECT_TRUE(out.empty());
    }
  }
}

// A lost fast retransmission: one SACK of data sent after it, long enough
// after, marks it lost again, without a second window reduction.
TEST(Outbound, LostFastRetransmissionIsRepairedByOneLaterAcknowledgement) {
  Established e;
  A::update_rto(*e.h->a, 40);
  Stream s = e.stream(1);
  three_missing_reports(e);
  ASSERT_EQ(all_chunks<ChunkPayloadData>(e.h->transmit()).size(), 1u);
  const uint32_t cwnd = A::cwnd(*e.h->a);
  // Beyond the 10 ms reorder window that follows from the 40 ms round trip, so the chunk sent
  // next, t0 + 4, counts as sent well after the retransmission of t0.
  e.h->advance(milliseconds(20));
  ASSERT_TRUE(s.write_chunk_with_ppi(Bytes::zeros(100), PPI::Binary));
  e.h->transmit();
  // Offset 5 is t0 + 4, the new chunk. Its acknowledgement shows that the retransmission of t0,
  // sent 20 ms earlier, is lost too.
  e.h->feed({e.h->sack(e.t0() - 1, {{2, 5}})});
  auto out = all_chunks<ChunkPayloadData>(e.h->transmit());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tsn, e.t0());
  EXPECT_EQ(A::inflight(*e.h->a).get(e.t0())->nsent, 3u);
  // Still the same recovery, so the window is not cut again.
  EXPECT_EQ(A::cwnd(*e.h->a), cwnd);
}

// A limit of 0 retransmissions abandons the chunk as soon as it is reported missing. The peer must
// then be told to stop waiting for it, or it would hold back what follows on the stream.
TEST(Outbound, NoRetransmissionsMeansOneTransmissionThenForwardTsn) {
  Established e;
  Stream lossy = e.stream(1, false, ReliabilityType::Rexmit, 0);
  Stream reliable = e.stream(2);
  ASSERT_TRUE(lossy.write_chunk_with_ppi(Bytes::zeros(100), PPI::Binary));
  ASSERT_TRUE(reliable.write_chunk_with_ppi(Bytes::zeros(100), PPI::Binary));
  e.h->transmit();
  e.h->feed({e.h->sack(e.t0() - 1, {{2, 2}})});
  // The point passes the abandoned t0 and stops there: t0 + 1 belongs to a reliable stream and has
  // only been acknowledged in a gap block, which the peer may still take back.
  EXPECT_EQ(A::advanced_peer_tsn_ack_point(*e.h->a), e.t0());
  auto out = e.h->transmit();
  EXPECT_TRUE(all_chunks<ChunkPayloadData>(out).empty());
  auto fwd = all_chunks<ChunkForwardTsn>(out);
  ASSERT_EQ(fwd.size(), 1u);
  EXPECT_EQ(fwd[0].new_cumulative_tsn, e.t0());
  // Stream 1 is to be skipped up to sequence number 0, the abandoned message, so that its next
  // ordered message can be delivered. Stream 2 lost nothing and is not listed.
  EXPECT_EQ(fwd[0].streams, (std::vector<ChunkForwardTsnStream>{{1, 0}}));
  // Its T3 expiry does not resend the abandoned chunk either.
  e.h->advance(milliseconds(3000));
  out = e.h->transmit();
  EXPECT_TRUE(all_chunks<ChunkPayloadData>(out).empty());
  EXPECT_EQ(all_chunks<ChunkForwardTsn>(out).size(), 1u);
}

// SACKs the receiver sent before the FORWARD TSN reached it still show the
// old cumulative TSN. Each of them must not bring another FORWARD TSN (the
// receiver answers a repeated one with a SACK at once, and the two sides
// ping-pong for as long as chunks are abandoned); a new abandoned chunk does,
// and so does a SACK later than a round trip (the FORWARD TSN was lost).
TEST(Outbound, StaleSacksDoNotEachBringAnotherForwardTsn) {
  Established e;
  // A round trip of 20 ms sets the scale: the five stale SACKs below come within 5 ms of the
  // FORWARD TSN, the one that counts as late comes 200 ms after it.
  A::update_rto(*e.h->a, 20);
  Stream lossy = e.stream(1, true, ReliabilityType::Rexmit, 0);
  auto send_two = [&] {
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(lossy.write_chunk_with_ppi(Bytes::zeros(100), PPI::Binary));
    e.h->transmit();
  };
  send_two();
  // The first chunk lost, the second reported (a chunk sent without
  // retransmissions is passed over whether it arrived or not).
  e.h->feed({e.h->sack(e.t0() - 1, {{2, 2}})});
  auto fwd = all_chunks<ChunkForwardTsn>(e.h->transmit());
  ASSERT_EQ(fwd.size(), 1u);
  EXPECT_EQ(fwd[0].new_cumulative_tsn, e.t0() + 1);

  // Stale SACKs within the round trip: nothing more.
  for (int i = 0; i < 5; ++i) {
    e.h->advance(milliseconds(1));
    e.h->feed({e.h->sack(e.t0() - 1, {{2, 2}})});
    EXPECT_TRUE(all_chunks<ChunkForwardTsn>(e.h->transmit()).empty()) << "stale SACK " << i;
  }

  // The receiver moved on; of two more chunks the first is lost: its
  // FORWARD TSN goes at once.
  send_two();
  // The two new chunks are t0 + 2 and t0 + 3. The cumulative point t0 + 1 shows that the first
  // FORWARD TSN arrived, and offset 2 from it is t0 + 3.
  e.h->feed({e.h->sack(e.t0() + 1, {{2, 2}})});
  fwd = all_chunks<ChunkForwardTsn>(e.h->transmit());
  ASSERT_EQ(fwd.size(), 1u);
  EXPECT_EQ(fwd[0].new_cumulative_tsn, e.t0() + 3);

  // Still no word of it a round trip later: it went astray, and goes again.
  e.h->advance(milliseconds(200));
  e.h->feed({e.h->sack(e.t0() + 1, {{2, 2}})});
  fwd = all_chunks<ChunkForwardTsn>(e.h->transmit());
  ASSERT_EQ(fwd.size(), 1u);
  EXPECT_EQ(fwd[0].new_cumulative_tsn, e.t0() + 3);
}

TEST(Outbound, RetransmitLimitCountsRetransmissions) {
  // A data channel's maxRetransmits = 1: two transmissions in all.
  Established e;
  Stream s = e.stream(1, false, ReliabilityType::Rexmit, 1);
  ASSERT_TRUE(s.write_chunk_with_ppi(Bytes::zeros(100), PPI::Binary));
  EXPECT_EQ(all_chunks<ChunkPayloadData>(e.h->transmit()).size(), 1u);
  e.h->advance(milliseconds(3000));
  EXPECT_EQ(all_chunks<ChunkPayloadData>(e.h->transmit()).size(), 1u);
  const ChunkPayloadData* c = A::inflight(*e.h->a).get(e.t0());
  ASSERT_NE(c, nullptr);
  // The second transmission uses up the limit, so the chunk is abandoned at once, while it is
  // still in flight and may yet arrive. The FORWARD TSN comes only with the next expiry.
  EXPECT_TRUE(c->is_abandoned());
  e.h->advance(milliseconds(3000));
  auto out = e.h->transmit();
  EXPECT_TRUE(all_chunks<ChunkPayloadData>(out).empty());
  EXPECT_EQ(all_chunks<ChunkForwardTsn>(out).size(), 1u);
}

TEST(Outbound, TimedChunkIsAbandonedButStillSentOnItsLateRetransmission) {
  Established e;
  // For a timed stream the value is a lifetime in milliseconds. T3-rtx comes long after the 100 ms
  // are over, and the retransmission due then is still sent.
  Stream s = e.stream(1, false, ReliabilityType::Timed, 100);
  ASSERT_TRUE(s.write_chunk_with_ppi(Bytes::zeros(100), PPI::Binary));
  e.h->transmit();
  e.h->advance(milliseconds(3000));
  EXPECT_EQ(all_chunks<ChunkPayloadData>(e.h->transmit()).size(), 1u);
  EXPECT_TRUE(A::inflight(*e.h->a).get(e.t0())->abandoned);
}

// The stream is unordered and allows no retransmission, yet a message with the DCEP identifier is
// sent ordered and repeated until acknowledged. Losing it would leave the data channel without its
// opening handshake.
TEST(Outbound, DcepStaysReliable) {
  Established e;
  Stream s = e.stream(1, true, ReliabilityType::Rexmit, 0);
  ASSERT_TRUE(s.write_chunk_with_ppi(Bytes::zeros(20), PPI::Dcep));
  auto sent = all_chunks<ChunkPayloadData>(e.h->transmit());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].unordered);
  e.h->advance(milliseconds(3000));
  EXPECT_EQ(all_chunks<ChunkPayloadData>(e.h->transmit()).size(), 1u);
  EXPECT_FALSE(A::inflight(*e.h->a).get(e.t0())->abandoned);
}

TEST(Outbound, AbandonedNonFinalFragmentStopsTheAdvancedPoint) {
  Established e;
  Stream s = e.stream(1, false, ReliabilityType::Rexmit, 0);
  // At most 1132 bytes fit in a packet, so the message is split and t0 carries a fragment that is
  // not its last. The advanced point does not step onto such a fragment, and no FORWARD TSN
  // follows.
  ASSERT_TRUE(s.write_chunk_with_ppi(Bytes::zeros(2000), PPI::Binary));
  e.h->transmit();
  e.h->feed({e.h->sack(e.t0() - 1)});
  EXPECT_EQ(A::advanced_peer_tsn_ack_point(*e.h->a), e.t0() - 1);
  EXPECT_FALSE(A::will_send_forward_tsn(*e.h->a));
}

TEST(Outbound, ShutdownReceivedKeepsNewDataPending) {
  Established e;
  Stream s = e.stream(1);
  ASSERT_TRUE(s.write_chunk_with_ppi(Bytes::zeros(100), PPI::Binary));
  e.h->transmit();
  // The first chunk fills this window alone, which keeps the second message queued when the
  // SHUTDOWN arrives.
  A::set_cwnd(*e.h->a, 100);
  ASSERT_TRUE(s.write_chunk_with_ppi(Bytes::zeros(100), PPI::Binary));
  e.h->feed({ChunkShutdown{e.h->peer_next_tsn - 1}});
  EXPECT_EQ(e.h->a->state(), AssociationState::ShutdownReceived);
  EXPECT_EQ(error_kind(s.write_chunk_with_ppi(Bytes::zeros(1), PPI::Binary)), ErrorKind::ErrStreamClosed);
  // With the window wide open, only the shutdown state can be what holds the queued message back.
  A::set_cwnd(*e.h->a, 100000);
  EXPECT_TRUE(e.h->transmit().empty());
  // Data from the peer is still taken in and acknowledged in this state. Two packets are fed
  // because the second one makes the SACK due at once.
  e.h->feed({e.h->data(e.h->peer_next_tsn, 1, 0, 10, true, true, false)});
  e.h->feed({e.h->data(e.h->peer_next_tsn + 1, 1, 1, 10)});
  auto out = e.h->transmit();
  EXPECT_TRUE(has_chunk<ChunkSelectiveAck>(out));
  EXPECT_TRUE(all_chunks<ChunkPayloadData>(out).empty());
  // The SACK that empties the flight completes the hand-over.
  e.h->feed({e.h->sack(e.t0())});
  // The flight alone decides: the second message is still queued and does not delay the SHUTDOWN
  // ACK.
  EXPECT_EQ(e.h->a->state(), AssociationState::ShutdownAckSent);
  EXPECT_TRUE(has_chunk<ChunkShutdownAck>(e.h->transmit()));
}

TEST(Outbound, LocalShutdownDeliversQueuedDataFirst) {
  Established e;
  Stream s = e.stream(1);
  // Room for one message at a time, so the second is still queued when shutdown() is called and
  // when the first is acknowledged. SHUTDOWN may go out only once queue and flight are both empty.
  A::set_cwnd(*e.h->a, 100);
  ASSERT_TRUE(s.write_chunk_with_ppi(Bytes::zeros(100), PPI::Binary));
  ASSERT_TRUE(s.write_chunk_with_ppi(Bytes::zeros(100), PPI::Binary));
  ASSERT_TRUE(e.h->a->shutdown());
  EXPECT_EQ(e.h->a->state(), AssociationState::ShutdownPending);
  EXPECT_EQ(all_chunks<ChunkPayloadData>(e.h->transmit()).size(), 1u);
  e.h->feed({e.h->sack(e.t0())});
  EXPECT_EQ(e.h->a->state(), AssociationState::ShutdownPending);
  EXPECT_EQ(all_chunks<ChunkPayloadData>(e.h->transmit()).size(), 1u);
  e.h->feed({e.h->sack(e.t0() + 1)});
  EXPECT_EQ(e.h->a->state(), AssociationState::ShutdownSent);
  EXPECT_TRUE(has_chunk<ChunkShutdown>(e.h->transmit()));
}

// ---- SACK processing ------------------------------------------------------------

TEST(Sack, RepeatedCumulativePointChangesOnlyTheWindow) {
  Established e;
  Stream s = e.stream(1);
  ASSERT_TRUE(s.write_chunk_with_ppi(Bytes::zeros(100), PPI::Binary));
  e.h->transmit();
  uint32_t cwnd = A::cwnd(*e.h->a);
  auto deadline = A::timers(*e.h->a).deadline(TimerId::T3Rtx);
  e.h->feed({e.h->sack(e.t0() - 1, {}, 5000)});
  // The advertised window less what is still in flight: 5000 - 100 = 4900.
  EXPECT_EQ(A::rwnd(*e.h->a), 4900u);
  EXPECT_EQ(A::cwnd(*e.h->a), cwnd);
  EXPECT_EQ(A::timers(*e.h->a).deadline(TimerId::T3Rtx), deadline);
  // A SACK without gap blocks reports nothing as missing, so it does not count towards a fast
  // retransmission.
  EXPECT_EQ(A::inflight(*e.h->a).get(e.t0())->miss_indicator, 0u);
}

TEST(Sack, SlowStartGrowthIsCappedAtTheWindow) {
  struct Case {
    int chunks;
    uint32_t cwnd_after;
  };
  // Three chunks acknowledge 3396 bytes, and the window grows by that much: 4380 + 3396 = 7776.
  // Nine acknowledge 10188, more than the window itself, so it only doubles to 8760.
  for (auto c : {Case{3, 7776}, Case{9, 8760}}) {
    Established e;
    Stream s = e.stream(1);
    A::set_ssthresh(*e.h->a, 65535);
    // Wide enough to send all chunks at once; the window under test, 4380, is set just before the
    // SACK arrives.
    A::set_cwnd(*e.h->a, 100000);
    for (int i = 0; i < c.chunks; ++i) ASSERT_TRUE(s.write_chunk_with_ppi(Bytes::zeros(1132), PPI::Binary));
    e.h->transmit();
    ASSERT_TRUE(s.write_chunk_with_ppi(Bytes::zeros(1132), PPI::Binary));  // pending
    A::set_cwnd(*e.h->a, 4380);
    e.h->feed({e.h->sack(e.t0() + uint32_t(c.chunks) - 1)});
    EXPECT_EQ(A::cwnd(*e.h->a), c.cwnd_after) << c.chunks;
  }
}

// Above the threshold the window grows by one packet for each window's worth of acknowledged
// bytes, and only while data is waiting to be sent. Without a queue the window is not being used
// up, so it stays as it is.
TEST(Sack, CongestionAvoidance) {
  for (bool pending : {true, false}) {
    Established e;
    Stream s = e.stream(1);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(s.write_chunk_with_ppi(Bytes::zeros(1132), PPI::Binary));
    e.h->transmit();
    if (pending) {
      A::set_cwnd(*e.h->a, 0);
      ASSERT_TRUE(s.write_chunk_with_ppi(Bytes::zeros(1132), PPI::Binary));
    }
    A::set_cwnd(*e.h->a, 10000);
    A::set_ssthresh(*e.h->a, 8000);
    A::set_partial_bytes_acked(*e.h->a, 9000);
    e.h->feed({e.h->sack(e.t0() + 1)});
    EXPECT_EQ(A::cwnd(*e.h->a), pending ? 11160u : 10000u);
    // The two chunks add 2264 bytes to 9000, which makes 11264 and exceeds the window of 10000.
    // With data queued the window is taken off, leaving 1264; otherwise the count is kept whole.
    EXPECT_EQ(A::partial_bytes_acked(*e.h->a), pending ? 1264u : 11264u);
  }
}

TEST(Sack, GapForATsnNeverSentClosesTheAssociation) {
  Established e;
  Stream s = e.stream(1);
  ASSERT_TRUE(s.write_chunk_with_ppi(Bytes::zeros(100), PPI::Binary));
  e.h->transmit();
  // Offset 5 names t0 + 4, while only t0 was ever sent. Such a SACK contradicts the sender's own
  // records, so the association ends with a transport error.
  e.h->feed({e.h->sack(e.t0() - 1, {{5, 5}})});
  EXPECT_EQ(e.h->a->state(), AssociationState::Closed);
  EXPECT_EQ(closed_reason(e.h->poll_events(), 1)->kind, AssociationError::Kind::TransportError);
}

TEST(Sack, CumulativeAckBeyondWhatWasSentClosesTheAssociation) {
  Established e;
  e.h->feed({e.h->sack(e.t0() + 10)});
  EXPECT_EQ(e.h->a->state(), AssociationState::Closed);
}

TEST(Sack, StreamEventsForAcknowledgedBytes) {
  Established e;
  Stream s = e.stream(3);
  ASSERT_TRUE(s.set_buffered_amount_low_threshold(1000));
  ASSERT_TRUE(s.write_chunk_with_ppi(Bytes::zeros(1000), PPI::Binary));
  ASSERT_TRUE(s.write_chunk_with_ppi(Bytes::zeros(500), PPI::Binary));
  ASSERT_TRUE(s.write_chunk_with_ppi(Bytes::zeros(500), PPI::Binary));
  e.h->transmit();
  // Clears the events of the handshake and of opening the stream, so that exactly those caused by
  // the SACK remain.
  e.h->poll_events();
  e.h->feed({e.h->sack(e.t0() + 1)});
  auto events = e.h->poll_events();
  ASSERT_EQ(events.size(), 2u);
  // The SACK covers two chunks of the stream, 1000 + 500 bytes, and they are reported as one sum.
  // The buffered amount falls from 2000 to 500, crossing the threshold of 1000, hence the second
  // event.
  EXPECT_EQ(std::get<StreamEvent>(events[0]), StreamEvent(stream_event::BytesAcknowledged{3, 1500}));
  EXPECT_EQ(std::get<StreamEvent>(events[1]), StreamEvent(stream_event::BufferedAmountLow{3}));
  EXPECT_EQ(*s.buffered_amount(), 500u);
}

TEST(Sack, RttSampleFromTheCumulativeAck) {
  Established e;
  Stream s = e.stream(1);
  ASSERT_TRUE(s.write_chunk_with_ppi(Bytes::zeros(100), PPI::Binary));
  e.h->transmit();
  e.h->now += milliseconds(80);
  e.h->feed({e.h->sack(e.t0())});
  EXPECT_EQ(A::srtt(*e.h->a), 80u);
  // After a sample the next one waits for a TSN not yet sent, here t0 + 1, which limits measuring
  // to about one sample per round trip.
  EXPECT_EQ(A::min_tsn2measure_rtt(*e.h->a), e.t0() + 1);
}

// ---- receiving --------------------------------------------------------------------

TEST(Inbound, InSequenceDataIsAcknowledgedEverySecondPacket) {
  // The first packet only starts the 200 ms delay timer; the second makes the SACK due at once,
  // and it covers both.
  Established e;
  uint32_t p = e.h->peer_next_tsn;
  e.h->feed({e.h->data(p, 1, 0, 10)});
  EXPECT_EQ(A::peer_last_tsn(*e.h->a), p);
  EXPECT_EQ(A::ack_state(*e.h->a), AckState::Delay);
  EXPECT_EQ(A::timers(*e.h->a).deadline(TimerId::Ack), e.h->now + milliseconds(200));
  EXPECT_TRUE(e.h->transmit().empty());
  e.h->feed({e.h->data(p + 1, 1, 1, 10)});
  EXPECT_EQ(A::ack_state(*e.h->a), AckState::Immediate);
  auto out = e.h->transmit();
  const auto* sack = first_chunk<ChunkSelectiveAck>(out);
  ASSERT_NE(sack, nullptr);
  EXPECT_EQ(sack->cumulative_tsn_ack, p + 1);
  EXPECT_TRUE(sack->gap_ack_blocks.empty());
}

TEST(Inbound, GapIsAcknowledgedAtOnce) {
  Established e;
  uint32_t p = e.h->peer_next_tsn;
  e.h->feed({e.h->data(p + 1, 1, 1, 10)});
  EXPECT_EQ(A::payload_queue_size(*e.h->a), 1u);
  auto out = e.h->transmit();
  const auto* sack = first_chunk<ChunkSelectiveAck>(out);
  ASSERT_NE(sack, nullptr);
  // TSN p is missing, so the cumulative point stays at p - 1, and p + 1 is reported as offset 2
  // from it.
  EXPECT_EQ(sack->cumulative_tsn_ack, p - 1);
  EXPECT_EQ(sack->gap_ack_blocks, (std::vector<GapAckBlock>{{2, 2}}));
  // A duplicate of the held chunk is not listed.
  e.h->feed({e.h->data(p + 1, 1, 1, 10)});
  out = e.h->transmit();
  sack = first_chunk<ChunkSelectiveAck>(out);
  ASSERT_NE(sack, nullptr);
  EXPECT_TRUE(sack->duplicate_tsn.empty());
}

// Out-of-order DATA and duplicates are acknowledged at once, without waiting
// for a second packet: the sender may be waiting on this SACK to repair a
// loss, or it lost the previous one.
TEST(Inbound, DataFillingAGapOrDuplicatedIsAcknowledgedAtOnce) {
  Established e;
  uint32_t p = e.h->peer_next_tsn;
  e.h->feed({e.h->data(p + 1, 1, 1, 10)});
  e.h->transmit();
  for (const char* arrival : {"filling the gap", "duplicate"}) {
    SCOPED_TRACE(arrival);
    // The same chunk p is fed in both rounds. The first time it fills the gap before p + 1, the
    // second time it lies below the cumulative point; the answer is the same SACK.
    e.h->feed({e.h->data(p, 1, 0, 10)});
    EXPECT_EQ(A::ack_state(*e.h->a), AckState::Immediate);
    auto out = e.h->transmit();
    const auto* sack = first_chunk<ChunkSelectiveAck>(out);
    ASSERT_NE(sack, nullptr);
    EXPECT_EQ(sack->cumulative_tsn_ack, p + 1);
    EXPECT_TRUE(sack->gap_ack_blocks.empty());
  }
}

TEST(Inbound, ImmediateSackFlag) {
  Established e;
  auto d = e.h->data(e.h->peer_next_tsn, 1, 0, 10);
  d.immediate_sack = true;
  e.h->feed({d});
  EXPECT_EQ(A::ack_state(*e.h->a), AckState::Immediate);
}

TEST(Inbound, SeveralChunksInOnePacketCountAsOnePacket) {
  Established e;
  uint32_t p = e.h->peer_next_tsn;
  // Two chunks in sequence that would make a SACK due at once if they came in separate packets.
  e.h->feed({e.h->data(p, 1, 0, 10), e.h->data(p + 1, 1, 1, 10)});
  EXPECT_EQ(A::ack_state(*e.h->a), AckState::Delay);
}

TEST(Inbound, UnknownStreamIsOpenedByThePeer) {
  Established e;
  e.h->feed({e.h->data(e.h->peer_next_tsn, 7, 0, 10)});
  auto events = e.h->poll_events();
  // The order matters to the application: it learns of the stream before it is told that there is
  // something to read on it.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<StreamEvent>(events[0]), StreamEvent(stream_event::Incoming{7}));
  EXPECT_TRUE(std::holds_alternative<event::DataArrived>(events[1]));
  EXPECT_EQ(std::get<StreamEvent>(events[2]), StreamEvent(stream_event::DataReady{7}));
  EXPECT_EQ(e.h->a->accept_stream(), 7);
  auto m = e.h->a->stream(7)->read_sctp();
  ASSERT_TRUE(m && m->has_value());
  EXPECT_EQ((*m)->to_payload(100)->size(), 10u);
}

TEST(Inbound, FullBufferAcceptsOnlyMissingChunks) {
  TransportConfig config;
  config.max_receive_buffer_size = 2000;
  Established e(config);
  uint32_t p = e.h->peer_next_tsn;  // peer_last_tsn = p - 1
  // TSN p is held out, so both chunks stay in the queue, and their 2000 bytes use up the whole
  // buffer.
  e.h->feed({e.h->data(p + 4, 1, 4, 1000)});
  e.h->feed({e.h->data(p + 6, 1, 6, 1000)});
  EXPECT_EQ(A::receive_window(*e.h->a), 0u);
  // Below the highest TSN received, so it fills a hole and is kept although the window is 0. The
  // chunk p + 7 after it would extend the range and is dropped.
  e.h->feed({e.h->data(p + 5, 1, 5, 10)});
  EXPECT_EQ(A::payload_queue_size(*e.h->a), 3u);
  e.h->feed({e.h->data(p + 7, 1, 7, 10)});
  EXPECT_EQ(A::payload_queue_size(*e.h->a), 3u);
  // The next TSN expected is taken as well: without it nothing held behind it could ever move on.
  e.h->feed({e.h->data(p, 1, 0, 10)});
  EXPECT_EQ(A::peer_last_tsn(*e.h->a), p);
}

TEST(Inbound, FullBufferLetsTheUnblockingChunkThroughOnlyWhenNothingIsReadable) {
  for (bool readable : {false, true}) {
    TransportConfig config;
    config.max_receive_buffer_size = 2000;
    Established e(config);
    uint32_t p = e.h->peer_next_tsn;
    // A message that fills the buffer: complete (readable) or its first part.
    e.h->feed({e.h->data(p, 1, 0, 2000, true, readable)});
    e.h->feed({e.h->data(p + 1, 2, 0, 10, true, true)});
    // With a complete message waiting, the application can make room by reading, so the new chunk
    // is dropped and p stays the last TSN. With only a first fragment nothing can be read, and
    // refusing data would block the association for good.
    EXPECT_EQ(A::peer_last_tsn(*e.h->a), readable ? p : p + 1) << readable;
  }
}

TEST(Inbound, ReadingAFullBufferSendsAWindowUpdate) {
  TransportConfig config;
  config.max_receive_buffer_size = 20000;
  Established e(config);
  uint32_t p = e.h->peer_next_tsn;
  e.h->feed({e.h->data(p, 1, 0, 15000)});
  e.h->feed({e.h->data(p + 1, 1, 1, 100)});
  auto out = e.h->transmit();
  ASSERT_NE(first_chunk<ChunkSelectiveAck>(out), nullptr);
  // 20000 - 15000 - 100 = 4900. Reading the large message gives its 15000 bytes back, which makes
  // the 19900 checked below.
  EXPECT_EQ(first_chunk<ChunkSelectiveAck>(out)->advertised_receiver_window_credit, 4900u);
  auto s = e.h->a->stream(1);
  ASSERT_TRUE(s->read_sctp()->has_value());  // 15000 bytes: worth telling the peer
  out = e.h->transmit();
  ASSERT_NE(first_chunk<ChunkSelectiveAck>(out), nullptr);
  EXPECT_EQ(first_chunk<ChunkSelectiveAck>(out)->advertised_receiver_window_credit, 19900u);
  ASSERT_TRUE(s->read_sctp()->has_value());  // 100 bytes: not worth a SACK
  EXPECT_TRUE(e.h->transmit().empty());
}

TEST(Inbound, ReceiveWindowCredit) {
  Established e;
  e.h->feed({e.h->data(e.h->peer_next_tsn, 1, 0, 48576)});
  // The default buffer is 1048576 bytes, and 48576 of them are now taken.
  EXPECT_EQ(A::receive_window(*e.h->a), 1000000u);
}

TEST(Inbound, DataTooFarAheadIsDropped) {
  Established e;
  // Gap blocks hold 16-bit offsets from the cumulative TSN. This chunk lies at offset 70001, past
  // the 65535 that a SACK can express, so it could never be acknowledged and is not kept.
  e.h->feed({e.h->data(e.h->peer_next_tsn + 70000, 1, 0, 10)});
  EXPECT_EQ(A::payload_queue_size(*e.h->a), 0u);
  // Lets the delay timer run out, so that a SACK is due even after a single packet.
  e.h->advance(milliseconds(200));
  auto out = e.h->transmit();
  const auto* sack = first_chunk<ChunkSelectiveAck>(out);
  ASSERT_NE(sack, nullptr);
  EXPECT_TRUE(sack->gap_ack_blocks.empty());
  e.h->feed({e.h->data(e.h->peer_next_tsn + 65534, 1, 0, 10)});  // offset 65535: the last one a SACK can name
  EXPECT_EQ(A::payload_queue_size(*e.h->a), 1u);
}

TEST(Inbound, OversizedMessageResetsTheStream) {
  TransportConfig config;
  config.max_message_size = 3000;
  Established e(config);
  uint32_t p = e.h->peer_next_tsn;
  e.h->feed({e.h->data(p, 1, 0, 1200, true, false)});
  e.h->feed({e.h->data(p + 1, 1, 0, 1200, false, false)});
  EXPECT_EQ(A::received_bytes(*e.h->a), 2400u);
  // The third fragment brings the message to 3600 bytes, over the limit of 3000, before its end is
  // in sight. What was collected is released at once, and the stream is closed for reading and
  // reset.
  e.h->feed({e.h->data(p + 2, 1, 0, 1200, false, false)});
  EXPECT_EQ(A::received_bytes(*e.h->a), 0u);
  auto s = e.h->a->stream(1);
  ASSERT_TRUE(s);
  EXPECT_EQ(error_kind(s->read_sctp()), ErrorKind::ErrStreamClosed);
  auto out = e.h->transmit();
  auto reconfigs = all_chunks<ChunkReconfig>(out);
  ASSERT_EQ(reconfigs.size(), 1u);
  EXPECT_EQ(std::get<ParamOutgoingResetRequest>(*reconfigs[0].param_a).stream_identifiers,
            std::vector<uint16_t>{1});
  // Further fragments still advance the cumulative TSN but are not kept.
  e.h->feed({e.h->data(p + 3, 1, 0, 1200, false, true)});
  // The TSN must still be counted as received. Otherwise the peer would retransmit the fragment,
  // and the data of other streams behind it would never be acknowledged cumulatively.
  EXPECT_EQ(A::peer_last_tsn(*e.h->a), p + 3);
  EXPECT_EQ(A::received_bytes(*e.h->a), 0u);
}

TEST(Inbound, ForwardTsn) {
  Established e;
  uint32_t p = e.h->peer_next_tsn;
  e.stream(1);
  // TSNs p and p + 2 are left out, so both chunks are held behind gaps.
  e.h->feed({e.h->data(p + 1, 1, 1, 10), e.h->data(p + 3, 1, 3, 10)});
  e.h->transmit();
  // Stale: an immediate SACK and nothing else.
  e.h->feed({ChunkForwardTsn{p - 1, {}}});
  EXPECT_EQ(A::ack_state(*e.h->a), AckState::Immediate);
  EXPECT_EQ(A::payload_queue_size(*e.h->a), 2u);
  e.h->transmit();
  // Ahead: the cumulative TSN jumps and held chunks up to it go.
  e.h->feed({ChunkForwardTsn{p + 2, {{1, 2}}}});
  // The jump goes to p + 2, and the held p + 3 follows on directly, so the point moves one
  // further.
  EXPECT_EQ(A::peer_last_tsn(*e.h->a), p + 3);
  EXPECT_EQ(A::payload_queue_size(*e.h->a), 0u);
  e.h->poll_events();
  auto s = e.h->a->stream(1);
  std::vector<uint16_t> ssns;
  while (true) {
    auto m = s->read_sctp();
    if (!m || !m->has_value()) break;
    ssns.push_back((*m)->ssn);
  }
  // Messages 0 and 2 never arrived and are skipped. Message 1 had arrived in full, so it is still
  // delivered although the skip covers its sequence number.
  EXPECT_EQ(ssns, (std::vector<uint16_t>{1, 3}));
}

TEST(Inbound, ForwardTsnWithoutSupportIsAnsweredWithAnError) {
  auto h = Harness::server();
  ChunkInit init = h->peer_init();
  // An INIT without parameters does not announce support for FORWARD TSN. The handshake is done by
  // hand here because the support is settled while it runs.
  init.params.clear();
  h->feed({init}, 0u);
  auto out = h->transmit();
  Bytes cookie = std::get<ParamStateCookie>(first_chunk<ChunkInit>(out)->params[0]).cookie;
  h->feed({ChunkCookieEcho{cookie}});
  h->transmit();
  h->feed({ChunkForwardTsn{h->peer_next_tsn + 5, {}}});
  out = h->transmit();
  const auto* err = first_chunk<ChunkError>(out);
  ASSERT_NE(err, nullptr);
  ASSERT_EQ(err->error_causes.size(), 1u);
  EXPECT_EQ(err->error_causes[0].code, 0);
  // The chunk is reported back and otherwise ignored; it does not end the association.
  EXPECT_EQ(h->a->state(), AssociationState::Established);
}

}  // namespace
}  // namespace qs::sctp
