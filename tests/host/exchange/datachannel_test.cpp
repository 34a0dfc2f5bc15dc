// The exchange channel task on a real data channel: two data-channel
// connections (our SCTP association) joined by an in-memory link on the
// virtual clock; the viewer side opens "exchange" and speaks both protocols.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QS_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QS_TEST_ASAN 1
#endif
#ifdef QS_TEST_ASAN
// AddressSanitizer's count of the bytes allocated and not freed (its
// allocator interface, declared here: GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "tests/host/exchange/support.h"
#include "tests/transport/datachannel/async_pair.h"
#include "transport/datachannel/connection.h"

namespace qs::host::exchange {
namespace {

using namespace testing;
using datachannel::Connection;
using datachannel::DataChannel;

using datachannel::testing::Link;

// The process's resident memory; under AddressSanitizer, whose quarantine
// keeps freed blocks resident for a while, the bytes allocated and not freed.
std::uint64_t memory_in_use() {
#ifdef QS_TEST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * std::uint64_t(::sysconf(_SC_PAGESIZE));
#endif
}

std::string file_sha_hex(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  crypto::Sha256 sha;
  std::vector<char> buffer(1 << 20);
  while (in.read(buffer.data(), std::streamsize(buffer.size())) || in.gcount() > 0)
    sha.update(ByteView(reinterpret_cast<const std::uint8_t*>(buffer.data()), std::size_t(in.gcount())));
  return hex_encode(sha.digest());
}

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

  // Lets both sides work until `done()` holds or `limit` of virtual time has
  // passed; virtual time moves, to the next timer, only while nothing is
  // ready. `each` runs every round.
  bool pass_until(const std::function<bool()>& done, Duration limit, const std::function<void()>& each = {}) {
    const Instant end = clock.now() + limit;
    while (!done()) {
      if (clock.now() >= end) return false;
      ctx.restart();
      if (ctx.poll() == 0 && ctx.run_one_for(std::chrono::milliseconds(1)) == 0) {
        const Instant next = clock.next_deadline();
        Duration d = 1ms;
        if (next != Instant::max() && next > clock.now()) d = std::clamp<Duration>(next - clock.now(), 1ms, 50ms);
        clock.advance(d, [&] { ctx.poll(); });
      }
      if (each) each();
    }
    return true;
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

// A viewer that sends a 200 MB file as fast as it can while a request of its
// waits on the input thread: the task reads nothing more until the request is
// answered, the data channel holds the viewer back meanwhile (its sends wait),
// the host's memory stays bounded, and afterwards every byte arrives in order.
TEST_F(OverDataChannel, FloodWhileARequestWaitsIsHeldBackAndLosesNothing) {
  pasteboard->set(platform::fake::PasteboardContent::with_text("host text"));
  connect();
  receive_text();
  receive_text();
  constexpr std::uint64_t kSize = 200ull << 20;
  constexpr std::size_t kPayload = 32768;
  ASSERT_TRUE(say(datachannel::Message::text(fmt::format(
      R"({{"id":1,"op":"send-start","kind":"file","size":{},"name":"flood.bin","batch":"123e4567e89b12d3a456426614174000"}})",
      kSize))));
  EXPECT_EQ(receive_text(), R"({"id":1,"ok":true,"result":{"transfer":1}})");

  // The next pasteboard read stalls the input thread until the test lets it go.
  std::mutex mu;
  std::condition_variable cv;
  bool let_go = false;
  std::atomic<bool> armed{true};
  pasteboard->on_read([&] {
    if (!armed.exchange(false)) return;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return let_go; });
  });
  auto release = [&] {
    {
      std::lock_guard lock(mu);
      let_go = true;
    }
    cv.notify_all();
  };
  ASSERT_TRUE(say(datachannel::Message::text(R"({"id":2,"op":"clipboard-read"})")));

