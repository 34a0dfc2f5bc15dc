// One 200 ms update of the page's transfer state while a row is active,
// with a 64 MiB host clipboard image in it, in rounds (reference time /
// ours: above 1, ours is faster): the message written with the image's
// JSON value kept from its clipboard revision and spliced in, against the
// state copied and written whole each time.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "bench/support/rounds.h"
#include "viewer/shell/to_ui.h"

namespace {

namespace bridge = qs::viewer::bridge;
using qs::bench::Rounds;
using qs::bench::seconds;

bridge::Transfer state_with_image() {
  bridge::Transfer t;
  t.available = t.busy = t.file_active = true;
  t.status = "Sending report.pdf 40%";
  t.clipboard_revision = 4;
  t.image = "data:image/png;base64," + qs::base64_encode(std::vector<std::uint8_t>(67108864, 0x5A));
  qs::viewer::TransferProgress row;
  row.id = 1;
  row.name = "report.pdf";
  row.size = 50000000;
  row.bytes = 20000000;
  row.speed = 9.5e6;
  t.transfers = {row};
  return t;
}

void transfer_tick(benchmark::State& state) {
  const bridge::Transfer t = state_with_image();
  // Kept per clipboard revision, as the shell keeps them.
  const std::string text = bridge::json_text_value(t.text), image = bridge::json_text_value(t.image);
  Rounds rounds;
  for (auto _ : state) {
    std::size_t n = 0;
    const double o = seconds([&] { n += bridge::transfer_json(t, text, image).size(); });
    rounds.add(o, seconds([&] {
      bridge::Transfer copy = t;
      n += bridge::ToUi(bridge::to_ui::TransferMsg{std::move(copy)}).json().size();
    }));
    benchmark::DoNotOptimize(n);
    state.SetIterationTime(o);
  }
  rounds.report(state, "ratio_vs_whole_state");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("transfer/tick_64MiB_image", transfer_tick)
      ->Iterations(15)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
