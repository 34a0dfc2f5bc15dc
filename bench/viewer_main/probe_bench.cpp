// The viewer's own benchmark mode end to end: `quillstone-client --probe`
// against `quillstone-host run` on its synthetic 1080p display at 60 fps,
// on loopback, the probe's signalling carried over the realtime stand-in.
//
//   BM_ProbeClean    one clean run: the probe's stamp-to-decoded figures
//                    (p50/p95/p99, ms) against what the host's encode and
//                    our decode account for (the host's frame age plus the
//                    decode time, both from the same report):
//                    `transport_share_p50` is the part of the median left
//                    to transport and frame assembly (medians of separate
//                    samples: near 0, or below, means the host's side and
//                    the decode account for nearly all of it).
//   BM_ProbeLoss/N   the same through a UDP relay with 25 ms each way
//                    (50 ms round trip) and N % random loss towards the
//                    viewer, against a run through the same relay without
//                    loss, back to back, over three relay seeds: the median
//                    and worst `p50_vs_clean` and `p95_vs_clean`, the most
//                    frames lost and the fewest FlexFEC repairs.
//   BM_StartToConnected
//                    from the probe's session start to its peer connection
//                    connected (read from its log), against two bare peer
//                    connections of ours negotiating on loopback in this
//                    process (`ratio`: probe ÷ bare; the probe adds the
//                    signalling round trips through the stand-in).
//
// Loss and relay delays are the relay's; the host's capture, encoder and
// pacing are the real program's. Timings depend on the machine: read the
// ratios, which compare work measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "protocol/json/wire.h"
#include "tests/host/agent/host_process.h"
#include "tests/transport/peer/peers.h"
#include "tests/viewer/main/probe_relay.h"
#include "tools/impair/udp_relay.h"

namespace qs::process_test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kSeconds = 10;

double figure(const protocol::JsonValue& report, const char* key, const char* which) {
  const auto& v = report[key];
  if (!v.is_object() || !v.contains(which) || v[which].is_null()) return NAN;
  return v[which].get<double>();
}

// Seconds since midnight of a log line's leading time ("…THH:MM:SS.ffffffZ").
std::optional<double> line_time(const std::string& line) {
  const auto t = line.find('T');
  if (t == std::string::npos || line.size() < t + 16) return std::nullopt;
  try {
    const double h = std::stod(line.substr(t + 1, 2)), m = std::stod(line.substr(t + 4, 2)),
                 s = std::stod(line.substr(t + 7, 9));
    return h * 3600 + m * 60 + s;
  } catch (...) {
    return std::nullopt;
  }
}

class Harness : public AgentProcessTest {
 public:
  void TestBody() override {}
  bool up(Env env) {
    SetUp();
    auto& host = start(std::move(env));
    if (!wait_joined(60s)) {
      std::fprintf(stderr, "the host did not join its channel:\n%s\n", host.output().c_str());
      return false;
    }
    return true;
  }
  void down() { TearDown(); }

  ProbeRun probe(const ProbeRoute& route = {}) {
    SpawnOptions o;
    o.argv = {QS_CLIENT_PROGRAM, "--probe", std::to_string(kSeconds), "--bind", "127.0.0.1:0"};
    o.search_path = false;
    o.env = environment_with({{"HOME", home_.root()},
                              {"NO_COLOR", "1"},
                              {"QUILLSTONE_SESSION_STUN", ""},
                              {"QUILLSTONE_DISABLE_PORT_MAPPING", "1"}});
    auto channel = join_channel();
    return relay_probe(std::move(o), channel.get(), [&](const std::string& id) { return viewer(id); }, 90s, route);
  }

  // Seconds from the probe's session start to its connection, from its log.
  std::optional<double> start_to_connected() {
    std::ifstream log(home_.root() + "/Library/Logs/Quillstone/client.log");
    std::optional<double> started, connected;
    for (std::string line; std::getline(log, line);) {
      if (!started && line.find("probe session ") != std::string::npos) started = line_time(line);
      if (started && !connected && line.find("peer connection connected") != std::string::npos)
        connected = line_time(line);
    }
    if (!started || !connected) return std::nullopt;
    double d = *connected - *started;
    if (d < 0) d += 86400;
    return d;
  }

  TempFolder home_;
};

std::optional<protocol::JsonValue> report_of(const ProbeRun& r) {
  if (!r.report) {
    std::fprintf(stderr, "the probe gave no report (%s):\n%s\n", r.status.to_string().c_str(), r.err.c_str());
    return std::nullopt;
  }
  auto v = protocol::parse_value(*r.report);
  if (!v) return std::nullopt;
  return *v;
}

