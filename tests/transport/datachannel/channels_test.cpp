// Two data-channel cores in memory: the viewer's four channels with their
// options, messages of every kind both ways, unordered channels without
// retransmissions under loss, closing from either side, buffered amounts,
// negotiated channels and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "pair.h"

namespace qs::datachannel {
namespace {

using testing::Pair;
using namespace std::chrono_literals;

// Exercises two data-channel cores, client and server, joined by the in-memory link of `Pair`. A
// test opens channels, sends or closes on a core, lets the link run for a while, then compares the
// events and messages gathered at each side. These gather from the start of the test, so later
// counts include earlier ones. Loss comes from a rate on the link or from a hook that picks single
// datagrams to drop. Most tests begin with the viewer's four channels, opened on the client before
// the association exists.
struct ViewerChannel {
  const char* label;
  Reliability reliability;
};

// The viewer creates these, in this order.
const std::vector<ViewerChannel> kViewerChannels = {
    {"exchange", {}},
    {"motion-v1", {false, 0, std::nullopt}},
    {"input", {}},
    {"control", {}},
};

// Opens the viewer's channels on the client (before the association is up,
// as the viewer does before its offer is answered) and connects.
std::vector<uint16_t> open_viewer_channels(Pair& p) {
  // Ids come back in the order of kViewerChannels, so tests pick a channel by position: 0
  // exchange, 1 motion-v1, 2 input, 3 control.
  std::vector<uint16_t> ids;
  for (const auto& c : kViewerChannels) {
    auto id = p.client.core->open(ChannelInit{c.label, "", c.reliability, kPriorityNormal, std::nullopt});
    EXPECT_TRUE(id) << id.error().to_string();
    ids.push_back(*id);
  }
  // Connecting comes after the opens, so the channels have to wait in the core and be announced
  // once the association is up.
  p.connect();
  return ids;
}

TEST(Channels, ViewerChannelsOpenWithTheirOptions) {
  Pair p;
  std::vector<uint16_t> ids = open_viewer_channels(p);
  // The DTLS client takes even stream ids.
  EXPECT_EQ(ids, (std::vector<uint16_t>{0, 2, 4, 6}));
  EXPECT_EQ(Pair::all<event::Connected>(p.server).size(), 1u);
  auto incoming = Pair::all<event::IncomingChannel>(p.server);
  ASSERT_EQ(incoming.size(), 4u);
  // Both lists are in creation order, so entry i on the server is the channel the client opened as
  // ids[i], under the same stream id.
  for (size_t i = 0; i < kViewerChannels.size(); ++i) {
    auto info = p.server.core->info(incoming[i].id);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->label, kViewerChannels[i].label);  // announced in creation order
    EXPECT_EQ(info->id, ids[i]);
    EXPECT_EQ(info->reliability, kViewerChannels[i].reliability);
    EXPECT_EQ(info->protocol, "");
    EXPECT_TRUE(info->remote);
    EXPECT_EQ(info->state, ChannelState::Open);
    EXPECT_EQ(p.client.core->info(ids[i])->state, ChannelState::Open);
  }
  // Each side reports an open for each channel, the one that created it as well as the one that
  // was told of it.
  EXPECT_EQ(Pair::all<event::ChannelOpen>(p.client).size(), 4u);
  EXPECT_EQ(Pair::all<event::ChannelOpen>(p.server).size(), 4u);
  EXPECT_EQ(p.server.core->stats().dcep_errors, 0u);