  // The viewer's side: frames of pseudo-random bytes, sent back to back, and
  // everything the host sends, in order.
  std::uint64_t sent = 0;
  bool flooded = false;
  crypto::Sha256 digest;
  asio::co_spawn(
      ctx,
      [](std::shared_ptr<DataChannel> ch, std::uint64_t& sent, crypto::Sha256& digest) -> Task<void> {
        std::mt19937_64 rng(34);
        std::string payload(kPayload, '\0');
        for (std::uint32_t n = 0; sent < kSize; ++n) {
          for (std::size_t i = 0; i < kPayload; i += 8) {
            const std::uint64_t v = rng();
            std::memcpy(payload.data() + i, &v, 8);
          }
          digest.update(as_bytes(payload));
          auto sending = ch->send(datachannel::Message::bytes(frame(1, n, sent, payload)));
          if (!co_await std::move(sending)) co_return;
          sent += kPayload;
        }
      }(mine, sent, digest),
      [&](std::exception_ptr) { flooded = true; });
  std::vector<std::string> heard;
  bool listened = false;
  asio::co_spawn(
      ctx,
      [](std::shared_ptr<DataChannel> ch, std::vector<std::string>& heard) -> Task<void> {
        for (;;) {
          auto next = ch->next_event();
          auto e = co_await std::move(next);
          if (!e || std::holds_alternative<datachannel::channel_event::Closed>(*e)) co_return;
          if (auto* m = std::get_if<datachannel::Message>(&*e)) heard.emplace_back(m->as_text());
        }
      }(mine, heard),
      [&](std::exception_ptr) { listened = true; });
  // However the test ends, both viewer tasks end before what they use goes.
  struct Ending {
    std::function<void()> f;
    ~Ending() { f(); }
  } ending{[&] {
    release();
    mine->close();
    pass_until([&] { return flooded && listened; }, 60s);
  }};

  const std::uint64_t before = memory_in_use();
  std::uint64_t peak = before;
  int round = 0;
  auto sample = [&] {
    if (++round % 64 == 0) peak = std::max(peak, memory_in_use());
  };
  // The request times out after 8 s on the input thread; until then the
  // viewer gets no further than what the channel's buffers hold.
  ASSERT_TRUE(pass_until([&] { return !heard.empty(); }, 30s, sample));
  EXPECT_EQ(heard.front(), R"({"error":"Clipboard timed out","id":2,"ok":false})");
  EXPECT_LT(sent, 8u << 20) << "the host took what the viewer sent while the request waited";
  RecordProperty("sent_while_waiting_kib", std::to_string(sent / 1024));
  EXPECT_FALSE(flooded);

  ASSERT_TRUE(pass_until([&] { return flooded && heard.size() >= 1 + kSize / 1048576; }, 600s, sample));
  peak = std::max(peak, memory_in_use());
  EXPECT_EQ(sent, kSize);
  EXPECT_LT(peak - before, 64u << 20) << "the host buffered the flood";
  RecordProperty("memory_growth_kib", std::to_string((peak - before) / 1024));
  EXPECT_EQ(heard.back(), fmt::format(R"({{"event":"ack","offset":{},"transfer":1}})", kSize));
  EXPECT_EQ(heard.size(), 1 + kSize / 1048576);

  // The channel goes on: the file checks out and the next request is answered.
  release();
  const std::string sha = hex_encode(digest.digest());
  ASSERT_TRUE(say(datachannel::Message::text(fmt::format(R"({{"id":3,"op":"send-end","transfer":1,"sha256":"{}"}})", sha))));
  ASSERT_TRUE(pass_until([&] { return heard.size() >= 2 + kSize / 1048576; }, 60s));
  EXPECT_EQ(heard.back(), R"({"id":3,"ok":true,"result":{"path":"Downloads/Quillstone/flood.bin"}})");
  EXPECT_EQ(file_sha_hex(folder.sub("Downloads/Quillstone/flood.bin")), sha);
  ASSERT_TRUE(say(datachannel::Message::text(R"({"id":4,"op":"clipboard-read"})")));
  ASSERT_TRUE(pass_until([&] { return heard.size() >= 3 + kSize / 1048576; }, 60s));
  EXPECT_EQ(heard.back(), fmt::format(R"({{"id":4,"ok":true,"result":{{"text":"{}"}}}})", base64_encode(as_bytes("host text"))));
  fs::remove(folder.sub("Downloads/Quillstone/flood.bin"));
}

}  // namespace
}  // namespace qs::host::exchange
