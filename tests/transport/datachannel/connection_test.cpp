// The async driver: two connections over an in-memory link on the virtual
// clock, one io_context polled by the test.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <random>

#include "tests/transport/datachannel/async_pair.h"
#include "tests/transport/datachannel/viewer_channels.h"
#include "transport/datachannel/connection.h"

namespace qs::datachannel {
namespace {

using namespace std::chrono_literals;

using testing::AsyncPair;


using testing::accept;
using testing::kViewerChannels;
using testing::next_message;
using testing::open_all;

TEST(Connection, ViewerChannelsAndMessagesBothWays) {
  AsyncPair p;
  auto mine = p.run(open_all(p.client));
  ASSERT_EQ(mine.size(), 4u);
  auto theirs = p.run(accept(p.server, 4));
  ASSERT_EQ(theirs.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(theirs[i]->label(), kViewerChannels[i].first);
    EXPECT_EQ(theirs[i]->reliability(), kViewerChannels[i].second);
    EXPECT_EQ(theirs[i]->id(), mine[i]->id());
  }
  // Viewer to host on `input`, host to viewer on `control`.
  EXPECT_TRUE(p.run(mine[2]->send(Message::text("{\"t\":\"key\"}"))));
  EXPECT_EQ(p.run(next_message(theirs[2])), Message::text("{\"t\":\"key\"}"));
  EXPECT_TRUE(p.run(theirs[3]->send(Message::bytes({1, 2, 3}))));
  EXPECT_EQ(p.run(next_message(mine[3])), Message::bytes({1, 2, 3}));
  auto stats = p.run(p.client->stats());
  EXPECT_EQ(stats.messages_sent, 1u);
  EXPECT_EQ(stats.messages_received, 1u);
}

// The viewer opens its channels before it knows its DTLS role; they wait
// without stream ids and are announced, in order, once the association
// starts. Sends before the start fail; a channel closed while waiting never
// reaches the peer.
TEST(Connection, ChannelsOpenedBeforeTheStartWaitForTheirStreamIds) {
  AsyncPair p(1 << 20, false);
  auto mine = p.run(open_all(p.server));
  ASSERT_EQ(mine.size(), 4u);
  for (const auto& ch : mine) EXPECT_FALSE(ch->id());
  EXPECT_FALSE(p.run(mine[2]->send(Message::text("early"))));
  ChannelInit dropped_init{"dropped", "", {}, kPriorityNormal, std::nullopt};
  auto dropped = p.run(p.server->open(std::move(dropped_init)));
  ASSERT_TRUE(dropped);
  (*dropped)->close();
  p.advance(1ms);
  auto closed = p.run(next_message(*dropped));
  EXPECT_FALSE(closed);

  ChannelsConfig cfg;
  cfg.role = DtlsRole::Server;
  p.server->start(cfg);
  cfg.role = DtlsRole::Client;
  p.client->start(cfg);
  auto theirs = p.run(accept(p.client, 4));
  ASSERT_EQ(theirs.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(mine[i]->id());
    EXPECT_EQ(*mine[i]->id() % 2, 1) << "the DTLS server opens odd streams";
    EXPECT_EQ(theirs[i]->label(), kViewerChannels[i].first);
    EXPECT_EQ(theirs[i]->reliability(), kViewerChannels[i].second);
    EXPECT_EQ(theirs[i]->id(), mine[i]->id());
  }
  EXPECT_TRUE(p.run(mine[2]->send(Message::text("after"))));
  EXPECT_EQ(p.run(next_message(theirs[2])), Message::text("after"));
}

// Sends `n` messages of `size` bytes, each awaited, recording the channel's
// buffered amount right after each one was queued.
Task<std::vector<uint64_t>> send_many(std::shared_ptr<DataChannel> ch, int n, size_t size) {
  std::vector<uint64_t> after;
  for (int i = 0; i < n; ++i) {
    Message m = Message::bytes(std::vector<uint8_t>(size, uint8_t(i)));
    auto r = co_await ch->send(std::move(m));
    if (!r) break;
    after.push_back(co_await ch->buffered_amount());
  }
  co_return after;
}

TEST(Connection, AwaitedSendsWaitForRoomInTheBuffer) {
  constexpr uint64_t kLimit = 64 * 1024;
  constexpr size_t kSize = 16 * 1024;
  AsyncPair p(kLimit);
  p.to_server->delay = 50ms;
  p.to_client->delay = 50ms;
  auto mine = p.run(open_all(p.client));
  auto theirs = p.run(accept(p.server, 4));
  ASSERT_EQ(theirs.size(), 4u);
  Instant start = p.clock.now();
  auto amounts = p.run(send_many(mine[0], 40, kSize));
  ASSERT_EQ(amounts.size(), 40u);
  // Each message was queued while the buffer held less than the limit.
  for (uint64_t a : amounts) EXPECT_LT(a, kLimit + kSize);
  // 640 KiB through a 64 KiB buffer on a 100 ms round trip takes round trips.
  EXPECT_GE(p.clock.now() - start, 500ms);
  size_t received = 0;
  while (received < 40) {
    auto m = p.run(next_message(theirs[0]));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data.size(), kSize);
    EXPECT_EQ(m->data[0], uint8_t(received));
    ++received;
  }
}

// A reader that falls behind holds its sender back: while nothing is read
// the channel takes no more from the association than its receive limit, the
// rest waits in the receive window and the sender's awaited sends wait;
// reading lets everything through, in order. A handle dropped unread holds
// nothing back any more: its sender finishes and the other channels go on.
TEST(Connection, AnUnreadChannelHoldsItsSenderBack) {
  constexpr int kCount = 200;
  constexpr size_t kSize = 64 * 1024;  // 12.5 MiB in all
  AsyncPair p;
  auto mine = p.run(open_all(p.client));
  auto theirs = p.run(accept(p.server, 4));
  ASSERT_EQ(theirs.size(), 4u);
  std::optional<std::vector<uint64_t>> first, second;
  asio::co_spawn(p.ctx, send_many(mine[0], kCount, kSize), [&](std::exception_ptr, std::vector<uint64_t> a) {
    first = std::move(a);
  });
  p.advance(10s);
  EXPECT_FALSE(first) << "the sender was not held back";

  for (int i = 0; i < kCount; ++i) {
    auto m = p.run(next_message(theirs[0]));
    ASSERT_TRUE(m);
    ASSERT_EQ(m->data.size(), kSize);
    ASSERT_EQ(m->data[0], uint8_t(i));
  }
  p.advance(1s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), size_t(kCount));

