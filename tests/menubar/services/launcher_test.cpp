// The app object: its snapshot, status and runtime reading, and the
// supervision of the host agent (the fake host in a temporary bundle; the
// strand's delays on a virtual clock).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <glib.h>

#include <fstream>

#include "base/epoch_time.h"
#include "menubar/services/launcher.h"
#include "menubar/services/texts.h"
#include "platform/fake/computer_name.h"
#include "platform/fake/main_strand.h"
#include "platform/fake/virtual_hid.h"
#include "platform/linux/glib_main_strand.h"
#include "tests/menubar/services/bundle.h"
#include "tests/support/eventually.h"

namespace qs::menubar {
namespace {

using namespace std::chrono_literals;

std::string status_json(const std::string& runtime_path, const std::string& extra = "") {
  return R"({"version":"0.1.87-macos","apiBase":"https://api.quillstone.app","logPath":"/tmp/host.log",)"
         R"("paired":true,"signalingConfigured":true,"deviceId":"dev-1","runtimePath":")" +
         runtime_path + "\"" + extra + "}";
}

class LauncherTest : public testing::Test {
 protected:
  void SetUp() override {
    set_app_texts();
    write_scenario();
  }
  void TearDown() override {
    if (launcher_) {
      launcher_->user_stopped = true;
      if (launcher_->host_pid()) {
        bool done = false;
        launcher_->stop_host([&] { done = true; });
        strand_.advance(15s);
        strand_.run_until([&] { return done; });
      }
      strand_.run_until([&] { return !launcher_->refreshing; });
    }
  }

  // The fake host: `status --json` answers `status_`, `run --background`
  // behaves as `agent_` says.
  void write_scenario() {
    bundle_.scenario("[status --json]\nout=" + status_ + "\n" + status_extra_ + "[run --background]\n" + agent_ +
                     commands_ + "[*]\nexit=0\n");
  }

  Launcher& make(std::vector<std::string> args = {"Quillstone"}, const platform::AppBundle* bundle = nullptr) {
    LauncherPlatform p;
    p.strand = &strand_;
    p.bundle = bundle ? bundle : &bundle_.bundle();
    p.computer_name = &name_;
    p.pads = pads_.get();
    p.refresh_window = [this] { ++refreshes_; };
    p.surface_error = [this] { ++surfaced_; };
    p.status_timeout = status_timeout_;
    p.bench_timeout = bench_timeout_;
    launcher_ = Launcher::create(std::move(p), args);
    return *launcher_;
  }

  // Reads the status and waits until the read and its follow-up are done.
  void read_status() {
    launcher_->request_status();
    ASSERT_TRUE(strand_.run_until([&] { return !launcher_->refreshing; }));
  }

  // Ready to start: a good status and both permissions.
  Launcher& ready() {
    make();
    launcher_->screen_allowed = true;
    launcher_->input_allowed = true;
    read_status();
    return *launcher_;
  }

  bool wait_ended() {
    return strand_.run_until([&] { return !launcher_->host_present() && !launcher_->refreshing; });
  }

  std::size_t runs_of(const std::string& args) {
    std::size_t n = 0;
    for (auto& r : bundle_.records()) n += r["args"] == args;
    return n;
  }

