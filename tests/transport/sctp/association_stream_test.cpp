// Streams (fragmentation, buffered amount, reading, closing), stream reset
// with RE-CONFIG, and the endpoint.
#include <gtest/gtest.h>

#include "harness.h"
#include "transport/sctp/endpoint.h"

namespace qs::sctp {
namespace {
using namespace testing;
using A = AssociationInternals;
using PPI = PayloadProtocolIdentifier;

// The config goes in before the handshake because Harness::server() takes it when it builds the
// harness. The association comes back after establish_server(), so a test can open streams, feed
// chunks and transmit straight away.
std::unique_ptr<Harness> established(TransportConfig config = {}) {
  auto h = Harness::server(config);
  h->establish_server();
  return h;
}

// ---- streams ------------------------------------------------------------------------

TEST(Streams, Fragmentation) {
  auto h = established();
  auto s = h->a->open_stream(1, PPI::Binary);
  // 3000 bytes are cut as 1132 + 1132 + 736. A full fragment plus the 16-byte DATA chunk header
  // and the 12-byte common header gives a 1160-byte packet.
  ASSERT_EQ(*s->write_chunk_with_ppi(Bytes::zeros(3000), PPI::Binary), 3000u);
  auto data = all_chunks<ChunkPayloadData>(h->transmit());
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0].user_data.size(), 1132u);
  EXPECT_EQ(data[1].user_data.size(), 1132u);
  EXPECT_EQ(data[2].user_data.size(), 736u);
  EXPECT_TRUE(data[0].beginning_fragment && !data[0].ending_fragment);
  EXPECT_TRUE(!data[1].beginning_fragment && !data[1].ending_fragment);
  EXPECT_TRUE(!data[2].beginning_fragment && data[2].ending_fragment);
  // The stream sequence number belongs to the message, not the fragment: all three pieces carry 0,
  // and next_ssn_out moves on by one for the whole write.
  for (const auto& d : data) EXPECT_EQ(d.stream_sequence_number, 0);
  EXPECT_EQ(A::stream_state(*h->a, 1)->next_ssn_out, 1);

  // From here the stream is unordered. A Binary message then uses up no sequence number, so
  // next_ssn_out stays at 1. A Dcep message is sent ordered regardless of the setting, and moves
  // it to 2.
  ASSERT_TRUE(s->set_reliability_params(true, ReliabilityType::Reliable, 0));
  ASSERT_TRUE(s->write_chunk_with_ppi(Bytes::zeros(10), PPI::Binary));
  EXPECT_EQ(A::stream_state(*h->a, 1)->next_ssn_out, 1);
  ASSERT_TRUE(s->write_chunk_with_ppi(Bytes::zeros(10), PPI::Dcep));
  EXPECT_EQ(A::stream_state(*h->a, 1)->next_ssn_out, 2);
  auto more = all_chunks<ChunkPayloadData>(h->transmit());
  ASSERT_EQ(more.size(), 2u);
  EXPECT_TRUE(more[0].unordered);
  EXPECT_FALSE(more[1].unordered);
}

TEST(Streams, MessageSizeLimitAndEmptyMessages) {
  TransportConfig config;
  config.max_message_size = 5000;
  auto h = established(config);
  auto s = h->a->open_stream(1, PPI::Binary);
  // The limit is inclusive: 5000 bytes pass and 5001 are refused.
  EXPECT_TRUE(s->write_chunk_with_ppi(Bytes::zeros(5000), PPI::Binary));
  EXPECT_EQ(error_kind(s->write_chunk_with_ppi(Bytes::zeros(5001), PPI::Binary)), ErrorKind::ErrOutboundPacketTooLarge);
  // An empty message succeeds with a count of 0 but queues nothing. Both next_ssn_out and the
  // buffered amount still reflect just the 5000-byte write, so the refused write left no trace
  // either.
  EXPECT_EQ(*s->write_chunk_with_ppi(Bytes(), PPI::Binary), 0u);
  EXPECT_EQ(A::stream_state(*h->a, 1)->next_ssn_out, 1);
  EXPECT_EQ(*s->buffered_amount(), 5000u);
}

