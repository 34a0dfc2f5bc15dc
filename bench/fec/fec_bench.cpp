// Reed-Solomon encoding of one shard block (k = 64 data shards of 1104
// bytes, m = 13 to 39 parity shards) against ISA-L's ec_encode_data over the
// same Cauchy matrix (ISA-L's gf_gen_cauchy1_matrix is the same matrix, so
// the parity must agree byte for byte; the benchmark checks it first). Two
// ratios per round (ISA-L time / ours; above 1, ours is faster):
//   ratio_vs_isal        ISA-L building its tables for every block, as ours does
//   ratio_vs_isal_cached ISA-L with its tables built once (its best case)
// And the RTP send chain of a 100 KB H.264 keyframe: the packetizer (H.264
// payloads, timestamp, playout-delay extension), the FlexFEC stage at a 10 %
// share and serializing every packet, against copying the same bytes into
// packet-sized buffers behind a 12-byte header (the least any sender does).
// And the FlexFEC receiver on a stream the sender protected at a 10 % share,
// after a seeded loss model (eight seeds, taken in turn by the rounds):
// packets handed in per second, and the ratio
// against the sender handling the same stream in the same round (sender
// time / receiver time; above 1, receiving costs less than sending). Cases:
// no loss, 1 %, 10 %, bursts, and 1 % with the decoder kept full of 256
// repairs that can never be spent, each a full 109-packet mask with its two
// missing packets last (the most expensive repair pass there is).
// And a crafted chain: 255 repairs of two packets each, stored so that each
// can only be used after the one stored after it, unlocked by the last
// packet; against 255 repairs of one missing packet each, rebuilt in one
// scan (reference time / chain time; near 1, a chain costs no more than the
// same number of independent rebuilds), over payloads of 200, 700 and 1100
// bytes taken in turn.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <cstring>
#include <random>
#include <vector>

#include "bench/support/rounds.h"
#include "tools/impair/impairment.h"
#include "transport/fec/flexfec.h"
#include "transport/fec/flexfec_receiver.h"
#include "transport/fec/flexfec_sender.h"
#include "host/stream/video_packetizer.h"
#include "transport/fec/reed_solomon.h"
#include "transport/rtp/payload.h"

using qs::bench::Rounds;
using qs::bench::seconds;

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kShard = 1104;

void BM_ReedSolomonEncode(benchmark::State& state) {
  const int k = 64, m = int(state.range(0));
  std::mt19937 rng(5);
  std::vector<Bytes> data(k, Bytes(kShard)), ours(m, Bytes(kShard)), isal(m, Bytes(kShard));
  for (auto& d : data)
    for (auto& b : d) b = std::uint8_t(rng());
  std::vector<std::span<const std::uint8_t>> in(data.begin(), data.end());
  std::vector<std::span<std::uint8_t>> out(ours.begin(), ours.end());
  std::vector<unsigned char*> isal_in, isal_out;
  for (auto& d : data) isal_in.push_back(d.data());
  for (auto& p : isal) isal_out.push_back(p.data());
  std::vector<unsigned char> matrix(std::size_t(k + m) * k), tables(std::size_t(32) * k * m);
  auto isal_encode = [&](bool build_tables) {
    if (build_tables) {
      gf_gen_cauchy1_matrix(matrix.data(), k + m, k);
      ec_init_tables(k, m, matrix.data() + std::size_t(k) * k, tables.data());
    }
    ec_encode_data(int(kShard), k, m, tables.data(), isal_in.data(), isal_out.data());
  };
  isal_encode(true);
  if (!qs::fec::encode(in, out) || ours != isal) {
    state.SkipWithError("ISA-L and ours disagree");
    return;
  }
  const int repeat = 50;
  Rounds with_setup, cached;
  for (auto _ : state) {
    const double o = seconds([&] {
      for (int i = 0; i < repeat; ++i) {
        (void)qs::fec::encode(in, out);
        benchmark::ClobberMemory();
      }
    });
    with_setup.add(o, seconds([&] {
      for (int i = 0; i < repeat; ++i) {
        isal_encode(true);
        benchmark::ClobberMemory();
      }
    }));
    cached.add(o, seconds([&] {
      for (int i = 0; i < repeat; ++i) {
        isal_encode(false);
        benchmark::ClobberMemory();
      }
    }));
    state.SetIterationTime(o);
  }
  const double bytes = double(k) * kShard * repeat * double(state.iterations());
  state.counters["ours_GBps"] = bytes / with_setup.ours_seconds() / 1e9;
  state.counters["isal_GBps"] = bytes / with_setup.reference_seconds() / 1e9;
  state.counters["isal_cached_GBps"] = bytes / cached.reference_seconds() / 1e9;
  state.counters["kernel_gfni"] = qs::fec::kernel_available(qs::fec::Kernel::gfni) ? 1 : 0;
  with_setup.report(state, "ratio_vs_isal");
  cached.report(state, "ratio_vs_isal_cached");
}
BENCHMARK(BM_ReedSolomonEncode)->ArgName("m")->Arg(13)->Arg(20)->Arg(26)->Arg(39)->UseManualTime()->Unit(
    benchmark::kMicrosecond);

