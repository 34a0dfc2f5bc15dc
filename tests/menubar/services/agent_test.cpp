// The real host agent supervised by the app object, and linked, paired and
// unlinked by its account steps: `quillstone-host` in a
// temporary bundle, its configuration folder temporary, the account service
// and realtime stand-ins on loopback, port mapping off. The strand's delays
// run on a virtual clock whose calendar starts at the real time (the
// runtime file's age is judged against it).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <regex>

#include "host/local/config.h"
#include "menubar/services/account_flow.h"
#include "menubar/services/launcher.h"
#include "menubar/services/texts.h"
#include "platform/fake/app_shell.h"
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

  // A computer without a pairing and the app with its account steps, ready
  // and its status read; the recording shell answers questions.
  std::shared_ptr<AccountFlow> unlinked_app(AccountPlatform a) {
    host::local::Config c = host::local::Config::defaults();
    c.api_base = account_->base_url();
    std::ofstream(config_.path("config.json"), std::ios::trunc) << host::local::config::to_text(c);
    a.strand = &strand_;
    a.shell = &shell_;
    auto flow = std::make_shared<AccountFlow>(std::move(a));
    LauncherPlatform p;
    p.strand = &strand_;
    p.bundle = &bundle_.bundle();
    p.computer_name = &name_;
    flow->fill(p.flows);
    launcher_ = Launcher::create(p, {"Quillstone"});
    flow->attach(launcher_);
    launcher_->screen_allowed = launcher_->input_allowed = true;
    launcher_->ready = true;
    read_status();
    return flow;
  }

  VirtualClock clock_{std::chrono::system_clock::now()};
  platform::fake::FakeMainStrand strand_{clock_};
  bundle_test::TestBundle bundle_{QS_HOST_PROGRAM};
  TempFolder config_;
  qs::EnvGuard env_;
  platform::fake::FixedComputerName name_{std::string("Menu Mac")};
  std::unique_ptr<AccountService> account_;
  std::unique_ptr<RealtimeService> realtime_;
  platform::fake::RecordingShell shell_;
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

// Sign in on a computer that is not linked: the app runs `link begin`, the
// test plays the browser against the stand-in and hands the link over, the
// app finishes it, asks, confirms it and starts the agent.
TEST_F(SupervisedAgent, SignInLinksThroughTheBrowserAndStartsTheAgent) {
  std::vector<std::string> opened;
  AccountPlatform a;
  a.open_url = [&](const std::string& url) {
    opened.push_back(url);
    return true;
  };
  auto flow = unlinked_app(std::move(a));
  ASSERT_TRUE(launcher_->status) << launcher_->status_error.value_or("");
  EXPECT_FALSE(launcher_->status->paired);

  flow->sign_in();
  ASSERT_TRUE(strand_.run_until([&] { return !launcher_->busy && !launcher_->refreshing; }));
  ASSERT_EQ(opened.size(), 1u) << launcher_->account_error.value_or("");
  EXPECT_EQ(launcher_->account, AccountActivity::Waiting);
  EXPECT_TRUE(opened[0].starts_with(account_->base_url() + "/app/link?")) << opened[0];
  std::smatch state;
  ASSERT_TRUE(std::regex_search(opened[0], state, std::regex("state=([A-Za-z0-9_-]+)")));

  // The browser: the service links the computer and sends the hand-over.
  account_->set_reply("POST", "/api/agent/link",
                      ScriptedReply::json(200, R"({"deviceId":"device-linked","deviceName":"Menu Mac",)"
                                               R"("agentToken":"agent-token-linked","signalingChannel":"chan",)"
                                               R"("realtime":{"url":")" +
                                                   realtime_->base_url() +
                                                   R"(","anonKey":"anon"},"accountEmail":"ann@example.com"})"));
  const std::string code = "qslink_" + std::string(43, 'c');
  flow->finish_link("quillstone-host://link?code=" + code + "&state=" + state[1].str());
  ASSERT_TRUE(strand_.run_until([&] { return !shell_.alerts.empty(); })) << launcher_->account_error.value_or("");
  EXPECT_EQ(shell_.alerts[0].alert.message, "Link this computer to ann@example.com?");
  const auto sent = account_->requests_to("/api/agent/link");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find(code), std::string::npos);
  EXPECT_FALSE(launcher_->host_present());  // not while the confirmation waits

  shell_.answer(0);  // Link
  ASSERT_TRUE(strand_.run_until([&] { return launcher_->host_present() || launcher_->account_error; }))
      << launcher_->account_error.value_or("");
  EXPECT_FALSE(launcher_->account_error);
  EXPECT_EQ(launcher_->account, AccountActivity::Idle);
  ASSERT_TRUE(launcher_->status);
  EXPECT_TRUE(launcher_->status->paired);
  EXPECT_FALSE(launcher_->status->link_confirmation_pending.value_or(true));
  EXPECT_EQ(launcher_->status->device_id, "device-linked");
  EXPECT_TRUE(launcher_->host_pid()) << launcher_->host_error.value_or("");
}

// Pairing with a code runs `pair` on the real host and the agent starts;
// unlinking stops it and clears the pairing, also when the service answers
// that the computer was removed already.
TEST_F(SupervisedAgent, PairingAndUnlinkingWithTheRealHost) {
  std::string code = " ab12cd ";
  AccountPlatform a;
  a.code_text = [&] { return code; };
  a.clear_code = [&] { code.clear(); };
  auto flow = unlinked_app(std::move(a));

  account_->set_reply("POST", "/api/agent/pair",
                      ScriptedReply::json(200, R"({"deviceId":"device-paired","deviceName":"Studio",)"
                                               R"("agentToken":"agent-token-paired","signalingChannel":"chan",)"
                                               R"("realtime":{"url":")" +
                                                   realtime_->base_url() +
                                                   R"(","anonKey":"anon"},"accountEmail":"ann@example.com"})"));
  launcher_->account = AccountActivity::CodeEntry;
  flow->pair();
  ASSERT_TRUE(strand_.run_until([&] { return launcher_->host_present() || launcher_->account_error; }))
      << launcher_->account_error.value_or("");
  EXPECT_FALSE(launcher_->account_error);
  EXPECT_EQ(launcher_->account, AccountActivity::Idle);
  EXPECT_TRUE(code.empty());
  const auto sent = account_->requests_to("/api/agent/pair");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find("\"AB12CD\""), std::string::npos) << sent[0].body;

  account_->set_reply("POST", "/api/agent/unlink", ScriptedReply::json(403, R"({"error":"gone"})"));
  flow->unlink();
  ASSERT_EQ(shell_.alerts.size(), 1u);
  EXPECT_EQ(shell_.alerts[0].alert.informative,
            "Studio will be removed from ann@example.com and can no longer be reached. You can link it again any "
            "time.");
  shell_.answer(0);
  ASSERT_TRUE(strand_.run_until([&] { return !launcher_->busy && !launcher_->refreshing; }));
  EXPECT_FALSE(launcher_->account_error) << *launcher_->account_error;
  EXPECT_FALSE(launcher_->host_present());
  ASSERT_TRUE(launcher_->status);
  EXPECT_FALSE(launcher_->status->paired);
}

}  // namespace
}  // namespace qs::menubar
