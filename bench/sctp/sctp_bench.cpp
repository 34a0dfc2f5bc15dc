// Goodput and small-message latency of two of our associations in memory,
// against two usrsctp associations in memory: goodput at 0 %, 1 % and 5 %
// packet loss, independent or in bursts (mean length 4), over many loss
// seeds, usrsctp with and without its CRC-32C offload; latency without loss and the
// round trip of one small message each way at 0 % and 1 % loss (CRC-32C throughput
// is measured in bench/crc). Each benchmark measures both sides in the same
// run and reports the spread of the ratio (reference time / ours) as
// counters.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "bench/sctp/usrsctp_pair.h"
#include "bench/support/rounds.h"
#include "transport/sctp/association.h"
#include "transport/sctp/endpoint.h"

namespace qs::sctp {
namespace {

using bench::Clock;
using bench::GoodputRun;
using bench::kSendBuffer;
using bench::UsrsctpPair;
using bench::Wire;
using testing::UsrsctpMessage;

SocketAddr addr(uint16_t port) { return SocketAddr(qs::transport::IpAddr::v4_loopback(), port); }

// ---- our pair ------------------------------------------------------------------------

class OurPair {
 public:
  OurPair(bench::LossModel loss, uint64_t seed) : to_server_(loss, seed), to_client_(loss, seed + 1) {
    server_endpoint_ = std::make_unique<Endpoint>(addr(2), qs::transport::TransportProtocol::UDP, nullptr,
                                                   ServerConfig::make(TransportConfig{}));
    client_endpoint_ = std::make_unique<Endpoint>(addr(1), qs::transport::TransportProtocol::UDP, nullptr, nullptr);
    client_ = std::move(client_endpoint_->connect(Clock::now(), std::make_shared<const TransportConfig>(), addr(2))
                            ->association);
    while (!(client_ && server_ && client_->is_established() && server_->is_established())) step();
  }

  Association& client() { return *client_; }
  Association& server() { return *server_; }

  // One round: delivers what is on the wires (each datagram followed by what
  // its receiver sends in reply, as usrsctp does inline), runs due timers.
  void step() {
    Instant now = Clock::now();
    while (!to_server_.empty() || !to_client_.empty()) {
      while (auto d = to_server_.take()) {
        auto r = server_endpoint_->handle(now, addr(1), std::nullopt, *d);
        if (!r) continue;
        if (r->association) {
          server_ = std::move(r->association);
        } else if (r->event && server_) {
          server_->handle_event(std::move(*r->event));
        }
        transmit(server_.get(), to_client_, now);
      }
      while (auto d = to_client_.take()) {
        auto r = client_endpoint_->handle(now, addr(2), std::nullopt, *d);
        if (r && r->event) client_->handle_event(std::move(*r->event));
        transmit(client_.get(), to_server_, now);
      }
    }
    for (auto pair : {std::make_pair(client_.get(), &to_server_), std::make_pair(server_.get(), &to_client_)}) {
      Association* a = pair.first;
      if (a == nullptr) continue;
      auto t = a->poll_timeout();
      if (t && *t <= now) a->handle_timeout(now);
      transmit(a, *pair.second, now);
    }
  }

 private:
  static void transmit(Association* a, Wire& wire, Instant now) {
    if (a == nullptr) return;
    while (auto out = a->poll_transmit(now)) {
      for (auto& d : out->datagrams) wire.push(std::move(d));
    }
  }