void BM_ProbeClean(benchmark::State& state) {
  for (auto _ : state) {
    Harness h;
    if (!h.up({{"QUILLSTONE_SYNTHETIC", "1"}})) return state.SkipWithError("host");
    const auto run = h.probe();
    h.down();
    const auto report = report_of(run);
    if (!report) return state.SkipWithError("no report");
    const double p50 = figure(*report, "stampToDecodedMs", "p50");
    const double age = figure(*report, "hostFrameAgeMs", "p50");
    const double decode = figure(*report, "decodeMs", "p50");
    state.counters["frames"] = (*report)["frames"].get<double>();
    state.counters["fps_p50"] = figure(*report, "fps", "p50");
    state.counters["stamp_to_decoded_p50_ms"] = p50;
    state.counters["stamp_to_decoded_p95_ms"] = figure(*report, "stampToDecodedMs", "p95");
    state.counters["stamp_to_decoded_p99_ms"] = figure(*report, "stampToDecodedMs", "p99");
    state.counters["host_frame_age_p50_ms"] = age;
    state.counters["decode_p50_ms"] = decode;
    state.counters["transport_share_p50"] = (p50 - age - decode) / p50;
    state.SetIterationTime(static_cast<double>(kSeconds));
  }
}
BENCHMARK(BM_ProbeClean)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A probe run through a relay with 25 ms each way and `loss` towards the viewer.
std::optional<protocol::JsonValue> through_relay(double loss, std::uint64_t seed) {
  const std::uint16_t port = free_udp_port();
  if (port == 0) return std::nullopt;
  impair::RelayOptions o;
  o.target = transport::SocketAddr(transport::IpAddr::v4_loopback(), port);
  o.up.delay = 25ms;
  o.down.delay = 25ms;
  o.down.loss = loss;
  o.seed = seed;
  auto relay = impair::UdpRelay::start(o);
  if (!relay) return std::nullopt;
  Harness h;
  if (!h.up({{"QUILLSTONE_SYNTHETIC", "1"}, {"QUILLSTONE_SESSION_BIND", o.target.to_string()}})) return std::nullopt;
  const auto run = h.probe({(*relay)->listen_address(), (*relay)->upstream_address()});
  h.down();
  return report_of(run);
}

// Each figure over the relay's seeds: the median, and the worst (largest).
constexpr std::uint64_t kLossSeeds[] = {7, 8, 9};

void BM_ProbeLoss(benchmark::State& state) {
  const double loss = static_cast<double>(state.range(0)) / 100.0;
  for (auto _ : state) {
    std::vector<double> p50, p95, lost, repaired;
    for (const std::uint64_t seed : kLossSeeds) {
      const auto clean = through_relay(0, seed);
      const auto lossy = through_relay(loss, seed);
      if (!clean || !lossy) return state.SkipWithError("no report");
      p50.push_back(figure(*lossy, "stampToDecodedMs", "p50") / figure(*clean, "stampToDecodedMs", "p50"));
      p95.push_back(figure(*lossy, "stampToDecodedMs", "p95") / figure(*clean, "stampToDecodedMs", "p95"));
      lost.push_back((*lossy)["framesLost"].get<double>());
      repaired.push_back((*lossy)["fecRecovered"].get<double>());
    }
    for (auto* v : {&p50, &p95, &lost, &repaired}) std::sort(v->begin(), v->end());
    const auto mid = std::size(kLossSeeds) / 2;
    state.counters["p50_vs_clean"] = p50[mid];
    state.counters["p50_vs_clean_worst"] = p50.back();
    state.counters["p95_vs_clean"] = p95[mid];
    state.counters["p95_vs_clean_worst"] = p95.back();
    state.counters["frames_lost_worst"] = lost.back();
    state.counters["fec_recovered_min"] = repaired.front();
    state.counters["seeds"] = static_cast<double>(std::size(kLossSeeds));
    state.SetIterationTime(static_cast<double>(2 * kSeconds * std::size(kLossSeeds)));
  }
}
BENCHMARK(BM_ProbeLoss)->Arg(1)->Arg(5)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Two bare peer connections of ours (the viewer's offer with its channels,
// the host's tracks) negotiating on loopback until both are connected.
std::optional<double> bare_seconds() {
  Runtime rt;
  const auto started = std::chrono::steady_clock::now();
  peer::testing::Peer host(rt, peer::testing::host_media(), peer::testing::standard_chain(),
                           peer::testing::loopback_config());
  peer::testing::Peer viewer(rt, peer::testing::viewer_media(), peer::testing::standard_chain(),
                             peer::testing::loopback_config());
  if (!rt.block_on(viewer.pc->add_transceiver(peer::MediaKind::Video))) return std::nullopt;
  if (!rt.block_on(viewer.pc->add_transceiver(peer::MediaKind::Audio))) return std::nullopt;
  for (const auto& [label, reliability] : datachannel::testing::kViewerChannels)
    if (!rt.block_on(viewer.pc->create_data_channel({label, "", reliability, std::nullopt}))) return std::nullopt;
  if (!rt.block_on(host.pc->add_track(peer::testing::video_track(1111)))) return std::nullopt;
  if (!rt.block_on(host.pc->add_track(peer::testing::audio_track(2222)))) return std::nullopt;
  peer::testing::negotiate(viewer, host);
  if (!viewer.wait_state(peer::PeerConnectionState::Connected) ||
      !host.wait_state(peer::PeerConnectionState::Connected))
    return std::nullopt;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void BM_StartToConnected(benchmark::State& state) {
  for (auto _ : state) {
    Harness h;
    if (!h.up({{"QUILLSTONE_SYNTHETIC", "1"}})) return state.SkipWithError("host");
    (void)h.probe();
    h.down();
    const auto probe = h.start_to_connected();
    const auto bare = bare_seconds();
    if (!probe || !bare) return state.SkipWithError("no connection time");
    state.counters["probe_ms"] = *probe * 1000;
    state.counters["bare_ms"] = *bare * 1000;
    state.counters["ratio"] = *probe / *bare;
    state.SetIterationTime(*probe);
  }
}
BENCHMARK(BM_StartToConnected)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qs::process_test

BENCHMARK_MAIN();
