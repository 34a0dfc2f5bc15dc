// Time from the start of gathering to both sides connected, two of our
// agents (through the Asio driver) on loopback against two libnice agents
// on loopback in the same run; the counter `ratio` is ours / libnice.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>


#include "tests/transport/ice/driver_side.h"
#include "tests/transport/ice/nice_peer.h"
#include "transport/ice/driver.h"

namespace qs::ice {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::DriverSide;

// Both agents are built before the clock starts and destroyed after it is read, so the result
// leaves out setup and teardown.
double ours_seconds(asio::io_context& io) {
  DriverSide a, b;
  AgentConfig c;
  // Port 0 leaves the choice to the system, so the two agents don't compete for one port.
  c.bind_list = {transport::SocketAddr(transport::IpAddr::v4_loopback(), 0)};
  c.controlling = true;
  a.driver = std::make_unique<IceDriver>(io, c, SocketHook{}, a.callbacks());
  // The same config serves both agents; only the role differs, since ICE needs one controlling and
  // one controlled side.
  c.controlling = false;
  b.driver = std::make_unique<IceDriver>(io, c, SocketHook{}, b.callbacks());
  const auto start = Clock::now();
  (void)a.driver->start();
  (void)b.driver->start();
  // Both sides finish gathering before anything is exchanged, so each gets the other's candidates
  // in one batch, not trickled.
  a.wait([&] { return a.gathered; });
  b.wait([&] { return b.gathered; });
  (void)a.driver->set_remote_credentials(b.driver->local_credentials());
  (void)b.driver->set_remote_credentials(a.driver->local_credentials());
  for (const auto& l : b.lines()) (void)a.driver->add_remote_candidate(l);
  for (const auto& l : a.lines()) (void)b.driver->add_remote_candidate(l);
  a.wait([&] { return a.connected(); });
  b.wait([&] { return b.connected(); });
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Times the same span as ours_seconds: from before gathering, with both peers already built, until
// both are ready.
double libnice_seconds() {
  testing::NicePeer a(true, true), b(false, true);
  const auto start = Clock::now();
  a.gather(10000ms);
  b.gather(10000ms);
  a.set_remote(b.ufrag(), b.pwd(), b.candidate_lines());
  b.set_remote(a.ufrag(), a.pwd(), a.candidate_lines());
  a.wait_ready(10000ms);
  b.wait_ready(10000ms);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ConnectOnLoopback(benchmark::State& state) {
  testing::IoThread io_thread;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const double o = ours_seconds(io_thread.io);
    ours += o;
    theirs += libnice_seconds();
    // Only our time becomes the benchmark's reported time; libnice's shows up in the counters
    // alone.
    state.SetIterationTime(o);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1000;
  state.counters["libnice_ms"] = theirs / n * 1000;
  // A ratio of sums, not a mean of per-iteration ratios: 0.2 s against 0.4 s gives 0.5, and below
  // 1 ours is faster.
  state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_ConnectOnLoopback)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qs::ice

BENCHMARK_MAIN();
