// The home window against the account stand-in on loopback, through this
// program's own account calls: a whole browser sign-in seen by the waiting
// task, the computer list, a session window opened with a real grant, and
// signing out.
#include "viewer/shell/home.h"

#include <csignal>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <gtest/gtest.h>

#include "tests/support/env_guard.h"
#include "tests/support/eventually.h"
#include "tests/viewer/app/account_fixture.h"
#include "viewer/app/sign_in.h"

namespace qs::viewer::shell {
namespace {

using test::eventually;

// Takes the home window's logic through a whole account life in one test: sign in, list computers,
// open a session window, see it end, sign out. The fixture supplies the account service, a virtual
// clock and a child program that writes down what it was given. Timed steps run when the test
// advances the clock, while the child is a real process, so its effects are awaited with
// eventually.
constexpr const char* kStudio = "0b7e8a52-3c1d-4e2f-9a6b-5d4c3b2a1f00";

class HomeWithService : public account::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    // Tells the child process, through its environment, where to write its report; link_read_by
    // looks in the same folder.
    env.set("QS_STAND_IN_DIR", windows.root());
    app->add_computer(pc(kStudio, "Studio", "linux", true));
    app->add_computer(pc("1c2d3e4f-5a6b-4c7d-8e9f-a0b1c2d3e4f5", "Attic", "windows", false));
  }

  // The callbacks hold this and the fixture's clock, so the Home must not outlive the fixture.
  std::unique_ptr<Home> make() {
    HomeConfig c;
    c.clock = &clock;
    // Runs each job at once on the calling thread, so its result is visible when the call returns.
    c.offload = [](std::function<void()> job) { job(); };
    c.wake = [this] { ++wakes; };
    c.executable = [] { return Result<std::string>(QS_SESSION_WINDOW); };
    c.started = [this](pid_t pid) { child = pid; };
    return std::make_unique<Home>(std::move(c));
  }

  // Returns what follows "line " in the first such line of the child's report, or an empty string
  // if the file never appears or has no such line.
  std::string link_read_by(pid_t pid) {
    const std::string path = windows.path(std::to_string(pid) + ".txt");
    if (!eventually([&] { return std::filesystem::exists(path); })) return {};
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("line ", 0) == 0) return line.substr(5);
    return {};
  }

  TempFolder windows;
  EnvGuard env;
  VirtualClock clock;
  std::atomic<int> wakes{0};
  // Stays -1 until started reports a process, hence the wait for a value above 0.
  std::atomic<pid_t> child{-1};
};

TEST_F(HomeWithService, SignInListConnectAndSignOut) {
  auto home = make();
  EXPECT_FALSE(home->view().signing_in);
  EXPECT_EQ(home->view().site, service->base_url());

  const auto page = home->sign_in();
  ASSERT_TRUE(page);
  EXPECT_TRUE(home->view().signing_in);
  // Still pending at the first tick.
  clock.advance(Home::kSignInStep);
  EXPECT_TRUE(home->view().signing_in);
  ASSERT_TRUE(account::complete(browse(*page)));
  // complete finishes the sign-in outside the Home, which notices it only at its next step.
  clock.advance(Home::kSignInStep);
  const bridge::HomeView signed_in = home->view();
  EXPECT_FALSE(signed_in.signing_in);
  EXPECT_TRUE(signed_in.loaded);
  ASSERT_TRUE(signed_in.account);
  EXPECT_EQ(signed_in.account->email, "someone@example.test");
  ASSERT_EQ(signed_in.computers.size(), 2u);
  EXPECT_EQ(signed_in.computers[0].name, "Studio");
  EXPECT_FALSE(signed_in.error);

  home->connect(kStudio);
  ASSERT_TRUE(eventually([&] { return child.load() > 0; }));
  auto grant = grant::from_link(link_read_by(child.load()));
  ASSERT_TRUE(grant) << grant.error().to_string();
  EXPECT_EQ(grant->device, kStudio);
  EXPECT_EQ(grant->name, "Studio");
  clock.advance(Home::kStartCheck);
  // Once the start check has passed, opening ends and the home window is asked to hide.
  ASSERT_TRUE(eventually([&] { return wakes.load() >= 1 && !home->view().opening; }));
  EXPECT_EQ(home->take_visibility(), false);
  ::kill(child.load(), SIGTERM);
  ASSERT_TRUE(eventually([&] { return wakes.load() >= 2; }));
  // The end of the session process brings a second wake and asks for the home window again.
  EXPECT_EQ(home->take_visibility(), true);

  // Read before signing out, because the token is gone afterwards and the service must have
  // received exactly this one.
  const auto token = stored();
  ASSERT_TRUE(token);
  home->sign_out();
  EXPECT_FALSE(home->view().account);
  EXPECT_TRUE(home->view().computers.empty());
  EXPECT_EQ(app->signed_out(), std::vector<std::string>{*token});
  // Signed out: the next refresh finds no token.
  home->refresh();
  // Having no token is a normal state: the view counts as loaded and shows no error.
  EXPECT_TRUE(home->view().loaded);
  EXPECT_FALSE(home->view().error);
}

}  // namespace
}  // namespace qs::viewer::shell
