// The menu-bar app's host-answer path, each against a reference measured
// in the same run, round by round (ratio = reference time / ours; below 1
// means ours costs more):
//  - `status --json` through the command runner (three pipes, time-out
//    watch, both outputs drained, UTF-8 check) against a bare posix_spawn
//    and read of standard output of the same program: this program itself,
//    which answers `status --json` when started so from a temporary bundle;
//  - decoding a `status --json` record strictly into `HostStatus` against
//    nlohmann's parse of the same text into its document tree.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "bench/support/rounds.h"
#include "menubar/services/records.h"
#include "menubar/services/runner.h"
#include "menubar/services/texts.h"

using qs::bench::Rounds;
using qs::bench::seconds;

extern char** environ;

namespace {

const std::string kStatus =
    R"({"version":"0.1.87-macos","edition":"macos","encoderBackends":["x264"],"encoderPreference":"auto",)"
    R"("maxFps":60,"maxBitrateKbps":20000,"matchDisplay":false,"apiBase":"https://api.quillstone.app",)"
    R"("configPath":"/Users/me/Library/Application Support/Quillstone","logPath":"/Users/me/host.log",)"
    R"("runtimePath":"/Users/me/runtime-status.json","autostart":true,"paired":true,)"
    R"("linkConfirmationPending":false,"deviceName":"Studio Mac","deviceId":"0f3c9a2e-77b1-4c1e",)"
    R"("signalingConfigured":true,"accountEmail":"me@example.test","accountState":"linked","link":null,)"
    R"("update":{"available":true,"latest":"0.1.88-macos","current":"0.1.87-macos","snoozed":false,)"
    R"("checkedAtMs":1760860800000},"viewers":0})";

std::string g_program;

// A bundle whose host agent is this program.
std::string make_bundle() {
  auto root = std::filesystem::temp_directory_path() / ("qs-bench-bundle-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "Contents/MacOS");
  std::filesystem::remove(root / "Contents/MacOS/quillstone-host");
  std::filesystem::create_symlink(*qs::current_executable(), root / "Contents/MacOS/quillstone-host");
  return (root / "Contents/MacOS/quillstone-host").string();
}

std::size_t bare_spawn_and_read(const std::string& program) {
  int out[2];
  if (::pipe(out) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("status"), const_cast<char*>("--json"),
                  nullptr};
  pid_t pid = -1;
  ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return text.size();
}

void BM_StatusJsonThroughTheRunner(benchmark::State& state) {
  qs::menubar::set_app_texts();
  Rounds rounds;
  for (auto _ : state) {
    std::size_t a = 0, b = 0;
    const double t = seconds([&] {
      auto r = qs::menubar::run_host_now(g_program, {{"status", "--json"}});
      a = r ? r->stdout_text.size() : 0;
    });
    rounds.add(t, seconds([&] { b = bare_spawn_and_read(g_program); }));
    if (a != b || a == 0) state.SkipWithError("the two runs read different answers");
    state.SetIterationTime(t);
  }
  rounds.report(state, "ratio_vs_bare_spawn");
}
BENCHMARK(BM_StatusJsonThroughTheRunner)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_DecodeHostStatus(benchmark::State& state) {
  constexpr int kPasses = 1000;
  Rounds rounds;
  for (auto _ : state) {
    std::size_t a = 0, b = 0;
    const double t = seconds([&] {
      for (int i = 0; i < kPasses; ++i) a += qs::menubar::read_host_status(kStatus).has_value();
    });
    rounds.add(t, seconds([&] {
      for (int i = 0; i < kPasses; ++i) b += nlohmann::json::parse(kStatus).size();
    }));
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    state.SetIterationTime(t);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPasses * static_cast<std::int64_t>(kStatus.size()));
  rounds.report(state, "ratio_vs_nlohmann_parse");
}
BENCHMARK(BM_DecodeHostStatus)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  // Started as the bundle's host agent: answer and end.
  if (argc == 3 && std::strcmp(argv[1], "status") == 0 && std::strcmp(argv[2], "--json") == 0) {
    std::cout << kStatus << "\n";
    return 0;
  }
  g_program = make_bundle();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(std::filesystem::path(g_program).parent_path().parent_path().parent_path());
  return 0;
}
