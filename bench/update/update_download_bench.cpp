// `update download` of a 32 MiB asset from the loopback stand-in: the
// streamed download (each piece hashed and written to the temporary file,
// then synced, renamed and hashed again from disk) against the reference, a
// plain GET of the same bytes held in memory, in back-to-back rounds. The
// counter "ratio_vs_reference" is reference time / ours (above 1: ours is
// faster).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "bench/support/rounds.h"
#include "host/update/check.h"
#include "host/update/download.h"
#include "tools/local-services/account_service.h"
#include "tools/local-services/release_signing.h"

namespace qs::host::update {
namespace {

constexpr std::size_t kAsset = 32u << 20;

void BM_UpdateDownload(benchmark::State& state) {
  auto service = local_services::AccountService::start();
  if (!service) {
    state.SkipWithError("no stand-in");
    return;
  }
  std::string asset(kAsset, '\0');
  for (std::size_t i = 0; i < asset.size(); ++i) asset[i] = static_cast<char>((i * 2654435761u) >> 13);
  auto entry = local_services::signed_asset_entry("0.1.90-macos", asset);
  const std::string base = (*service)->base_url();
  const std::string folder =
      (std::filesystem::temp_directory_path() / ("qs-update-bench-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(folder);
  State stored;
  stored.entry = *entry;
  stored.latest = entry->version;
  (void)write_state(stored, folder);
  (*service)->set_reply("GET", "/downloads/" + entry->name, local_services::ScriptedReply::text(200, asset));
  asset.clear();
  asset.shrink_to_fit();

  DownloadEnv env;
  env.env = [&](std::string_view) { return base; };
  auto http_client = http::Client::create(http::ClientOptions{"bench", std::chrono::seconds(60), kAsset});
  http::Request plain;
  plain.url = base + "/downloads/" + entry->name;

  bench::Rounds rounds;
  for (auto _ : state) {
    std::filesystem::remove_all(std::filesystem::path(folder) / kUpdatesFolder);
    bool ok = true;
    const double ours = bench::seconds([&] { ok = download_in(folder, "https://unused.example.com", false, env).has_value(); });
    if (!ok) {
      state.SkipWithError("download failed");
      break;
    }
    const double reference = bench::seconds([&] {
      auto reply = http_client->send(plain);
      benchmark::DoNotOptimize(reply);
    });
    rounds.add(ours, reference);
    state.SetIterationTime(ours);
  }
  state.counters["MiB"] = static_cast<double>(kAsset >> 20);
  rounds.report(state, "ratio_vs_reference");
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_UpdateDownload)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

}  // namespace
}  // namespace qs::host::update

BENCHMARK_MAIN();
