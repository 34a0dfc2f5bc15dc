// The exchange channel task on a real data channel: two data-channel
// connections (our SCTP association) joined by an in-memory link on the
// virtual clock; the viewer side opens "exchange" and speaks both protocols.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include <fstream>

#include "tests/host/exchange/support.h"
#include "tests/transport/datachannel/async_pair.h"
#include "transport/datachannel/connection.h"

namespace qs::host::exchange {
namespace {

using namespace testing;
using datachannel::Connection;
using datachannel::DataChannel;

using datachannel::testing::Link;

class OverDataChannel : public ExchangeFixture {
 protected:
  OverDataChannel() {
    datachannel::ConnectionConfig c;
    c.channels.role = datachannel::DtlsRole::Client;
    viewer = Connection::create(ctx.get_executor(), clock, to_host, c);
    c.channels.role = datachannel::DtlsRole::Server;
    host = Connection::create(ctx.get_executor(), clock, to_viewer, c);
    to_host->peer = host;
    to_viewer->peer = viewer;
    to_host->delay = to_viewer->delay = 5ms;
  }
  ~OverDataChannel() override {
    // The viewer closes its channel and the host's task ends with it, so
    // nothing suspended outlives the test.
    if (mine) mine->close();
    for (int i = 0; i < 5000 && !ended; ++i) {
      ctx.restart();
      ctx.poll();
      if (!ended) clock.advance(1ms, [&] { ctx.poll(); });
    }
    EXPECT_TRUE(ended) << "the exchange task did not end after the close";
    mine.reset();
    viewer.reset();
    host.reset();
    ctx.restart();
    ctx.poll();
  }

  template <class T>
  T run(Task<T> task, Duration limit = 30s) {
    std::optional<T> result;
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      result.emplace(std::move(v));
    });
    const Instant end = clock.now() + limit;
    while (!result && clock.now() < end) {
      ctx.restart();
      ctx.poll();
      if (result) break;
      if (ctx.run_one_for(std::chrono::milliseconds(1)) == 0) clock.advance(1ms, [&] { ctx.poll(); });
    }
    EXPECT_TRUE(result) << "the step did not finish in time";
    return result ? std::move(*result) : T{};
  }

  // Opens "exchange" from the viewer and starts the host's task on the
  // channel the host accepts.
  void connect() {
    datachannel::ChannelInit init{"exchange", "", {}, datachannel::kPriorityNormal, std::nullopt};
    auto opened = run(viewer->open(std::move(init)));
    ASSERT_TRUE(opened);
    mine = *opened;
    auto accepted = run([](std::shared_ptr<Connection> c) -> Task<std::shared_ptr<DataChannel>> {
      for (;;) {
        auto e = co_await c->next_event();
        if (!e) co_return nullptr;
        if (auto* ch = std::get_if<std::shared_ptr<DataChannel>>(&*e)) co_return *ch;
      }
    }(host));
    ASSERT_TRUE(accepted);
    ASSERT_EQ(accepted->label(), "exchange");
    asio::co_spawn(ctx, channel_task(exchange_channel(accepted), input, session, services),
                   [this](std::exception_ptr) { ended = true; });
  }

  datachannel::Message receive() {
    auto m = run([](std::shared_ptr<DataChannel> ch) -> Task<datachannel::Message> {
      for (;;) {
        auto e = co_await ch->next_event();
        if (!e) co_return datachannel::Message::text("<closed>");
        if (auto* m = std::get_if<datachannel::Message>(&*e)) co_return std::move(*m);
      }
    }(mine));
    return m;
  }
  std::string receive_text() {
    auto m = receive();
    EXPECT_FALSE(m.binary);
    return std::string(m.as_text());
  }
  Result<void> say(datachannel::Message m) { return run(mine->send(std::move(m))); }

  std::shared_ptr<Link> to_host = std::make_shared<Link>(clock);
  std::shared_ptr<Link> to_viewer = std::make_shared<Link>(clock);
  std::shared_ptr<Connection> viewer;
  std::shared_ptr<Connection> host;
  std::shared_ptr<DataChannel> mine;
};

TEST_F(OverDataChannel, FileUpAndClipboardDown) {
  pasteboard->set(platform::fake::PasteboardContent::with_text("host text"));
  connect();
  EXPECT_EQ(receive_text().substr(0, 14), R"({"batchFiles":)");
  EXPECT_EQ(receive_text(), fmt::format(R"({{"digest":"text:{}","event":"clipboard-changed","files":[],"size":9}})",
                                        sha_hex("host text")));
  const std::string content(100000, 'u');
  ASSERT_TRUE(say(datachannel::Message::text(
      R"({"id":1,"op":"send-start","kind":"file","size":100000,"name":"up.bin","batch":"123e4567e89b12d3a456426614174000"})")));
  EXPECT_EQ(receive_text(), R"({"id":1,"ok":true,"result":{"transfer":1}})");
  std::uint32_t n = 0;
  for (std::size_t at = 0; at < content.size(); at += 32768, ++n)
    ASSERT_TRUE(say(datachannel::Message::bytes(frame(1, n, at, std::string_view(content).substr(at, 32768)))));
  EXPECT_EQ(receive_text(), R"({"event":"ack","offset":100000,"transfer":1})");
  ASSERT_TRUE(say(datachannel::Message::text(
      fmt::format(R"({{"id":2,"op":"send-end","transfer":1,"sha256":"{}"}})", sha_hex(content)))));
  EXPECT_EQ(receive_text(), R"({"id":2,"ok":true,"result":{"path":"Downloads/Quillstone/up.bin"}})");
  EXPECT_EQ(fs::file_size(folder.sub("Downloads/Quillstone/up.bin")), 100000u);

  ASSERT_TRUE(say(datachannel::Message::text(R"({"id":3,"op":"pull-clipboard"})")));
  EXPECT_EQ(receive_text(), R"({"id":3,"ok":true,"result":{"kind":"text","size":9,"transfer":2}})");
  auto f = receive();
  ASSERT_TRUE(f.binary);
  EXPECT_EQ(f.as_text().substr(16), "host text");
  EXPECT_EQ(receive_text(), fmt::format(R"({{"event":"done","sha256":"{}","transfer":2}})", sha_hex("host text")));
}

// The host's checks of message sizes run after reassembly: the association
// refuses anything above its 262,144-byte limit before it reaches the task,
// and the task ends on a text message above 49,152 bytes.
TEST_F(OverDataChannel, MessageSizesAreCappedBeforeTheTask) {
  connect();
  receive_text();
  receive_text();
  EXPECT_FALSE(say(datachannel::Message::text(std::string(262145, ' '))));
  EXPECT_FALSE(ended);
  ASSERT_TRUE(say(datachannel::Message::text(std::string(49153, ' '))));
  run([]() -> Task<bool> { co_return true; }(), 100ms);
  for (int i = 0; i < 50 && !ended; ++i) clock.advance(1ms, [&] { ctx.poll(); });
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace qs::host::exchange
