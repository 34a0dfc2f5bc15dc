// The live app object on the recording shell and a virtual clock: the end
// of launching and the first-window decision, the poll rhythm, the update
// timers, quitting, the status menu, the actions and fitting the window
// and the routing of links (the fake host in a temporary bundle answers the
// status).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "menubar/services/launcher.h"
#include "menubar/services/link_router.h"
#include "menubar/services/texts.h"
#include "menubar/ui/main_view.h"
#include "menubar/ui/models.h"
#include "menubar/ui/presenter.h"
#include "menubar/ui/sheet.h"
#include "platform/fake/app_shell.h"
#include "platform/fake/computer_name.h"
#include "platform/fake/main_strand.h"
#include "platform/fake/user_defaults.h"
#include "tests/menubar/services/bundle.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"

namespace qs::menubar {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLinked = bundle_test::kLinkedStatus;
// A status with no account linked. A launch with it ends its first read without a host process, so
// tests that need no running child start from here.
constexpr const char* kNotLinked =
    R"({"version":"0.1.87-macos","apiBase":"https://api.quillstone.app","logPath":"/tmp/host.log",)"
    R"("paired":false,"signalingConfigured":false})";
// The unlinked status with a link in progress added. The poll test uses it to get a read on each
// tick without showing the window itself.
constexpr const char* kLinkWaiting =
    R"({"version":"0.1.87-macos","apiBase":"https://api.quillstone.app","logPath":"/tmp/host.log",)"
    R"("paired":false,"signalingConfigured":false,"link":{"state":"waiting","url":"https://x.test/app/link"}})";

// Fixture around one live Launcher. A test writes the fake host's answers with scenario(), then
// builds the app with make() or takes it through its first read with launched(). Time is virtual
// and moves through advance(), while the fake host is a real child process, so whatever depends on
// its answer or its end is awaited with run_until().
class LiveApp : public testing::Test {
 protected:
  void SetUp() override { set_app_texts(); }
  // Ends the children a test left running. One test also calls it between two rounds, so it has to
  // cope with a fixture that has no launcher yet and must leave the other members fit for another
  // launch.
  void TearDown() override {
    if (!launcher_) return;
    launcher_->user_stopped = true;
    if (launcher_->host_pid()) {
      bool done = false;
      launcher_->stop_host([&] { done = true; });
      // The virtual jump runs the delays due within 16 s of the stop. The child ends in real time,
      // so its callback still has to be awaited afterwards.
      strand_.advance(16s);
      strand_.run_until([&] { return done; });
    }
    // A hanging read ends with its fake host.
    if (launcher_->refreshing && hangs_) {
      // Retried because the hanging read may not have been recorded yet when the test ends.
      EXPECT_TRUE(test::eventually([&] {
        bool killed = false;
        // The records can also hold reads that ended long ago, for which kill fails. The call
        // stands before `|| killed` so that each recorded process is signalled: the other way
        // round, the first success would skip the rest.
        for (auto& r : bundle_.records())
          if (r["args"] == "status --json") killed = ::kill(std::stoi(r["pid"]), SIGTERM) == 0 || killed;
        return killed;
      }));
    }
    // The read's answer comes back over the strand, so it is delivered here, while the members it
    // may touch still exist.
    strand_.run_until([&] { return !launcher_->refreshing; });
  }

  // `status`: the status answer, or "hang" for a read that does not end
  // before its time-out. The agent runs until signalled.
  void scenario(const std::string& status) {
    // Remembered for TearDown, which has to signal a hanging read before it can wait for the
    // read's end.
    hangs_ = status == "hang";
    const std::string answer = status == "hang" ? "wait_signal=1\n" : "out=" + status + "\n";
    bundle_.scenario("[status --json]\n" + answer + "[run --background]\nwait_signal=1\n[*]\nexit=0\n");
  }

  // Builds the app without launching it, so a test can still set queued links or
  // launched_at_login. with_shell_ and status_timeout_ are read once, here, and must be set before
  // the call. permissions_, browser_works_ and viewer_for_link_ are looked up at each callback and
  // can change later.
  Launcher& make(std::vector<std::string> args = {"Quillstone"}) {
    LauncherPlatform p;
    p.strand = &strand_;
    p.bundle = &bundle_.bundle();
    p.computer_name = &name_;
    p.shell = with_shell_ ? &shell_ : nullptr;
    p.defaults = &defaults_;
    p.status_timeout = status_timeout_;
    p.read_permissions = [this] { return permissions_; };
    p.open_url = [this](const std::string& url) {
      opened_.push_back(url);
      return browser_works_;
    };
    p.open_viewer = [this]() -> Result<void> {
      ++viewers_;
      return {};
    };
    // With no viewer_for_link_ set, each start of a viewer succeeds.
    p.open_link_in_viewer = [this](const std::string& link) -> Result<void> {
      return viewer_for_link_ ? viewer_for_link_(link) : Result<void>{};
    };
    p.present_sheet = [this](AdvancedSheet&) { ++sheets_; };
    // The flows only count or record their calls. No update really runs, so tests set
    // update_activity by hand where an action depends on it.
    p.flows.check_for_update = [this] { ++update_checks_; };
    p.flows.cancel_download = [this] { ++downloads_cancelled_; };
    p.flows.begin_update = [this] { ++updates_begun_; };
    p.flows.finish_link = [this](const std::string& url) { finished_links_.push_back(url); };
    launcher_ = Launcher::create(std::move(p), args);
    return *launcher_;
  }

