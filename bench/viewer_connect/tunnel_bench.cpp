// Relaying through a TURN tunnel against relaying over UDP, same run.
//
// One TURN client (our ICE agent's, on a socket recorded by the socket
// hook) allocates on coturn twice: once through a tunnel that carries its
// datagrams to coturn's TCP listener (ours), once straight to coturn over
// UDP (the reference). Each round sends the same paced burst of 1200-byte
// datagrams over a bound channel to a peer socket on both paths, back to
// back, at the benchmark's rate (100 and 200 Mbit/s). Reported per path:
// the datagrams lost (the tunnel's queue of 256 must not drop any at these
// rates) and the median and 99th-percentile one-way delay; and the ratio
// of the reference's median delay to ours over the rounds (below 1: the
// tunnel adds that much delay).
#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/async.h"
#include "bench/support/rounds.h"
#include "tests/support/coturn.h"
#include "tests/support/udp_socket.h"
#include "transport/ice/turn_client.h"
#include "viewer/connect/turn_tunnel.h"
#include "viewer/connect/udp_runtime.h"

namespace qs::viewer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using transport::SocketAddr;

constexpr std::size_t kPayload = 1200;
constexpr std::size_t kBurst = 4000;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void enlarge(int fd) {
  const int size = 4 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// One relayed path: a TURN client on its own socket, with a channel bound
// to a peer socket.
struct Path {
  test::UdpSocket client;
  test::UdpSocket peer;
  std::optional<ice::TurnClient> turn;

  explicit Path(SocketAddr server) {
    LargeBuffers::opened(client.fd());
    enlarge(peer.fd());
    ice::TurnConfig c;
    c.server = server;
    c.url = "turn:" + server.to_string() + "?transport=udp";
    c.username = "alice";
    c.password = "secret";
    turn.emplace(c);
  }
  ~Path() { LargeBuffers::closed(client.fd()); }

  void flush() {
    while (auto t = turn->poll_transmit()) (void)client.send(t->destination, t->payload);
  }

  // Runs the client until `done` says so (at most 10 s).
  template <class E>
  bool run_until() {
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
      flush();
      while (auto e = turn->poll_event())
        if (std::holds_alternative<E>(*e)) return true;
      if (auto got = client.receive(20ms)) turn->handle_input(Clock::now(), got->first, got->second);
      if (auto next = turn->poll_timeout(); next && Clock::now() >= *next) turn->handle_timeout(Clock::now());
    }
    return false;
  }

  bool set_up() {
    if (!turn->allocate(Clock::now()) || !run_until<ice::turn_event::Allocated>()) return false;
    if (!turn->create_permission(peer.local().ip(), Clock::now()) || !run_until<ice::turn_event::PermissionCreated>())
      return false;
    return turn->bind_channel(peer.local(), Clock::now()) && run_until<ice::turn_event::ChannelBound>();
  }

  struct Outcome {
    std::size_t received = 0;
    std::vector<double> delays_us;
  };

  // Sends `kBurst` datagrams paced at `bits_per_second`; the peer reads
  // them on a thread of its own until 500 ms after the last was sent.
  Outcome burst(double bits_per_second) {
    Outcome out;
    std::atomic<bool> sent_all{false};
    std::thread reader([&] {
      std::optional<Clock::time_point> until;
      for (;;) {
        if (!until && sent_all.load()) until = Clock::now() + 500ms;
        if (until && Clock::now() > *until) break;
        auto got = peer.receive(20ms);
        if (!got || got->second.size() != kPayload) continue;
        std::int64_t sent_at = 0;  // the sender's clock is ours: same process
        std::memcpy(&sent_at, got->second.data(), sizeof sent_at);
        out.delays_us.push_back(static_cast<double>(now_ns() - sent_at) / 1000.0);
        ++out.received;
      }
    });
    const auto interval = std::chrono::nanoseconds(static_cast<std::int64_t>(kPayload * 8 / bits_per_second * 1e9));
    std::vector<std::uint8_t> payload(kPayload, 0x5A);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < kBurst; ++i) {
      const auto at = start + interval * static_cast<std::int64_t>(i);
      while (Clock::now() < at) {
      }
      const std::int64_t sent_at = now_ns();
      std::memcpy(payload.data(), &sent_at, sizeof sent_at);
      (void)turn->send(peer.local(), payload, Clock::now());
      flush();
    }
    sent_all.store(true);
    reader.join();
    return out;
  }
};

struct Bed {
  std::unique_ptr<test::Coturn> coturn;
  Runtime rt{2};
  std::optional<Tunnel> tunnel;
  std::optional<Path> ours, reference;
  std::string error;

  Bed() {
    if (!std::filesystem::exists(test::kTurnServer)) {
      error = "coturn is not installed";
      return;
    }
    test::Coturn::Listeners tcp;
    tcp.tcp = true;
    for (int i = 0; i < 3 && !coturn; ++i) coturn.reset(test::Coturn::start({}, tcp));
    if (!coturn) {
      error = "coturn did not start";
      return;
    }
    auto made = Tunnel::open(rt.executor(), Target{"127.0.0.1", coturn->address().port(), false});
    if (!made) {
      error = made.error().to_string();
      return;
    }
    tunnel.emplace(std::move(*made));
    ours.emplace(tunnel->local());
    reference.emplace(coturn->address());
    if (!ours->set_up() || !reference->set_up()) error = "no relayed channel";
  }
};

Bed& bed() {
  static Bed b;
  return b;
}

void BM_TunnelAgainstUdp(benchmark::State& state) {
  Bed& b = bed();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  const double rate = static_cast<double>(state.range(0)) * 1e6;
  std::vector<double> ratios, ours_p50, ours_p99, ref_p50, ref_p99;
  std::size_t ours_lost = 0, ref_lost = 0;
  for (auto _ : state) {
    const auto o = b.ours->burst(rate);
    const auto r = b.reference->burst(rate);
    ours_lost += kBurst - o.received;
    ref_lost += kBurst - r.received;
    ours_p50.push_back(bench::percentile(o.delays_us, 0.5));
    ours_p99.push_back(bench::percentile(o.delays_us, 0.99));
    ref_p50.push_back(bench::percentile(r.delays_us, 0.5));
    ref_p99.push_back(bench::percentile(r.delays_us, 0.99));
    ratios.push_back(ref_p50.back() / ours_p50.back());
    state.SetIterationTime(static_cast<double>(kBurst * kPayload * 8) / rate);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBurst * kPayload));
  state.counters["lost_ours"] = static_cast<double>(ours_lost);
  state.counters["lost_reference"] = static_cast<double>(ref_lost);
  state.counters["delay_us_ours_p50"] = bench::percentile(ours_p50, 0.5);
  state.counters["delay_us_ours_p99"] = bench::percentile(ours_p99, 0.5);
  state.counters["delay_us_reference_p50"] = bench::percentile(ref_p50, 0.5);
  state.counters["delay_us_reference_p99"] = bench::percentile(ref_p99, 0.5);
  bench::report_spread(state, "delay_ratio_vs_udp", ratios);
}

BENCHMARK(BM_TunnelAgainstUdp)->Arg(100)->Arg(200)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qs::viewer

BENCHMARK_MAIN();
