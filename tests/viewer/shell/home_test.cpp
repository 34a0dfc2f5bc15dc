// The home window: the browser sign-in and its wait on the virtual clock,
// the computer list's refreshes, the periodic refresh, and session windows
// started as real child processes (a small stand-in program) that read
// their link on standard input.
#include "viewer/shell/home.h"

#include <csignal>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <gtest/gtest.h>

#include "tests/support/case_name.h"
#include "tests/support/env_guard.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/shell_transcript.h"
#include "tests/support/temp_folder.h"

namespace qs::viewer::shell {
namespace {

using account::ApiError;
using test::eventually;

// Platform is fixed, so cases differ in id, name and online state alone.
account::Computer pc(std::string id, std::string name, bool online) {
  account::Computer c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.platform = "macos";
  c.online = online;
  return c;
}

account::Overview overview_of(std::vector<account::Computer> list) {
  account::Overview o;
  o.account.email = "ann@example.com";
  o.computers = std::move(list);
  return o;
}

// Device and name vary while the rest is constant, so a test can build the same grant again and
// compare the whole link the child read. The name also steers one test, which uses "exits-at-once"
// for a window that ends immediately.
Grant grant_for(std::string device, std::string name) {
  Grant g;
  g.device = std::move(device);
  g.name = std::move(name);
  g.session = "5b0c1a52-7c51-4b7e-9d62-2f8e0c6a9e11";
  g.channel = "session:5b0c1a52";
  g.ticket = "ticket-secret";
  g.key = "key-secret";
  g.realtime = {"ws://127.0.0.1:1/realtime", "anon-secret"};
  return g;
}

// The account service and the sign-in record as the tests set them; every
// call is counted. Called from the main thread, timers and watchers.
class FakeAccount final : public HomeAccount {
 public:
  bool pending() override {
    std::lock_guard lock(mu);
    return pending_;
  }
  std::string computer_name() override { return "Ann's Desk"; }
  // The call is recorded before begin_ok is looked at, so a failed start is still counted, but it
  // leaves pending_ as it was.
  Result<std::string> begin(std::string_view name) override {
    std::lock_guard lock(mu);
    calls.push_back("begin " + std::string(name));
    if (!begin_ok) return fail("the app folder cannot be written");
    pending_ = true;
    return std::string("https://quillstone.test/app/sign-in?state=abc");
  }
  void cancel() override {
    std::lock_guard lock(mu);
    calls.push_back("cancel");
    pending_ = false;
  }
  // Reads of the token are not written to calls, so transcripts of calls stay independent of how
  // often the home asks for it.
  std::optional<std::string> token() override {
    std::lock_guard lock(mu);
    return token_;
  }
  account::ApiResult<account::Overview> overview(std::string_view) override {
    std::lock_guard lock(mu);
    calls.push_back("overview");
    return overview_;
  }
  // The device goes into the record but does not choose the answer: after connect("d2") the reply
  // is still whatever set_grant stored last, by default the grant for d1.
  account::ApiResult<Grant> grant(std::string_view, std::string_view device) override {
    std::lock_guard lock(mu);
    calls.push_back("grant " + std::string(device));
    return grant_;
  }
  // Dropping the token here makes later token() calls come back empty, as after a real sign-out.
  void sign_out() override {
    std::lock_guard lock(mu);
    calls.push_back("sign_out");
    token_.reset();
  }

  // Compares whole entries, so calls with an argument need it in the text: "grant d2" matches a
  // grant for d2, while "grant" alone matches nothing.
  int count(std::string_view call) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
  // Both values change under one lock, so a sign-in wait on another thread cannot see the finished
  // state without its token. set(true, nullopt) is a sign-in under way; set(false, "qsapp_token")
  // is one the browser completed.
  void set(bool pending, std::optional<std::string> token) {
    std::lock_guard lock(mu);
    pending_ = pending;
    token_ = std::move(token);
  }
  void set_overview(account::ApiResult<account::Overview> o) {
    std::lock_guard lock(mu);
    overview_ = std::move(o);
  }
  void set_grant(account::ApiResult<Grant> g) {
    std::lock_guard lock(mu);
    grant_ = std::move(g);
  }

  // Not recursive: each method takes it itself, so a test must not hold it while calling one.
  std::mutex mu;
  bool begin_ok = true;
  std::vector<std::string> calls;

