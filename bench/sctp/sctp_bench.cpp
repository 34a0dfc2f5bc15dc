// Goodput and small-message latency of two of our associations in memory,
// against two usrsctp associations in memory, with 0 % and 1 % packet loss
// (CRC-32C throughput is measured in bench/crc).
// Each benchmark measures both sides in the same run and reports the ratio
// (ours / reference) as a counter.
#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "bench/sctp/usrsctp_pair.h"
#include "tests/transport/sctp/usrsctp_peer.h"
#include "transport/sctp/association.h"
#include "transport/sctp/endpoint.h"

namespace qs::sctp {
namespace {

using bench::Clock;
using bench::UsrsctpPair;
using bench::Wire;
using testing::UsrsctpMessage;
using testing::UsrsctpPeer;

constexpr size_t kSendBuffer = 1 << 20;

SocketAddr addr(uint16_t port) { return SocketAddr(qs::transport::IpAddr::v4_loopback(), port); }

// ---- our pair ------------------------------------------------------------------------

class OurPair {
 public:
  OurPair(double loss, uint64_t seed) : to_server_(loss, seed), to_client_(loss, seed + 1) {
    server_endpoint_ = std::make_unique<Endpoint>(addr(2), qs::transport::TransportProtocol::UDP, nullptr,
                                                   ServerConfig::make(TransportConfig{}));
    client_endpoint_ = std::make_unique<Endpoint>(addr(1), qs::transport::TransportProtocol::UDP, nullptr, nullptr);
    auto c = client_endpoint_->connect(Clock::now(), std::make_shared<const TransportConfig>(), addr(2));
    client_ = std::move(c->association);
    client_handle_ = c->handle;
    while (!(client_ && server_ && client_->is_established() && server_->is_established())) step();
  }

  Association& client() { return *client_; }
  Association& server() { return *server_; }

  // One round: delivers what is on the wires (each datagram followed by what
  // its receiver sends in reply, as usrsctp does inline), runs due timers.
  void step() {
    Instant now = Clock::now();
    while (!to_server_.q.empty() || !to_client_.q.empty()) {
      while (!to_server_.q.empty()) {
        Bytes d = std::move(to_server_.q.front());
        to_server_.q.pop_front();
        auto r = server_endpoint_->handle(now, addr(1), std::nullopt, d);
        if (!r) continue;
        if (r->association) {
          server_ = std::move(r->association);
        } else if (r->event && server_) {
          server_->handle_event(std::move(*r->event));
        }
        transmit(server_.get(), to_client_, now);
      }
      while (!to_client_.q.empty()) {
        Bytes d = std::move(to_client_.q.front());
        to_client_.q.pop_front();
        auto r = client_endpoint_->handle(now, addr(2), std::nullopt, d);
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
  AssociationHandle client_handle_ = 0;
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

// Seconds to move `total` bytes in `message`-byte messages.
double our_goodput_seconds(double loss, size_t total, size_t message) {
  OurPair p(loss, 42);
  auto s = p.client().open_stream(1, PayloadProtocolIdentifier::Binary);
  Bytes chunk = Bytes::zeros(message);
  size_t sent = 0, received = 0;
  auto start = Clock::now();
  while (received < total) {
    while (sent < total && *s->buffered_amount() < kSendBuffer) {
      (void)s->write_chunk_with_ppi(chunk, PayloadProtocolIdentifier::Binary);
      sent += message;
    }
    p.step();
    received += drain_reads(p.server());
    while (p.client().poll()) {
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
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

// ---- usrsctp pair ----------------------------------------------------------------------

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

// Arg: loss in per-mille.
void BM_Goodput(benchmark::State& state) { bench::goodput_against_usrsctp(state, our_goodput_seconds); }
BENCHMARK(BM_Goodput)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

void BM_SmallMessageLatency(benchmark::State& state) {
  constexpr size_t kRoundTrips = 20000;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    ours += our_ping_pong_seconds(kRoundTrips, 64);
    theirs += usrsctp_ping_pong_seconds(kRoundTrips, 64);
    state.SetIterationTime(ours);
  }
  double n = double(state.iterations());
  state.counters["ours_us_per_round_trip"] = ours / n / kRoundTrips * 1e6;
  state.counters["usrsctp_us_per_round_trip"] = theirs / n / kRoundTrips * 1e6;
  state.counters["ratio_vs_usrsctp"] = theirs / ours;
}
BENCHMARK(BM_SmallMessageLatency)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();


}  // namespace
}  // namespace qs::sctp

BENCHMARK_MAIN();