TEST(Streams, BufferedAmountHighEvent) {
  auto h = established();
  auto s = h->a->open_stream(1, PPI::Binary);
  // The event marks the crossing of the threshold, not the state of being above it. 9000 stays
  // below, 9000 + 1000 = 10000 reaches it and fires, and 11000 is silent because the amount was
  // already high.
  ASSERT_TRUE(s->set_buffered_amount_high_threshold(10000));
  ASSERT_TRUE(s->write_chunk_with_ppi(Bytes::zeros(9000), PPI::Binary));
  EXPECT_TRUE(h->poll_events().empty());
  ASSERT_TRUE(s->write_chunk_with_ppi(Bytes::zeros(1000), PPI::Binary));
  auto events = h->poll_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<StreamEvent>(events[0]), StreamEvent(stream_event::BufferedAmountHigh{1}));
  ASSERT_TRUE(s->write_chunk_with_ppi(Bytes::zeros(1000), PPI::Binary));
  EXPECT_TRUE(h->poll_events().empty());
}

TEST(Streams, ReleasingMoreThanBufferedClampsToZero) {
  auto h = established();
  auto s = h->a->open_stream(1, PPI::Binary);
  ASSERT_TRUE(s->write_chunk_with_ppi(Bytes::zeros(2000), PPI::Binary));
  h->transmit();
  // Forces the counter below what is really in flight, so that the acknowledgement releases 2000
  // bytes from 1500. The result has to stop at 0 rather than go below it.
  A::stream_state(*h->a, 1)->buffered_amount = 1500;
  // The 2000 bytes went out as two fragments (1132 + 868), so the cumulative TSN must be the
  // initial one plus 1 to cover both. BytesAcknowledged still reports the full 2000, not the
  // clamped amount, and comes before BufferedAmountLow.
  h->feed({h->sack(h->my_initial_tsn + 1)});
  auto events = h->poll_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<StreamEvent>(events[0]), StreamEvent(stream_event::BytesAcknowledged{1, 2000}));
  EXPECT_EQ(std::get<StreamEvent>(events[1]), StreamEvent(stream_event::BufferedAmountLow{1}));
  EXPECT_EQ(*s->buffered_amount(), 0u);
}

TEST(Streams, WritesOutsideEstablished) {
  // A client that has not finished its handshake refuses the write with a state error, and the
  // refused bytes are not added to the buffered amount.
  auto client = Harness::client();
  auto s = client->a->open_stream(1, PPI::Binary);
  EXPECT_EQ(error_kind(s->write_chunk_with_ppi(Bytes::zeros(10), PPI::Binary)), ErrorKind::ErrPayloadDataStateNotExist);
  EXPECT_EQ(*s->buffered_amount(), 0u);

  auto h = established();
  auto t = h->a->open_stream(1, PPI::Binary);
  // Once the peer has sent SHUTDOWN, the stream itself counts as closed for writing, hence a
  // different error from the one before the handshake.
  h->feed({ChunkShutdown{h->peer_next_tsn - 1}});
  EXPECT_EQ(error_kind(t->write_chunk_with_ppi(Bytes::zeros(10), PPI::Binary)), ErrorKind::ErrStreamClosed);
}

TEST(Streams, CloseQueuesOneResetAndStopsReading) {
  auto h = established();
  auto s = h->a->open_stream(1, PPI::Binary);
  // Leaves 10 unread bytes on the stream. Closing discards them, which is why received_bytes is
  // back at 0 below although nothing was read.
  h->feed({h->data(h->peer_next_tsn, 1, 0, 10)});
  ASSERT_TRUE(s->close());
  // Closing twice is allowed: the second call succeeds without queuing another reset, so a single
  // RE-CONFIG goes out.
  ASSERT_TRUE(s->close());
  EXPECT_FALSE(s->is_writable());
  EXPECT_EQ(error_kind(s->read_sctp()), ErrorKind::ErrStreamClosed);
  EXPECT_EQ(error_kind(s->write_chunk_with_ppi(Bytes::zeros(1), PPI::Binary)), ErrorKind::ErrStreamClosed);
  EXPECT_EQ(A::received_bytes(*h->a), 0u);
  EXPECT_EQ(all_chunks<ChunkReconfig>(h->transmit()).size(), 1u);
}

