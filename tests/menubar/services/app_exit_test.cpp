// When the app's process goes, the supervised agent's standard input ends,
// even while a host command the app started still runs: neither the lifetime
// pipe's write end nor the app's end of the controller socket reaches
// command children.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>

#include "base/process.h"
#include "tests/menubar/services/bundle.h"
#include "tests/support/eventually.h"

namespace qs::menubar {
namespace {

class AppExit : public testing::TestWithParam<const char*> {};

TEST_P(AppExit, TheAgentSeesTheEndOfItsInputWhileACommandLivesOn) {
  bundle_test::TestBundle bundle;
  bundle.scenario(
      "[status --json]\nout={\"version\":\"0.1.87\",\"apiBase\":\"https://api.quillstone.app\",\"logPath\":\"/l\","
      "\"paired\":true,\"signalingConfigured\":true}\n"
      "[run --background]\nwait_stdin_eof=1\n"
      "[bench]\nsleep_ms=600000\n"
      "[*]\nexit=0\n");
  SpawnOptions o;
  o.argv = {QS_APP_STAND_IN, bundle.bundle().root(), GetParam()};
  o.search_path = false;
  auto ran = run_capture(o, {}, std::chrono::seconds(120));
  ASSERT_TRUE(ran) << ran.error().to_string();
  ASSERT_TRUE(ran->status.success()) << ran->err;
  pid_t agent = 0, command = 0;
  ASSERT_EQ(std::sscanf(ran->out.c_str(), "agent=%d command=%d", &agent, &command), 2) << ran->out;

  // The agent records itself only once its standard input has ended.
  const auto agent_ended_input = [&] {
    for (auto& r : bundle.records())
      if (r["args"] == "run --background") return true;
    return false;
  };
  EXPECT_TRUE(qs::test::eventually(agent_ended_input));
  // ... while the command still runs.
  EXPECT_EQ(::kill(command, 0), 0) << "the command ended early";
  ::kill(command, SIGKILL);
  ::kill(agent, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Menubar, AppExit, testing::Values("pipe", "socket"),
                         [](const auto& info) { return std::string(info.param) == "pipe" ? "LifetimePipe" : "ControllerSocket"; });

}  // namespace
}  // namespace qs::menubar
