// The viewer settings' round trip against nlohmann on the same text, in the
// same run: a host's Viewer object as the session page sends it (our strict
// parse, Viewer::parse validating and completing it, the compact writer)
// against nlohmann's json::parse and dump; and a settings file of 20 hosts
// (Settings::parse and the indented text) against json::parse and dump(2).
// Each round does both back to back; the ratio is nlohmann's time / ours
// (above 1: ours is faster), see bench/support/rounds.h.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

#include "bench/support/rounds.h"
#include "protocol/json/wire.h"
#include "viewer/app/settings.h"

namespace {

using qs::bench::Rounds;
using qs::bench::seconds;
namespace p = qs::protocol;
namespace v = qs::viewer;

constexpr int kPerRound = 200;

const std::string kViewer =
    R"({"accent":"jade","altCmd":false,"autoFullscreen":true,"bandwidth":50,"captureMouse":false,)"
    R"("clipboardSync":true,"codec":"auto","dockBehavior":"slide","dockEdge":"top","dockOffset":0.5,"fps":60,)"
    R"("immersive":false,"matchScreen":true,"matchWindow":false,"monitor":1,"motion":"even","mouseMode":"auto",)"
    R"("mouseSpeed":1.5,"muteHost":true,"muted":false,"overlayStyle":"detailed","overlayX":0.0,"overlayY":1.0,)"
    R"("priority":"quality","receiveFiles":"ask","remoteCursor":true,"resolution":1080,"scaling":"fit",)"
    R"("statsOverlay":true,"swapCtrlCmd":false,"touchControl":"trackpad","videoPath":"standard","volume":0.8,)"
    R"("zoomAllDisplays":false,"pageTheme":"dark","pageVersion":7})";

std::string settings_file() {
  v::Settings s;
  for (int i = 0; i < 20; ++i) {
    const std::string host = "c0ffee00-0000-4000-8000-0000000000" + std::to_string(10 + i);
    s.viewers[host] = v::Viewer::parse(*p::parse_value(kViewer)).to_value();
    s.h265_stalled_at[host] = 1'800'000'000'000u + static_cast<unsigned>(i);
  }
  return s.text();
}

void viewer_round_trip(benchmark::State& state) {
  Rounds rounds;
  std::string out;
  for (auto _ : state) {
    const double ours = seconds([&] {
      for (int i = 0; i < kPerRound; ++i) {
        const v::Viewer viewer = v::Viewer::parse(*p::parse_value(kViewer));
        out.clear();
        p::write_value(out, viewer.to_value());
        benchmark::DoNotOptimize(out);
      }
    });
    rounds.add(ours, seconds([&] {
      for (int i = 0; i < kPerRound; ++i) {
        out = nlohmann::json::parse(kViewer).dump();
        benchmark::DoNotOptimize(out);
      }
    }));
    state.SetIterationTime(ours);
  }
  rounds.report(state, "ratio_vs_nlohmann");
}

void file_round_trip(benchmark::State& state) {
  static const std::string text = settings_file();
  Rounds rounds;
  std::string out;
  for (auto _ : state) {
    const double ours = seconds([&] {
      for (int i = 0; i < kPerRound / 10; ++i) {
        out = v::Settings::parse(text)->text();
        benchmark::DoNotOptimize(out);
      }
    });
    rounds.add(ours, seconds([&] {
      for (int i = 0; i < kPerRound / 10; ++i) {
        out = nlohmann::json::parse(text).dump(2);
        benchmark::DoNotOptimize(out);
      }
    }));
    state.SetIterationTime(ours);
  }
  rounds.report(state, "ratio_vs_nlohmann");
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("viewer object %zu bytes, settings file %zu bytes\n", kViewer.size(), settings_file().size());
  benchmark::RegisterBenchmark("viewer_parse_write", viewer_round_trip)
      ->Iterations(61)->UseManualTime()->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("settings_file_parse_write", file_round_trip)
      ->Iterations(61)->UseManualTime()->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
