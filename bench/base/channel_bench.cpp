// A value passed back and forth between two tasks over two one-slot queues
// on a runtime with one worker thread, against the same ping-pong over
// Asio's concurrent_channel (also one slot each way) on the same runtime,
// round by round (ratio = reference time / ours; below 1 means ours costs
// more). Each round trip is two sends and two receives; most of them find
// room or a value waiting and complete at once, the rest park their task
// until the other side acts.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <memory>

#include "base/async.h"
#include "base/channel.h"
#include "bench/support/rounds.h"

using qs::Runtime;
using qs::Task;
using qs::bench::Rounds;
using qs::bench::seconds;

namespace {

namespace asio = boost::asio;
using AsioChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

constexpr int kRoundTrips = 2000;

// `kRoundTrips` round trips over our queues, started and ended inside the
// timed call.
void ours(Runtime& rt) {
  rt.block_on([]() -> Task<void> {
    auto [to_pong, pong_rx] = qs::channel<int>(1);
    auto [to_ping, ping_rx] = qs::channel<int>(1);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [](qs::Receiver<int> rx, qs::Sender<int> tx) -> Task<void> {
          while (auto v = co_await rx.recv())
            if (!co_await tx.send(*v + 1)) break;
        }(std::move(pong_rx), std::move(to_ping)),
        asio::detached);
    int v = 0;
    for (int i = 0; i < kRoundTrips; ++i) {
      co_await to_pong.send(v);
      v = *co_await ping_rx.recv();
    }
    benchmark::DoNotOptimize(v);
  }());
}

// The same over Asio's channel; both tasks own the channels, and the other
// task ends when its channel is closed.
void reference(Runtime& rt) {
  rt.block_on([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto to_pong = std::make_shared<AsioChannel>(ex, 1);
    auto to_ping = std::make_shared<AsioChannel>(ex, 1);
    asio::co_spawn(
        ex,
        [](std::shared_ptr<AsioChannel> rx, std::shared_ptr<AsioChannel> tx) -> Task<void> {
          for (;;) {
            auto [ec, v] = co_await rx->async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            auto [sent] = co_await tx->async_send({}, v + 1, asio::as_tuple(asio::use_awaitable));
            if (sent) break;
          }
        }(to_pong, to_ping),
        asio::detached);
    int v = 0;
    for (int i = 0; i < kRoundTrips; ++i) {
      co_await to_pong->async_send({}, v, asio::use_awaitable);
      v = co_await to_ping->async_receive(asio::use_awaitable);
    }
    benchmark::DoNotOptimize(v);
    to_pong->close();
  }());
}

void BM_QueueRoundTrip(benchmark::State& state) {
  Runtime rt(1);
  Rounds rounds;
  for (auto _ : state) {
    const double t = seconds([&] { ours(rt); });
    rounds.add(t, seconds([&] { reference(rt); }));
    state.SetIterationTime(t);
  }
  state.counters["ns_per_round_trip"] = rounds.ours_seconds() / (double(state.iterations()) * kRoundTrips) * 1e9;
  state.counters["ref_ns_per_round_trip"] =
      rounds.reference_seconds() / (double(state.iterations()) * kRoundTrips) * 1e9;
  rounds.report(state, "ratio_vs_asio_channel");
}
BENCHMARK(BM_QueueRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