 private:
  bool pending_ = false;
  std::optional<std::string> token_;
  // Unless a test sets otherwise, overview and grant both succeed: an account without computers,
  // and a grant for d1.
  account::ApiResult<account::Overview> overview_ = overview_of({});
  account::ApiResult<Grant> grant_ = grant_for("d1", "Studio");
};

constexpr const char* kAnn = "{\"email\":\"ann@example.com\"}";

// ---- through the shell's transcripts ----

// A script, what it caused (long posts as their type only), the home view
// at its end as the page's "home" message would carry it, and the timers
// still pending (the sign-in wait, the periodic refresh).
struct HomeCase {
  std::string name;
  // Runs before the shell is built, so the home already finds this state when it starts. May be
  // empty.
  std::function<void(FakeAccount&)> given;
  std::string script;
  std::string golden;
  std::string view;
  // Compared exactly, so a wait or periodic refresh left running by mistake fails the case.
  std::size_t timers = 0;
};
std::string describe(const HomeCase& c) { return c.name; }

test::TranscriptOptions home_options(std::shared_ptr<FakeAccount> account) {
  test::TranscriptOptions o;
  o.home = true;
  o.home_config.account = std::move(account);
  o.home_config.site = "https://quillstone.test";
  // The variable's presence decides, not its value: setting it to an empty text also turns full
  // posts on.
  o.full_posts = std::getenv("QS_FULL_POSTS") != nullptr;
  // Always fails, so a connect in a script ends in an error instead of starting a child process.
  o.home_config.executable = [] { return Result<std::string>(fail("no session windows in transcripts")); };
  return o;
}

class HomeTranscript : public ::testing::TestWithParam<HomeCase> {};

TEST_P(HomeTranscript, MatchesGolden) {
  const HomeCase& c = GetParam();
  auto account = std::make_shared<FakeAccount>();
  // Calling an empty std::function throws, hence the test first.
  if (c.given) c.given(*account);
  test::ShellTranscript t(home_options(account));
  const std::string got = t.run(c.script);
  if (std::getenv("QS_PRINT_TRANSCRIPTS")) std::cout << "=== " << c.name << "\n" << got;
  EXPECT_EQ(got, c.golden);
  // Goes through the same serialisation as the page's message, so the golden text also pins field
  // names and order.
  const std::string view = bridge::ToUi(bridge::to_ui::Home{t.shell().home()->view()}).json();
  if (std::getenv("QS_PRINT_TRANSCRIPTS")) std::cout << "view " << view << "\n";
  EXPECT_EQ(view, c.view);
  EXPECT_EQ(t.clock().pending_timers(), c.timers);
}

// Declared ahead because the instantiation below names it; the definition comes with the included
// file after it.
std::vector<HomeCase> home_cases();
INSTANTIATE_TEST_SUITE_P(Goldens, HomeTranscript, ::testing::ValuesIn(home_cases()), test::DescribedName{});

#include "home_transcripts.inc"

// ---- the model alone ----

class HomeModel : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)test::log_lines();
    // The child inherits this variable, and report() looks for its file in the same folder. It has
    // to be set before a window is started.
    env.set("QS_STAND_IN_DIR", folder.root());
  }
  std::unique_ptr<Home> make(std::function<Result<std::string>()> executable = {}) {
    HomeConfig c;
    c.account = account;
    c.site = "https://quillstone.test";
    c.clock = &clock;
    // Runs the job within the call, so when connect() returns the grant has been asked for and a
    // child, if there is one, has been started. That is why tests read started() straight
    // afterwards, without waiting.
    c.offload = [](std::function<void()> job) { job(); };
    c.notify = [this](bridge::HomeView v) {
      std::lock_guard lock(mu);
      views.push_back(std::move(v));
    };
    // Counts requests for a flush; the tests then play the flush themselves by calling
    // take_visibility().
    c.wake = [this] { ++wakes; };
    c.executable = executable ? std::move(executable) : [] { return Result<std::string>(QS_SESSION_WINDOW); };
    c.started = [this](pid_t pid) {
      std::lock_guard lock(mu);
      pids.push_back(pid);
    };
    return std::make_unique<Home>(std::move(c));
  }
  // Before the first notification this gives a default view, in which opening and error are both
  // unset. Waiting for "not opening" therefore proves something only once a connect has posted a
  // view.
  bridge::HomeView last() {
    std::lock_guard lock(mu);
    return views.empty() ? bridge::HomeView{} : views.back();
  }
  std::vector<pid_t> started() {
    std::lock_guard lock(mu);
    return pids;
  }
  // Waits for the child to end without reaping it (the watcher reaps).
  static void wait_ended(pid_t pid) {
    // WNOWAIT leaves the ended child waitable, so the home's watcher can still collect it. A plain
    // wait here would take the exit status away from the watcher.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  }
  // What the stand-in wrote: its arguments and the line it read.
  std::string report(pid_t pid) {
    const std::string path = folder.path(std::to_string(pid) + ".txt");
    // The file is named after the pid, so several children do not mix. On a timeout the returned
    // text matches no expected report and the comparison fails with it.
    if (!eventually([&] { return std::filesystem::exists(path); })) return "no report";
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The visibility the next flush applies, once the watchers have acted.
  std::optional<bool> visibility_after(Home& home, int wake_count) {
    // wake_count is the total since the fixture began, not the number of new wakes: a test passes
    // 1 for the hide and 2 for the show that follows. Taking the visibility also consumes it, so a
    // second call without a new change gives nullopt.
    EXPECT_TRUE(eventually([&] { return wakes.load() >= wake_count; }));
    return home.take_visibility();
  }

  TempFolder folder;
  EnvGuard env;
  std::shared_ptr<FakeAccount> account = std::make_shared<FakeAccount>();
  VirtualClock clock;
  // Guards views and pids, which callbacks may fill from watcher threads; wakes is atomic instead.
  std::mutex mu;
  std::vector<bridge::HomeView> views;
  std::vector<pid_t> pids;
  std::atomic<int> wakes{0};
};

TEST_F(HomeModel, PendingSignInAtStartShowsSigningIn) {
  account->set(true, std::nullopt);
  auto home = make();
  EXPECT_TRUE(home->view().signing_in);
  EXPECT_EQ(home->view().site, "https://quillstone.test");
  // Nothing has been loaded yet, so even the smallest age counts as out of date.
  EXPECT_TRUE(home->older_than(std::chrono::seconds(0)));
}

TEST_F(HomeModel, SessionWindowReadsTheLinkAndHidesTheHomeUntilItEnds) {
  account->set(false, "qsapp_token");
  auto home = make();
  home->connect("d1");
  // The child already runs here, yet the view keeps "opening" until the start check has passed.
  EXPECT_EQ(home->view().opening, "d1");
  home->connect("d2");  // ignored while one is opening
  EXPECT_EQ(account->count("grant d2"), 0);
  ASSERT_EQ(started().size(), 1u);
  const pid_t pid = started()[0];
  // The link comes only on standard input; the window gets no descriptor
  // but its standard three, output and error to the null device.
  EXPECT_EQ(report(pid), "arg --home-grant-stdin\nfd 0 pipe\nfd 1 /dev/null\nfd 2 /dev/null\nline " +
                             grant::to_link(grant_for("d1", "Studio")) + "\n");
  clock.advance(Home::kStartCheck);
  EXPECT_EQ(visibility_after(*home, 1), false);
  // The view may be posted a moment after the wake, from another thread, so this waits instead of
  // reading once.
  ASSERT_TRUE(eventually([&] { return !last().opening; }));
  EXPECT_FALSE(last().error);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(visibility_after(*home, 2), true);
  // Connecting fetched no overview; the one counted here is the refresh made when the window has
  // ended.
  EXPECT_TRUE(eventually([&] { return account->count("overview") == 1; }));
  EXPECT_TRUE(test::logged("opening a session window for Studio"));
}

TEST_F(HomeModel, SessionWindowEndingAtOnceIsAFailedStart) {
  account->set(false, "qsapp_token");
  account->set_grant(grant_for("d1", "exits-at-once"));
  auto home = make();
  home->connect("d1");
  ASSERT_EQ(started().size(), 1u);
  // The child must be gone before the clock moves. Otherwise the check could find it still running
  // and take the start for a success.
  wait_ended(started()[0]);
  clock.advance(Home::kStartCheck);
  ASSERT_TRUE(eventually([&] { return last().error.has_value(); }));
  EXPECT_EQ(last().error, std::string(Home::kOpenFailed));
  EXPECT_FALSE(last().opening);
  // Never hidden, so nothing to show again.
  EXPECT_TRUE(eventually([&] { return home->take_visibility() == std::nullopt && wakes.load() == 0; }));
}

// A program that ends without reading its link: the write may meet a pipe
// without a reader, which must be an error here, not the end of this
// program; either way the start failed.
TEST_F(HomeModel, SessionWindowThatNeverReadsItsLink) {
  account->set(false, "qsapp_token");
  auto home = make([] { return Result<std::string>(std::string("/bin/true")); });
  home->connect("d1");
  // Which way the start fails depends on timing: with no pid reported the error is already there,
  // and with one the start check has to find the ended child.
  if (!started().empty()) {
    wait_ended(started()[0]);
    clock.advance(Home::kStartCheck);
  }
  ASSERT_TRUE(eventually([&] { return last().error.has_value(); }));
  EXPECT_EQ(last().error, std::string(Home::kOpenFailed));
  EXPECT_FALSE(last().opening);
}

TEST_F(HomeModel, TwoSessionWindowsShowTheHomeOnlyAfterBothEnd) {
  account->set(false, "qsapp_token");
  auto home = make();
  home->connect("d1");
  clock.advance(Home::kStartCheck);
  EXPECT_EQ(visibility_after(*home, 1), false);
  // Needed before the second connect, which would be ignored while the first is still opening.
  ASSERT_TRUE(eventually([&] { return !last().opening; }));
  home->connect("d2");
  clock.advance(Home::kStartCheck);
  // The second start wakes the home as well, although its visibility does not change.
  ASSERT_TRUE(eventually([&] { return wakes.load() >= 2 && !last().opening; }));
  EXPECT_EQ(home->take_visibility(), std::nullopt);  // already hidden
  const auto children = started();
  ASSERT_EQ(children.size(), 2u);
  ::kill(children[0], SIGTERM);
  ::kill(children[1], SIGTERM);
  // The third wake has to belong to the last end. Were the first child's end to wake the home by
  // itself, the visibility could be read while the other window still ran.
  EXPECT_EQ(visibility_after(*home, 3), true);
}

TEST_F(HomeModel, ShowRequestBeforeTheCheckKeepsTheHomeVisible) {
  account->set(false, "qsapp_token");
  auto home = make();
  home->connect("d1");
  home->show();
  // Consumes the show request, so the nullopt expected below can speak for the start check alone.
  EXPECT_EQ(home->take_visibility(), true);
  clock.advance(Home::kStartCheck);
  // One wake came from show(), the second from the check. Waiting for both makes sure that a hide,
  // if the check had asked for one, would be seen.
  ASSERT_TRUE(eventually([&] { return wakes.load() >= 2 && !last().opening; }));
  EXPECT_EQ(home->take_visibility(), std::nullopt);
}

TEST_F(HomeModel, ConnectOutcomesWithoutAWindow) {
  struct Case {
    std::string name;
    std::optional<std::string> token;
    account::ApiResult<Grant> grant;
    std::function<Result<std::string>()> executable;
    std::string error;
    std::optional<bridge::Refusal> refused;
    bool account_kept;
  };
  const std::vector<Case> cases = {
      {"no token", std::nullopt, grant_for("d1", "Studio"), {}, std::string(Home::kSignedOut), std::nullopt, false},
      {"sign-in rejected", "qsapp_token", qs::unexpected(ApiError::sign_in_again()), {},
       std::string(Home::kSignedOut), std::nullopt, false},
      {"refused", "qsapp_token", qs::unexpected(ApiError::refused("The computer is locked", "locked")), {},
       "", bridge::Refusal{"d1", "The computer is locked", "locked"}, true},
      {"unreachable", "qsapp_token", qs::unexpected(ApiError::unreachable()), {},
       ApiError::unreachable().message() + ".", std::nullopt, true},
      {"no program", "qsapp_token", grant_for("d1", "Studio"),
       [] { return Result<std::string>(fail("no executable")); }, std::string(Home::kOpenFailed), std::nullopt, true},
      {"program missing", "qsapp_token", grant_for("d1", "Studio"),
       [] { return Result<std::string>(std::string("/nonexistent/quillstone")); }, std::string(Home::kOpenFailed),
       std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case posted, so last() cannot return its view.
    views.clear();
    account->set(false, c.token);
    account->set_grant(c.grant);
    account->set_overview(overview_of({pc("d1", "Studio", true)}));
    auto home = make(c.executable);
    // Loads the account first, so that its presence after the connect shows whether the failure
    // signed the user out.
    if (c.token) home->refresh();
    ASSERT_TRUE(home->view().account || !c.token);
    home->connect("d1");
    // Read without waiting or moving the clock: these outcomes are complete when connect()
    // returns, a missing program included.
    const auto v = last();
    EXPECT_FALSE(v.opening);
    EXPECT_EQ(v.error.value_or(""), c.error);
    EXPECT_EQ(v.refused, c.refused);
    EXPECT_EQ(v.account.has_value(), c.account_kept);
    EXPECT_TRUE(started().empty());
    // A new connect proceeds after any outcome.
    home->connect("d1");
    EXPECT_EQ(last().error.value_or(""), c.error);
  }
}

TEST_F(HomeModel, CancelledSignInsWaitingTaskStopsWithoutTouchingTheView) {
  auto home = make();
  ASSERT_TRUE(home->sign_in());
  home->cancel_sign_in();
  ASSERT_TRUE(home->sign_in());
  // Taken after the second sign-in, so the views posted by starting and cancelling are not counted
  // below.
  const std::size_t before = views.size();
  account->set(false, "qsapp_token");
  // One step is enough to reach the timers of both waits. If the cancelled one still acted, there
  // would be more than two new views or a second overview.
  clock.advance(Home::kSignInStep);
  // Only the newer wait acts: "signed in", then the refresh.
  EXPECT_EQ(views.size(), before + 2);
  EXPECT_EQ(account->count("overview"), 1);
  EXPECT_FALSE(last().signing_in);
  EXPECT_TRUE(last().loaded);
}

TEST_F(HomeModel, SignInWaitEndsAfterTenMinutesWithoutAnError) {
  auto home = make();
  ASSERT_TRUE(home->sign_in());
  // The account stays pending throughout, so nothing but time can end this wait. At exactly the
  // limit it still holds; the next step ends it.
  clock.advance(Home::kSignInLimit);
  EXPECT_TRUE(home->view().signing_in);
  clock.advance(Home::kSignInStep);
  EXPECT_FALSE(home->view().signing_in);
  EXPECT_FALSE(home->view().error);
  // The wait must not set itself again once it has given up.
  EXPECT_EQ(clock.pending_timers(), 0u);
}

}  // namespace
}  // namespace qs::viewer::shell