  // The server's own channels take odd ids.
  auto a = p.server.core->open(ChannelInit{"video-v1", "", {}, kPriorityNormal, std::nullopt});
  auto b = p.server.core->open(ChannelInit{"extra", "", {}, kPriorityNormal, std::nullopt});
  // Odd ids start at 1 although 0, 2, 4 and 6 are taken: the two sides draw from separate halves
  // and cannot collide when both open at once.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, 1);
  EXPECT_EQ(*b, 3);
  p.run();
  ASSERT_TRUE(Pair::incoming(p.client, "video-v1"));
  EXPECT_EQ(*Pair::incoming(p.client, "video-v1"), 1);
}

TEST(Channels, MessagesOfEveryKindBothWays) {
  Pair p;
  std::vector<uint16_t> ids = open_viewer_channels(p);
  uint16_t control = ids[3];
  // SCTP cannot carry an empty user message, so the empty text and the empty bytes test that both
  // still arrive, and as the kind they were sent. The comparison below covers kind, content and
  // order.
  std::vector<Message> sent = {Message::text("{\"type\":\"hello\"}"), Message::bytes({0, 1, 2, 255}),
                               Message::text(""), Message::bytes({}),
                               Message::bytes(std::vector<uint8_t>(100000, 0x5a))};  // many fragments
  for (const auto& m : sent) ASSERT_TRUE(p.client.core->send(control, m));
  p.run();
  EXPECT_EQ(Pair::messages(p.server, control), sent);
  for (const auto& m : sent) ASSERT_TRUE(p.server.core->send(control, m));
  p.run();
  EXPECT_EQ(Pair::messages(p.client, control), sent);
  // Five each way. The handshake messages that opened the four channels are not counted.
  EXPECT_EQ(p.client.core->stats().messages_sent, sent.size());
  EXPECT_EQ(p.client.core->stats().messages_received, sent.size());
}

TEST(Channels, ReliableChannelsDeliverEverythingInOrderUnderLoss) {
  Pair p;
  std::vector<uint16_t> ids = open_viewer_channels(p);
  // Set after connecting, so that only the traffic below meets the loss.
  p.loss = 0.2;
  std::vector<Message> sent;
  for (int i = 0; i < 300; ++i) {
    sent.push_back(Message::text("edge " + std::to_string(i)));
    ASSERT_TRUE(p.client.core->send(ids[2], sent.back()));
    // 15 bursts of 20 messages, with 50 ms for the link after each, so that losses and
    // retransmissions mix with new sends.
    if (i % 20 == 19) p.run(50ms);
  }
  p.run(60s);
  EXPECT_EQ(Pair::messages(p.server, ids[2]), sent);
}

TEST(Channels, UnorderedWithoutRetransmissionsLosesButNeverRepeats) {
  Pair p;
  // motion-v1 is unordered with 0 retransmissions, so a lost message is given up at once.
  std::vector<uint16_t> ids = open_viewer_channels(p);
  uint16_t motion = ids[1];
  p.loss = 0.2;
  constexpr int kCount = 400;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(p.client.core->send(motion, Message::text(std::to_string(i))));
    // 40 bursts of 10 spread the messages over many datagrams; in a few large ones a single loss
    // would take a big share and upset the bounds below.
    if (i % 10 == 9) p.run(20ms);
  }
  p.run(60s);
  auto got = Pair::messages(p.server, motion);
  // Each text is a different number, so a set smaller than the list means a repeat. Order is not
  // checked, as the channel promises none.
  std::set<std::string> distinct;
  for (const auto& m : got) distinct.insert(std::string(m.as_text()));
  EXPECT_EQ(distinct.size(), got.size()) << "a message arrived twice";
  EXPECT_LT(got.size(), size_t(kCount)) << "nothing was lost at 20 % loss";
  // Together with the check above this asks for 201 to 399 of the 400 messages: some loss, but not
  // a channel that has stalled.
  EXPECT_GT(got.size(), size_t(kCount) / 2);
  // Nothing waits for retransmission: the sender's buffer is empty again.
  EXPECT_EQ(*p.client.core->buffered_amount(motion), 0u);
  // The reliable channel beside it still gets everything.
  ASSERT_TRUE(p.client.core->send(ids[0], Message::text("after")));
  // The loss is still 20 % here, so this message may need retransmitting to arrive.
  p.run(60s);
  EXPECT_EQ(Pair::messages(p.server, ids[0]), (std::vector<Message>{Message::text("after")}));
}

// True when an SCTP packet carries a DATA chunk.
bool has_data_chunk(const std::vector<uint8_t>& d) {
  // Chunks start after the 12-byte common header. Each has a type, flags and a big-endian 16-bit
  // length; the loop condition keeps these four bytes inside the datagram. Type 0 is DATA.
  for (size_t at = 12; at + 4 <= d.size();) {
    if (d[at] == 0) return true;
    size_t length = size_t(d[at + 2]) << 8 | d[at + 3];
    // The length counts the chunk's own 4-byte header, so a smaller one is malformed; a length of
    // 0 would keep the loop on the same spot for ever.
    if (length < 4) return false;
    // Chunks are padded to 4 bytes and the length leaves the padding out: a length of 17 moves on
    // by 20.
    at += (length + 3) & ~size_t(3);
  }
  return false;
}