TEST(Streams, CloseOutsideEstablishedReportsIt) {
  auto client = Harness::client();
  auto s = client->a->open_stream(1, PPI::Binary);
  // The first close reports that no reset can be sent in this state, yet it still shuts the stream
  // for writing. The second call then finds nothing left to do and succeeds.
  EXPECT_EQ(error_kind(s->close()), ErrorKind::ErrResetPacketInStateNotExist);
  EXPECT_FALSE(s->is_writable());
  EXPECT_TRUE(s->close());
}

// ---- stream reset -----------------------------------------------------------------------

ChunkReconfig reset_request(uint32_t rsn, uint32_t last_tsn, std::vector<uint16_t> ids) {
  // The 0 fills the response sequence number, as this request does not answer one of ours.
  // last_tsn decides the outcome: the reset is performed only once everything up to that TSN has
  // been received or skipped.
  return ChunkReconfig{Param{ParamOutgoingResetRequest{rsn, 0, last_tsn, std::move(ids)}}, std::nullopt};
}

TEST(StreamReset, PeerRequestIsPerformedAndAnsweredWithOurOwn) {
  auto h = established();
  ASSERT_TRUE(h->a->open_stream(1, PPI::Binary));
  ASSERT_TRUE(h->a->open_stream(3, PPI::Binary));
  // peer_next_tsn - 1 is the last TSN already accounted for, so there is nothing to wait for and
  // the reset is performed at once.
  h->feed({reset_request(77, h->peer_next_tsn - 1, {1, 3})});
  auto events = h->poll_events();
  EXPECT_EQ(closed_reason(events, 1)->kind, AssociationError::Kind::ResetByPeer);
  EXPECT_EQ(closed_reason(events, 3)->kind, AssociationError::Kind::ResetByPeer);
  auto reconfigs = all_chunks<ChunkReconfig>(h->transmit());
  ASSERT_EQ(reconfigs.size(), 2u);
  // Our own request precedes the response in the output. It resets our outgoing side of the same
  // streams, and repeats 77 to tie it to the peer's request.
  const auto& own = std::get<ParamOutgoingResetRequest>(*reconfigs[0].param_a);
  EXPECT_EQ(own.stream_identifiers, (std::vector<uint16_t>{1, 3}));
  EXPECT_EQ(own.reconfig_response_sequence_number, 77u);
  // No DATA has been sent yet, so the last assigned TSN is one below the initial TSN. Request
  // sequence numbers start at the initial TSN itself.
  EXPECT_EQ(own.sender_last_tsn, h->my_initial_tsn - 1);
  EXPECT_EQ(own.reconfig_request_sequence_number, h->my_initial_tsn);
  const auto& response = std::get<ParamReconfigResponse>(*reconfigs[1].param_a);
  EXPECT_EQ(response.reconfig_response_sequence_number, 77u);
  EXPECT_EQ(response.result, ReconfigResult::SuccessPerformed);
  // Our request stays outstanding until the peer answers it; sending it does not remove it.
  EXPECT_EQ(A::reconfigs(*h->a), 1u);
}

TEST(StreamReset, UnknownStreamsOnlyGetAResponse) {
  auto h = established();
  // Neither stream was opened here, so there is nothing to close and no outgoing side to reset.
  // The peer is still told of success, since an unanswered request would be retransmitted.
  h->feed({reset_request(5, h->peer_next_tsn - 1, {1, 3})});
  EXPECT_TRUE(h->poll_events().empty());
  auto reconfigs = all_chunks<ChunkReconfig>(h->transmit());
  ASSERT_EQ(reconfigs.size(), 1u);
  EXPECT_EQ(std::get<ParamReconfigResponse>(*reconfigs[0].param_a).result, ReconfigResult::SuccessPerformed);
}