  // Launches and waits for the first status read and its follow-up.
  Launcher& launched(std::vector<std::string> args = {"Quillstone"}, bool at_login = false) {
    auto& l = make(std::move(args));
    // The painted window the window layer hosts the view in.
    l.main_view = MainView::create({0, 0, MainView::kWidth, 0});
    window_.set_content(l.main_view);
    // Has to be set before finish_launching(), because the first-window decision depends on it: a
    // linked and permitted app stays hidden at sign-in but opens when started by hand.
    l.launched_at_login = at_login;
    l.finish_launching();
    EXPECT_TRUE(strand_.run_until([&] { return !l.refreshing; }));
    return l;
  }

  // Counts the status commands the fake host has recorded, including one that is still running.
  // The records pile up over the whole test, so callers compare two counts instead of expecting an
  // absolute one.
  std::size_t status_reads() {
    std::size_t n = 0;
    for (auto& r : bundle_.records()) n += r["args"] == "status --json";
    return n;
  }

  // Runs one 2 s tick and the read it may start.
  void tick() {
    // Waiting for the read matters twice: a read still under way would keep the next tick from
    // starting one, and its record must be there before the caller counts. A failed ASSERT leaves
    // only this helper, not the test that called it.
    strand_.advance(2s);
    ASSERT_TRUE(strand_.run_until([&] { return !launcher_->refreshing; }));
  }