  VirtualClock clock_;
  platform::fake::FakeMainStrand strand_{clock_};
  bundle_test::TestBundle bundle_;
  platform::fake::FixedComputerName name_{std::string("Test Mac")};
  std::unique_ptr<PadBridge> pads_;
  std::string runtime_path_ = bundle_.path("runtime-status.json");
  std::string status_ = status_json(runtime_path_);
  std::string status_extra_;
  std::string agent_ = "wait_signal=1\n";
  // Sections for further commands.
  std::string commands_;
  Duration status_timeout_ = kHostCommandTimeout;
  Duration bench_timeout_ = kBenchTimeout;
  std::shared_ptr<Launcher> launcher_;
  int refreshes_ = 0;
  int surfaced_ = 0;
};

// ---- Snapshot ----

TEST_F(LauncherTest, ANewAppObjectSnapshotsNothing) {
  auto& l = make();
  strand_.advance(3s);
  const Snapshot s = l.snapshot();
  EXPECT_FALSE(s.status || s.status_error || s.runtime || s.restart_in || s.update_percent || s.update_error ||
               s.account_error || s.host_error || s.options_error);
  EXPECT_FALSE(s.running || s.stopping || s.busy || s.screen_allowed || s.input_allowed || s.starts_at_login ||
               s.update_cancelling || s.update_retry || s.not_installed);
  EXPECT_EQ(s.update_activity, UpdateActivity::Idle);
  EXPECT_EQ(s.account, AccountActivity::Idle);
  EXPECT_DOUBLE_EQ(s.running_seconds, 3.0);
  EXPECT_EQ(s.app_version, "0.1.87");
  EXPECT_EQ(s.computer_name, "Test Mac");
  EXPECT_DOUBLE_EQ(s.now_ms, static_cast<double>(epoch_ms(clock_.wall_now())));
  EXPECT_FALSE(l.after_update);
  EXPECT_TRUE(make({"Quillstone", "--after-update"}).after_update);
  EXPECT_FALSE(make({"Quillstone", "--after-update=1"}).after_update);
}

TEST_F(LauncherTest, RestartInRoundsUpAndIsAtLeastOne) {
  auto& l = make();
  for (const auto& [in, shown] : std::vector<std::pair<Duration, std::int64_t>>{
           {200ms, 1}, {4500ms, 5}, {2s, 2}, {0s, 1}, {-3s, 1}, {30s, 30}}) {
    l.restart_at = clock_.now() + in;
    EXPECT_EQ(l.snapshot().restart_in, shown);
  }
}

TEST_F(LauncherTest, StoppingMakesTheSnapshotBusyAndRuntimeNeedsARunningChild) {
  auto& l = make();
  l.stopping = true;
  EXPECT_TRUE(l.snapshot().busy);
  l.runtime = RuntimeStatus{"dev-1", 1.0, std::nullopt, true, std::nullopt};
  EXPECT_FALSE(l.snapshot().runtime);
}

TEST_F(LauncherTest, TheSnapshotShowsTheUpdateBegun) {
  auto& l = make();
  l.active_update = UpdateStatus{true, "0.2.0", "0.1.0", false, std::nullopt};
  EXPECT_FALSE(l.snapshot().status);  // no status: no rule applies
  HostStatus st;
  st.update = UpdateStatus{true, "0.2.1", "0.1.0", true, std::nullopt};
  l.status = st;
  l.update_activity = UpdateActivity::Downloading;
  EXPECT_EQ(l.snapshot().status->update->latest, "0.2.0");
  l.update_activity = UpdateActivity::Idle;
  l.update_error = "failed";
  EXPECT_EQ(l.snapshot().status->update->latest, "0.2.0");
  l.update_error.reset();
  EXPECT_EQ(l.snapshot().status->update->latest, "0.2.1");
  EXPECT_TRUE(l.snapshot().status->update->snoozed);
  l.show_snoozed_update = true;
  EXPECT_FALSE(l.snapshot().status->update->snoozed);
  EXPECT_TRUE(l.status->update->snoozed);
}

// ---- Status reading ----

TEST_F(LauncherTest, RequestsDuringAReadGiveOneMoreReadAndCallbacksRunAfterIt) {
  auto& l = make();
  std::vector<int> order;
  l.refresh_status([&] { order.push_back(1); });
  EXPECT_TRUE(l.refreshing);
  l.refresh_status([&] { order.push_back(2); });
  l.request_status();
  EXPECT_TRUE(l.read_again);
  ASSERT_TRUE(strand_.run_until([&] { return !l.refreshing; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(runs_of("status --json"), 2u);
  ASSERT_TRUE(l.status);
  EXPECT_EQ(l.status->device_id, "dev-1");
  EXPECT_FALSE(l.status_error);
}

TEST_F(LauncherTest, FailedReadsKeepTheLastStatusAndSurfaceOnlyANewError) {
  auto& l = make();
  read_status();
  ASSERT_TRUE(l.status);
  EXPECT_EQ(surfaced_, 0);

  status_ = "";
  status_extra_ = "err=Error: could not write config.json: Access is denied. (os error 5)\nexit=1\n";
  write_scenario();
  read_status();
  EXPECT_EQ(l.status_error, "could not write config.json: Access is denied. (os error 5)");
  EXPECT_TRUE(l.status);
  EXPECT_EQ(surfaced_, 1);
  read_status();  // fails again: already shown
  EXPECT_EQ(surfaced_, 1);

  status_ = "2026-01-01T00:00:00Z  INFO starting\nout=" + status_json(runtime_path_);
  status_extra_ = "";
  write_scenario();
  l.status_error.reset();
  read_status();
  EXPECT_EQ(l.status_error, "The host did not answer. Please try again.");
  EXPECT_EQ(surfaced_, 2);

  status_ = status_json(runtime_path_);
  write_scenario();
  read_status();
  EXPECT_FALSE(l.status_error);
}

TEST_F(LauncherTest, AReadThatTimesOutKeepsTheStatus) {
  // Long enough for the first read to finish on a slow (sanitized) build.
  status_timeout_ = 3s;
  auto& l = make();
  read_status();
  status_extra_ = "sleep_ms=60000\n";
  write_scenario();
  read_status();
  EXPECT_EQ(l.status_error, "The request timed out. Check your connection and try again.");
  EXPECT_TRUE(l.status);
}

TEST_F(LauncherTest, TheFirstCheckTimeSeedsTheLastUpdateCheck) {
  status_ = status_json(runtime_path_, R"(,"update":{"available":false,"current":"0.1.87","snoozed":false,)"
                                       R"("checkedAtMs":1760860800000})");
  write_scenario();
  auto& l = make();
  read_status();
  ASSERT_TRUE(l.last_update_check);
  EXPECT_EQ(epoch_ms(*l.last_update_check), 1760860800000u);  // 2025-10-19 08:00:00 UTC
  status_ = status_json(runtime_path_, R"(,"update":{"available":false,"current":"0.1.87","snoozed":false,)"
                                       R"("checkedAtMs":1760870000000})");
  write_scenario();
  read_status();
  EXPECT_EQ(epoch_ms(*l.last_update_check), 1760860800000u);
}

void write_runtime(const std::string& path, double updated_ms, const std::string& device = "\"dev-1\"") {
  std::ofstream(path, std::ios::trunc) << "{\"pid\":1,\"deviceId\":" << device
                                       << ",\"updatedAtMs\":" << std::fixed << updated_ms
                                       << ",\"signalingReady\":true,\"viewers\":0}";
}

TEST_F(LauncherTest, TheRuntimeFileCountsWhileFreshAndOfThisDevice) {
  auto& l = ready();
  ASSERT_TRUE(l.host_pid());
  const double now = static_cast<double>(epoch_ms(clock_.wall_now()));
  write_runtime(runtime_path_, now - 9999);
  l.read_runtime();
  ASSERT_TRUE(l.runtime);
  EXPECT_TRUE(l.snapshot().runtime);
  write_runtime(runtime_path_, now - 10000);
  l.read_runtime();
  EXPECT_FALSE(l.runtime);
  write_runtime(runtime_path_, now + 60000);
  l.read_runtime();
  EXPECT_TRUE(l.runtime);
  write_runtime(runtime_path_, now, "null");
  l.read_runtime();
  EXPECT_FALSE(l.runtime);
  write_runtime(runtime_path_, now, "\"dev-2\"");
  l.read_runtime();
  EXPECT_FALSE(l.runtime);
  l.status->device_id.reset();
  write_runtime(runtime_path_, now, "null");
  l.read_runtime();
  EXPECT_TRUE(l.runtime);
  // A FIFO planted at the path is not opened for a blocking read.
  std::filesystem::remove(runtime_path_);
  ASSERT_EQ(::mkfifo(runtime_path_.c_str(), 0600), 0);
  l.read_runtime();
  EXPECT_FALSE(l.runtime);
}

TEST_F(LauncherTest, WithoutTheSupervisedChildThereIsNoRuntime) {
  auto& l = make();
  read_status();
  write_runtime(runtime_path_, static_cast<double>(epoch_ms(clock_.wall_now())));
  l.read_runtime();
  EXPECT_FALSE(l.runtime);
}

// ---- Supervision ----

TEST_F(LauncherTest, StartsWithTheSupervisedEnvironmentAndNoDescriptorsOfOurs) {
  auto& l = ready();
  ASSERT_TRUE(l.host_pid());
  EXPECT_FALSE(l.host_error);
  ASSERT_TRUE(qs::test::eventually([&] { return runs_of("run --background") == 1; }));
  auto rec = bundle_.records();
  auto agent = *std::find_if(rec.begin(), rec.end(), [](auto& r) { return r["args"] == "run --background"; });
  EXPECT_EQ(agent["QUILLSTONE_SUPERVISED"], "1");
  EXPECT_EQ(agent["QUILLSTONE_PADS"], "unavailable:build");
  // The app's end of the lifetime pipe is not in the agent, so it sees the
  // end of its standard input once the app lets go.
  EXPECT_EQ(agent["fds"], "");
  // Nor in a command run while the agent lives.
  bool done = false;
  l.run_host({{"unpair"}}, [&](Result<HostOutput>) { done = true; });
  ASSERT_TRUE(strand_.run_until([&] { return done; }));
  EXPECT_EQ(bundle_.records().back()["fds"], "");
}

TEST_F(LauncherTest, TheControllerSocketOrTheReasonWhyNot) {
  auto hid = std::make_shared<platform::fake::RecordingHid>();
  pads_ = std::make_unique<PadBridge>(hid);
  struct Case {
    bool supported, entitled;
    std::string pads;
  };
  for (const auto& c : {Case{true, true, "fd:0"}, Case{true, false, "unavailable:build"},
                        Case{false, false, "unavailable:os"}}) {
    hid->set_gates(c.supported, c.entitled);
    auto& l = ready();
    ASSERT_TRUE(l.host_pid());
    ASSERT_TRUE(qs::test::eventually([&] { return runs_of("run --background") == 1; }));
    for (auto& r : bundle_.records()) {
      if (r["args"] == "run --background") {
        EXPECT_EQ(r["QUILLSTONE_PADS"], c.pads);
      }
    }
    l.user_stopped = true;
    bool stopped = false;
    l.stop_host([&] { stopped = true; });
    ASSERT_TRUE(strand_.run_until([&] { return stopped; }));
    std::filesystem::remove(bundle_.macos() + "/record");
  }
}

TEST_F(LauncherTest, EachStartConditionHoldsTheStartBack) {
  struct Case {
    const char* name;
    std::function<void(Launcher&)> change;
  };
  const std::vector<Case> cases = {
      {"installing", [](Launcher& l) { l.update_activity = UpdateActivity::Installing; }},
      {"no status", [](Launcher& l) { l.status.reset(); }},
      {"not paired", [](Launcher& l) { l.status->paired = false; }},
      {"link confirmation pending", [](Launcher& l) { l.status->link_confirmation_pending = true; }},
      {"removed", [](Launcher& l) { l.status->account_state = "removed"; }},
      {"no signalling", [](Launcher& l) { l.status->signaling_configured = false; }},
      {"no screen recording", [](Launcher& l) { l.screen_allowed = false; }},
      {"no accessibility", [](Launcher& l) { l.input_allowed = false; }},
  };
  for (const auto& c : cases) {
    make();
    launcher_->user_stopped = true;  // the read's automatic start waits
    read_status();
    launcher_->user_stopped = false;
    launcher_->screen_allowed = launcher_->input_allowed = true;
    c.change(*launcher_);
    launcher_->launch_host();
    EXPECT_FALSE(launcher_->host_pid()) << c.name;
  }
  // Absent confirmation and account state pass.
  make();
  launcher_->screen_allowed = launcher_->input_allowed = true;
  read_status();
  EXPECT_FALSE(launcher_->status->link_confirmation_pending || launcher_->status->account_state);
  EXPECT_TRUE(launcher_->host_pid());
}

TEST_F(LauncherTest, AnAppOnADiskImageNeverStartsTheHost) {
  platform::fake::FolderBundle on_image("/Volumes/Quillstone/Quillstone.app");
  auto& l = make({"Quillstone"}, &on_image);
  EXPECT_FALSE(l.installed());
  EXPECT_TRUE(l.snapshot().not_installed);
  platform::fake::FolderBundle translocated("/private/var/folders/x/AppTranslocation/y/Quillstone.app");
  EXPECT_FALSE(make({"Quillstone"}, &translocated).installed());
  EXPECT_TRUE(make().installed());
}

TEST_F(LauncherTest, ALaunchFailureIsShownAndRaisesTheWindowOnlyWhenNew) {
  auto& l = make();
  l.screen_allowed = l.input_allowed = true;
  read_status();
  ASSERT_TRUE(l.host_pid());
  l.user_stopped = true;
  bool stopped = false;
  l.stop_host([&] { stopped = true; });
  ASSERT_TRUE(strand_.run_until([&] { return stopped; }));
  l.user_stopped = false;
  const int before = surfaced_;
  std::filesystem::rename(bundle_.macos() + "/quillstone-host", bundle_.macos() + "/moved");
  l.auto_start();
  ASSERT_TRUE(l.host_error);
  EXPECT_TRUE(l.host_error->starts_with("Could not start the host: ")) << *l.host_error;
  EXPECT_EQ(surfaced_, before + 1);
  l.auto_start();
  l.auto_start();
  EXPECT_EQ(surfaced_, before + 1);
  EXPECT_FALSE(l.restart_at);
  std::filesystem::rename(bundle_.macos() + "/moved", bundle_.macos() + "/quillstone-host");
  l.auto_start();
  EXPECT_TRUE(l.host_pid());
  EXPECT_FALSE(l.host_error);
}

// Lets the running child end with `code` (or the fake host's own exit).
class Backoff : public LauncherTest {};

TEST_F(Backoff, QuickExitsRestartAfterTheTableAndStatus78Never) {
  agent_ = "exit=1\n";
  write_scenario();
  auto& l = ready();
  for (auto delay : {1s, 2s, 5s, 15s, 30s, 30s}) {
    ASSERT_TRUE(wait_ended());
    ASSERT_TRUE(l.restart_at);
    EXPECT_EQ(*l.restart_at - clock_.now(), Duration(delay));
    EXPECT_EQ(l.snapshot().restart_in, delay.count());
    l.auto_start();  // waits for the pending restart
    EXPECT_FALSE(l.host_pid());
    strand_.advance(delay - 1ms);
    EXPECT_FALSE(l.host_pid());
    strand_.advance(1ms);  // the restart: the next end shows the next delay
  }
  // The seventh start ends the same way.
  ASSERT_TRUE(wait_ended());
  EXPECT_EQ(*l.restart_at - clock_.now(), Duration(30s));
  EXPECT_EQ(l.quick_exits, 7);

  // 75: one second, however many quick exits came before; the count grows.
  agent_ = "exit=75\n";
  write_scenario();
  strand_.advance(30s);
  ASSERT_TRUE(wait_ended());
  ASSERT_TRUE(l.restart_at);
  EXPECT_EQ(*l.restart_at - clock_.now(), Duration(1s));
  strand_.advance(1s);
  ASSERT_TRUE(wait_ended());
  EXPECT_EQ(*l.restart_at - clock_.now(), Duration(1s));
  EXPECT_EQ(l.quick_exits, 9);

  // 78: no restart and no countdown (and the agent's status then says
  // "removed", which holds automatic starts back too).
  agent_ = "exit=78\n";
  status_ = status_json(runtime_path_, R"(,"accountState":"removed")");
  write_scenario();
  strand_.advance(1s);
  ASSERT_TRUE(wait_ended());
  EXPECT_FALSE(l.restart_at);
  EXPECT_FALSE(l.snapshot().restart_in);
  EXPECT_EQ(strand_.pending_delays(), 0u);
}

TEST_F(Backoff, ARunOfFiveMinutesResetsTheCount) {
  auto& l = ready();
  ASSERT_TRUE(l.host_pid());
  l.quick_exits = 3;
  strand_.advance(300s);
  ASSERT_EQ(::kill(*l.host_pid(), SIGKILL), 0);
  ASSERT_TRUE(wait_ended());
  ASSERT_TRUE(l.restart_at);
  EXPECT_EQ(*l.restart_at - clock_.now(), Duration(1s));
  EXPECT_EQ(l.quick_exits, 1);
}

TEST_F(Backoff, StopSendsSigintThenSigtermAt5sThenSigkill) {
  agent_ = "note_signals=1\nsleep_ms=600000\n";
  write_scenario();
  auto& l = ready();
  ASSERT_TRUE(l.host_pid());
  ASSERT_TRUE(qs::test::eventually([&] { return runs_of("run --background") == 1; }));
  const auto signals = [&] {
    std::ifstream in(bundle_.macos() + "/signals");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::vector<int> done;
  l.stop_host([&] { done.push_back(1); });
  l.stop_host([&] { done.push_back(2); });  // SIGINT once, one follow-up
  EXPECT_TRUE(l.stopping);
  EXPECT_TRUE(l.snapshot().busy);
  ASSERT_TRUE(qs::test::eventually([&] { return signals() == "INT\n"; })) << signals();
  strand_.advance(5s - 1ms);
  EXPECT_EQ(signals(), "INT\n");
  strand_.advance(1ms);
  ASSERT_TRUE(qs::test::eventually([&] { return signals() == "INT\nTERM\n"; })) << signals();
  strand_.advance(10s - 1ms);
  EXPECT_TRUE(l.host_pid());
  EXPECT_TRUE(done.empty());
  strand_.advance(1ms);  // SIGKILL, 10 s after SIGTERM
  ASSERT_TRUE(strand_.run_until([&] { return done.size() == 2; }));
  EXPECT_EQ(done, (std::vector<int>{1, 2}));
  EXPECT_EQ(signals(), "INT\nTERM\n");
  EXPECT_FALSE(l.stopping);
  EXPECT_FALSE(l.restart_at);  // a stopped child is not restarted
}

TEST_F(Backoff, StopWhileARestartIsPendingCancelsItAndCompletesAtOnce) {
  agent_ = "exit=1\n";
  write_scenario();
  auto& l = ready();
  ASSERT_TRUE(wait_ended());
  ASSERT_TRUE(l.restart_at);
  bool done = false;
  l.stop_host([&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_FALSE(l.restart_at);
  strand_.advance(60s);
  EXPECT_FALSE(l.host_pid());
  EXPECT_EQ(l.quick_exits, 1);
}

// Completions and delayed steps hold the app object weakly: once it is
// gone they find nothing to do.
TEST_F(Backoff, AnAppObjectThatIsGoneLeavesItsCompletionsAndTimersIdle) {
  agent_ = "exit=1\n";
  write_scenario();
  auto& l = ready();
  ASSERT_TRUE(wait_ended());
  ASSERT_TRUE(l.restart_at);
  l.request_status();
  ASSERT_TRUE(l.refreshing);
  const int refreshes = refreshes_;
  const auto reads = runs_of("status --json");
  std::weak_ptr<Launcher> weak = launcher_;
  launcher_.reset();
  ASSERT_TRUE(weak.expired());
  EXPECT_EQ(strand_.pending_delays(), 0u);  // the restart and its countdown went with it
  // The read's completion still arrives, and does nothing.
  std::size_t ran = 0;
  ASSERT_TRUE(qs::test::eventually([&] {
    ran += strand_.run_pending();
    return ran >= 1;
  }));
  EXPECT_EQ(runs_of("status --json"), reads + 1);
  strand_.advance(60s);
  EXPECT_EQ(refreshes_, refreshes);
  EXPECT_EQ(runs_of("run --background"), 1u);
}

TEST(BackoffRealTime, RestartsComeAboutOneTwoAndFiveSecondsApart) {
  set_app_texts();
  bundle_test::TestBundle bundle;
  bundle.scenario("[status --json]\nout=" + status_json(bundle.path("runtime")) +
                  "\n[run --background]\nexit=1\n[*]\nexit=0\n");
  // A context of the test's own: its sources go with it.
  GMainContext* context = g_main_context_new();
  platform::linux_impl::GlibMainStrand strand(context);
  g_main_context_unref(context);
  platform::fake::FixedComputerName name(std::nullopt);
  LauncherPlatform p;
  p.strand = &strand;
  p.bundle = &bundle.bundle();
  p.computer_name = &name;
  auto l = Launcher::create(p, {"Quillstone"});
  l->screen_allowed = l->input_allowed = true;
  l->request_status();
  std::vector<long long> starts;
  std::function<void()> watch = [&] {
    starts.clear();
    for (auto& r : bundle.records())
      if (r["args"] == "run --background") starts.push_back(std::stoll(r["start_ms"]));
    if (starts.size() >= 4) return strand.quit();
    strand.post_after(50ms, watch);
  };
  strand.post(watch);
  strand.post_after(60s, [&] { strand.quit(); });
  strand.run();
  l->user_stopped = true;
  l->cancel_restart();
  // No status read may outlive the strand.
  std::function<void()> settle = [&] {
    if (!l->refreshing) return strand.quit();
    strand.post_after(20ms, settle);
  };
  strand.post(settle);
  strand.run();
  ASSERT_GE(starts.size(), 4u);
  // Lower bounds only: a loaded machine makes the gaps longer, never shorter.
  EXPECT_GE(starts[1] - starts[0], 1000 - 20);
  EXPECT_GE(starts[2] - starts[1], 2000 - 20);
  EXPECT_GE(starts[3] - starts[2], 5000 - 20);
}

// ---- Advanced streaming settings ----

TEST_F(LauncherTest, SavedSettingsRestartOnlyARunningHostAndOnlyAfterExitZero) {
  const std::vector<std::string> words = {"settings", "--encoder", "software", "--fps", "45", "--bitrate", "12500"};
  const std::string args = "settings --encoder software --fps 45 --bitrate 12500";
  struct Case {
    const char* name;
    bool running;
    std::string answer;
    std::optional<std::string> error;
    bool restarted;
  };
  const std::vector<Case> cases = {
      {"saved while running", true, "exit=0\n", std::nullopt, true},
      {"saved while stopped", false, "exit=0\n", std::nullopt, false},
      {"refused while running", true, "err=Error: --fps must be between 1 and 120\nexit=2\n",
       "--fps must be between 1 and 120", false},
      {"refused without a text", true, "exit=1\n", "The host did not answer. Please try again.", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(bundle_.macos() + "/record");
    commands_ = "[" + args + "]\n" + c.answer;
    write_scenario();
    auto& l = make();
    l.screen_allowed = l.input_allowed = c.running;
    l.options_error = "an earlier failure";
    read_status();
    ASSERT_EQ(l.host_pid().has_value(), c.running) << c.name;
    ASSERT_TRUE(!c.running || qs::test::eventually([&] { return runs_of("run --background") == 1; }));
    const auto first = l.host_pid();
    const int refreshed = refreshes_;
    l.save_settings(words);
    EXPECT_TRUE(l.busy && l.snapshot().busy) << c.name;
    EXPECT_FALSE(l.options_error) << c.name;
    EXPECT_GT(refreshes_, refreshed) << c.name;
    ASSERT_TRUE(strand_.run_until([&] { return !l.busy && !l.refreshing && !l.stopping; })) << c.name;
    EXPECT_EQ(l.options_error, c.error) << c.name;
    EXPECT_EQ(runs_of(args), 1u) << c.name;
    if (c.restarted) {
      ASSERT_TRUE(l.host_pid()) << c.name;
      EXPECT_NE(l.host_pid(), first) << c.name;
      ASSERT_TRUE(qs::test::eventually([&] { return runs_of("run --background") == 2; })) << c.name;
      // The new agent starts after the settings were written.
      const auto rec = bundle_.records();
      std::size_t saved = 0, second = 0;
      for (std::size_t i = 0; i < rec.size(); ++i) {
        if (rec[i].at("args") == args) saved = i;
        if (rec[i].at("args") == "run --background") second = i;
      }
      EXPECT_LT(saved, second) << c.name;
    } else {
      EXPECT_EQ(l.host_pid(), first) << c.name;
      EXPECT_EQ(runs_of("run --background"), c.running ? 1u : 0u) << c.name;
    }
    // The status is read again after the save.
    const auto rec = bundle_.records();
    const auto saved = std::find_if(rec.begin(), rec.end(), [&](auto& r) { return r.at("args") == args; });
    EXPECT_TRUE(std::any_of(saved, rec.end(), [](auto& r) { return r.at("args") == "status --json"; })) << c.name;
    TearDown();
  }
}

TEST_F(LauncherTest, SettingsThatCannotRunShowTheRunnersErrorAndRestartNothing) {
  auto& l = ready();
  ASSERT_TRUE(l.host_pid());
  const auto first = l.host_pid();
  std::filesystem::rename(bundle_.macos() + "/quillstone-host", bundle_.macos() + "/moved");
  l.save_settings({"settings", "--encoder", "auto", "--fps", "120", "--bitrate", "100000"});
  ASSERT_TRUE(strand_.run_until([&] { return !l.busy; }));
  std::filesystem::rename(bundle_.macos() + "/moved", bundle_.macos() + "/quillstone-host");
  ASSERT_TRUE(l.options_error);
  EXPECT_FALSE(l.options_error->empty());
  EXPECT_EQ(l.host_pid(), first);
  ASSERT_TRUE(strand_.run_until([&] { return !l.refreshing; }));
}

// ---- Diagnostics operations ----

TEST_F(LauncherTest, TheCaptureCheckRunsBenchAndHandsBackBothStreamsWhateverTheExit) {
  const std::string bench = "bench --fps 60 --max-height 1080 --seconds 3";
  struct Case {
    std::string answer;
    std::string shown;
  };
  for (const auto& c : std::vector<Case>{
           {"err=capture: 1920x1080\nout=encode 60 fps\nexit=0\n", "capture: 1920x1080\n\nencode 60 fps\n"},
           {"err=Error: Screen Recording is not allowed\nexit=1\n", "Error: Screen Recording is not allowed\n\n"},
       }) {
    commands_ = "[" + bench + "]\n" + c.answer;
    write_scenario();
    auto& l = make();
    std::optional<std::string> shown;
    l.run_capture_check([&](std::string text) { shown = std::move(text); });
    ASSERT_TRUE(strand_.run_until([&] { return shown.has_value(); }));
    EXPECT_EQ(*shown, c.shown);
  }
  EXPECT_EQ(runs_of(bench), 2u);
}

TEST_F(LauncherTest, ACaptureCheckPastItsTimeOutShowsTheTimeOutText) {
  commands_ = "[bench --fps 60 --max-height 1080 --seconds 3]\nsleep_ms=60000\n";
  write_scenario();
  bench_timeout_ = 300ms;
  auto& l = make();
  std::optional<std::string> shown;
  l.run_capture_check([&](std::string text) { shown = std::move(text); });
  ASSERT_TRUE(strand_.run_until([&] { return shown.has_value(); }));
  EXPECT_EQ(*shown, app_texts().timeout);
}

TEST_F(LauncherTest, DiagnosticsReadTheLogPathAndScreenPermissionFromTheApp) {
  auto& l = make();
  EXPECT_FALSE(l.diagnostics_log_path());
  EXPECT_FALSE(l.diagnostics_can_check_capture());
  read_status();
  EXPECT_EQ(l.diagnostics_log_path(), "/tmp/host.log");
  l.screen_allowed = true;
  EXPECT_TRUE(l.diagnostics_can_check_capture());
  EXPECT_EQ(kBenchTimeout, std::chrono::seconds(30));
}

// ---- The update link ----

TEST(UpdateLink, OnlyTheBareUpdateLinkInAnyCase) {
  for (const char* url : {"quillstone-host://update", "QUILLSTONE-HOST://update", "quillstone-host://UPDATE",
                          "quillstone-host://update/"})
    EXPECT_TRUE(Launcher::is_update_link(url)) << url;
  for (const char* url :
       {"quillstone-host://update/path", "quillstone-host://update?", "quillstone-host://update?code=x",
        "quillstone-host://update#", "quillstone-host://update#fragment", "quillstone-host://user@update",
        "quillstone-host://user:secret@update", "quillstone-host://update:123", "https://update",
        "quillstone-host://update//", "quillstone-host://up%64ate", "quillstone-host://update/%2F",
        "quillstone-host:update", "quillstone-host:///update", "quillstone-host://", "update", "",
        "quillstone host://update", "1quillstone-host://update"})
    EXPECT_FALSE(Launcher::is_update_link(url)) << url;
}

}  // namespace
}  // namespace qs::menubar
