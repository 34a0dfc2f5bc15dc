// The page bridge against nlohmann in the same run, in rounds (reference
// time / ours: above 1, ours is faster):
//   - ToUi::json of a statistics message against nlohmann's dump of the
//     same message as a JSON value;
//   - bridge::parse of a pointer action against nlohmann's parse of the
//     same text;
//   - bridge::parse of a 64 MiB copyHere against nlohmann's parse.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "bench/support/rounds.h"
#include "viewer/shell/from_ui.h"
#include "viewer/shell/to_ui.h"

namespace {

namespace bridge = qs::viewer::bridge;
using qs::bench::Rounds;
using qs::bench::seconds;

// Every field is a fixed literal, so each run serialises identical text and the figures of
// separate runs stay comparable.
bridge::ToUi stats_message() {
  bridge::Stats s;
  s.fps = 60;
  s.bitrate_kbps = 18250;
  s.rtt_ms = 12.75;
  s.jitter_ms = 1.5;
  s.jitter_buffer_ms = 20.0;
  s.decode_ms = 2.25;
  s.unmeasured = {"inputRttMs"};
  s.width = 2560;
  s.height = 1440;
  s.codec = "H265";
  s.decoder = "VideoToolbox (hardware)";
  s.path = "direct";
  s.packet_loss_pct = 0.125;
  s.target_bitrate_kbps = 20000;
  s.encoder = "hevc_videotoolbox";
  s.fec_percent = 10;
  s.local_candidate = bridge::Candidate{"host", "192.168.1.20", 50000, "udp"};
  s.remote_candidate = bridge::Candidate{"srflx", "203.0.113.5", 47821, "udp"};
  return bridge::to_ui::StatsMsg{s, 59, 16.6};
}

void to_ui_stats(benchmark::State& state) {
  const bridge::ToUi message = stats_message();
  // The reference value is parsed from our own output, so both writers serialise the same fields.
  // This happens before the timed loop, and nlohmann throws here if that output is not valid JSON.
  const nlohmann::json value = nlohmann::json::parse(message.json());
  Rounds rounds;
  for (auto _ : state) {
    // Both timed loops add their sizes to n, which DoNotOptimize then consumes, so the compiler
    // cannot drop the work as unused.
    std::size_t n = 0;
    const double o = seconds([&] {
      for (int i = 0; i < 200; ++i) n += message.json().size();
    });
    rounds.add(o, seconds([&] {
      for (int i = 0; i < 200; ++i) n += value.dump().size();
    }));
    benchmark::DoNotOptimize(n);
    // Only our time becomes the iteration time. The reference time goes into the ratio alone,
    // which is why the registration needs UseManualTime.
    state.SetIterationTime(o);
  }
  rounds.report(state, "ratio_vs_nlohmann_dump");
}

// Both sides parse the text `repeat` times per round, so the count cancels out of the ratio and
// only lengthens the timed span for short texts.
void parse_against_nlohmann(benchmark::State& state, const std::string& text, int repeat) {
  Rounds rounds;
  for (auto _ : state) {
    std::size_t n = 0;
    const double o = seconds([&] {
      for (int i = 0; i < repeat; ++i) n += bridge::parse(text).has_value();
    });
    rounds.add(o, seconds([&] {
      // size() counts top-level members, so either text adds 2 (type and action) per parse.
      for (int i = 0; i < repeat; ++i) n += nlohmann::json::parse(text).size();
    }));
    benchmark::DoNotOptimize(n);
    state.SetIterationTime(o);
  }
  rounds.report(state, "ratio_vs_nlohmann_parse");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::string pointer =
      R"({"type":"action","action":{"name":"pointer","kind":"down","x":412.5,"y":218.25,"button":0}})";
  // 67108864 is 64 * 1024 * 1024, the image size before encoding. Base64 turns 3 bytes into 4
  // characters, so the parsed text is about 89.5 million characters long.
  std::vector<std::uint8_t> png(67108864, 0x41);
  const std::uint8_t sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::copy(sig, sig + 8, png.begin());
  const std::string copy_here = R"({"type":"action","action":{"name":"copyHere","payload":{"mime":"image/png","base64":")" +
                                qs::base64_encode(png) + R"("}}})";
  // Registration happens at run time because the parse cases take texts built above. With 61
  // iterations of 200 calls, each side makes 12200 calls.
  benchmark::RegisterBenchmark("to_ui/stats", to_ui_stats)->Iterations(61)->UseManualTime();
  benchmark::RegisterBenchmark("parse/pointer", parse_against_nlohmann, pointer, 200)->Iterations(61)->UseManualTime();
  // One parse per round and five rounds keep this case short despite its huge text.
  benchmark::RegisterBenchmark("parse/copy_here_64MiB", parse_against_nlohmann, copy_here, 1)
      ->Iterations(5)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
