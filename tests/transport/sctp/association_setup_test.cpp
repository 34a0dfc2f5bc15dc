// Creation, handshake, control chunks, shutdown and closing of an association.
#include <gtest/gtest.h>

#include "harness.h"

namespace qs::sctp {
namespace {
using namespace testing;
using A = AssociationInternals;
using Kind = AssociationError::Kind;

TEST(AssociationSetup, NewClientQueuesOneInitAndStartsT1) {
  auto h = Harness::client();
  EXPECT_EQ(h->a->state(), AssociationState::CookieWait);
  ASSERT_EQ(A::control_queue_size(*h->a), 1u);
  const auto& timers = A::timers(*h->a);
  // The first T1 deadline is the 3 s initial timeout. RetransmittedInitCarriesVerificationTagZero
  // relies on the same value when it advances by exactly 3000 ms.
  EXPECT_EQ(timers.deadline(TimerId::T1Init), h->now + milliseconds(3000));
  auto out = h->transmit();
  ASSERT_EQ(out.size(), 1u);
  // The client doesn't know the peer's tag yet, so the header carries 0. Its own tag travels
  // inside the chunk, and the peer puts that one on its replies.
  EXPECT_EQ(out[0].verification_tag, 0u);
  EXPECT_EQ(out[0].source_port, 5000);
  EXPECT_EQ(out[0].destination_port, 5000);
  const auto* init = first_chunk<ChunkInit>(out);
  ASSERT_NE(init, nullptr);
  EXPECT_FALSE(init->is_ack);
  EXPECT_EQ(init->initiate_tag, h->local_tag);
  ASSERT_EQ(init->params.size(), 1u);
  // Comparing whole vectors fixes the order of the announced types as well as their values.
  EXPECT_EQ(std::get<ParamSupportedExtensions>(init->params[0]).chunk_types,
            (std::vector<ChunkType>{ChunkType{130}, ChunkType{192}}));
}

TEST(AssociationSetup, MtuAndInitialCongestionWindow) {
  struct Case {
    uint32_t payload, mtu, cwnd;
  };
  // The MTU is the payload plus 28 bytes. The window is min(4 * mtu, max(2 * mtu, 4380)): for
  // 1160, 4 * 1160 = 4640 is above 4380, so 4380 holds; for 1028 and 528 four packets are less,
  // giving 4112 and 2112.
  for (auto c : {Case{1132, 1160, 4380}, Case{1000, 1028, 4112}, Case{500, 528, 2112}}) {
    auto h = Harness::server({}, c.payload);
    EXPECT_EQ(A::mtu(*h->a), c.mtu) << c.payload;
    EXPECT_EQ(A::cwnd(*h->a), c.cwnd) << c.payload;
  }
}

TEST(AssociationSetup, ServerAnswersRepeatedInitWithTheSameCookieAndStaysClosed) {
  auto h = Harness::server();
  h->feed({h->peer_init()}, 0u);
  auto first = h->transmit();
  h->feed({h->peer_init()}, 0u);
  auto second = h->transmit();
  const auto* a1 = first_chunk<ChunkInit>(first);
  const auto* a2 = first_chunk<ChunkInit>(second);
  ASSERT_TRUE(a1 && a2);
  EXPECT_TRUE(a1->is_ack);
  EXPECT_EQ(first[0].verification_tag, h->peer_tag);
  ASSERT_EQ(a1->params.size(), 2u);
  // A client that lost the first INIT ACK may echo the cookie from either one, so a repeated INIT
  // must not replace the cookie.
  EXPECT_EQ(std::get<ParamStateCookie>(a1->params[0]).cookie, std::get<ParamStateCookie>(a2->params[0]).cookie);
  EXPECT_EQ(std::get<ParamStateCookie>(a1->params[0]).cookie.size(), 32u);
  EXPECT_TRUE(std::holds_alternative<ParamSupportedExtensions>(a1->params[1]));
  EXPECT_EQ(h->a->state(), AssociationState::Closed);
  // The server runs no timer for its INIT ACK. If that is lost, the client's T1 sends the INIT
  // again and so brings a new answer.
  EXPECT_FALSE(A::timers(*h->a).next_deadline());
}

TEST(AssociationSetup, CookieEchoMustMatchAndAnswersEveryCopy) {
  auto h = Harness::server();
  h->feed({h->peer_init()}, 0u);
  auto out = h->transmit();
  Bytes cookie = std::get<ParamStateCookie>(first_chunk<ChunkInit>(out)->params[0]).cookie;
  std::vector<uint8_t> wrong = cookie.to_vector();
  // One flipped bit in a 32-byte cookie is the smallest possible mismatch, so a comparison of
  // length or of a prefix shorter than six bytes would not notice it.
  wrong[5] ^= 1;
  h->feed({ChunkCookieEcho{Bytes::from_vector(std::move(wrong))}});
  EXPECT_EQ(h->a->state(), AssociationState::Closed);
  // A wrong cookie gets no reply at all, and the state is untouched, so the right cookie can still
  // complete the handshake below.
  EXPECT_TRUE(h->transmit().empty());
  h->feed({ChunkCookieEcho{cookie}});
  // The second copy arrives when the association is already Established. It still needs a COOKIE
  // ACK, because the first one may have been lost and the client would go on resending, but it
  // must not report Connected again.
  h->feed({ChunkCookieEcho{cookie}});
  EXPECT_EQ(h->a->state(), AssociationState::Established);
  EXPECT_EQ(all_chunks<ChunkCookieAck>(h->transmit()).size(), 2u);
  EXPECT_EQ(count_events<event::Connected>(h->poll_events()), 1u);
}

TEST(AssociationSetup, ClientHandshake) {
  auto h = Harness::client();
  h->establish_client();
  EXPECT_EQ(count_events<event::Connected>(h->events), 1u);
  EXPECT_FALSE(A::timers(*h->a).is_running(TimerId::T1Init));
  EXPECT_FALSE(A::timers(*h->a).is_running(TimerId::T1Cookie));
  EXPECT_EQ(h->a->peer_verification_tag(), h->peer_tag);
  EXPECT_EQ(A::rwnd(*h->a), 1048576u);
  // The slow start threshold begins at the peer's advertised window, here 1048576 bytes.
  EXPECT_EQ(A::ssthresh(*h->a), 1048576u);
  // The last TSN received starts one before the peer's next, so that its first DATA chunk counts
  // as in order.
  EXPECT_EQ(A::peer_last_tsn(*h->a), h->peer_next_tsn - 1);
}

TEST(AssociationSetup, InitAckFromAnotherPortIsNotAccepted) {
  auto h = Harness::client();
  h->transmit();
  ChunkInit ack = h->peer_init(true);
  // The cookie makes this INIT ACK complete, so the port is the only ground for refusing it.
  // Without a cookie the association would close, as InitAckWithoutCookieClosesTheAssociation
  // shows.
  ack.params.push_back(ParamStateCookie{Bytes::copy_from(std::string_view("c"))});
  h->feed({ack}, std::nullopt, 5001, 5000);
  // The peer's tag is taken over even though the INIT ACK is refused. T1 keeps running and no
  // COOKIE ECHO is queued, so the handshake goes on waiting for a proper answer.
  EXPECT_EQ(h->a->peer_verification_tag(), h->peer_tag);
  EXPECT_TRUE(A::timers(*h->a).is_running(TimerId::T1Init));
  EXPECT_EQ(h->a->state(), AssociationState::CookieWait);
  EXPECT_TRUE(h->transmit().empty());
}

TEST(AssociationSetup, RetransmittedInitCarriesVerificationTagZero) {
  // Whatever the client heard of the peer during the handshake (an INIT ACK
  // from the wrong port, which teaches the peer's tag, or the peer's own
  // INIT, answered but kept apart until its COOKIE ECHO), an INIT must still
  // go out with tag 0: the peer refuses a lone INIT with any other tag.
  for (bool via_init : {false, true}) {
    auto h = Harness::client();
    h->transmit();
    if (via_init) {
      h->feed({h->peer_init()}, 0u);
    } else {
      ChunkInit ack = h->peer_init(true);
      ack.params.push_back(ParamStateCookie{Bytes::copy_from(std::string_view("c"))});
      h->feed({ack}, std::nullopt, 5001, 5000);
    }
    // These two checks make sure each case reaches the situation it is meant for: a nonzero tag
    // already known after the wrong port, and still 0 after the peer's INIT.
    ASSERT_EQ(h->a->peer_verification_tag(), via_init ? 0u : h->peer_tag) << via_init;
    ASSERT_EQ(h->a->state(), AssociationState::CookieWait) << via_init;
    // Empties the queue first. The answer to the peer's INIT would otherwise be mixed with the
    // retransmission, which must be alone in its packet.
    h->transmit();
    h->advance(milliseconds(3000));
    auto out = h->transmit();
    ASSERT_EQ(out.size(), 1u) << via_init;
    ASSERT_TRUE(has_chunk<ChunkInit>(out)) << via_init;
    EXPECT_EQ(out[0].verification_tag, 0u) << via_init;
    EXPECT_TRUE(out[0].check()) << via_init;
  }
}

TEST(AssociationSetup, InitAckWithoutCookieClosesTheAssociation) {
  auto h = Harness::client();
  h->transmit();
  h->feed({h->peer_init(true)});
  EXPECT_EQ(h->a->state(), AssociationState::Closed);
}

TEST(AssociationSetup, NewInitAfterTheHandshakeClosesEveryStream) {
  auto h = Harness::server();
  h->establish_server();
  ASSERT_TRUE(h->a->open_stream(1, PayloadProtocolIdentifier::Binary));
  ASSERT_TRUE(h->a->open_stream(2, PayloadProtocolIdentifier::Binary));
  ChunkInit restart = h->peer_init();
  // A different initiate tag marks a peer that has started anew. The unchanged peer_init() in
  // LateCopyOfTheFirstInitIsIgnored is taken for a delayed duplicate and leaves the association
  // up.
  restart.initiate_tag = 0x7777;
  h->feed({restart}, 0u);
  EXPECT_EQ(h->a->state(), AssociationState::Closed);
  auto events = h->poll_events();
  EXPECT_EQ(count_events<event::StreamClosed>(events), 2u);
  EXPECT_EQ(closed_reason(events, 1)->kind, Kind::TransportError);
}

TEST(AssociationSetup, LateCopyOfTheFirstInitIsIgnored) {
  auto h = Harness::server();
  h->establish_server();
  h->feed({h->peer_init()}, 0u);
  EXPECT_EQ(h->a->state(), AssociationState::Established);
  EXPECT_TRUE(h->transmit().empty());
}

TEST(AssociationSetup, AbortWithUserInitiatedCauseResetsTheAssociation) {
  auto h = Harness::server();
  h->establish_server();
  ASSERT_TRUE(h->a->open_stream(1, PayloadProtocolIdentifier::Binary));
  // The user-initiated cause stands second on purpose: the whole list has to be searched, since
  // judging by the first cause alone would give TransportError instead of ResetByPeer.
  h->feed({ChunkAbort{{ErrorCause{cause_code::kProtocolViolation, {}}, ErrorCause{cause_code::kUserInitiatedAbort, {}}}}});
  EXPECT_EQ(h->a->state(), AssociationState::Closed);
  EXPECT_EQ(closed_reason(h->poll_events(), 1)->kind, Kind::ResetByPeer);
}

TEST(AssociationSetup, AbortWithoutUserCauseAndErrorCloseWithTransportError) {
  for (bool use_error : {false, true}) {
    auto h = Harness::server();
    h->establish_server();
    ASSERT_TRUE(h->a->open_stream(1, PayloadProtocolIdentifier::Binary));
    std::vector<ErrorCause> causes{ErrorCause{cause_code::kInvalidStreamIdentifier, {}}};
    if (use_error) {
      // An ERROR chunk ends the association just as an ABORT does, and open streams get the same
      // reason.
      h->feed({ChunkError{causes}});
    } else {
      h->feed({ChunkAbort{causes}});
    }
    EXPECT_EQ(h->a->state(), AssociationState::Closed);
    EXPECT_EQ(closed_reason(h->poll_events(), 1)->kind, Kind::TransportError);
  }
}

TEST(AssociationSetup, HeartbeatIsAnsweredWithTheSameInformation) {
  auto h = Harness::server();
  h->establish_server();
  Bytes info = Bytes::copy_from(std::string_view("ping-1234"));
  h->feed({ChunkHeartbeat{{ParamHeartbeatInfo{info}}}});
  auto out = h->transmit_raw();
  ASSERT_EQ(out.size(), 1u);
  ChunkHeartbeatAck expected;
  expected.params.push_back(ParamHeartbeatInfo{info});
  auto chunk = marshal(expected);
  ASSERT_TRUE(chunk);
  // Skips the 12-byte SCTP common header. Only the expected chunk's length is then compared, so
  // bytes that follow it in the packet don't matter.
  Bytes got = out[0].slice_from(12);
  EXPECT_EQ(got.slice(0, chunk->size()), *chunk);
}

TEST(AssociationSetup, PeerShutdownWithNothingInFlight) {
  auto h = Harness::server();
  h->establish_server();
  ASSERT_TRUE(h->a->open_stream(1, PayloadProtocolIdentifier::Binary));
  h->feed({ChunkShutdown{h->peer_next_tsn - 1}});
  // With no data outstanding the association goes straight to acknowledging the shutdown, without
  // waiting for SACKs.
  EXPECT_EQ(h->a->state(), AssociationState::ShutdownAckSent);
  auto out = h->transmit();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(first_chunk<ChunkShutdownAck>(out), nullptr);
  EXPECT_EQ(A::timers(*h->a).deadline(TimerId::T2Shutdown), h->now + milliseconds(3000));
  // T2 resends the SHUTDOWN ACK.
  h->advance(milliseconds(3000));
  EXPECT_TRUE(has_chunk<ChunkShutdownAck>(h->transmit()));
  h->feed({ChunkShutdownComplete{}});
  EXPECT_EQ(h->a->state(), AssociationState::Closed);
  EXPECT_EQ(closed_reason(h->poll_events(), 1)->kind, Kind::AbortedByPeer);
  EXPECT_TRUE(h->a->poll_endpoint_event());
  // The endpoint event is handed out once; a second poll finds nothing.
  EXPECT_FALSE(h->a->poll_endpoint_event());
}

TEST(AssociationSetup, LocalShutdownRunsTheWholeExchange) {
  auto h = Harness::server();
  h->establish_server();
  ASSERT_TRUE(h->a->shutdown());
  EXPECT_EQ(h->a->state(), AssociationState::ShutdownSent);
  auto out = h->transmit();
  const auto* s = first_chunk<ChunkShutdown>(out);
  ASSERT_NE(s, nullptr);
  // No DATA has come from the peer, so the SHUTDOWN acknowledges the TSN just before the first one
  // expected.
  EXPECT_EQ(s->cumulative_tsn_ack, h->peer_next_tsn - 1);
  h->feed({ChunkShutdownAck{}});
  out = h->transmit();
  EXPECT_NE(first_chunk<ChunkShutdownComplete>(out), nullptr);
  EXPECT_EQ(h->a->state(), AssociationState::Closed);
  // T2 must stop with the exchange, or it would fire on a closed association.
  EXPECT_FALSE(A::timers(*h->a).next_deadline());
}

TEST(AssociationSetup, CloseTwiceActsOnce) {
  auto h = Harness::server();
  h->establish_server();
  ASSERT_TRUE(h->a->open_stream(3, PayloadProtocolIdentifier::Binary));
  h->a->close(AssociationError{Kind::Closed, {}});
  // The second call finds the association closed already and must not report the stream's end
  // again.
  h->a->close(AssociationError{Kind::Closed, {}});
  EXPECT_EQ(count_events<event::StreamClosed>(h->poll_events()), 1u);
  EXPECT_FALSE(h->a->stream(3));
}

TEST(AssociationSetup, T1InitGivesUpAfterEightRetransmissions) {
  auto h = Harness::client();
  // The first INIT leaves here, before counting starts, so the loop counts retransmissions only.
  h->transmit();
  Instant start = h->now;
  int inits = 0;
  std::optional<Instant> failed_at;
  while (!failed_at) {
    auto deadline = h->a->poll_timeout();
    ASSERT_TRUE(deadline);
    // Time jumps straight to each deadline, so the measured total is the exact sum of the timer's
    // intervals.
    h->now = *deadline;
    h->a->handle_timeout(h->now);
    inits += int(all_chunks<ChunkInit>(h->transmit()).size());
    for (const auto& e : h->poll_events()) {
      if (std::holds_alternative<event::HandshakeFailed>(e)) failed_at = h->now;
    }
  }
  EXPECT_EQ(inits, 8);
  // The interval doubles from 3 s up to a limit of 60 s: 3 + 6 + 12 + 24 + 48 + 60 + 60 + 60 + 60
  // = 333. The first eight expiries resend the INIT and the ninth gives up.
  EXPECT_EQ(*failed_at - start, seconds(333));
  auto failure = std::get<event::HandshakeFailed>(h->events.back()).reason;
  EXPECT_EQ(failure.to_string(), "handshake failed due to handshake failed (INIT ACK)");
  EXPECT_FALSE(h->a->poll());
  // After giving up, nothing is left to send and no timer is armed, so a caller driven by
  // poll_timeout() comes to rest.
  EXPECT_FALSE(h->a->poll_timeout());
}

TEST(AssociationSetup, OpenStreamTwiceFails) {
  auto h = Harness::server();
  // No handshake has run here: a stream can be opened before the association is established.
  ASSERT_TRUE(h->a->open_stream(9, PayloadProtocolIdentifier::Dcep));
  auto again = h->a->open_stream(9, PayloadProtocolIdentifier::Dcep);
  EXPECT_EQ(error_kind(again), ErrorKind::ErrStreamAlreadyExist);
  // Looking up an unknown stream reports an error and doesn't create it.
  EXPECT_EQ(error_kind(h->a->stream(10)), ErrorKind::ErrStreamNotExisted);
}

}  // namespace
}  // namespace qs::sctp
