// Protocol-2 upload goodput of the viewer's exchange (upload_batch of one
// file to the host's channel task: send-start, paced 32 KiB frames under the
// acknowledgement window, send-end, batch-end) against the data channel's
// own goodput for the same bytes as plain 32 KiB binary messages, each on a
// fresh channel of the same kind, in the same run, over two transports:
//   - two of our data-channel connections joined in memory (SCTP only);
//   - two of our peer connections on loopback sockets (ICE, DTLS, SCTP over
//     UDP on 127.0.0.1, no STUN server), the viewer's "exchange" channel.
// The counter is the spread of per-round ratios plain time ÷ ours; the
// exchange paces itself to 3,125,000 bytes per second, so the ratio mostly
// shows that pace against the association's speed.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "bench/support/datachannel_pair.h"
#include "bench/support/peer_pair.h"
#include "bench/support/rounds.h"
#include "host/exchange/channel_task.h"
#include "viewer/exchange/exchange.h"

namespace qs::viewer {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTotal = 4 << 20;
constexpr std::size_t kFrame = 32768;

template <class Pair>
void upload_goodput(benchmark::State& state) {
  char p[] = "/tmp/qs-viewer-goodput-XXXXXX";
  const std::string root = ::mkdtemp(p);
  const std::string file = root + "/upload.bin";
  { std::ofstream(file, std::ios::binary) << std::string(kTotal, 'u'); }
  bench::Rounds rounds;
  for (auto _ : state) {
    double plain = 0;
    {
      Pair plain_pair("plain");
      if (!plain_pair.ends().viewer || !plain_pair.ends().host) {
        state.SkipWithError("the plain channel did not open");
        break;
      }
      plain = bench::seconds([&] { plain_pair.run(bench::plain_transfer(plain_pair.ends(), kTotal, kFrame)); });
    }

    Pair pair("exchange");
    if (!pair.ends().viewer || !pair.ends().host) {
      state.SkipWithError("the exchange channel did not open");
      break;
    }
    host::exchange::ExchangeServices services;
    services.downloads = root + "/host-downloads";
    services.temp_root = root;
    host::input::InputHandle no_input{host::input::make_command_channel<host::input::InputCommand>(1).first,
                                      std::make_shared<std::atomic<std::uint64_t>>(0)};
    std::atomic<bool> host_ended{false};
    asio::co_spawn(pair.executor(),
                   host::exchange::channel_task(host::exchange::exchange_channel(pair.ends().host), no_input,
                                                host::exchange::SessionValues{}, services),
                   [&host_ended](std::exception_ptr) { host_ended = true; });
    auto [tx, rx] = unbounded_channel<ClipboardChange>();
    auto exchange = Exchange::start(pair.executor(), data_channel_exchange(pair.ends().viewer), std::move(tx));
    pair.run_until([&] { return exchange->is_ready(); });
    if (!exchange->is_ready()) {
      state.SkipWithError("the host's capabilities did not arrive");
      break;
    }
    const double ours = bench::seconds([&] {
      auto names = pair.run(exchange->upload_batch({file}, nullptr, false));
      if (!names) std::abort();
    });
    rounds.add(ours, plain);
    state.SetIterationTime(ours);
    exchange->shutdown();
    pair.ends().viewer->close();
    // The host's task ends with its channel, before the connections go.
    pair.run_until(host_ended);
    fs::remove_all(root + "/host-downloads");
  }
  fs::remove_all(root);
  const double n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  state.counters["plain_MBps"] = static_cast<double>(kTotal) * n / rounds.reference_seconds() / 1e6;
  state.counters["exchange_MBps"] = static_cast<double>(kTotal) * n / rounds.ours_seconds() / 1e6;
  rounds.report(state, "ratio_vs_plain_messages");
}

void BM_UploadGoodputOverThePair(benchmark::State& state) { upload_goodput<bench::MemoryPair>(state); }
void BM_UploadGoodputOverLoopback(benchmark::State& state) { upload_goodput<bench::PeerPair>(state); }
BENCHMARK(BM_UploadGoodputOverThePair)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadGoodputOverLoopback)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qs::viewer

BENCHMARK_MAIN();
