// The host command runner against the fake host in a temporary bundle, and
// against the real quillstone-host.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "base/process.h"
#include "menubar/services/runner.h"
#include "menubar/services/texts.h"
#include "platform/fake/main_strand.h"
#include "tests/menubar/services/bundle.h"
#include "tests/support/env_guard.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"

namespace qs::menubar {
namespace {

using namespace std::chrono_literals;

class Runner : public testing::Test {
 protected:
  void SetUp() override { set_app_texts(); }

  // Runs one command through the strand and waits for its completion.
  Result<HostOutput> run(HostCommand command) {
    std::optional<Result<HostOutput>> got;
    int calls = 0;
    run_host(poster_, platform::host_program(bundle_.bundle()), std::move(command), [&](Result<HostOutput> r) {
      ++calls;
      got = std::move(r);
    });
    EXPECT_TRUE(strand_.run_until([&] { return got.has_value(); }));
    EXPECT_EQ(calls, 1);
    return got ? std::move(*got) : Result<HostOutput>(fail("no completion"));
  }

  VirtualClock clock_;
  platform::fake::FakeMainStrand strand_{clock_};
  std::shared_ptr<StrandPoster> poster_ = std::make_shared<StrandPoster>(&strand_);
  bundle_test::TestBundle bundle_;
};

TEST_F(Runner, GivesExitStatusAndBothOutputsWhole) {
  bundle_.scenario(
      "[status --json]\nout=2026-01-01T00:00:00Z  INFO starting\nout={\"ok\":true,\"url\":\"https://x/app/link\"}\n"
      "[settings --encoder auto --fps 60 --bitrate 20000]\n"
      "err=2026 INFO saving\nerr=Error: could not write config.json: Access is denied. (os error 5)\nexit=1\n"
      "[*]\nexit=0\n");
  auto ok = run({{"status", "--json"}});
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->exit_code, 0);
  EXPECT_EQ(ok->stdout_text, "2026-01-01T00:00:00Z  INFO starting\n{\"ok\":true,\"url\":\"https://x/app/link\"}\n");
  ASSERT_TRUE(ok->reply());
  EXPECT_EQ(ok->reply()->url, "https://x/app/link");

  auto failed = run({{"settings", "--encoder", "auto", "--fps", "60", "--bitrate", "20000"}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->exit_code, 1);
  EXPECT_EQ(failed->failure(), "could not write config.json: Access is denied. (os error 5)");

  auto quiet = run({{"unpair"}});
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->exit_code, 0);
  EXPECT_EQ(quiet->stdout_text, "");
  EXPECT_EQ(quiet->stderr_text, "");
}

TEST_F(Runner, WritesTheInputAndRunsTheBundlesOwnHostWithoutOurDescriptors) {
  bundle_.scenario("[*]\nread_stdin=1\nout={\"ok\":true}\n");
  // A descriptor of ours that is not close-on-exec must still not reach it.
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);
  qs::EnvGuard env;
  env.set("PATH", "/nonexistent");  // never looked up
  auto r = run({{"link", "finish", "--json"}, "quillstone-host://link?state=s&code=c\n"});
  ::close(leak[0]);
  ::close(leak[1]);
  ASSERT_TRUE(r) << r.error().to_string();
  auto rec = bundle_.records();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["args"], "link finish --json");
  EXPECT_EQ(rec[0]["stdin"], "quillstone-host://link?state=s&code=c\\n");
  EXPECT_EQ(rec[0]["fds"], "");
  auto no_input = run({{"link", "begin", "--json"}});
  ASSERT_TRUE(no_input);
  EXPECT_EQ(bundle_.records().at(1)["stdin"], "");
}

// A child that ends without reading its input: the failed write is ignored
// (it raises no SIGPIPE in the app) and the run gives the child's answer.
TEST_F(Runner, InputTheChildNeverReadsIsDroppedQuietly) {
  bundle_.scenario("[*]\nclose_stdin=1\nsleep_ms=300\nout={\"ok\":false,\"ignored\":true}\nexit=2\n");
  auto r = run({{"link", "finish", "--json"}, std::string(4u << 20, 'x')});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->exit_code, 2);
  ASSERT_TRUE(r->reply());
  EXPECT_EQ(r->reply()->ignored, true);
}

TEST_F(Runner, DrainsTenMebibytesOnEachPipe) {
  constexpr std::size_t kTen = 10u << 20;
  bundle_.scenario("[*]\nout_bytes=" + std::to_string(kTen) + "\nerr_bytes=" + std::to_string(kTen) + "\n");
  auto r = run({{"bench"}, std::nullopt, kBenchTimeout});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->stdout_text.size(), kTen);
  EXPECT_EQ(r->stderr_text.size(), kTen);
}

