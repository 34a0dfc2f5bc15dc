// Goodput of one data channel between two of our data-channel cores in
// memory (DCEP, message kinds and buffered amounts on top of our SCTP
// association), against two usrsctp associations in memory, with 0 % and
// 1 % packet loss. Both are measured in the same run; the ratio (ours /
// reference) is a counter.
#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <vector>

#include "bench/sctp/usrsctp_pair.h"
#include "transport/datachannel/channels.h"

namespace qs::datachannel {
namespace {

using sctp::bench::Clock;

constexpr uint64_t kSendBuffer = 1 << 20;

// Two cores joined by lossy wires; datagrams are delivered at once.
class Pair {
 public:
  Pair(double loss, uint64_t seed) : to_server_(loss, seed), to_client_(loss, seed + 1) {
    ChannelsConfig c;
    c.role = DtlsRole::Client;
    client_ = std::make_unique<Channels>(c, Clock::now());
    c.role = DtlsRole::Server;
    server_ = std::make_unique<Channels>(c, Clock::now());
  }

  Channels& client() { return *client_; }
  Channels& server() { return *server_; }

  // Delivers what is on the wires (and what that provokes), runs due timers;
  // returns the user bytes the server received.
  size_t step() {
    Instant now = Clock::now();
    size_t received = 0;
    transmit(*client_, to_server_, now);
    transmit(*server_, to_client_, now);
    while (!to_server_.q.empty() || !to_client_.q.empty()) {
      while (!to_server_.q.empty()) {
        sctp::Bytes d = std::move(to_server_.q.front());
        to_server_.q.pop_front();
        server_->handle_datagram(now, d.span());
        transmit(*server_, to_client_, now);
      }
      while (!to_client_.q.empty()) {
        sctp::Bytes d = std::move(to_client_.q.front());
        to_client_.q.pop_front();
        client_->handle_datagram(now, d.span());
        transmit(*client_, to_server_, now);
      }
    }
    for (auto [core, wire] : {std::pair{client_.get(), &to_server_}, std::pair{server_.get(), &to_client_}}) {
      if (auto t = core->poll_timeout(); t && *t <= now) core->handle_timeout(now);
      transmit(*core, *wire, now);
    }
    while (auto e = server_->poll_event()) {
      if (auto* m = std::get_if<event::MessageReceived>(&*e)) received += m->message.data.size();
    }
    while (client_->poll_event()) {
    }
    return received;
  }

 private:
  static void transmit(Channels& core, sctp::bench::Wire& wire, Instant now) {
    while (auto d = core.poll_transmit(now)) wire.push(sctp::Bytes::from_vector(std::move(*d)));
  }

  sctp::bench::Wire to_server_, to_client_;
  std::unique_ptr<Channels> client_, server_;
};

// Seconds to move `total` bytes in `message`-byte messages over one reliable,
// ordered channel, keeping at most the send buffer queued.
double our_goodput_seconds(double loss, size_t total, size_t message) {
  Pair p(loss, 42);
  auto id = p.client().open(ChannelInit{"bench", "", {}, kPriorityNormal, std::nullopt});
  while (!p.client().is_connected()) p.step();
  Message chunk = Message::bytes(std::vector<uint8_t>(message));
  size_t sent = 0, received = 0;
  auto start = Clock::now();
  while (received < total) {
    while (sent < total && *p.client().buffered_amount(*id) < kSendBuffer) {
      (void)p.client().send(*id, chunk);
      sent += message;
    }
    received += p.step();
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Arg: loss in per-mille.
void BM_ChannelGoodput(benchmark::State& state) { sctp::bench::goodput_against_usrsctp(state, our_goodput_seconds); }
BENCHMARK(BM_ChannelGoodput)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace
}  // namespace qs::datachannel

BENCHMARK_MAIN();