TEST(StreamReset, RequestWaitsForThePeersLastData) {
  auto h = established();
  ASSERT_TRUE(h->a->open_stream(1, PPI::Binary));
  // The last TSN named is the next one expected, so one DATA chunk is still missing. The request
  // is remembered, answered with InProgress, and the stream stays open for now.
  h->feed({reset_request(9, h->peer_next_tsn, {1})});
  auto first = all_chunks<ChunkReconfig>(h->transmit());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(std::get<ParamReconfigResponse>(*first[0].param_a).result, ReconfigResult::InProgress);
  EXPECT_FALSE(closed_reason(h->poll_events(), 1));
  // This chunk fills the gap, and its arrival alone completes the waiting request; the peer does
  // not have to repeat it.
  h->feed({h->data(h->peer_next_tsn, 1, 0, 10)});
  EXPECT_EQ(closed_reason(h->poll_events(), 1)->kind, AssociationError::Kind::ResetByPeer);
  // Our own outgoing side of the stream is reset in reply, then the
  // request is answered.
  auto second = all_chunks<ChunkReconfig>(h->transmit());
  ASSERT_EQ(second.size(), 2u);
  const auto& own = std::get<ParamOutgoingResetRequest>(*second[0].param_a);
  EXPECT_EQ(own.stream_identifiers, (std::vector<uint16_t>{1}));
  EXPECT_EQ(own.reconfig_response_sequence_number, 9u);
  EXPECT_EQ(std::get<ParamReconfigResponse>(*second[1].param_a).result, ReconfigResult::SuccessPerformed);
  // A completed request leaves the waiting table, which keeps room for later ones.
  EXPECT_EQ(A::reconfig_requests(*h->a), 0u);
}

TEST(StreamReset, WaitingPeerRequestsAreBounded) {
  auto h = established();
  // The last TSN lies well ahead of what has arrived, so none of the 40 requests can complete and
  // they pile up. Storage stops at 16, but each request still gets its own answer: the first is
  // InProgress, the fortieth is refused.
  for (uint32_t rsn = 1; rsn <= 40; ++rsn) h->feed({reset_request(rsn, h->peer_next_tsn + 10, {1})});
  EXPECT_EQ(A::reconfig_requests(*h->a), 16u);
  auto out = all_chunks<ChunkReconfig>(h->transmit());
  ASSERT_EQ(out.size(), 40u);
  EXPECT_EQ(std::get<ParamReconfigResponse>(*out[0].param_a).result, ReconfigResult::InProgress);
  EXPECT_EQ(std::get<ParamReconfigResponse>(*out[39].param_a).result, ReconfigResult::ErrorRequestAlreadyInProgress);
  // A retransmission of a waiting one is still answered as before.
  h->feed({reset_request(3, h->peer_next_tsn + 10, {1})});
  auto again = all_chunks<ChunkReconfig>(h->transmit());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(std::get<ParamReconfigResponse>(*again[0].param_a).result, ReconfigResult::InProgress);
}

TEST(StreamReset, SenderLastTsnComparisonWraps) {
  auto h = Harness::server();
  // Must be set before establish_server(), so that the handshake starts the peer's numbering just
  // below the 32-bit wrap.
  h->peer_next_tsn = 4294967281u;  // peer_last_tsn 4294967280
  h->establish_server();
  ASSERT_TRUE(h->a->open_stream(1, PPI::Binary));
  // TSN 2 lies 18 after 4294967280 once the counter wraps (16 steps to 0, then 2 more), so data is
  // still outstanding. A plain integer comparison would take 2 as long since received and reset
  // the stream too early.
  h->feed({reset_request(1, 2, {1})});
  auto r = all_chunks<ChunkReconfig>(h->transmit());
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(std::get<ParamReconfigResponse>(*r[0].param_a).result, ReconfigResult::InProgress);
}

TEST(StreamReset, ForwardTsnPastTheLastDataCompletesAWaitingRequest) {
  auto h = established();
  ASSERT_TRUE(h->a->open_stream(1, PPI::Binary));
  // Three TSNs are missing: peer_next_tsn, + 1 and + 2.
  h->feed({reset_request(9, h->peer_next_tsn + 2, {1})});
  h->transmit();
  // FORWARD TSN skips all three without any DATA arriving. Moving the cumulative TSN has to
  // recheck waiting requests just as received data does, or this one would wait forever.
  h->feed({ChunkForwardTsn{h->peer_next_tsn + 2, {}}});
  EXPECT_EQ(closed_reason(h->poll_events(), 1)->kind, AssociationError::Kind::ResetByPeer);
}