  Wire to_server_, to_client_;
  std::unique_ptr<Endpoint> server_endpoint_, client_endpoint_;
  std::unique_ptr<Association> client_, server_;
};

// Reads every message of every stream the association signals; returns bytes.
size_t drain_reads(Association& a, size_t* messages = nullptr) {
  size_t bytes = 0;
  while (auto e = a.poll()) {
    const auto* se = std::get_if<StreamEvent>(&*e);
    const auto* ready = se ? std::get_if<stream_event::DataReady>(se) : nullptr;
    if (!ready) continue;
    auto s = a.stream(ready->id);
    if (!s) continue;
    while (true) {
      auto m = s->read_sctp();
      if (!m || !m->has_value()) break;
      bytes += size_t((*m)->bytes);
      if (messages) ++*messages;
    }
  }
  return bytes;
}

// Seconds to move the run's bytes over one ordered, reliable stream, keeping
// at most the send buffer queued; nothing when the run stalled.
std::optional<double> our_goodput_seconds(const GoodputRun& run) {
  OurPair p(run.loss, run.seed);
  auto s = p.client().open_stream(1, PayloadProtocolIdentifier::Binary);
  Bytes chunk = Bytes::zeros(run.message);
  return bench::timed_transfer(
      run,
      [&] {
        if (*s->buffered_amount() >= kSendBuffer) return false;
        (void)s->write_chunk_with_ppi(chunk, PayloadProtocolIdentifier::Binary);
        return true;
      },
      [&] {
        p.step();
        size_t received = drain_reads(p.server());
        while (p.client().poll()) {
        }
        return received;
      });
}

// Seconds for `n` round trips of `size`-byte messages.
double our_ping_pong_seconds(size_t n, size_t size) {
  OurPair p(0, 7);
  auto c = p.client().open_stream(1, PayloadProtocolIdentifier::Binary);
  Bytes msg = Bytes::zeros(size);
  (void)c->write_chunk_with_ppi(msg, PayloadProtocolIdentifier::Binary);
  size_t done = 0;
  auto start = Clock::now();
  while (done < n) {
    p.step();
    size_t got = 0;
    drain_reads(p.server(), &got);
    for (size_t i = 0; i < got; ++i) {
      auto back = p.server().stream(1);
      (void)back->write_chunk_with_ppi(msg, PayloadProtocolIdentifier::Binary);
    }
    size_t returned = 0;
    drain_reads(p.client(), &returned);
    for (size_t i = 0; i < returned; ++i) {
      if (++done < n) (void)c->write_chunk_with_ppi(msg, PayloadProtocolIdentifier::Binary);
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The time of each of `n` round trips of a `size`-byte message sent one way
// and answered the other (as an input event and its acknowledgement), over
// wires that lose as `loss` says.
std::vector<double> our_round_trips(bench::LossModel loss, uint64_t seed, size_t n, size_t size) {
  OurPair p(loss, seed);
  auto c = p.client().open_stream(1, PayloadProtocolIdentifier::Binary);
  Bytes msg = Bytes::zeros(size);
  std::vector<double> times;
  times.reserve(n);
  while (times.size() < n) {
    const auto start = Clock::now();
    (void)c->write_chunk_with_ppi(msg, PayloadProtocolIdentifier::Binary);
    size_t got = 0, returned = 0;
    while (got == 0) {
      p.step();
      drain_reads(p.server(), &got);
      drain_reads(p.client());
    }
    (void)p.server().stream(1)->write_chunk_with_ppi(msg, PayloadProtocolIdentifier::Binary);
    while (returned == 0) {
      p.step();
      drain_reads(p.client(), &returned);
      drain_reads(p.server());
    }
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  return times;
}

// ---- usrsctp pair ----------------------------------------------------------------------

std::vector<double> usrsctp_round_trips(bench::LossModel loss, uint64_t seed, size_t n, size_t size) {
  UsrsctpPair p(loss, seed);
  std::vector<uint8_t> msg(size);
  std::vector<double> times;
  times.reserve(n);
  bool returned = false;
  p.b().on_message = [&](const UsrsctpMessage&) { p.b().send(1, 53, msg.data(), msg.size()); };
  p.a().on_message = [&](const UsrsctpMessage&) { returned = true; };
  while (times.size() < n) {
    const auto start = Clock::now();
    returned = false;
    p.a().send(1, 53, msg.data(), msg.size());
    while (!returned) p.step();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  return times;
}

double usrsctp_ping_pong_seconds(size_t n, size_t size) {
  UsrsctpPair p(0, 7);
  std::vector<uint8_t> msg(size);
  size_t done = 0;
  p.b().on_message = [&](const UsrsctpMessage&) { p.b().send(1, 53, msg.data(), msg.size()); };
  p.a().on_message = [&](const UsrsctpMessage&) {
    if (++done < n) p.a().send(1, 53, msg.data(), msg.size());
  };
  auto start = Clock::now();
  p.a().send(1, 53, msg.data(), msg.size());
  while (done < n) p.step();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- benchmarks ---------------------------------------------------------------------------

// Args: loss in per-mille, mean burst length (0: independent losses),
// usrsctp's CRC offload. Every loss pattern is measured against usrsctp
// with and without its offload.
void BM_Goodput(benchmark::State& state) {
  const bench::LossModel loss(double(state.range(0)) / 1000.0, double(state.range(1)));
  bench::goodput_against_usrsctp(state, our_goodput_seconds, {loss, state.range(2) != 0});
}
BENCHMARK(BM_Goodput)
    ->ArgNames({"loss_permille", "burst", "usrsctp_crc_offload"})
    ->ArgsProduct({{0, 10, 50}, {0}, {0, 1}})
    ->ArgsProduct({{10, 50}, {4}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

void BM_SmallMessageLatency(benchmark::State& state) {
  constexpr size_t kRoundTrips = 20000;
  qs::bench::Rounds rounds;
  for (auto _ : state) {
    const double ours = our_ping_pong_seconds(kRoundTrips, 64);
    rounds.add(ours, usrsctp_ping_pong_seconds(kRoundTrips, 64));
    state.SetIterationTime(ours);
  }
  double n = double(state.iterations());
  state.counters["ours_us_per_round_trip"] = rounds.ours_seconds() / n / kRoundTrips * 1e6;
  state.counters["usrsctp_us_per_round_trip"] = rounds.reference_seconds() / n / kRoundTrips * 1e6;
  rounds.report(state, "ratio_vs_usrsctp");
}
BENCHMARK(BM_SmallMessageLatency)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

// One small message each way, as input and its acknowledgement travel,
// without loss and at 1 % random loss: the spread of a round trip's time,
// ours and usrsctp's in the same run, over a few loss seeds, and each
// figure as a ratio (usrsctp's time / ours: above 1, ours is faster). A
// lost message or acknowledgement shows in p99 and the worst.
void BM_RoundTripUnderLoss(benchmark::State& state) {
  constexpr size_t kRoundTrips = 500;
  const bench::LossModel loss(double(state.range(0)) / 1000.0);
  std::vector<double> ours, usrsctp;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (uint64_t seed = 1; seed <= 4; ++seed) {
      auto o = our_round_trips(loss, seed, kRoundTrips, 64);
      ours.insert(ours.end(), o.begin(), o.end());
      auto u = usrsctp_round_trips(loss, seed, kRoundTrips, 64);
      usrsctp.insert(usrsctp.end(), u.begin(), u.end());
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  for (auto [figure, p] : {std::pair<const char*, double>{"p50", 0.5}, {"p99", 0.99}, {"worst", 1}}) {
    const double o = qs::bench::percentile(ours, p), u = qs::bench::percentile(usrsctp, p);
    state.counters[std::string("ours_") + figure + "_ms"] = o * 1e3;
    state.counters[std::string("usrsctp_") + figure + "_ms"] = u * 1e3;
    state.counters[std::string(figure) + "_ratio_vs_usrsctp"] = o > 0 ? u / o : 0;
  }
}
BENCHMARK(BM_RoundTripUnderLoss)
    ->ArgName("loss_permille")
    ->Arg(0)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

}  // namespace
}  // namespace qs::sctp

BENCHMARK_MAIN();
