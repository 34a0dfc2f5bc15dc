// Goodput of one data channel between two of our data-channel cores in
// memory (DCEP, message kinds and buffered amounts on top of our SCTP
// association), against two usrsctp associations in memory, at 0 %, 1 % and
// 5 % packet loss over many loss seeds. Both are measured in the same run;
// the spread of the per-seed ratio (ours / reference) is reported.
//
// Then the whole channel path as a peer connection runs it, without
// sockets: our channels over our SCTP association inside DTLS 1.2 (two of
// our DTLS connections in memory, AES-GCM records), against usrsctp inside
// the same DTLS pair, for several message sizes, in rounds.
#include <benchmark/benchmark.h>

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "bench/sctp/usrsctp_pair.h"
#include "bench/support/rounds.h"
#include "transport/datachannel/channels.h"
#include "transport/dtls/connection.h"

namespace qs::datachannel {
namespace {

using sctp::bench::Clock;
using sctp::bench::GoodputRun;
using sctp::bench::kSendBuffer;

// Two cores joined by lossy wires; datagrams are delivered at once.
class Pair {
 public:
  Pair(sctp::bench::LossModel loss, uint64_t seed) : to_server_(loss, seed), to_client_(loss, seed + 1) {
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

// Seconds to move the run's bytes over one reliable, ordered channel of
// `p` (a pair with `client()` and `step()`), keeping at most the send buffer
// queued; nothing when the run stalled.
template <class P>
std::optional<double> channel_goodput_seconds(P& p, const GoodputRun& run) {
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

std::optional<double> our_goodput_seconds(const GoodputRun& run) {
  Pair p(run.loss, run.seed);
  return channel_goodput_seconds(p, run);
}

// Arg: loss in per-mille.
void BM_ChannelGoodput(benchmark::State& state) {
  sctp::bench::goodput_against_usrsctp(state, our_goodput_seconds, {double(state.range(0)) / 1000.0});
}
BENCHMARK(BM_ChannelGoodput)->Arg(0)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// ---- over DTLS ------------------------------------------------------------------------

// Two of our DTLS connections joined in memory (no loss, no sockets). What
// one side's records carry is handed to `deliver(side, bytes)` (0: the DTLS
// client, 1: the server); `send(side, bytes)` puts one record on the wire.
class DtlsLink {
 public:
  using Deliver = std::function<void(int side, ByteView data)>;

  // Datagrams up to `mtu` bytes: room for a 1200-byte SCTP packet and the
  // record's overhead, since usrsctp fills its 1200-byte path MTU (ours
  // keeps its packets under 1160 bytes).
  explicit DtlsLink(Deliver deliver, std::size_t mtu = 1300) : deliver_(std::move(deliver)) {
    auto client_cert = dtls::Certificate::generate(std::chrono::system_clock::now()).value();
    auto server_cert = dtls::Certificate::generate(std::chrono::system_clock::now()).value();
    dtls::Config c;
    c.require_srtp = false;
    c.mtu = mtu;
    c.role = dtls::Role::client;
    c.certificate = client_cert;
    c.remote_fingerprints = {server_cert.fingerprint()};
    ends_[0].emplace(dtls::Connection::create(c).value());
    c.role = dtls::Role::server;
    c.certificate = server_cert;
    c.remote_fingerprints = {client_cert.fingerprint()};
    ends_[1].emplace(dtls::Connection::create(c).value());
    const Instant now = Clock::now();
    (void)ends_[1]->start(now);
    (void)ends_[0]->start(now);
    while (!(connected_[0] && connected_[1])) pump(Clock::now());
  }

  bool send(int side, ByteView data) { return ends_[side]->send(data).has_value(); }

  // Moves datagrams both ways until neither side has anything more to say.
  void pump(Instant now) {
    bool moved = true;
    while (moved) {
      moved = false;
      for (int side : {0, 1}) {
        dtls::Connection& end = *ends_[side];
        for (;;) {
          auto out = end.poll_output();
          if (auto* t = std::get_if<dtls::Transmit>(&out)) {
            wires_[1 - side].push_back(std::move(t->datagram));
          } else if (auto* d = std::get_if<dtls::ApplicationData>(&out)) {
            deliver_(side, d->data);
          } else if (std::get_if<dtls::Connected>(&out)) {
            connected_[side] = true;
          } else if (auto* at = std::get_if<dtls::Timeout>(&out)) {
            if (at->at <= now) end.handle_timeout(now);
            break;
          } else {
            std::abort();  // failed or closed: the figures would mean nothing
          }
        }
      }
      for (int side : {0, 1}) {
        while (!wires_[side].empty()) {
          Bytes d = std::move(wires_[side].front());
          wires_[side].pop_front();
          (void)ends_[side]->handle_input(now, d);
          moved = true;
        }
      }
    }
  }

 private:
  Deliver deliver_;
  std::array<std::optional<dtls::Connection>, 2> ends_;
  std::array<std::deque<Bytes>, 2> wires_;  // datagrams on their way to side i
  std::array<bool, 2> connected_{false, false};
};

// Our data channels on each end of a DTLS link, as the peer connection
// stacks them.
class ChannelsOverDtls {
 public:
  ChannelsOverDtls() : link_([this](int side, ByteView d) { ends_[side]->handle_datagram(Clock::now(), d); }) {
    ChannelsConfig c;
    c.role = DtlsRole::Client;
    ends_[0] = std::make_unique<Channels>(c, Clock::now());
    c.role = DtlsRole::Server;
    ends_[1] = std::make_unique<Channels>(c, Clock::now());
  }
  Channels& client() { return *ends_[0]; }

  // Delivers what is pending both ways and runs due timers; returns the user
  // bytes the server received.
  size_t step() {
    const Instant now = Clock::now();
    size_t received = 0;
    bool moved = true;
    while (moved) {
      moved = false;
      for (int side : {0, 1}) {
        Channels& end = *ends_[side];
        if (auto t = end.poll_timeout(); t && *t <= now) end.handle_timeout(now);
        while (auto d = end.poll_transmit(now)) {
          (void)link_.send(side, *d);
          moved = true;
        }
      }
      link_.pump(now);
    }
    while (auto e = ends_[1]->poll_event()) {
      if (auto* m = std::get_if<event::MessageReceived>(&*e)) received += m->message.data.size();
    }
    while (ends_[0]->poll_event()) {
    }
    return received;
  }

 private:
  std::array<std::unique_ptr<Channels>, 2> ends_;
  DtlsLink link_;
};

std::optional<double> our_dtls_goodput_seconds(const GoodputRun& run) {
  ChannelsOverDtls p;
  return channel_goodput_seconds(p, run);
}

// Two usrsctp associations inside the same kind of DTLS link, configured as
// WebRTC stacks run them there (1200-byte path MTU, CRC-32C offloaded).
std::optional<double> usrsctp_dtls_goodput_seconds(const GoodputRun& run) {
  std::unique_ptr<sctp::testing::UsrsctpPeer> a, b;
  DtlsLink link([&](int side, ByteView d) {
    (side == 0 ? a : b)->input(sctp::Bytes::copy_from(d));
  });
  a = std::make_unique<sctp::testing::UsrsctpPeer>([&](const sctp::Bytes& d) { (void)link.send(0, d.span()); });
  b = std::make_unique<sctp::testing::UsrsctpPeer>([&](const sctp::Bytes& d) { (void)link.send(1, d.span()); });
  auto last = Clock::now();
  auto step = [&] {
    const auto now = Clock::now();
    link.pump(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
    if (ms > 0) {
      sctp::testing::UsrsctpPeer::advance_timers(uint32_t(ms));
      last += std::chrono::milliseconds(ms);
    }
  };
  a->connect();
  b->connect();
  while (!(a->connected() && b->connected())) step();
  size_t arrived = 0;
  b->on_message = [&](const sctp::testing::UsrsctpMessage& m) { arrived += m.data.size(); };
  std::vector<uint8_t> chunk(run.message);
  auto seconds = sctp::bench::timed_transfer(
      run, [&] { return a->send(1, 53, chunk.data(), chunk.size()); },
      [&] {
        step();
        return std::exchange(arrived, 0);
      });
  a.reset();  // before the link they send into
  b.reset();
  return seconds;
}

// Arg: message size in bytes. Each round moves 16 MiB (4 MiB for messages
// under 1 KiB) one way over one reliable, ordered channel, ours then
// usrsctp's, back to back. Reports both rates and the per-round ratio
// usrsctp time / ours (above 1: ours is faster) with their spread.
void BM_ChannelGoodputOverDtls(benchmark::State& state) {
  const size_t message = size_t(state.range(0));
  const size_t total = message < 1024 ? 4 << 20 : 16 << 20;
  constexpr auto kGiveUp = std::chrono::seconds(60);
  sctp::testing::UsrsctpPeer::set_crc32c_offload(true);
  GoodputRun warm_up{0, 0, 1 << 20, message, Clock::now() + kGiveUp};
  (void)our_dtls_goodput_seconds(warm_up);
  (void)usrsctp_dtls_goodput_seconds(warm_up);
  qs::bench::Rounds rounds;
  std::vector<double> ours_rates, usrsctp_rates;
  for (auto _ : state) {
    GoodputRun run{0, 0, total, message, Clock::now() + kGiveUp};
    auto ours = our_dtls_goodput_seconds(run);
    run.give_up = Clock::now() + kGiveUp;
    auto theirs = usrsctp_dtls_goodput_seconds(run);
    if (!ours || !theirs) {
      state.SkipWithError(ours ? "usrsctp stalled" : "ours stalled");
      break;
    }
    rounds.add(*ours, *theirs);
    ours_rates.push_back(double(total) / *ours / 1e6);
    usrsctp_rates.push_back(double(total) / *theirs / 1e6);
    state.SetIterationTime(*ours);
  }
  sctp::testing::UsrsctpPeer::set_crc32c_offload(false);
  qs::bench::report_spread(state, "ours_MBps", ours_rates);
  qs::bench::report_spread(state, "usrsctp_MBps", usrsctp_rates);
  rounds.report(state, "ratio_vs_usrsctp");
}
BENCHMARK(BM_ChannelGoodputOverDtls)
    ->Arg(256)
    ->Arg(1024)
    ->Arg(16 << 10)
    ->Arg(64 << 10)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7)
    ->UseManualTime();

}  // namespace
}  // namespace qs::datachannel

BENCHMARK_MAIN();
