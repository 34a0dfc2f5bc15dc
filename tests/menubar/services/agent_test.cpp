// The real host agent supervised by the app object: `quillstone-host` in a
// temporary bundle, its configuration folder temporary, the account service
// and realtime stand-ins on loopback, port mapping off. The strand's delays
// run on a virtual clock whose calendar starts at the real time (the
// runtime file's age is judged against it).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "host/local/config.h"
#include "menubar/services/launcher.h"
#include "menubar/services/texts.h"
#include "platform/fake/computer_name.h"
#include "platform/fake/main_strand.h"
#include "tests/menubar/services/bundle.h"
#include "tests/support/env_guard.h"
#include "tests/support/eventually.h"
#include "tools/local-services/account_service.h"
#include "tools/local-services/realtime_service.h"

namespace qs::menubar {
namespace {

using namespace std::chrono_literals;
using local_services::AccountService;
using local_services::RealtimeService;
using local_services::ScriptedReply;

constexpr std::string_view kHeartbeat = "/api/agent/heartbeat";

class SupervisedAgent : public testing::Test {
 protected:
  void SetUp() override {
    set_app_texts();
    ::chmod(config_.root().c_str(), 0700);
    account_ = std::move(*AccountService::start());
    realtime_ = std::move(*RealtimeService::start());
    account_->set_reply("POST", std::string(kHeartbeat), ScriptedReply::json(200, R"({"ok":true,"nextInSeconds":60})"));
    host::local::Config c = host::local::Config::defaults();
    c.api_base = account_->base_url();
    c.pairing = host::local::Pairing{"device-menubar", "Menu Mac", "agent-token-menubar", "chan-menubar",
                                     host::local::RealtimeConfig{realtime_->base_url(), "anon"}};
    std::ofstream(config_.path("config.json")) << host::local::config::to_text(c);
    ::chmod(config_.path("config.json").c_str(), 0600);
    env_.set("QUILLSTONE_CONFIG_DIR", config_.root());
    env_.set("QUILLSTONE_API", account_->base_url());
    env_.set("QUILLSTONE_DISABLE_PORT_MAPPING", "1");
    env_.set("QUILLSTONE_REACHABILITY_STUN", "");
    env_.set("QUILLSTONE_SESSION_STUN", "");
    env_.set("QUILLSTONE_SESSION_BIND", "127.0.0.1:0");
    env_.set("QUILLSTONE_SYNTHETIC", "1");
    env_.set("NO_COLOR", "1");
    env_.unset("DISPLAY");
    env_.unset("QUILLSTONE_REPLACING");
    env_.unset("XPC_SERVICE_NAME");
    env_.unset("QUILLSTONE_MEMORY_LIMIT_MB");

    LauncherPlatform p;
    p.strand = &strand_;
    p.bundle = &bundle_.bundle();
    p.computer_name = &name_;
    launcher_ = Launcher::create(p, {"Quillstone"});
    launcher_->screen_allowed = launcher_->input_allowed = true;
  }
  void TearDown() override {
    launcher_->user_stopped = true;
    bool done = false;
    launcher_->stop_host([&] { done = true; });
    strand_.advance(15s);
    EXPECT_TRUE(strand_.run_until([&] { return done && !launcher_->refreshing; }));
  }

  // The status read, the automatic start after it, and its follow-up.
  void read_status() {
    launcher_->request_status();
    ASSERT_TRUE(strand_.run_until([&] { return !launcher_->refreshing; }));
  }
  bool wait_ended() {
    return strand_.run_until([&] { return !launcher_->host_present() && !launcher_->refreshing; });
  }

  VirtualClock clock_{std::chrono::system_clock::now()};
  platform::fake::FakeMainStrand strand_{clock_};
  bundle_test::TestBundle bundle_{QS_HOST_PROGRAM};
  TempFolder config_;
  qs::EnvGuard env_;
  platform::fake::FixedComputerName name_{std::string("Menu Mac")};
  std::unique_ptr<AccountService> account_;
  std::unique_ptr<RealtimeService> realtime_;
  std::shared_ptr<Launcher> launcher_;
};

TEST_F(SupervisedAgent, ItsRuntimeFileIsAcceptedAndSigintEndsIt) {
  read_status();
  ASSERT_TRUE(launcher_->status) << launcher_->status_error.value_or("");
  EXPECT_TRUE(launcher_->status->paired);
  ASSERT_TRUE(launcher_->host_pid()) << launcher_->host_error.value_or("");
  ASSERT_TRUE(qs::test::eventually([&] {
    strand_.run_pending();
    launcher_->read_runtime();
    return launcher_->runtime && launcher_->runtime->signaling_ready.value_or(false);
  })) << launcher_->host_error.value_or("no runtime");
  EXPECT_EQ(launcher_->runtime->device_id, "device-menubar");
  EXPECT_TRUE(launcher_->snapshot().runtime);

  bool stopped = false;
  launcher_->stop_host([&] { stopped = true; });
  // SIGINT alone ends it: no step of the virtual clock is needed.
  ASSERT_TRUE(strand_.run_until([&] { return stopped; }));
  EXPECT_FALSE(launcher_->restart_at);
  EXPECT_FALSE(launcher_->runtime);
}

TEST_F(SupervisedAgent, OverItsMemoryLimitItEndsWith75AndIsRestartedAfterOneSecond) {
  env_.set("QUILLSTONE_MEMORY_LIMIT_MB", "0");
  read_status();
  ASSERT_TRUE(launcher_->host_present()) << launcher_->host_error.value_or("");
  ASSERT_TRUE(wait_ended());
  ASSERT_TRUE(launcher_->restart_at);
  EXPECT_EQ(*launcher_->restart_at - clock_.now(), Duration(1s));
  EXPECT_EQ(launcher_->quick_exits, 1);
  strand_.advance(1s);
  ASSERT_TRUE(wait_ended());
  EXPECT_EQ(launcher_->quick_exits, 2);
  ASSERT_TRUE(launcher_->restart_at);
  EXPECT_EQ(*launcher_->restart_at - clock_.now(), Duration(1s));
}

TEST_F(SupervisedAgent, RemovedFromTheAccountItEndsWith78AndStaysDown) {
  account_->set_reply("POST", std::string(kHeartbeat), ScriptedReply::json(403, R"({"error":"removed"})"));
  read_status();
  ASSERT_TRUE(launcher_->host_present()) << launcher_->host_error.value_or("");
  ASSERT_TRUE(wait_ended());
  EXPECT_FALSE(launcher_->restart_at);
  EXPECT_EQ(strand_.pending_delays(), 0u);
  // The status read after the end sees the removal; no start follows.
  ASSERT_TRUE(launcher_->status);
  EXPECT_EQ(launcher_->status->account_state, "removed");
  launcher_->auto_start();
  EXPECT_FALSE(launcher_->host_present());
}

}  // namespace
}  // namespace qs::menubar