Bytes keyframe(std::size_t size) {
  Bytes idr(size);
  std::mt19937 rng(1);
  for (auto& b : idr) b = std::uint8_t(rng());
  for (std::size_t i = 2; i < idr.size(); ++i)
    if (idr[i] == 1 && idr[i - 1] == 0 && idr[i - 2] == 0) idr[i] = 2;  // no start codes inside
  idr[0] = 0x65;
  return qs::rtp::join_annex_b({{0x67, 0x42, 0xe0, 0x1f, 0x8c, 0x8d, 0x40}, {0x68, 0xce, 0x3c, 0x80}, idr});
}

void BM_SendChainKeyframe100KB(benchmark::State& state) {
  using namespace qs::host::stream;
  const Bytes frame = keyframe(100 * 1000);
  VideoRtpPacketizer packetizer({0x1234, 102, 126, 4}, 1, 0);
  auto share = std::make_shared<std::atomic<std::uint8_t>>(10);
  qs::fec::FlexFecSender stage(0x1234, share, [] { return std::uint16_t(7); });
  qs::rtp::StreamInfo info;
  info.ssrc = 0x1234;
  info.ssrc_fec = 0x5678;
  info.payload_type_fec = 53;
  stage.bind_local_stream(info);
  std::vector<qs::rtp::Packet> packets;
  Bytes wire;
  std::size_t sent = 0;
  qs::Instant at{};
  std::vector<double> micros;
  Rounds rounds;
  for (auto _ : state) {
    const double o = seconds([&] {
      at += std::chrono::milliseconds(16);
      (void)packetizer.packetize({frame, false, true, at}, packets);
      for (auto& p : packets) (void)stage.handle_write(qs::rtp::Message{at, {}, std::move(p)});
      while (auto m = stage.poll_write()) {
        wire.clear();
        (void)m->rtp()->serialize_into(wire);
        sent += wire.size();
        benchmark::DoNotOptimize(wire.data());
      }
    });
    rounds.add(o, seconds([&] {
      std::vector<Bytes> copies;
      for (std::size_t off = 0; off < frame.size(); off += 1148) {
        const std::size_t n = std::min<std::size_t>(1148, frame.size() - off);
        Bytes& b = copies.emplace_back(12 + n);
        std::memcpy(b.data() + 12, frame.data() + off, n);
        benchmark::DoNotOptimize(b.data());
      }
    }));
    micros.push_back(o * 1e6);
    state.SetIterationTime(o);
  }
  benchmark::DoNotOptimize(sent);
  qs::bench::report_spread(state, "us_per_frame", micros);
  state.counters["target_us"] = 500;
  rounds.report(state, "ratio_vs_copy");
}
BENCHMARK(BM_SendChainKeyframe100KB)->UseManualTime()->Unit(benchmark::kMicrosecond);

struct ReceiveCase {
  const char* label;
  qs::impair::Impairment loss;
  bool unspendable = false;
};

const ReceiveCase kReceiveCases[] = {
    {"no loss", {}},
    {"1% loss", {.loss = 0.01}},
    {"10% loss", {.loss = 0.10}},
    {"bursts", {.loss = 0.01, .burst_enter = 0.02, .burst_leave = 0.3}},
    {"256 unspendable records, 1% loss", {.loss = 0.01}, true},
};

