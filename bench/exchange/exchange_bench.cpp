// Upload goodput of the exchange protocol (send-start, 32 KiB file frames
// written to disk with their digest, acknowledgements, send-end) against the
// same bytes sent as plain binary messages on the same kind of channel,
// over two transports:
//   - two of our data-channel connections joined in memory (SCTP only);
//   - two of our peer connections on loopback sockets (ICE, DTLS, SCTP over
//     UDP on 127.0.0.1, no STUN server).
// Each round sets up a fresh pair for each side (not timed) and times the
// plain transfer and the upload back to back. The counters are the spread
// of the per-round ratios plain time ÷ exchange time: 1 means the exchange
// protocol costs nothing on top of the channel, 0.8 that it takes 25 % longer.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <atomic>
#include <filesystem>

#include "base/channel.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "bench/support/datachannel_pair.h"
#include "bench/support/peer_pair.h"
#include "bench/support/rounds.h"
#include "host/exchange/channel_task.h"
#include "protocol/exchange.h"
#include "transport/datachannel/connection.h"

namespace qs::host::exchange {
namespace {

namespace fs = std::filesystem;
using bench::Ends;
using bench::MemoryPair;
using bench::PeerPair;
using datachannel::Connection;
using datachannel::DataChannel;
using datachannel::Message;

constexpr std::size_t kTotal = 16 << 20;
constexpr std::size_t kFrame = 32768;


Task<std::optional<std::string>> next_text(std::shared_ptr<DataChannel> ch) {
  for (;;) {
    auto e = co_await ch->next_event();
    if (!e) co_return std::nullopt;
    if (auto* m = std::get_if<Message>(&*e); m && !m->binary) co_return std::string(m->as_text());
    if (std::holds_alternative<datachannel::channel_event::Closed>(*e)) co_return std::nullopt;
  }
}

// Plain binary messages of a frame's size, until the receiver counted them all.
Task<void> plain_transfer(Ends e) {
  auto sending = bench::plain_transfer(std::move(e), kTotal, kFrame);
  co_await std::move(sending);
}

const std::string& content() {
  static const std::string c(kTotal, 'e');
  return c;
}

// One upload through the host's exchange task, up to the send-end reply.
Task<void> exchange_upload(Ends e, ExchangeServices services, std::shared_ptr<std::atomic<bool>> ended) {
  static const std::string digest = crypto::sha256_hex(as_bytes(content()));
  input::InputHandle no_input{input::make_command_channel<input::InputCommand>(1).first,
                              std::make_shared<std::atomic<std::uint64_t>>(0)};
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, channel_task(exchange_channel(e.host), no_input, SessionValues{}, services),
                 [ended](std::exception_ptr) { ended->store(true); });
  auto mine = e.viewer;
  co_await next_text(mine);  // capabilities
  co_await next_text(mine);  // clipboard
  const std::string start = fmt::format(
      R"({{"id":1,"op":"send-start","kind":"file","size":{},"name":"bench.bin","batch":"123e4567e89b12d3a456426614174000"}})",
      kTotal);
  auto starting = mine->send(Message::text(start));
  co_await std::move(starting);
  co_await next_text(mine);
  std::vector<std::uint8_t> frame;
  std::uint32_t n = 0;
  for (std::size_t at = 0; at < kTotal; at += kFrame, ++n) {
    protocol::exchange::encode_frame(frame, 1, n, at, as_bytes(std::string_view(content()).substr(at, kFrame)));
    auto sending = mine->send(Message::bytes(frame));
    co_await std::move(sending);
  }
  const std::string end = fmt::format(R"({{"id":2,"op":"send-end","transfer":1,"sha256":"{}"}})", digest);
  auto ending = mine->send(Message::text(end));
  co_await std::move(ending);
  for (;;) {
    auto t = co_await next_text(mine);
    if (!t || t->find("\"id\":2") != std::string::npos) break;
  }
}

template <class Pair>
void upload_goodput(benchmark::State& state) {
  char tmpl[] = "/tmp/qs-exchange-bench-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  ExchangeServices services;
  services.downloads = root;
  bench::Rounds rounds;
  for (auto _ : state) {
    double plain = 0;
    {
      Pair p("raw");
      if (!p.ends().viewer || !p.ends().host) {
        state.SkipWithError("the channel did not open");
        break;
      }
      plain = bench::seconds([&] { p.run(plain_transfer(p.ends())); });
    }
    double exchange = 0;
    {
      Pair p("exchange");
      if (!p.ends().viewer || !p.ends().host) {
        state.SkipWithError("the channel did not open");
        break;
      }
      auto ended = std::make_shared<std::atomic<bool>>(false);
      exchange = bench::seconds([&] { p.run(exchange_upload(p.ends(), services, ended)); });
      // The task ends with its channel, before the connections go.
      p.ends().viewer->close();
      p.run_until(*ended);
    }
    fs::remove_all(root + "/Quillstone");
    rounds.add(exchange, plain);
    state.SetIterationTime(exchange);
  }
  fs::remove_all(root);
  const double n = static_cast<double>(state.iterations());
  state.counters["plain_MBps"] = static_cast<double>(kTotal) * n / rounds.reference_seconds() / 1e6;
  state.counters["exchange_MBps"] = static_cast<double>(kTotal) * n / rounds.ours_seconds() / 1e6;
  rounds.report(state, "ratio_plain_over_exchange");
}

void BM_UploadGoodputInMemory(benchmark::State& state) { upload_goodput<MemoryPair>(state); }
void BM_UploadGoodputOverPeerConnection(benchmark::State& state) { upload_goodput<PeerPair>(state); }
BENCHMARK(BM_UploadGoodputInMemory)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(9);
BENCHMARK(BM_UploadGoodputOverPeerConnection)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(9);

}  // namespace
}  // namespace qs::host::exchange

BENCHMARK_MAIN();
