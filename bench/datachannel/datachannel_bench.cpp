// Goodput of one data channel between two of our data-channel cores in
// memory (DCEP, message kinds and buffered amounts on top of our SCTP
// association), against two usrsctp associations in memory, at 0 %, 1 % and
// 5 % packet loss over many loss seeds. Both are measured in the same run;
// the spread of the per-seed ratio (ours / reference) is reported.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

#include "bench/sctp/usrsctp_pair.h"
#include "transport/datachannel/channels.h"

namespace qs::datachannel {
namespace {

using sctp::bench::Clock;
using sctp::bench::GoodputRun;
using sctp::bench::kSendBuffer;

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
    while (!to_server_.empty() || !to_client_.empty()) {
      while (auto d = to_server_.take()) {
        server_->handle_datagram(now, d->span());
        transmit(*server_, to_client_, now);
      }
      while (auto d = to_client_.take()) {
        client_->handle_datagram(now, d->span());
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

// Seconds to move the run's bytes over one reliable, ordered channel, keeping
// at most the send buffer queued; nothing when the run stalled.
std::optional<double> our_goodput_seconds(const GoodputRun& run) {
  Pair p(run.loss, run.seed);
  auto id = p.client().open(ChannelInit{"bench", "", {}, kPriorityNormal, std::nullopt});
  while (!p.client().is_connected()) p.step();
  Message chunk = Message::bytes(std::vector<uint8_t>(run.message));
  return sctp::bench::timed_transfer(
      run,
      [&] {
        if (*p.client().buffered_amount(*id) >= kSendBuffer) return false;
        (void)p.client().send(*id, chunk);
        return true;
      },
      [&] { return p.step(); });
}

// Arg: loss in per-mille.
void BM_ChannelGoodput(benchmark::State& state) { sctp::bench::goodput_against_usrsctp(state, our_goodput_seconds); }
BENCHMARK(BM_ChannelGoodput)->Arg(0)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace
}  // namespace qs::datachannel

BENCHMARK_MAIN();