void BM_FlexFecReceive(benchmark::State& state) {
  using qs::rtp::Message;
  namespace flexfec = qs::fec::flexfec;
  const ReceiveCase& c = kReceiveCases[state.range(0)];
  state.SetLabel(c.label);
  constexpr std::uint32_t kVideo = 0x1234, kRepair = 0x5678, kOther = 0x9ABC;
  auto share = std::make_shared<std::atomic<std::uint8_t>>(10);
  auto make_sender = [&] {
    auto s = std::make_unique<qs::fec::FlexFecSender>(kVideo, share, [] { return std::uint16_t(7); });
    qs::rtp::StreamInfo info;
    info.ssrc = kVideo;
    info.ssrc_fec = kRepair;
    info.payload_type_fec = flexfec::kRepairPayloadType;
    s->bind_local_stream(info);
    return s;
  };
  // The stream: 30 frames of 1 to 60 packets, 1000 to 1199 payload bytes.
  std::vector<Message> media;
  std::uint16_t seq = 65000;
  for (std::size_t f = 0; f < 30; ++f) {
    const std::size_t n = 1 + f * 17 % 60;
    for (std::size_t i = 0; i < n; ++i, ++seq) {
      qs::rtp::Packet p;
      p.header.payload_type = 102;
      p.header.marker = i + 1 == n;
      p.header.sequence_number = seq;
      p.header.timestamp = std::uint32_t(f * 1500);
      p.header.ssrc = kVideo;
      p.payload.assign(1000 + seq % 200, std::uint8_t(seq));
      media.push_back(Message{qs::Instant{} + std::chrono::milliseconds(10 * f), {}, std::move(p)});
    }
  }
  // What reaches the receiver: the sender's output through the loss model,
  // one stream per seed; the rounds take the seeds in turn, so the spread
  // of the ratio covers them.
  constexpr std::uint64_t kSeeds = 8;
  std::vector<std::vector<Message>> received(kSeeds);
  std::size_t lost_media = 0, received_packets = 0;
  for (std::uint64_t seed = 0; seed < kSeeds; ++seed) {
    auto sender = make_sender();
    qs::impair::ImpairmentModel shim(c.loss, 3 + seed);
    for (auto m : media) {
      (void)sender->handle_write(std::move(m));
      while (auto out = sender->poll_write()) {
        if (shim.admit(out->now, out->rtp()->size()))
          received[seed].push_back(std::move(*out));
        else if (out->rtp()->header.ssrc == kVideo)
          ++lost_media;
      }
    }
  }
  // The unspendable repairs: 109 packets of another stream each, of which
  // the first 107 arrived.
  std::vector<Message> prelude;
  if (c.unspendable) {
    std::vector<Bytes> pkts;
    for (std::uint16_t i = 0; i < 109; ++i) {
      qs::rtp::Packet p;
      p.header.payload_type = 102;
      p.header.sequence_number = std::uint16_t(40000 + i);
      p.header.ssrc = kOther;
      p.payload.assign(1100, std::uint8_t(i));
      pkts.push_back(*p.serialize());
      if (i < 107) prelude.push_back(Message{{}, {}, std::move(p)});
    }
    std::vector<std::span<const std::uint8_t>> group(pkts.begin(), pkts.end());
    for (std::uint16_t r = 0; r < flexfec::kStoredRepairs; ++r) {
      qs::rtp::Packet repair;
      flexfec::build_repair(group, 1, 0, {flexfec::kRepairPayloadType, r, 0, kRepair, kOther, 40000}, repair);
      prelude.push_back(Message{{}, {}, std::move(repair)});
    }
  }
  auto repaired = std::make_shared<std::atomic<std::uint64_t>>(0);
  Rounds rounds;
  std::uint64_t round = 0;
  for (auto _ : state) {
    std::vector<Message> in = received[round++ % kSeeds], writes = media;
    received_packets += in.size();
    flexfec::FlexFecReceiver rx(std::make_unique<qs::rtp::NoopEnd>(), repaired);
    for (auto m : prelude) (void)rx.handle_read(std::move(m));
    while (rx.poll_read()) {
    }
    const double o = seconds([&] {
      for (auto& m : in) {
        (void)rx.handle_read(std::move(m));
        while (auto out = rx.poll_read()) benchmark::DoNotOptimize(out->rtp());
      }
    });
    auto sender = make_sender();
    rounds.add(o, seconds([&] {
      for (auto& m : writes) {
        (void)sender->handle_write(std::move(m));
        while (auto out = sender->poll_write()) benchmark::DoNotOptimize(out->rtp());
      }
    }));
    state.SetIterationTime(o);
  }
  state.counters["rx_packets_per_s"] = double(received_packets) / rounds.ours_seconds();
  state.counters["tx_packets_per_s"] = double(media.size()) * double(state.iterations()) / rounds.reference_seconds();
  state.counters["lost_media_per_seed"] = double(lost_media) / double(kSeeds);
  state.counters["repaired_per_round"] = double(repaired->load()) / double(state.iterations());
  rounds.report(state, "ratio_vs_sender");
}
BENCHMARK(BM_FlexFecReceive)->ArgName("case")->DenseRange(0, 4)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