  asio::co_spawn(p.ctx, send_many(mine[1], kCount, kSize), [&](std::exception_ptr, std::vector<uint64_t> a) {
    second = std::move(a);
  });
  p.advance(10s);
  EXPECT_FALSE(second);
  theirs[1].reset();
  p.advance(30s);
  ASSERT_TRUE(second) << "a dropped reader still held its sender back";
  EXPECT_EQ(second->size(), size_t(kCount));
  EXPECT_TRUE(p.run(mine[2]->send(Message::text("still here"))));
  EXPECT_EQ(p.run(next_message(theirs[2])), Message::text("still here"));
}

TEST(Connection, BufferedAmountLowEventAndCloseFromTheHost) {
  AsyncPair p;
  auto mine = p.run(open_all(p.client));
  auto theirs = p.run(accept(p.server, 4));
  ASSERT_EQ(theirs.size(), 4u);
  EXPECT_TRUE(p.run(mine[0]->set_buffered_amount_low_threshold(1000)));
  EXPECT_TRUE(p.run(mine[0]->send(Message::bytes(std::vector<uint8_t>(50000)))));
  auto low = p.run([](std::shared_ptr<DataChannel> ch) -> Task<bool> {
    while (auto e = co_await ch->next_event()) {
      if (std::holds_alternative<channel_event::BufferedAmountLow>(*e)) co_return true;
    }
    co_return false;
  }(mine[0]));
  EXPECT_TRUE(low);

  // The host closes `control`: both handles end with Closed.
  theirs[3]->close();
  EXPECT_EQ(p.run(next_message(mine[3])), std::nullopt);
  EXPECT_EQ(p.run(next_message(theirs[3])), std::nullopt);
  auto after = p.run(mine[3]->send(Message::text("late")));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().to_string(), "no channel 6");
  // The others still work.
  EXPECT_TRUE(p.run(mine[2]->send(Message::text("ok"))));
  EXPECT_EQ(p.run(next_message(theirs[2])), Message::text("ok"));
}

TEST(Connection, ShutdownEndsBothSides) {
  AsyncPair p;
  auto mine = p.run(open_all(p.client));
  auto theirs = p.run(accept(p.server, 4));
  ASSERT_EQ(theirs.size(), 4u);
  p.client->shutdown();
  auto ended = [](std::shared_ptr<Connection> c) -> Task<std::string> {
    while (auto e = co_await c->next_event()) {
      if (auto* d = std::get_if<connection_event::Disconnected>(&*e)) co_return d->reason;
    }
    co_return "";
  };
  EXPECT_FALSE(p.run(ended(p.client)).empty());
  EXPECT_FALSE(p.run(ended(p.server)).empty());
  for (const auto& ch : mine) EXPECT_EQ(p.run(next_message(ch)), std::nullopt);
}

}  // namespace
}  // namespace qs::datachannel