TEST_F(Runner, ATimeOutIsTheTimeOutErrorEvenWhenSigtermIsIgnored) {
  for (const char* behaviour : {"sleep_ms=60000\n", "ignore_term=1\nsleep_ms=60000\n"}) {
    bundle_.scenario(std::string("[*]\nout=partial\n") + behaviour);
    auto r = run({{"status", "--json"}, std::nullopt, 300ms});
    ASSERT_FALSE(r) << behaviour;
    EXPECT_TRUE(is_timeout(r.error()));
    EXPECT_EQ(r.error().to_string(), "The request timed out. Check your connection and try again.");
  }
}

TEST_F(Runner, PastItsTimeOutAChildGetsSigtermOnceThenSigkillAndIsReaped) {
  // The child only notes SIGTERM and carries on. The time-out leaves it
  // ample time to set its handler up (it records itself after that).
  bundle_.scenario("[*]\nnote_signals=1\nsleep_ms=600000\n");
  auto r = run({{"status", "--json"}, std::nullopt, 5s});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_timeout(r.error()));
  const auto rec = bundle_.records();
  ASSERT_EQ(rec.size(), 1u);
  // Gone and reaped: not even a zombie is left to signal.
  EXPECT_EQ(::kill(std::stoi(rec[0].at("pid")), 0), -1);
  EXPECT_EQ(errno, ESRCH);
  std::ifstream noted(bundle_.macos() + "/signals");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(noted), {}), "TERM\n");
}

TEST_F(Runner, AGrandchildKeepingThePipesDoesNotHoldTheRun) {
  bundle_.scenario("[*]\nout={\"ok\":true}\ngrandchild=1\nexit=3\n");
  auto r = run({{"status", "--json"}, std::nullopt, 60s});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->stdout_text, "{\"ok\":true}\n");
}

// The app closes its poster as its main loop ends: a command still running
// then ends into nothing rather than into a strand that is gone.
TEST_F(Runner, ACommandThatEndsAfterThePosterClosedPostsNothing) {
  bundle_.scenario("[*]\nsleep_ms=300\n");
  auto held = std::make_shared<int>(0);
  bool called = false;
  run_host(poster_, platform::host_program(bundle_.bundle()), {{"status", "--json"}},
           [&called, held](Result<HostOutput>) { called = true; });
  ASSERT_TRUE(qs::test::eventually([&] { return bundle_.records().size() == 1; }));
  poster_->close();
  // The run's thread lets go of its completion once the command has ended.
  ASSERT_TRUE(qs::test::eventually([&] { return held.use_count() == 1; }));
  EXPECT_EQ(strand_.run_pending(), 0u);
  EXPECT_FALSE(called);
}

TEST_F(Runner, ASignalEndIsReportedAsTheSignal) {
  bundle_.scenario("[*]\nignore_int=1\nsleep_ms=60000\n");
  std::optional<Result<HostOutput>> got;
  run_host(poster_, platform::host_program(bundle_.bundle()), {{"status", "--json"}},
           [&](Result<HostOutput> r) { got = std::move(r); });
  ASSERT_TRUE(qs::test::eventually([&] { return bundle_.records().size() == 1; }));
  ASSERT_EQ(::kill(std::stoi(bundle_.records()[0]["pid"]), SIGKILL), 0);
  ASSERT_TRUE(strand_.run_until([&] { return got.has_value(); }));
  ASSERT_TRUE(*got);
  EXPECT_TRUE((*got)->by_signal);
  EXPECT_EQ((*got)->exit_code, 9);
}

TEST_F(Runner, AMissingHostIsTheLaunchError) {
  std::filesystem::remove(bundle_.macos() + "/quillstone-host");
  auto r = run({{"status", "--json"}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("No such file or directory"), std::string::npos) << r.error().to_string();
}

TEST(RunnerRealHost, StatusJsonOfTheRealAgentDecodes) {
  set_app_texts();
  bundle_test::TestBundle bundle(QS_HOST_PROGRAM);
  TempFolder config;
  qs::EnvGuard env;
  env.set("QUILLSTONE_CONFIG_DIR", config.root());
  env.set("QUILLSTONE_API", "http://127.0.0.1:9");
  auto r = run_host_now(platform::host_program(bundle.bundle()), {{"status", "--json"}});
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->exit_code, 0) << r->stderr_text;
  auto status = read_host_status(r->stdout_text);
  ASSERT_TRUE(status) << status.error().to_string() << "\n" << r->stdout_text;
  EXPECT_FALSE(status->paired);
  EXPECT_FALSE(status->signaling_configured);
  EXPECT_EQ(status->api_base, "http://127.0.0.1:9");
  EXPECT_EQ(status->runtime_path, config.root() + "/runtime-status.json");
}

}  // namespace
}  // namespace qs::menubar