  // Declared before strand_, which is constructed with it: members are initialised in the order of
  // their declaration.
  VirtualClock clock_;
  platform::fake::FakeMainStrand strand_{clock_};
  bundle_test::TestBundle bundle_;
  platform::fake::FixedComputerName name_{std::string("Test Mac")};
  platform::fake::RecordingShell shell_;
  Window window_{{0, 0, 600, 500}};
  platform::fake::MemoryDefaults defaults_;
  bool with_shell_ = true;
  bool hangs_ = false;
  PermissionState permissions_{true, true, false};
  // Raised by the update timer test, whose hanging read has to outlast hours of virtual time.
  Duration status_timeout_ = kHostCommandTimeout;
  std::shared_ptr<Launcher> launcher_;
  std::vector<std::string> opened_;
  bool browser_works_ = true;
  int viewers_ = 0;
  int sheets_ = 0;
  int update_checks_ = 0;
  int downloads_cancelled_ = 0;
  int updates_begun_ = 0;
  std::vector<std::string> finished_links_;
  std::function<Result<void>(const std::string&)> viewer_for_link_;
};

// ---- Start-up ----

TEST_F(LiveApp, LaunchingBuildsTheMenuAndWindowAndHandsOnQueuedLinks) {
  scenario(kLinked);
  auto& l = make();
  // Set as if links had arrived before launching ended. finish_launching() passes the two account
  // links on in their order, empties the queue and turns the update mark into one check.
  l.pending_links = {"quillstone-host://link?a=1", "quillstone-host://link?a=2"};
  l.pending_update_link = true;
  l.finish_launching();
  EXPECT_TRUE(l.ready);
  EXPECT_TRUE(l.screen_allowed && l.input_allowed);
  EXPECT_EQ(finished_links_, (std::vector<std::string>{"quillstone-host://link?a=1", "quillstone-host://link?a=2"}));
  EXPECT_TRUE(l.pending_links.empty());
  EXPECT_FALSE(l.pending_update_link);
  EXPECT_EQ(update_checks_, 1);
  // The window is up although no virtual time has passed. A plain start by hand would wait up to a
  // second for the first read, so here the queued links brought it up.
  EXPECT_TRUE(shell_.visible);
  // The window is centred on the usable area and 600 points wide inside.
  EXPECT_EQ(shell_.frame.w, 600);
  // On the fake shell's 1440-point-wide screen this gives x = 420.
  EXPECT_DOUBLE_EQ(shell_.frame.x, (1440 - 600) / 2.0);
  ASSERT_TRUE(strand_.run_until([&] { return !l.refreshing; }));
  const auto titles = shell_.titles();
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Open Quillstone"), titles.end());
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Quit Quillstone"), titles.end());
  ASSERT_TRUE(shell_.tooltip);
  EXPECT_EQ(*shell_.tooltip, presenter::tooltip(l.snapshot()));
}

// One row of the first-window table: the conditions of the start first, then the expected window
// and host state. The name becomes part of the test's name, so it must be unique and made of
// letters and digits.
struct FirstWindowCase {
  const char* name;
  const char* status;
  bool at_login;
  bool after_update;
  // Empty means the key is absent, which is not the same input as a stored false, though both are
  // expected to leave the host stopped.
  std::optional<bool> host_was_running;  // the defaults key before the start
  bool permissions;
  bool shown;                 // the window after the first read
  bool user_stopped = false;  // after launching
};

class FirstWindow : public LiveApp, public testing::WithParamInterface<FirstWindowCase> {};

TEST_P(FirstWindow, OpensOnlyWhenTheUserStartedItOrMustAct) {
  const auto& c = GetParam();
  scenario(c.status);
  permissions_ = {c.permissions, c.permissions, false};
  if (c.host_was_running) {
    ASSERT_TRUE(defaults_.set(Launcher::kUpdateHostKey, *c.host_was_running));
  }
  std::vector<std::string> args{"Quillstone"};
  if (c.after_update) args.push_back("--after-update");
  auto& l = launched(args, c.at_login);
  // launched() has already delivered the first read, so by now both triggers of the decision, the
  // answer and the delay, have had their turn.
  strand_.advance(1s);  // the first-window delay
  EXPECT_TRUE(l.first_window_decided);
  EXPECT_EQ(shell_.visible, c.shown);
  // A count of 1 shows that the second trigger found the decision made and did not open the window
  // again. A hidden start must count 0, which also rules out a window that was shown and then
  // closed.
  EXPECT_EQ(shell_.shown, c.shown ? 1 : 0);  // decided once
  EXPECT_EQ(l.user_stopped, c.user_stopped);
  if (c.after_update) {
    // The key serves a single start: it is gone afterwards whatever it held, so it cannot affect
    // the next launch.
    EXPECT_FALSE(defaults_.get(Launcher::kUpdateHostKey));
  }
}

// AtLoginLinkedAndAllowed is the only hidden row. Taking away the link or the permissions opens
// the window, and so does a start after an update, even with everything in order. In the update
// rows only a stored true leaves user_stopped false; a missing key counts like false.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirstWindow,
    testing::Values(FirstWindowCase{"ByHand", kLinked, false, false, {}, true, true},
                    FirstWindowCase{"AtLoginLinkedAndAllowed", kLinked, true, false, {}, true, false},
                    FirstWindowCase{"AtLoginNotLinked", kNotLinked, true, false, {}, true, true},
                    FirstWindowCase{"AtLoginPermissionsNeeded", kLinked, true, false, {}, false, true},
                    FirstWindowCase{"AfterUpdateKeyMissing", kLinked, true, true, {}, true, true, true},
                    FirstWindowCase{"AfterUpdateKeyFalse", kLinked, true, true, false, true, true, true},
                    FirstWindowCase{"AfterUpdateKeyTrue", kLinked, true, true, true, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LiveApp, AStartByHandOpensTheWindowAfterOneSecondWhileTheFirstReadHangs) {
  scenario("hang");
  auto& l = make();
  l.finish_launching();
  // 999 ms and then 1 ms pin the delay to exactly one second. The read hangs throughout, so the
  // delay alone must open the window.
  strand_.advance(999ms);
  EXPECT_FALSE(shell_.visible);
  strand_.advance(1ms);
  EXPECT_TRUE(shell_.visible);
  EXPECT_TRUE(l.refreshing);  // the read still runs
  EXPECT_EQ(shell_.shown, 1);
}

TEST_F(LiveApp, AtSignInTheHangingReadKeepsTheWindowHidden) {
  scenario("hang");
  auto& l = make();
  l.launched_at_login = true;
  l.finish_launching();
  // Five times the delay that opens the window after a start by hand. At sign-in time alone
  // decides nothing: the app needs the status to know whether the user has to act, so the decision
  // stays open.
  strand_.advance(5s);
  EXPECT_FALSE(shell_.visible);
  EXPECT_FALSE(l.first_window_decided);
}

// ---- Timers ----

TEST_F(LiveApp, AHiddenWindowReadsTheStatusOnEveryFifthTick) {
  scenario(kLinked);
  // A start at sign-in with a linked account and both permissions is the one that leaves the
  // window hidden.
  launched({"Quillstone"}, true);
  ASSERT_FALSE(shell_.visible);
  ASSERT_EQ(status_reads(), 1u);  // the first read
  std::vector<int> reading_ticks;
  for (int t = 1; t <= 15; ++t) {
    const auto before = status_reads();
    tick();
    // tick() returns only after a started read has ended, so a higher count belongs to exactly
    // this tick.
    if (status_reads() > before) reading_ticks.push_back(t);
  }
  EXPECT_EQ(reading_ticks, (std::vector<int>{5, 10, 15}));
  // The counter runs on through the reads instead of starting again: reads fell at 5, 10 and 15,
  // and it still stands at 15.
  EXPECT_EQ(launcher_->hidden_ticks, 15);
}

TEST_F(LiveApp, AVisibleWindowOrAWaitingLinkReadsOnEveryTick) {
  for (bool link_waits : {false, true}) {
    SCOPED_TRACE(link_waits);
    // The second round needs a fresh app. The host of the first is stopped while its launcher
    // still exists, then the launcher goes, and only then is the shell it points to reset. In the
    // first round there is no launcher and TearDown returns at once.
    TearDown();
    launcher_.reset();
    shell_ = {};
    scenario(link_waits ? kLinkWaiting : kLinked);
    launched({"Quillstone"}, true);
    // Shown directly on the shell and not through open_window(), so the poll has to notice the
    // shell's own state.
    if (!link_waits) shell_.show_window();
    const auto before = status_reads();
    for (int t = 0; t < 4; ++t) tick();
    // Four ticks are enough to tell the rhythms apart: a hidden window with a linked account would
    // read first on the fifth and give 0 here.
    EXPECT_EQ(status_reads() - before, 4u);
  }
}

TEST_F(LiveApp, UpdateChecksRunAtTwentySecondsThenEverySixHours) {
  // One status read hangs for the whole test, so the ticks start no more;
  // without a window the 10 800 ticks on the way stay cheap.
  scenario("hang");
  // The test passes 12 h of virtual time in all, so the hanging read must not time out before
  // that.
  status_timeout_ = 48h;
  with_shell_ = false;
  auto& l = make();
  l.launched_at_login = true;
  l.finish_launching();
  strand_.advance(19s);
  EXPECT_EQ(update_checks_, 0);
  strand_.advance(1s);
  EXPECT_EQ(update_checks_, 1);
  // With the 20 s already passed this reaches 5 h 59 min 59 s after launching. The second check is
  // therefore due 6 h after the launch, not 6 h after the first check, which would be 20 s later.
  strand_.advance(6h - 20s - 1s);
  EXPECT_EQ(update_checks_, 1);
  strand_.advance(1s);
  EXPECT_EQ(update_checks_, 2);
  strand_.advance(6h);
  EXPECT_EQ(update_checks_, 3);
}

TEST_F(LiveApp, OpeningTheWindowChecksForAnUpdateOnlyWhenTheLastCheckIsOverAnHourOld) {
  scenario(kLinked);
  auto& l = make();
  l.last_update_check = clock_.wall_now() - 61min;
  // The check is old enough here, so only the unfinished launch holds it back.
  l.open_window(true);  // before launching: no check
  EXPECT_EQ(update_checks_, 0);
  l.launched_at_login = true;
  l.finish_launching();
  ASSERT_TRUE(strand_.run_until([&] { return !l.refreshing; }));
  // 59 and 61 minutes lie on either side of the one-hour limit. The time is set anew for each
  // step, independent of what launching left in it.
  l.last_update_check = clock_.wall_now() - 59min;
  l.open_window(true);
  EXPECT_EQ(update_checks_, 0);
  l.last_update_check = clock_.wall_now() - 61min;
  // The argument asks for the check: with false the window opens without one, however old the last
  // check is.
  l.open_window(false);
  EXPECT_EQ(update_checks_, 0);
  l.open_window(true);
  EXPECT_EQ(update_checks_, 1);
}

// ---- Quitting ----

TEST_F(LiveApp, QuitWithTheHostRunningAsksAndCancelKeepsEverything) {
  scenario(kLinked);
  auto& l = launched();
  ASSERT_TRUE(l.host_pid());
  ASSERT_TRUE(shell_.choose("Quit Quillstone"));
  ASSERT_EQ(shell_.alerts.size(), 1u);
  EXPECT_EQ(shell_.alerts[0].alert.message, "Quit Quillstone?");
  EXPECT_EQ(shell_.alerts[0].alert.informative, "This computer will be offline until you open Quillstone again.");
  EXPECT_EQ(shell_.alerts[0].alert.buttons, (std::vector<std::string>{"Quit", "Cancel"}));
  l.quit(QuitReason::User);  // asked once
  EXPECT_EQ(shell_.alerts.size(), 1u);
  // The index follows the order of the buttons: 0 is Quit, 1 is Cancel. After Cancel the host runs
  // on, no stop by the user is noted and a download is left alone.
  ASSERT_TRUE(shell_.answer(1));
  EXPECT_TRUE(l.host_pid());
  EXPECT_FALSE(l.user_stopped);
  EXPECT_FALSE(shell_.terminated);
  EXPECT_EQ(downloads_cancelled_, 0);

  l.quit(QuitReason::User);
  ASSERT_TRUE(shell_.answer(0));
  EXPECT_TRUE(l.user_stopped);
  EXPECT_FALSE(shell_.terminated);  // deferred until the agent has ended
  // The download is cancelled as soon as the answer is given, while the app itself still waits for
  // the host's end.
  EXPECT_EQ(downloads_cancelled_, 1);
  ASSERT_TRUE(strand_.run_until([&] { return shell_.terminated; }));
  EXPECT_FALSE(l.host_pid());
}

TEST_F(LiveApp, TheEndOfTheSessionStopsTheHostWithoutAsking) {
  scenario(kLinked);
  auto& l = launched();
  ASSERT_TRUE(l.host_pid());
  l.quit(QuitReason::SessionEnd);
  EXPECT_TRUE(shell_.alerts.empty());
  // Only the question is skipped at the end of the session. The app still terminates through the
  // strand, after the host has ended.
  ASSERT_TRUE(strand_.run_until([&] { return shell_.terminated; }));
  EXPECT_FALSE(l.host_pid());
  EXPECT_EQ(strand_.pending_delays(), 0u);  // no timer outlives the end
}

TEST_F(LiveApp, QuitWithoutAHostEndsAtOnceAndAnInstallationRefusesIt) {
  scenario(kNotLinked);
  auto& l = launched();
  ASSERT_FALSE(l.host_pid());
  l.update_activity = UpdateActivity::Installing;
  l.quit(QuitReason::User);
  // During an installation both reasons are refused without a question, the end of the session
  // included.
  l.quit(QuitReason::SessionEnd);
  EXPECT_FALSE(shell_.terminated);
  l.update_activity = UpdateActivity::Idle;
  l.quit(QuitReason::User);
  EXPECT_TRUE(shell_.terminated);
  EXPECT_TRUE(shell_.alerts.empty());
  // One cancellation for three calls: the two refused ones had no side effect.
  EXPECT_EQ(downloads_cancelled_, 1);
}

// ---- The status menu ----

TEST_F(LiveApp, AnOpenMenuChangesItsTitlesInPlace) {
  scenario(kLinked);
  launched();
  ASSERT_TRUE(launcher_->host_pid());
  // A copy taken before the change, so the items can be compared one by one afterwards.
  const auto before = shell_.items;
  const auto titles = shell_.titles();
  // Stopping the host keeps the menu's shape: the same items, new titles.
  shell_.open_menu();
  ASSERT_TRUE(shell_.choose("Stop host"));
  // Both conditions are needed: the host's end changes the titles, and opening the menu also
  // started a status read that may still change them.
  ASSERT_TRUE(strand_.run_until([&] { return !launcher_->host_present() && !launcher_->refreshing; }));
  ASSERT_EQ(shell_.items.size(), before.size());
  // Equal serials show that the items were kept and given new titles. A menu rebuilt with the same
  // number of items would pass the size check but fail here.
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(shell_.items[i].serial, before[i].serial);
  EXPECT_NE(shell_.titles(), titles);
  const auto now = shell_.titles();
  EXPECT_NE(std::find(now.begin(), now.end(), "Start host"), now.end());
  EXPECT_TRUE(launcher_->user_stopped);
}

TEST_F(LiveApp, MenuTagsOutsideTheActionsDoNothingAndOpeningTheMenuReads) {
  scenario(kLinked);
  auto& l = launched({"Quillstone"}, true);
  shell_.visible = false;
  // A tag is the raw value of a UIAction, as the call with Open below shows. Values that match no
  // action must neither show the window nor quit.
  for (long long tag : {-1LL, 21LL, 1000LL}) l.menu_action(tag);
  EXPECT_FALSE(shell_.visible);
  EXPECT_FALSE(shell_.terminated);
  const auto reads = status_reads();
  shell_.open_menu();
  EXPECT_TRUE(l.refreshing);
  ASSERT_TRUE(strand_.run_until([&] { return !l.refreshing; }));
  // Exactly one more read, started by opening the menu itself: no time is advanced, so no tick can
  // have caused it.
  EXPECT_EQ(status_reads(), reads + 1);
  l.menu_action(raw_value(UIAction::Open));
  EXPECT_TRUE(shell_.visible);
}

// ---- Actions ----

TEST_F(LiveApp, TheActionGuards) {
  scenario(kLinked);
  auto& l = launched();
  ASSERT_TRUE(l.host_pid());

  // Start while stopping does nothing; once the child has ended it starts,
  // resetting the quick exits and a pending restart.
  l.perform(UIAction::StopHost);
  // The child has been told to stop but has not ended, because the strand has not run since. A
  // start in this gap is dropped, and user_stopped stays true.
  ASSERT_TRUE(l.stopping);
  l.perform(UIAction::StartHost);
  EXPECT_TRUE(l.user_stopped);
  ASSERT_TRUE(strand_.run_until([&] { return !l.host_present(); }));
  // Set by hand to look like a host that kept ending early and waits for its next restart. A start
  // by the user wipes both and launches the child at once, before the strand runs again.
  l.quick_exits = 3;
  l.restart_at = clock_.now() + 5s;
  l.perform(UIAction::StartHost);
  EXPECT_FALSE(l.user_stopped);
  EXPECT_EQ(l.quick_exits, 0);
  EXPECT_FALSE(l.restart_at);
  EXPECT_TRUE(l.host_pid());

  // Stop while busy does nothing.
  l.busy = true;
  l.perform(UIAction::StopHost);
  EXPECT_FALSE(l.stopping);
  l.busy = false;

  // The code entry and back.
  l.account_error = "old";
  l.perform(UIAction::UseCode);
  EXPECT_EQ(l.account, AccountActivity::CodeEntry);
  EXPECT_FALSE(l.account_error);
  l.perform(UIAction::SignInInstead);
  EXPECT_EQ(l.account, AccountActivity::Idle);

  // The advanced sheet opens once; while it is attached the update action
  // only brings the window forward.
  shell_.visible = false;
  // The window was hidden first, so that its return can be put down to the actions. The second
  // call finds a sheet attached and presents no other.
  l.perform(UIAction::Advanced);
  l.perform(UIAction::Advanced);
  EXPECT_EQ(sheets_, 1);
  l.perform(UIAction::Update);
  EXPECT_TRUE(shell_.visible);
  EXPECT_EQ(updates_begun_, 0);
  // Closes the sheet without saving. With it gone, the same update action reaches begin_update.
  l.sheet->finish(false);
  l.perform(UIAction::Update);
  EXPECT_EQ(updates_begun_, 1);

  // Cancelling the download only while one runs, once.
  l.perform(UIAction::CancelUpdate);
  EXPECT_EQ(downloads_cancelled_, 0);
  l.update_activity = UpdateActivity::Downloading;
  l.perform(UIAction::CancelUpdate);
  // The second call finds update_cancelling set and does not cancel again.
  l.perform(UIAction::CancelUpdate);
  EXPECT_EQ(downloads_cancelled_, 1);
  EXPECT_TRUE(l.update_cancelling);
  l.update_activity = UpdateActivity::Idle;
}

TEST_F(LiveApp, StopWithARestartPendingAndNoChildCancelsTheRestart) {
  scenario(kNotLinked);
  auto& l = launched();
  // No child runs, but a restart is due in 5 s. The stop must count even so, or the host would
  // come up after the user had stopped it.
  l.restart_at = clock_.now() + 5s;
  l.perform(UIAction::StopHost);
  EXPECT_TRUE(l.user_stopped);
  EXPECT_FALSE(l.restart_at);
}

TEST_F(LiveApp, TheDashboardAndViewerReportFailuresBelowTheOptions) {
  scenario(kLinked);
  auto& l = launched({"Quillstone"}, true);
  // The first-window decision has to be over before the window is hidden by hand. Made later, it
  // could change the visibility that the checks below rely on.
  ASSERT_TRUE(strand_.run_until([&] { return l.first_window_decided; }));
  shell_.visible = false;
  l.perform(UIAction::Dashboard);
  EXPECT_EQ(opened_, std::vector<std::string>{"https://api.quillstone.app/dashboard"});
  EXPECT_FALSE(l.options_error);
  EXPECT_FALSE(shell_.visible);
  browser_works_ = false;
  l.perform(UIAction::Dashboard);
  EXPECT_EQ(l.options_error, "Could not open your browser. Please try again.");
  // A failure brings the window up, because the message is shown inside it; the successful call
  // before left it hidden.
  EXPECT_TRUE(shell_.visible);
  l.perform(UIAction::Connect);
  EXPECT_EQ(viewers_, 1);
}

TEST(DashboardAddress, TakesOnlyHttpAddresses) {
  // A base is taken only with an http or https scheme, in any letter case and kept as written;
  // otherwise the fixed site address is used. Slashes at the end are dropped before the path is
  // added: "/base//" becomes "/base/dashboard", with no doubled slash.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "https://quillstone.app/dashboard"},
      {"https://api.quillstone.app", "https://api.quillstone.app/dashboard"},
      {"https://api.quillstone.app/", "https://api.quillstone.app/dashboard"},
      {"http://127.0.0.1:8080/base//", "http://127.0.0.1:8080/base/dashboard"},
      {"HTTPS://Api.Example.test", "HTTPS://Api.Example.test/dashboard"},
      {"ftp://files.example.test", "https://quillstone.app/dashboard"},
      {"javascript:alert(1)", "https://quillstone.app/dashboard"},
      {"not a url", "https://quillstone.app/dashboard"},
      {"", "https://quillstone.app/dashboard"},
  };
  for (const auto& [base, want] : cases) EXPECT_EQ(Launcher::dashboard_address(base), want) << base.value_or("(none)");
}

// ---- Fitting the window ----

TEST(FittedFrame, GrowsDownFromTheTopWithinTheScreen) {
  struct Case {
    double content;
    platform::ShellRect frame, usable, want;
  };
  // Height of the title bar in points. Frames include it and the content height does not, so 300
  // points of content need a frame of 328.
  const double title = 28;
  // y counts downwards, so y plus height is the bottom edge. In the first case the content is cut
  // to 700 - 40 - 28 = 632 and the frame is 660 high; from y = 50 it would end at 710, so it moves
  // up to 40. In the third, 500 + 628 = 1128 passes the usable bottom of 30 + 870 = 900, which
  // gives y = 272.
  const Case cases[] = {
      // 800 points of content on a 700-point screen: 660 - the title bar.
      {800, {100, 50, 600, 528}, {0, 0, 1440, 700}, {100, 40, 600, 660}},
      // 300 points: 300 tall inside, the top edge unchanged.
      {300, {100, 50, 600, 528}, {0, 0, 1440, 900}, {100, 50, 600, 328}},
      // A bottom below the usable area moves up to it.
      {600, {10, 500, 600, 100}, {0, 30, 1440, 870}, {10, 900 - 628, 600, 628}},
  };
  for (const auto& c : cases) EXPECT_EQ(Launcher::fitted_frame(c.frame, c.usable, title, c.content), c.want);
}

TEST_F(LiveApp, TheWindowFollowsItsContentAndAScreenlessShellFitsAStandardScreen) {
  scenario(kNotLinked);
  // Without a screen to ask, the fitting falls back to 1440 by 900 points.
  shell_.screen = std::nullopt;
  auto& l = launched();
  const double content = l.main_view->content_height();
  // Fitting the final frame once more must change nothing, which shows that it has settled.
  EXPECT_EQ(shell_.frame, Launcher::fitted_frame(shell_.frame, {0, 0, 1440, 900}, 28, content));
  // Pins the height itself, which the check above leaves open: at most 900 - 40 - 28 = 832 points
  // of content, so a frame of 860 at most.
  EXPECT_DOUBLE_EQ(shell_.frame.h, std::min(content, 900.0 - 40 - 28) + 28);
}


// ---- Links ----

TEST(LinkRoute, BySchemeAndHostInAnyCase) {
  // Scheme and host must fit together: "connect" under https is ignored, and so is an unknown host
  // under either of the app's schemes. The update link may end in a slash but carries no query,
  // not even an empty one.
  const std::pair<const char*, LinkRoute> cases[] = {
      {"quillstone-host://link?code=c&state=s", LinkRoute::Account},
      {"QUILLSTONE-HOST://LINK?code=c", LinkRoute::Account},
      {"quillstone-host://update", LinkRoute::Update},
      {"Quillstone-Host://Update/", LinkRoute::Update},
      {"quillstone-host://update?", LinkRoute::Ignored},  // a query: not the update link
      {"quillstone-host://other", LinkRoute::Ignored},
      {"quillstone://connect?id=7", LinkRoute::Viewer},
      {"QUILLSTONE://CONNECT?id=7", LinkRoute::Viewer},
      {"quillstone://signed-in?code=x", LinkRoute::Viewer},
      {"quillstone://elsewhere?id=7", LinkRoute::Ignored},
      {"quillstone:connect", LinkRoute::Ignored},  // no host
      {"https://connect/", LinkRoute::Ignored},
      {"not a link", LinkRoute::Ignored},
      {"", LinkRoute::Ignored},
  };
  for (const auto& [url, route] : cases) EXPECT_EQ(link_route(url), route) << url;
}

TEST_F(LiveApp, LinksBeforeLaunchingEndsParkHostLinksAndStartViewersAtOnce) {
  scenario(kLinked);
  auto& l = make();
  std::vector<std::string> viewer_links;
  viewer_for_link_ = [&](const std::string& link) -> Result<void> {
    viewer_links.push_back(link);
    return {};
  };
  // One call with links of several kinds before finish_launching(), to show that each is routed by
  // itself and that the ignored one does not stop those behind it.
  l.open_urls({"quillstone-host://link?a=1", "quillstone-host://update", "QUILLSTONE://Connect?id=7",
               "quillstone://elsewhere", "quillstone://signed-in?x=1", "quillstone-host://link?a=2"});
  // The account links go to the linking in order (which parks them itself).
  EXPECT_EQ(finished_links_, (std::vector<std::string>{"quillstone-host://link?a=1", "quillstone-host://link?a=2"}));
  // The update link is only noted. The check and the window wait until launching ends.
  EXPECT_TRUE(l.pending_update_link);
  EXPECT_EQ(update_checks_, 0);
  EXPECT_FALSE(shell_.visible);
  // Viewer links as received, each to a viewer of its own.
  EXPECT_EQ(viewer_links, (std::vector<std::string>{"QUILLSTONE://Connect?id=7", "quillstone://signed-in?x=1"}));
}

TEST_F(LiveApp, TheUpdateLinkBringsTheWindowForwardAndChecksHoweverRecentTheLastCheck) {
  scenario(kLinked);
  auto& l = launched({"Quillstone"}, true);
  ASSERT_TRUE(strand_.run_until([&] { return l.first_window_decided; }));
  shell_.visible = false;
  // A check made just now would keep open_window() from checking again; the link must not be held
  // back by that limit.
  l.last_update_check = clock_.wall_now();
  const int checks = update_checks_;
  l.open_urls({"quillstone-host://update"});
  EXPECT_TRUE(shell_.visible);
  EXPECT_EQ(update_checks_, checks + 1);
  EXPECT_FALSE(l.pending_update_link);
}

TEST_F(LiveApp, AViewerThatCannotStartShowsItsErrorBelowTheOptions) {
  scenario(kLinked);
  auto& l = launched({"Quillstone"}, true);
  ASSERT_TRUE(strand_.run_until([&] { return l.first_window_decided; }));
  shell_.visible = false;
  viewer_for_link_ = [](const std::string&) -> Result<void> { return fail("No such file or directory"); };
  // The failing viewer link comes first, so the update link proves that the rest of the list is
  // still handled.
  l.open_urls({"quillstone://connect?id=1", "quillstone-host://update"});
  EXPECT_EQ(l.options_error, "Could not open the stream: No such file or directory");
  EXPECT_TRUE(shell_.visible);
  EXPECT_GT(update_checks_, 0);  // the next link still went its way
}

// A fake viewer that records its arguments and what it reads.
TEST(LinkViewer, GetsOnlyLinkStdinAndTheLinkOnItsInputAndIsReaped) {
  TempFolder dir;
  const std::string viewer = dir.path("viewer");
  // The script names its files after its own process id, so two viewers do not mix. Each argument
  // is written with a "|" behind it, which makes their number visible. The input is renamed to
  // "done." only after cat has met its end, so a "done." file is complete, its "args." file is
  // written too, and the app must have closed the viewer's input.
  write_file(viewer, "#!/bin/sh\nn=$$\nprintf '%s|' \"$@\" > \"" + dir.path("") +
                         "args.$n\"\ncat > \"" + dir.path("") + "in.$n\"\nmv \"" + dir.path("") + "in.$n\" \"" +
                         dir.path("") + "done.$n\"\n");
  ::chmod(viewer.c_str(), 0700);
  const std::vector<std::string> links = {"quillstone://connect?id=1", "QUILLSTONE://CONNECT?id=2"};
  for (const auto& link : links) ASSERT_TRUE(start_link_viewer(viewer, link));
  std::vector<std::string> inputs;
  ASSERT_TRUE(test::eventually([&] {
    inputs.clear();
    for (auto& e : std::filesystem::directory_iterator(dir.root()))
      if (e.path().filename().string().starts_with("done.")) inputs.push_back(read_file(e.path().string()));
    return inputs.size() == 2;
  }));
  // The viewers finish and the folder lists them in no fixed order. Sorted by bytes, capitals come
  // before small letters.
  std::sort(inputs.begin(), inputs.end());
  EXPECT_EQ(inputs, (std::vector<std::string>{"QUILLSTONE://CONNECT?id=2\n", "quillstone://connect?id=1\n"}));
  for (auto& e : std::filesystem::directory_iterator(dir.root()))
    if (e.path().filename().string().starts_with("args.")) {
      // The single "|" shows that there was exactly one argument, so the link itself was not on
      // the command line.
      EXPECT_EQ(read_file(e.path().string()), "--link-stdin|");
    }
  // Both ended viewers are reaped: no zombie child of ours stays.
  EXPECT_TRUE(test::eventually([] {
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      // Only the entries of /proc named by digits are processes.
      if (!std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) continue;
      const std::string stat = read_file(e.path().string() + "/stat");
      // The command name stands in parentheses and may itself contain spaces or a ")", so the last
      // one is searched for. In "42 (a) b) Z 7" the text two characters after it is "Z 7": the
      // state, then the parent's id.
      const auto close = stat.rfind(')');
      if (close == std::string::npos || close + 2 > stat.size()) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      int parent = 0;
      rest >> state >> parent;
      // A zombie child of this process may just not have been collected yet, so false only makes
      // eventually() look again.
      if (state == 'Z' && parent == ::getpid()) return false;
    }
    return true;
  }));
  // A missing viewer fails with the system's reason.
  auto missing = start_link_viewer(dir.path("no-viewer"), links[0]);
  // The failure is in the returned result itself, so the caller learns of it without waiting for a
  // child.
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("No such file"), std::string::npos) << missing.error().to_string();
}

}  // namespace
}  // namespace qs::menubar
