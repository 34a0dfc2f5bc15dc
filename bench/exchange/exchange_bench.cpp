// Upload goodput of the exchange protocol (send-start, 32 KiB file frames
// written to disk with their digest, acknowledgements, send-end) over two
// of our data-channel connections joined in memory, against the same bytes
// sent as plain binary messages on the same kind of channel, measured in the
// same run. The counter "ratio" is exchange time / plain time.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "base/crypto.h"
#include "base/encoding.h"
#include "host/exchange/channel_task.h"
#include "protocol/exchange.h"
#include "transport/datachannel/connection.h"

namespace qs::exchange {
namespace {

namespace fs = std::filesystem;
using datachannel::Connection;
using datachannel::DataChannel;
using datachannel::Message;

class Link : public datachannel::DatagramTransport {
 public:
  explicit Link(asio::io_context& ctx) : ctx_(ctx) {}
  void send(std::vector<std::uint8_t> d) override {
    std::weak_ptr<Connection> to = peer;
    asio::post(ctx_, [to, d = std::move(d)]() mutable {
      if (auto c = to.lock()) c->receive(std::move(d));
    });
  }
  std::weak_ptr<Connection> peer;

 private:
  asio::io_context& ctx_;
};

struct Pair {
  asio::io_context ctx;
  // Timers of the real clock post from their own thread: keep the context
  // waiting for them.
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::shared_ptr<Link> up = std::make_shared<Link>(ctx);
  std::shared_ptr<Link> down = std::make_shared<Link>(ctx);
  std::shared_ptr<Connection> viewer;
  std::shared_ptr<Connection> host;
  Pair() {
    datachannel::ConnectionConfig c;
    c.channels.role = datachannel::DtlsRole::Client;
    viewer = Connection::create(ctx.get_executor(), real_clock(), up, c);
    c.channels.role = datachannel::DtlsRole::Server;
    host = Connection::create(ctx.get_executor(), real_clock(), down, c);
    up->peer = host;
    down->peer = viewer;
  }
};

Task<std::shared_ptr<DataChannel>> accept(std::shared_ptr<Connection> c) {
  for (;;) {
    auto e = co_await c->next_event();
    if (!e) co_return nullptr;
    if (auto* ch = std::get_if<std::shared_ptr<DataChannel>>(&*e)) co_return *ch;
  }
}

Task<std::shared_ptr<DataChannel>> open(std::shared_ptr<Connection> c, std::string label) {
  datachannel::ChannelInit init{label, "", {}, datachannel::kPriorityNormal, std::nullopt};
  auto opening = c->open(std::move(init));
  auto ch = co_await std::move(opening);
  co_return ch ? *ch : nullptr;
}

Task<std::optional<std::string>> next_text(std::shared_ptr<DataChannel> ch) {
  for (;;) {
    auto e = co_await ch->next_event();
    if (!e) co_return std::nullopt;
    if (auto* m = std::get_if<Message>(&*e); m && !m->binary) co_return std::string(m->as_text());
  }
}

constexpr std::size_t kTotal = 16 << 20;

// Plain binary messages of a frame's size, counted by the receiver.
double plain_seconds() {
  Pair p;
  const auto start = std::chrono::steady_clock::now();
  bool done = false;
  asio::co_spawn(p.ctx, [&]() -> Task<void> {
    auto mine = co_await open(p.viewer, "raw");
    auto theirs = co_await accept(p.host);
    asio::co_spawn(p.ctx, [theirs, &done]() -> Task<void> {
      std::size_t got = 0;
      while (got < kTotal) {
        auto e = co_await theirs->next_event();
        if (!e) break;
        if (auto* m = std::get_if<Message>(&*e)) got += m->data.size() - 16;
      }
      done = true;
    }, asio::detached);
    std::vector<std::uint8_t> payload(32768 + 16, 'p');
    for (std::size_t at = 0; at < kTotal; at += 32768) {
      auto sending = mine->send(Message::bytes(payload));
      co_await std::move(sending);
    }
  }, asio::detached);
  while (!done) p.ctx.run_one();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double exchange_seconds(const std::string& downloads) {
  Pair p;
  static const std::string content(kTotal, 'e');
  static const std::string digest = crypto::sha256_hex(as_bytes(content));
  input::InputHandle no_input{input::make_command_channel<input::InputCommand>(1).first,
                              std::make_shared<std::atomic<std::uint64_t>>(0)};
  ExchangeServices services;
  services.downloads = downloads;
  const auto start = std::chrono::steady_clock::now();
  bool done = false;
  bool ended = false;
  std::shared_ptr<DataChannel> viewer_side;
  asio::co_spawn(p.ctx, [&]() -> Task<void> {
    auto mine = co_await open(p.viewer, "exchange");
    viewer_side = mine;
    auto theirs = co_await accept(p.host);
    asio::co_spawn(p.ctx, channel_task(exchange_channel(theirs), no_input, SessionValues{}, services),
                   [&ended](std::exception_ptr) { ended = true; });
    co_await next_text(mine);  // capabilities
    co_await next_text(mine);  // clipboard
    auto starting = mine->send(Message::text(fmt::format(
        R"({{"id":1,"op":"send-start","kind":"file","size":{},"name":"bench.bin","batch":"123e4567e89b12d3a456426614174000"}})",
        kTotal)));
    co_await std::move(starting);
    co_await next_text(mine);
    std::vector<std::uint8_t> frame;
    std::uint32_t n = 0;
    for (std::size_t at = 0; at < kTotal; at += 32768, ++n) {
      protocol::exchange::encode_frame(frame, 1, n, at, as_bytes(std::string_view(content).substr(at, 32768)));
      auto sending = mine->send(Message::bytes(frame));
      co_await std::move(sending);
    }
    auto ending = mine->send(
        Message::text(fmt::format(R"({{"id":2,"op":"send-end","transfer":1,"sha256":"{}"}})", digest)));
    co_await std::move(ending);
    for (;;) {
      auto t = co_await next_text(mine);
      if (!t || t->find("\"id\":2") != std::string::npos) break;
    }
    done = true;
  }, asio::detached);
  while (!done) p.ctx.run_one();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The task ends with its channel, before the context goes.
  viewer_side->close();
  while (!ended) p.ctx.run_one();
  return seconds;
}

void BM_UploadGoodput(benchmark::State& state) {
  char tmpl[] = "/tmp/qs-exchange-bench-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  double plain = 0, exchange = 0;
  for (auto _ : state) {
    plain += plain_seconds();
    exchange += exchange_seconds(root);
    fs::remove_all(root + "/Quillstone");
  }
  fs::remove_all(root);
  state.counters["plain_MBps"] = static_cast<double>(kTotal) * state.iterations() / plain / 1e6;
  state.counters["exchange_MBps"] = static_cast<double>(kTotal) * state.iterations() / exchange / 1e6;
  state.counters["ratio"] = exchange / plain;
}
BENCHMARK(BM_UploadGoodput)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace qs::exchange

BENCHMARK_MAIN();