TEST(Channels, UnorderedChannelMessagesBeforeTheAckDoNotOvertakeTheOpen) {
  Pair p;
  p.connect();
  // The OPEN is lost once; the messages sent right after it arrive first.
  bool lose_next = true;
  // No channel exists yet, so the first DATA chunk towards the server is the OPEN. Datagrams
  // without DATA pass and do not use up the one loss.
  p.drop_to_server = [&](const std::vector<uint8_t>& d) {
    if (!lose_next || !has_data_chunk(d)) return false;
    lose_next = false;
    return true;
  };
  auto id = p.client.core->open(ChannelInit{"motion-v1", "", {false, 0, std::nullopt}, kPriorityNormal, std::nullopt});
  ASSERT_TRUE(id);
  // Lets the OPEN leave and be dropped on its own, before there are messages that could share its
  // datagram. The check below confirms that the drop took place.
  p.run(1ms);
  ASSERT_FALSE(lose_next);
  std::vector<Message> sent;
  for (int i = 0; i < 5; ++i) {
    sent.push_back(Message::text(std::to_string(i)));
    ASSERT_TRUE(p.client.core->send(*id, sent.back()));
  }
  p.run(30s);
  // The OPEN was retransmitted, and the server learned of the channel under the id the client
  // chose.
  EXPECT_EQ(Pair::incoming(p.server, "motion-v1"), *id);
  // Sent ordered until the ACK: held back until the OPEN came, none dropped.
  EXPECT_EQ(Pair::messages(p.server, *id), sent);
  EXPECT_EQ(p.server.core->stats().dropped_messages, 0u);
  // After the ACK the channel is unordered and without retransmissions: a
  // lost message stays lost once the link is back.
  p.loss = 1.0;
  ASSERT_TRUE(p.client.core->send(*id, Message::text("gone")));
  // Time for "gone" to leave while the link drops everything; restoring the link first would let
  // it through.
  p.run(1ms);
  p.loss = 0;
  ASSERT_TRUE(p.client.core->send(*id, Message::text("next")));
  p.run(30s);
  auto got = Pair::messages(p.server, *id);
  // The five from before plus "next"; "gone" is missing.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got.back(), Message::text("next"));
  // A message given up no longer counts as buffered.
  EXPECT_EQ(*p.client.core->buffered_amount(*id), 0u);
}

// One row for each side that may close. The name becomes the suffix of the test's name, so it must
// keep to letters, digits and underscores.
struct CloseCase {
  const char* name;
  bool by_client;
};

class Close : public ::testing::TestWithParam<CloseCase> {};

TEST_P(Close, FromEitherSideClosesBothAndKeepsTheLastMessages) {
  Pair p;
  std::vector<uint16_t> ids = open_viewer_channels(p);
  uint16_t exchange = ids[0];
  Pair::Side& closer = GetParam().by_client ? p.client : p.server;
  Pair::Side& other = GetParam().by_client ? p.server : p.client;
  // The last messages go out together with the reset.
  ASSERT_TRUE(closer.core->send(exchange, Message::text("last 1")));
  ASSERT_TRUE(closer.core->send(exchange, Message::text("last 2")));
  ASSERT_TRUE(closer.core->close(exchange));
  // The state changes within close() itself, before the link has run, so a send right after it is
  // refused while the two queued messages still go out.
  EXPECT_EQ(closer.core->info(exchange)->state, ChannelState::Closing);
  auto refused = closer.core->send(exchange, Message::text("too late"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "channel 0 is closing");
  p.run();
  EXPECT_EQ(Pair::messages(other, exchange), (std::vector<Message>{Message::text("last 1"), Message::text("last 2")}));
  // Closer and peer end alike: exactly one closed event each, and the channel is no longer known
  // to the core.
  for (Pair::Side* s : {&p.client, &p.server}) {
    auto closed = Pair::all<event::ChannelClosed>(*s);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].id, exchange);
    EXPECT_FALSE(s->core->info(exchange));
  }
  // The other channels go on.
  ASSERT_TRUE(p.client.core->send(ids[3], Message::text("still here")));
  p.run();
  EXPECT_EQ(Pair::messages(p.server, ids[3]).size(), 1u);
  // The closed stream's id is free again for a new channel.
  auto again = p.client.core->open(ChannelInit{"exchange", "", {}, kPriorityNormal, std::nullopt});
  ASSERT_TRUE(again);
  // The freed 0 is taken again rather than the next unused even id, 8.
  EXPECT_EQ(*again, exchange);
  p.run();
  // The four first channels and the reopened one, announced to the server as new.
  EXPECT_EQ(Pair::all<event::IncomingChannel>(p.server).size(), 5u);
}