namespace qs::viewer::shell {
namespace {

// A session window has no home, so the four home actions from a page must pass without a post, a
// window call or an error.
TEST(HomeActionsInASessionWindow, DoNothing) {
  test::ShellTranscript t;
  EXPECT_EQ(t.shell().home(), nullptr);
  const std::string script =
      "page {\"type\":\"action\",\"action\":{\"name\":\"signIn\"}}\n"
      "page {\"type\":\"action\",\"action\":{\"name\":\"signOut\"}}\n"
      "page {\"type\":\"action\",\"action\":{\"name\":\"refreshHome\"}}\n"
      "page {\"type\":\"action\",\"action\":{\"name\":\"connect\",\"device\":\"5b0c1a52-7c51-4b7e-9d62-2f8e0c6a9e11\"}}\n"
      "flush\n";
  std::string expected;
  std::istringstream in(script);
  // The transcript echoes each script line after "> ". An expected text made of echoes alone
  // therefore means that nothing else happened, and the closing flush would bring out anything
  // still queued.
  for (std::string line; std::getline(in, line);) expected += "> " + line + "\n";
  EXPECT_EQ(t.run(script), expected);
}

}  // namespace
}  // namespace qs::viewer::shell

namespace qs::viewer::shell {
namespace {

// The page's init carries the home view as it stood when the page said
// ready (before the refresh that ready starts).
TEST(HomeInit, CarriesTheHomeView) {
  auto account = std::make_shared<FakeAccount>();
  account->set(true, std::nullopt);
  auto options = home_options(account);
  // Without this the long init post would be shown as its type only and the search below would
  // find nothing.
  options.full_posts = true;
  test::ShellTranscript t(options);
  const std::string got = t.run("page {\"type\":\"ready\",\"v\":1}\n");
  // Searches for a part because init carries other fields too. The closing braces and line end
  // also pin the home as its last field.
  EXPECT_NE(got.find(",\"home\":{\"site\":\"https://quillstone.test\",\"loaded\":false,\"account\":null,"
                     "\"computers\":[],\"signingIn\":true,\"opening\":null,\"error\":null,\"refused\":null}}\n"),
            std::string::npos)
      << got;
}

}  // namespace
}  // namespace qs::viewer::shell