TEST(StreamReset, AnyResponseEndsOurRequestAndTheLastStopsTheTimer) {
  auto h = established();
  auto s = h->a->open_stream(1, PPI::Binary);
  ASSERT_TRUE(s->close());
  auto out = all_chunks<ChunkReconfig>(h->transmit());
  ASSERT_EQ(out.size(), 1u);
  // The response is matched by sequence number, so the test takes the number from the request
  // actually sent.
  uint32_t rsn = std::get<ParamOutgoingResetRequest>(*out[0].param_a).reconfig_request_sequence_number;
  EXPECT_TRUE(A::timers(*h->a).is_running(TimerId::Reconfig));
  // Even Denied finishes the exchange: the request is dropped rather than retried. As no other
  // request is outstanding, the timer stops with it.
  h->feed({ChunkReconfig{Param{ParamReconfigResponse{rsn, ReconfigResult::Denied}}, std::nullopt}});
  EXPECT_EQ(A::reconfigs(*h->a), 0u);
  EXPECT_FALSE(A::timers(*h->a).is_running(TimerId::Reconfig));
}

TEST(StreamReset, UnsupportedParameterClosesTheAssociation) {
  auto h = established();
  // A parameter carried as ParamUnknown is fatal here: the association is already Closed when
  // feed() returns.
  h->feed({ChunkReconfig{Param{ParamUnknown{param_code::kAddOutgoingStreams | 0x8000, Bytes::zeros(8)}}, std::nullopt}});
  EXPECT_EQ(h->a->state(), AssociationState::Closed);
}

TEST(StreamReset, TwoClosesMakeOneRequestInQueueOrder) {
  auto h = established();
  auto a = h->a->open_stream(4, PPI::Binary);
  auto b = h->a->open_stream(2, PPI::Binary);
  // Both closes happen before anything is transmitted, so they are gathered into one request. The
  // ids keep the order of closing, 4 then 2, and are not sorted.
  ASSERT_TRUE(a->close());
  ASSERT_TRUE(b->close());
  auto out = all_chunks<ChunkReconfig>(h->transmit());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<ParamOutgoingResetRequest>(*out[0].param_a).stream_identifiers, (std::vector<uint16_t>{4, 2}));
}

TEST(StreamReset, UnansweredRequestIsSentAtMostFiveTimesMore) {
  auto h = established();
  auto s = h->a->open_stream(1, PPI::Binary);
  ASSERT_TRUE(s->close());
  EXPECT_EQ(all_chunks<ChunkReconfig>(h->transmit()).size(), 1u);
  int resent = 0;
  // Each round jumps the clock to the next deadline, so no real time passes. 20 rounds leave room
  // for far more than five resends, so a missing limit would show up in the count.
  for (int i = 0; i < 20; ++i) {
    auto deadline = h->a->poll_timeout();
    if (!deadline) break;
    h->now = *deadline;
    h->a->handle_timeout(h->now);
    resent += int(all_chunks<ChunkReconfig>(h->transmit()).size());
  }
  EXPECT_EQ(resent, 5);
  // Giving up ends the resending but does not discard the request, which still counts as
  // outstanding.
  EXPECT_EQ(A::reconfigs(*h->a), 1u);
}

// ---- endpoint ---------------------------------------------------------------------------

Bytes init_packet(uint32_t initiate_tag, uint32_t verification_tag = 0) {
  // An INIT must travel with verification tag 0, hence the default; another value builds a packet
  // that has to be refused. Window and stream counts are nonzero so that the INIT itself passes
  // its checks.
  ChunkInit init;
  init.initiate_tag = initiate_tag;
  init.advertised_receiver_window_credit = 65536;
  init.num_inbound_streams = init.num_outbound_streams = 16;
  init.initial_tsn = 1;
  init.set_supported_extensions();
  return *Packet{5000, 5000, verification_tag, {init}}.marshal();
}

std::unique_ptr<Endpoint> server_endpoint(uint32_t max_associations = 100000) {
  // Having a ServerConfig is what lets the endpoint accept incoming associations. The limit is a
  // parameter so that tests can fill the endpoint with one or two.
  auto config = std::make_shared<ServerConfig>();
  config->transport = std::make_shared<const TransportConfig>();
  config->concurrent_associations = max_associations;
  return std::make_unique<Endpoint>(loopback(5000), qs::transport::TransportProtocol::UDP, nullptr, config);
}