namespace chain {

using qs::fec::flexfec::Decoder;

Bytes packet(std::uint16_t seq, std::size_t size) {
  qs::rtp::Packet p;
  p.header.payload_type = 102;
  p.header.sequence_number = seq;
  p.header.timestamp = 9000;
  p.header.ssrc = 0x1234;
  p.payload.assign(size, std::uint8_t(seq));
  return *p.serialize();
}

Bytes repair_of(const std::vector<std::span<const std::uint8_t>>& group, std::uint16_t base) {
  qs::rtp::Packet repair;
  qs::fec::flexfec::build_repair(group, 1, 0, {53, 1, 9000, 0x5678, 0x1234, base}, repair);
  return repair.payload;
}

}  // namespace chain

void BM_FlexFecRepairChain(benchmark::State& state) {
  constexpr std::size_t kLinks = 255;
  // Three inputs, taken in turn by the rounds: payloads of 200, 700 and
  // 1100 bytes.
  struct Input {
    std::vector<Bytes> pkts, linked, single;
  };
  std::vector<Input> inputs;
  for (std::size_t size : {200, 700, 1100}) {
    Input in;
    for (std::size_t i = 0; i <= kLinks; ++i) in.pkts.push_back(chain::packet(std::uint16_t(i), size));
    for (std::size_t k = kLinks; k-- > 0;)
      in.linked.push_back(chain::repair_of({in.pkts[k], in.pkts[k + 1]}, std::uint16_t(k)));
    for (std::size_t k = 0; k < kLinks; ++k) in.single.push_back(chain::repair_of({in.pkts[k + 1]}, std::uint16_t(k + 1)));
    inputs.push_back(std::move(in));
  }
  Rounds rounds;
  std::size_t rebuilt = 0, round = 0;
  for (auto _ : state) {
    const auto& [pkts, linked, single] = inputs[round % inputs.size()];
    chain::Decoder chained;
    (void)chained.push_media(pkts[0]);
    for (std::size_t k = 0; k + 1 < linked.size(); ++k) (void)chained.push_repair(linked[k], qs::Instant{});
    chain::Decoder independent;
    for (std::size_t k = 0; k + 1 < single.size(); ++k) (void)independent.store(std::make_shared<const Bytes>(single[k]), qs::Instant{});
    // Alternating which goes first, so that neither always meets the
    // allocator's fresh pages.
    auto ours = [&] { return seconds([&] { rebuilt += chained.push_repair(linked.back(), qs::Instant{})->size(); }); };
    auto reference = [&] {
      return seconds([&] { rebuilt += independent.push_repair(single.back(), qs::Instant{})->size(); });
    };
    double o = 0, r = 0;
    if (++round % 2) {
      o = ours();
      r = reference();
    } else {
      r = reference();
      o = ours();
    }
    rounds.add(o, r);
    state.SetIterationTime(o);
  }
  if (rebuilt != 2 * kLinks * state.iterations()) state.SkipWithError("the chain did not rebuild every packet");
  rounds.report(state, "ratio_vs_independent");
}
BENCHMARK(BM_FlexFecRepairChain)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