// The last message is lost once and comes again after the reset request:
// the reset then happens as the message arrives, and the message is still
// delivered.
TEST_P(Close, LastMessageOvertakenByTheResetIsDelivered) {
  Pair p;
  std::vector<uint16_t> ids = open_viewer_channels(p);
  bool by_client = GetParam().by_client;
  Pair::Side& closer = by_client ? p.client : p.server;
  Pair::Side& other = by_client ? p.server : p.client;
  bool lose_next = true;
  // The hook for the direction in which the closer's data travels; the other direction stays
  // whole.
  auto& drop = by_client ? p.drop_to_server : p.drop_to_client;
  // Drops the first datagram with DATA and lets the later ones pass, the retransmission among
  // them.
  drop = [&](const std::vector<uint8_t>& d) {
    if (!lose_next || !has_data_chunk(d)) return false;
    lose_next = false;
    return true;
  };
  ASSERT_TRUE(closer.core->send(ids[0], Message::text("last")));
  // The message has to be sent and lost before close() is called, or the reset could not get ahead
  // of it.
  p.run(1ms);
  ASSERT_FALSE(lose_next);
  ASSERT_TRUE(closer.core->close(ids[0]));
  // Long enough for the retransmission, which the reset has to wait for.
  p.run(30s);
  EXPECT_EQ(Pair::messages(other, ids[0]), (std::vector<Message>{Message::text("last")}));
  // The late message must not lead to a second close event on either side.
  EXPECT_EQ(Pair::all<event::ChannelClosed>(other).size(), 1u);
  EXPECT_EQ(Pair::all<event::ChannelClosed>(closer).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Sides, Close, ::testing::Values(CloseCase{"ByClient", true}, CloseCase{"ByServer", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Channels, BufferedAmountFallsToTheLowThreshold) {
  Pair p;
  std::vector<uint16_t> ids = open_viewer_channels(p);
  uint16_t exchange = ids[0];
  ASSERT_TRUE(p.client.core->set_buffered_amount_low_threshold(exchange, 16 * 1024));
  // The link does not run between these sends, so 8 x 16384 = 131072 bytes stay buffered, well
  // above the threshold of 16384.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(p.client.core->send(exchange, Message::bytes(std::vector<uint8_t>(16384))));
  EXPECT_EQ(*p.client.core->buffered_amount(exchange), 8u * 16384);
  p.run();
  EXPECT_EQ(*p.client.core->buffered_amount(exchange), 0u);
  auto low = Pair::all<event::BufferedAmountLow>(p.client);
  ASSERT_EQ(low.size(), 1u);  // one crossing
  EXPECT_EQ(low[0].id, exchange);
  EXPECT_EQ(Pair::messages(p.server, exchange).size(), 8u);
}

TEST(Channels, NegotiatedChannelsNeedNoHandshake) {
  Pair p;
  p.connect();
  // Both sides open with the same explicit id, 10, so nothing is announced. An explicit id need
  // not follow the odd and even split: the server uses an even one here. The 500 ms limits a
  // message's lifetime in place of a retransmission count.
  ChannelInit init{"telemetry", "", {false, std::nullopt, std::chrono::milliseconds(500)}, kPriorityNormal, 10};
  // The server opens and sends first; its message waits for the client's channel.
  ASSERT_TRUE(p.server.core->open(init));
  ASSERT_TRUE(p.server.core->send(10, Message::text("early")));
  p.run();
  // The message has reached the client's side by now, but an unknown stream must not make up an
  // incoming channel.
  EXPECT_TRUE(Pair::all<event::IncomingChannel>(p.client).empty());
  auto id = p.client.core->open(init);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 10);
  p.run();
  // Opening the channel releases what was waiting for it.
  EXPECT_EQ(Pair::messages(p.client, 10), (std::vector<Message>{Message::text("early")}));
  ASSERT_TRUE(p.client.core->send(10, Message::text("reply")));
  p.run();
  EXPECT_EQ(Pair::messages(p.server, 10), (std::vector<Message>{Message::text("reply")}));
  EXPECT_TRUE(p.client.core->info(10)->negotiated);
  EXPECT_EQ(p.client.core->stats().dcep_errors + p.server.core->stats().dcep_errors, 0u);
}

TEST(Channels, Refusals) {
  ChannelsConfig small;
  // The limit stands for what the peer accepts; 1001 bytes below is one too many.
  small.remote_max_message_size = 1000;
  Pair p(small);
  auto early = p.client.core->open(ChannelInit{"input", "", {}, kPriorityNormal, std::nullopt});
  ASSERT_TRUE(early);
  // Opening before the association is up is allowed, sending is not.
  auto not_yet = p.client.core->send(*early, Message::text("x"));
  ASSERT_FALSE(not_yet);
  EXPECT_EQ(not_yet.error().to_string(), "channel 0 is connecting");
  p.connect();
  auto big = p.client.core->send(*early, Message::bytes(std::vector<uint8_t>(1001)));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().to_string(), "message of 1001 bytes exceeds the peer's limit of 1000");
  EXPECT_EQ(p.client.core->send(99, Message::text("x")).error().to_string(), "no channel 99");
  // A retransmission count and a lifetime exclude each other, so a channel asking for both is
  // refused.
  EXPECT_FALSE(p.client.core->open(ChannelInit{"x", "", {true, 1, std::chrono::milliseconds(1)}, 256, std::nullopt}));
  EXPECT_EQ(p.client.core->open(ChannelInit{"x", "", {}, 256, 65535}).error().to_string(), "stream id 65535 is reserved");
  // 0 went to "input" above, the client's first automatic id; an explicit request for it collides.
  EXPECT_EQ(p.client.core->open(ChannelInit{"x", "", {}, 256, 0}).error().to_string(), "stream id 0 is already in use");
}

TEST(Channels, ClosingBeforeTheAssociationIsUpClosesAtOnce) {
  Pair p;
  auto id = p.client.core->open(ChannelInit{"input", "", {}, kPriorityNormal, std::nullopt});
  ASSERT_TRUE(id);
  ASSERT_TRUE(p.client.core->close(*id));
  // Read straight from the core without running the link: with no association there is no peer to
  // wait for, so close() itself queues the event.
  EXPECT_EQ(p.client.core->poll_event(), (std::optional<Event>(event::ChannelClosed{*id})));
  p.connect();
  // The channel was dropped before the handshake, so the server never hears of it.
  EXPECT_TRUE(Pair::all<event::IncomingChannel>(p.server).empty());
}

TEST(Channels, PeerThatNeverAnswersEndsTheAssociationAndItsChannels) {
  Pair p;
  for (const char* label : {"exchange", "input"})
    ASSERT_TRUE(p.client.core->open(ChannelInit{label, "", {}, kPriorityNormal, std::nullopt}));
  // The client's packets still arrive but no answer gets back, so its set-up can only retry until
  // it gives up.
  p.drop_to_client = [](const std::vector<uint8_t>&) { return true; };
  // An hour on the link leaves room for the retries to run out.
  p.run(std::chrono::hours(1));
  EXPECT_EQ(Pair::all<event::ChannelClosed>(p.client).size(), 2u);
  auto ended = Pair::all<event::Disconnected>(p.client);
  // Reported once for the association, beside one closed event for each of its two channels.
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_NE(ended[0].reason.find("set-up failed"), std::string::npos) << ended[0].reason;
  EXPECT_FALSE(p.client.core->is_connected());
  // The end is final for this core: a new channel is refused instead of waiting for another
  // association.
  auto refused = p.client.core->open(ChannelInit{"x", "", {}, 256, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "the association has ended");
}

}  // namespace
}  // namespace qs::datachannel