TEST(Endpoint, DropsUndecodableAndUnroutablePackets) {
  auto e = server_endpoint();
  Instant now{};
  // Eight bytes cannot hold the 12-byte common header, so decoding fails. The second packet
  // decodes, but tag 1234 belongs to no association and DATA cannot create one.
  EXPECT_FALSE(e->handle(now, loopback(1), std::nullopt, Bytes::zeros(8)));
  ChunkPayloadData d;
  d.user_data = Bytes::zeros(4);
  EXPECT_FALSE(e->handle(now, loopback(1), std::nullopt, *Packet{5000, 5000, 1234, {d}}.marshal()));
  EXPECT_EQ(e->association_count(), 0u);
}

TEST(Endpoint, FreshInitCreatesAnAnsweredAssociation) {
  auto e = server_endpoint();
  Instant now{};
  auto r = e->handle(now, loopback(1), std::nullopt, init_packet(0xAB));
  ASSERT_TRUE(r && r->association);
  EXPECT_EQ(A::control_queue_size(*r->association), 1u);
  // The tag we chose doubles as the local id, by which later packets from the peer find their
  // association.
  uint32_t tag = r->association->my_verification_tag();
  EXPECT_TRUE(e->has_local_id(tag));
  // A COOKIE ECHO carrying that tag is routed to it.
  auto echo = e->handle(now, loopback(1), std::nullopt, *Packet{5000, 5000, tag, {ChunkCookieEcho{}}}.marshal());
  ASSERT_TRUE(echo && echo->event);
  EXPECT_EQ(echo->handle, r->handle);
}

TEST(Endpoint, RetransmittedInitReachesTheFirstAssociation) {
  auto e = server_endpoint();
  Instant now{};
  auto first = e->handle(now, loopback(1), std::nullopt, init_packet(0xAB));
  ASSERT_TRUE(first && first->association);
  // A repeated INIT still has verification tag 0, so it cannot be found by local id. The initiate
  // tag tells INITs from one address apart: 0xAB twice is one association, while tags 1 and 2 in
  // AssociationLimitAndSlotReuse make two.
  auto again = e->handle(now, loopback(1), std::nullopt, init_packet(0xAB));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->association);
  ASSERT_TRUE(again->event);
  EXPECT_EQ(again->handle, first->handle);
  EXPECT_EQ(e->association_count(), 1u);
  // The endpoint only routes; the caller has to pass the event on. The association then queues a
  // second answer beside the first, which was never transmitted.
  first->association->handle_event(std::move(*again->event));
  EXPECT_EQ(A::control_queue_size(*first->association), 2u);
}

TEST(Endpoint, InitTheNewAssociationRefusesLeavesNothingBehind) {
  // Each of these INITs would create an association that refuses the very
  // packet that made it, answers nothing and could never be used.
  ChunkInit tag_zero;  // initiate tag 0 fails the INIT check
  tag_zero.advertised_receiver_window_credit = 65536;
  tag_zero.num_inbound_streams = tag_zero.num_outbound_streams = 16;
  // Differs from tag_zero by a valid tag, so the DATA chunk beside it is the sole reason for
  // refusal.
  ChunkInit bundled = tag_zero;
  bundled.initiate_tag = 0xAB;
  ChunkPayloadData d;
  d.user_data = Bytes::zeros(4);
  struct Case {
    const char* what;
    Bytes packet;
  };
  const Case cases[] = {
      {"nonzero verification tag", init_packet(0xAB, 0x1234)},
      {"initiate tag 0", *Packet{5000, 5000, 0, {tag_zero}}.marshal()},
      {"INIT bundled with DATA", *Packet{5000, 5000, 0, {bundled, d}}.marshal()},
  };
  for (const auto& c : cases) {
    // With a limit of 1, an association left over from the refused packet would occupy the only
    // slot and make the proper INIT below fail.
    auto e = server_endpoint(1);
    EXPECT_FALSE(e->handle(Instant{}, loopback(1), std::nullopt, c.packet)) << c.what;
    EXPECT_EQ(e->association_count(), 0u) << c.what;
    // The slot and the id are free again: a proper INIT is still accepted.
    auto ok = e->handle(Instant{}, loopback(1), std::nullopt, init_packet(0xCD));
    ASSERT_TRUE(ok && ok->association) << c.what;
    EXPECT_EQ(ok->handle, 0u) << c.what;
    EXPECT_EQ(e->association_count(), 1u) << c.what;
  }
}

TEST(Endpoint, WithoutServerConfigNothingIsAccepted) {
  Endpoint e(loopback(5000), qs::transport::TransportProtocol::UDP, nullptr, nullptr);
  // An endpoint without a ServerConfig can still open associations itself, as the Connect test
  // does; it just ignores incoming INITs.
  EXPECT_FALSE(e.handle(Instant{}, loopback(1), std::nullopt, init_packet(0xAB)));
  EXPECT_EQ(e.association_count(), 0u);
}

TEST(Endpoint, AssociationLimitAndSlotReuse) {
  auto e = server_endpoint(2);
  Instant now{};
  auto a = e->handle(now, loopback(1), std::nullopt, init_packet(1));
  auto b = e->handle(now, loopback(1), std::nullopt, init_packet(2));
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(e->handle(now, loopback(1), std::nullopt, init_packet(3)));
  // Gives the slot and the local id back to the endpoint. The association object belongs to the
  // caller and outlives this, so its tag can still be read on the next line.
  e->handle_event(a->handle);
  EXPECT_FALSE(e->has_local_id(a->association->my_verification_tag()));
  auto c = e->handle(now, loopback(1), std::nullopt, init_packet(3));
  ASSERT_TRUE(c && c->association);
  // Handles are reused, so an old handle must not be kept after its association is released: it
  // would now name the new one.
  EXPECT_EQ(c->handle, a->handle);
}

TEST(Endpoint, Connect) {
  const Instant now{};
  Endpoint e(loopback(5000), qs::transport::TransportProtocol::UDP, nullptr, nullptr);
  // Port 0 is rejected before an association is made.
  auto bad = e.connect(now, std::make_shared<const TransportConfig>(), loopback(0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "invalid remote address: 127.0.0.1:0");
  auto ok = e.connect(now, std::make_shared<const TransportConfig>(), loopback(5000));
  ASSERT_TRUE(ok);
  // The id is registered before any packet is sent, so the peer's INIT ACK can be routed when it
  // arrives.
  EXPECT_TRUE(e.has_local_id(ok->association->my_verification_tag()));
  EXPECT_EQ(ok->association->state(), AssociationState::CookieWait);
  // The INIT's retransmission timer runs from the caller's time.
  const auto deadline = ok->association->poll_timeout();
  ASSERT_TRUE(deadline);
  EXPECT_GT(*deadline, now);
  // The time passed in is the default Instant, so the upper bound is meant to expose a deadline
  // counted from some other clock.
  EXPECT_LT(*deadline, now + std::chrono::minutes(2));
}

TEST(Endpoint, TakenIdsAreDrawnAgain) {
  struct Fixed : AssociationIdGenerator {
    // The first connect takes 7. The second draws 7 again, which is in use, then 0, which is not a
    // valid tag, and settles on 9.
    std::vector<uint32_t> ids{7, 7, 0, 9};
    size_t next = 0;
    // The modulo starts the list over, so extra draws stay within bounds.
    uint32_t generate_aid() override { return ids[next++ % ids.size()]; }
    std::optional<std::chrono::milliseconds> aid_lifetime() const override { return std::nullopt; }
  };
  auto config = std::make_shared<EndpointConfig>();
  config->aid_generator_factory = [] { return std::make_unique<Fixed>(); };
  Endpoint e(loopback(5000), qs::transport::TransportProtocol::UDP, config, nullptr);
  auto first = e.connect(Instant{}, std::make_shared<const TransportConfig>(), loopback(5000));
  auto second = e.connect(Instant{}, std::make_shared<const TransportConfig>(), loopback(5000));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->association->my_verification_tag(), 7u);
  EXPECT_EQ(second->association->my_verification_tag(), 9u);
}

}  // namespace
}  // namespace qs::sctp
