// Linking, pairing and unlinking on the app object and its actions: the fake host in a
// temporary bundle answers each command as the case says and records its
// arguments and standard input; the recording shell answers the questions;
// the strand's delays run on a virtual clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "menubar/services/account_flow.h"
#include "menubar/services/texts.h"
#include "menubar/ui/models.h"
#include "platform/fake/app_shell.h"
#include "platform/fake/computer_name.h"
#include "platform/fake/main_strand.h"
#include "tests/menubar/services/bundle.h"
#include "tests/support/eventually.h"

namespace qs::menubar {
namespace {

using namespace std::chrono_literals;
using namespace account_text;

// A status of a computer that is not linked, left open for more members.
constexpr const char* kNotLinkedOpen =
    R"({"version":"0.1.87-macos","apiBase":"https://api.quillstone.app","logPath":"/tmp/host.log",)"
    R"("paired":false,"signalingConfigured":false)";

// A status of a computer that is not linked, with `extra` members.
std::string unlinked(const std::string& extra = "") { return std::string(kNotLinkedOpen) + extra + "}"; }

// A status of a linked computer with `extra` members.
std::string linked(const std::string& extra = "") {
  // The device id matters beyond this line: the confirmation test expects exactly "dev-1" on the
  // standard input of `link confirm --json`. `extra` is pasted in just before the closing brace,
  // so a non-empty one has to begin with a comma.
  return R"({"version":"0.1.87-macos","apiBase":"https://api.quillstone.app","logPath":"/tmp/host.log",)"
         R"("paired":true,"signalingConfigured":true,"deviceId":"dev-1")" +
         extra + "}";
}

// A test writes the host's answers with scenario(), builds the app with make(), drives it through
// perform() or finish_link(), and lets the work finish with settle(). It then compares the app's
// fields with what the host and the shell recorded. Calling scenario() again later changes what
// the next command is told, which is how a case lets the status change under a running app.
class AccountFlowTest : public testing::Test {
 protected:
  void SetUp() override { set_app_texts(); }
  void TearDown() override {
    if (!app_) return;
    // Marked as stopped by the user before the agent is taken down, so the app has no standing
    // wish to run it while the fixture ends.
    app_->user_stopped = true;
    if (app_->host_pid()) {
      bool done = false;
      app_->stop_host([&] { done = true; });
      // The clock is virtual, so the 16 seconds let any timed step of the stop fall due without a
      // real wait. The loop after it must then see `done`, because the callback holds a reference
      // to that local variable.
      strand_.advance(16s);
      strand_.run_until([&] { return done; });
    }
    settle();
  }

  // The fake host: `status --json` answers `status`; `commands` holds the
  // sections of the other commands; anything else exits 0 silently.
  void scenario(const std::string& status, const std::string& commands = "") {
    // The sections are joined as plain text, so `commands` has to end with a line feed or the
    // catch-all `[*]` would run into its last line. The agent's section waits for a signal, which
    // keeps `run --background` alive until the app stops it.
    bundle_.scenario("[status --json]\nout=" + status + "\n[run --background]\nwait_signal=1\n" + commands +
                     "[*]\nexit=0\n");
  }

  // The app, ready, with its first status read done.
  Launcher& make(const platform::AppBundle* bundle = nullptr) {
    LauncherPlatform p;
    p.strand = &strand_;
    // A bundle passed in replaces the fake host's one, so nothing the app might run from it would
    // appear in bundle_.records().
    p.bundle = bundle ? bundle : &bundle_.bundle();
    p.computer_name = &name_;
    p.shell = &shell_;
    p.refresh_window = [] {};
    p.surface_error = [this] { ++surfaced_; };
    AccountPlatform a;
    a.strand = &strand_;
    a.shell = &shell_;
    // The address is recorded before the browser's answer is returned, so opened_ also holds pages
    // whose opening was refused. The refused sign-in and the count of three in the cancel test
    // both rely on this.
    a.open_url = [this](const std::string& url) {
      opened_.push_back(url);
      return browser_works_;
    };
    a.code_text = [this] { return code_; };
    a.clear_code = [this] { code_.clear(); };
    a.focus_code = [this] { ++focused_; };
    flow_ = std::make_shared<AccountFlow>(std::move(a));
    // The flow has to put its entries into p.flows while `p` is still whole, since the next line
    // moves it into the app. The app can only be attached after that, once it exists. The two
    // therefore refer to each other in three steps: fill, create, attach.
    flow_->fill(p.flows);
    app_ = Launcher::create(std::move(p), {"Quillstone"});
    flow_->attach(app_);
    app_->ready = true;
    app_->request_status();
    settle();
    // Whatever the first status read brought forward is forgotten here, so a test counts from zero
    // and can expect exact numbers such as 1 and then 2.
    surfaced_ = 0;
    return *app_;
  }

  // Runs the strand until no command of the app is in flight.
  void settle() {
    // All three flags are needed: a command, a status read and the cancelling of a link attempt
    // are tracked separately, and one may start as another ends. A failed ASSERT leaves only this
    // function, so the calling test goes on to its own checks.
    ASSERT_TRUE(strand_.run_until([&] { return !app_->busy && !app_->refreshing && !app_->cancelling_link; }));
  }

  // The commands run, in order, without the status reads.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    // The records come from a file that outlives a single app, which is why the table tests remove
    // `record` before each case. Without that, the commands of earlier rows would be counted
    // again.
    for (auto& r : bundle_.records())
      if (r["args"] != "status --json") out.push_back(r["args"]);
    return out;
  }
  std::string input_of(const std::string& args) const {
    // The first run with these arguments answers. "(not run)" keeps a command that did not run
    // apart from one that ran with empty input. Line feeds are recorded as a backslash and an n,
    // hence the "\\n" in the expectations.
    for (auto& r : bundle_.records())
      if (r["args"] == args) return r["stdin"];
    return "(not run)";
  }

  // Declaration order is lifetime order: the strand is built on the clock, and the flow and the
  // app hold pointers to the strand, bundle, name and shell above them. Being declared later, they
  // are destroyed first.
  VirtualClock clock_;
  platform::fake::FakeMainStrand strand_{clock_};
  bundle_test::TestBundle bundle_;
  platform::fake::FixedComputerName name_{std::string("Test Mac")};
  platform::fake::RecordingShell shell_;
  std::shared_ptr<AccountFlow> flow_;
  std::shared_ptr<Launcher> app_;
  std::string code_;
  int focused_ = 0;
  int surfaced_ = 0;
  std::vector<std::string> opened_;
  bool browser_works_ = true;
};

// ---- Sign in and the link page ----

struct SignInCase {
  std::string name;
  std::string status;
  std::string commands;  // scenario sections
  bool browser_works;
  std::vector<std::string> run;
  AccountActivity account;
  std::optional<std::string_view> error;
  // Covers two checks: link_page still holds the page, and the page was handed to the browser.
  // Both hold even when the browser refused, so the user can try the same page again.
  bool page_kept;
  bool surfaced;
};

// Sign-in runs `link begin --json`, takes the page from its answer and opens it. An account state
// of "removed" puts an `unpair` in front, and its failure does not stop the link. A page that
// cannot be opened costs a `link cancel` and leaves the app idle. An answer with a file address,
// no address or ok false opens nothing and brings the window forward.
TEST_F(AccountFlowTest, SignInBeginsTheLinkAndOpensItsPage) {
  const std::string page = "https://svc.test/app/link?challenge=c&state=s";
  const std::string begun = "[link begin --json]\nout={\"ok\":true,\"url\":\"" + page + "\"}\n";
  // The host's attempt waits meanwhile.
  const std::string waiting = R"(,"link":{"state":"waiting","url":")" + page + "\"}";
  for (const SignInCase& c : std::vector<SignInCase>{
           {"opened", unlinked(waiting), begun, true, {"link begin --json"}, AccountActivity::Waiting, {}, true, false},
           {"removed first unpaired, a failed unpair goes on", linked(R"(,"accountState":"removed")" + waiting),
            begun + "[unpair]\nerr=Error: disk full\nexit=1\n", true, {"unpair", "link begin --json"},
            AccountActivity::Waiting, {}, true, false},
           {"browser refuses: attempt cancelled, page kept", unlinked(waiting), begun, false,
            {"link begin --json", "link cancel --json"}, AccountActivity::Idle, kNoBrowser, true, false},
           {"a file page is no page", unlinked(), "[link begin --json]\nout={\"ok\":true,\"url\":\"file:///etc/passwd\"}\n",
            true, {"link begin --json"}, AccountActivity::Idle, kCouldNotStart, false, true},
           {"no url", unlinked(), "[link begin --json]\nout={\"ok\":true}\n", true, {"link begin --json"},
            AccountActivity::Idle, kCouldNotStart, false, true},
           {"failed", unlinked(),
            "[link begin --json]\nout={\"ok\":false,\"reason\":\"begin\",\"url\":\"" + page + "\"}\nexit=1\n", true,
            {"link begin --json"}, AccountActivity::Idle, kCouldNotStart, false, true},
       }) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(bundle_.macos() + "/record");
    scenario(c.status, c.commands);
    browser_works_ = c.browser_works;
    opened_.clear();
    auto& app = make();
    app.perform(UIAction::SignIn);
    // Checked before the strand runs: the app must be busy as soon as the action returns, or a
    // second click could start another command.
    EXPECT_TRUE(app.busy);
    settle();
    // A `link cancel` whose end nobody waits for.
    EXPECT_TRUE(test::eventually([&] { return commands().size() >= c.run.size(); }));
    // The wait above ends as soon as enough commands are recorded; this comparison then settles
    // their order and rejects any extra one seen by now.
    EXPECT_EQ(commands(), c.run);
    EXPECT_EQ(app.account, c.account);
    EXPECT_EQ(app.account_error, c.error ? std::optional<std::string>(*c.error) : std::nullopt);
    EXPECT_EQ(app.link_page, c.page_kept ? std::optional<std::string>(page) : std::nullopt);
    EXPECT_EQ(opened_, c.page_kept ? std::vector<std::string>{page} : std::vector<std::string>{});
    EXPECT_EQ(surfaced_ > 0, c.surfaced);
    EXPECT_FALSE(app.busy);
  }
}

TEST_F(AccountFlowTest, SignInWaitsForNothingWhileBusyAndRefusesAnUninstalledCopy) {
  scenario(unlinked());
  auto& app = make();
  // The action is dropped, not postponed: after `busy` is cleared and the strand has settled,
  // there is still no command.
  app.busy = true;
  app.perform(UIAction::SignIn);
  app.busy = false;
  settle();
  EXPECT_TRUE(commands().empty());

  platform::fake::FolderBundle on_image("/Volumes/Quillstone/Quillstone.app");
  auto& copy = make(&on_image);
  copy.perform(UIAction::SignIn);
  EXPECT_EQ(copy.account_error, std::string(kMoveAppText));
  EXPECT_EQ(surfaced_, 1);
  EXPECT_FALSE(copy.busy);
  // A well-formed code, so the refusal that follows comes from where the copy lies and not from
  // the form of the code.
  code_ = "AB12CD";
  copy.perform(UIAction::Pair);  // pair: the same text, the window not brought forward
  EXPECT_EQ(copy.account_error, std::string(kMoveAppText));
  EXPECT_EQ(surfaced_, 1);
  flow_->finish_link("quillstone-host://link?code=c&state=s");
  EXPECT_EQ(copy.account_error, std::string(kMoveAppText));
  EXPECT_EQ(surfaced_, 2);
  EXPECT_TRUE(commands().empty());
}

TEST_F(AccountFlowTest, CancelAndOpenThePageAgain) {
  scenario(unlinked(R"(,"link":{"state":"waiting","url":"https://svc.test/app/link?again"})"),
           "[link cancel --json]\nerr=Error: could not remove link.json\nexit=1\n");
  auto& app = make();
  EXPECT_EQ(app.account, AccountActivity::Idle);  // a waiting attempt changes nothing
  EXPECT_FALSE(app.account_error);

  // Without its own page the status's page opens; with one, that.
  app.perform(UIAction::OpenLinkPage);
  // The app's own page wins over the one in the status, which still names the "again" address at
  // this point.
  app.link_page = "https://svc.test/own";
  app.perform(UIAction::OpenLinkPage);
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://svc.test/app/link?again", "https://svc.test/own"}));
  browser_works_ = false;
  app.perform(UIAction::OpenLinkPage);
  EXPECT_EQ(app.account_error, std::string(kNoBrowser));

  app.account = AccountActivity::Waiting;
  app.busy = true;
  app.perform(UIAction::CancelLink);  // nothing while busy
  app.busy = false;
  app.perform(UIAction::CancelLink);
  // The wait and the page are given up at once, while the cancel command is still running. The
  // host's later failure therefore does not bring the wait back; it only leaves its message, with
  // the leading "Error: " taken off.
  EXPECT_EQ(app.account, AccountActivity::Idle);
  EXPECT_FALSE(app.link_page);
  EXPECT_TRUE(app.busy);
  settle();
  EXPECT_EQ(commands(), std::vector<std::string>{"link cancel --json"});
  EXPECT_EQ(app.account_error, "could not remove link.json");
  EXPECT_EQ(surfaced_, 0);

  // No page known at all.
  scenario(unlinked());
  app.request_status();
  settle();
  app.link_page.reset();
  browser_works_ = true;
  app.perform(UIAction::OpenLinkPage);
  EXPECT_EQ(app.account_error, std::string(kNoBrowser));
  // Two pages opened and one refused make three. With neither an own page nor one in the status,
  // the browser is not asked a fourth time.
  EXPECT_EQ(opened_.size(), 3u);
}

// ---- The hand-over link ----

struct FinishCase {
  std::string name;
  std::string finish;  // the section of `link finish --json`
  AccountActivity before;
  AccountActivity after;
  std::optional<std::string> error;
  bool cancelled;
  // The page goes when the link is finished or the attempt is cancelled. It stays when the answer
  // is ignored or missing, so it can still be opened again.
  bool page_cleared;
  bool surfaced;
};

// Silence with status 0 is success. An answer marked "ignored" puts the earlier activity back
// without a message, although its status is 2. Status 1 with no answer line gives the general
// no-answer text, not the host's "panicked". Only a proper failure answer is followed by `link
// cancel --json`.
TEST_F(AccountFlowTest, FinishingAHandOverLink) {
  const std::string link = "quillstone-host://link?code=qslink_c&state=s";
  for (const FinishCase& c : std::vector<FinishCase>{
           {"finished", "exit=0\n", AccountActivity::Waiting, AccountActivity::Idle, {}, false, true, false},
           {"ignored keeps the wait", "out={\"ignored\":true,\"ok\":false}\nexit=2\n", AccountActivity::Waiting,
            AccountActivity::Waiting, {}, false, false, false},
           {"no answer", "err=panicked\nexit=1\n", AccountActivity::Waiting, AccountActivity::Idle,
            app_texts().no_answer, false, false, true},
           {"failed: shown and abandoned",
            "out={\"ok\":false,\"reason\":\"expired-here\",\"error\":\"This link expired.\"}\nexit=1\n",
            AccountActivity::Waiting, AccountActivity::Idle, "This link expired.", true, true, true},
       }) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(bundle_.macos() + "/record");
    scenario(unlinked(R"(,"link":{"state":"waiting","url":"https://svc.test/app/link"})"),
             "[link finish --json]\nread_stdin=1\n" + c.finish);
    auto& app = make();
    app.account = c.before;
    app.link_page = "https://svc.test/app/link";
    // Starts as true so that the case of a finished link can be seen to clear it; the other rows
    // must leave it alone.
    app.user_stopped = true;
    // The shell and its counter are shared by all rows, so each row compares with the count at its
    // own start.
    const int shown = shell_.activations;
    flow_->finish_link(link);
    EXPECT_EQ(app.account, AccountActivity::Finishing);
    flow_->finish_link(link + "2");  // a second one meanwhile is dropped
    settle();
    // The link travels on standard input; the recorded arguments hold only the command's name.
    EXPECT_EQ(input_of("link finish --json"), link + "\\n");
    std::vector<std::string> run{"link finish --json"};
    if (c.cancelled) run.push_back("link cancel --json");
    EXPECT_EQ(commands(), run);
    EXPECT_EQ(app.account, c.after);
    EXPECT_EQ(app.account_error, c.error);
    EXPECT_EQ(!app.link_page, c.page_cleared);
    EXPECT_EQ(surfaced_ > 0, c.surfaced);
    // A finished link opens the window once the status is read, and the
    // agent may start again.
    const bool finished = c.finish == "exit=0\n";
    EXPECT_EQ(shell_.activations > shown, finished);
    EXPECT_EQ(app.user_stopped, !finished);
  }
}

TEST_F(AccountFlowTest, HandOversWaitForLaunchingAndForTheRunningCommand) {
  scenario(unlinked(), "[link finish --json]\nread_stdin=1\nexit=0\n");
  auto& app = make();
  app.ready = false;
  flow_->finish_link("quillstone-host://link?n=1");
  EXPECT_EQ(app.pending_links, std::vector<std::string>{"quillstone-host://link?n=1"});
  app.ready = true;
  // Emptied by hand, since the test sets `ready` itself and wants only the second link to run
  // below.
  app.pending_links.clear();

  // The link arrives at 0 s, finds the app still busy at 1 s, and is taken up at 2 s once `busy`
  // is cleared.
  app.busy = true;
  flow_->finish_link("quillstone-host://link?n=2");
  strand_.advance(1s);
  EXPECT_TRUE(commands().empty());  // still busy: tried again a second later
  app.busy = false;
  strand_.advance(1s);
  EXPECT_EQ(app.account, AccountActivity::Finishing);
  settle();
  EXPECT_EQ(input_of("link finish --json"), "quillstone-host://link?n=2\\n");
}

TEST_F(AccountFlowTest, AccountLinksAreTheHostSchemeWithTheLinkHost) {
  for (const auto& [url, is] : std::vector<std::pair<std::string, bool>>{
           {"quillstone-host://link?code=c", true},
           {"QUILLSTONE-HOST://LINK/?code=c", true},
           {"quillstone-host://link", true},
           {"quillstone-host://linked?x", false},
           {"quillstone-host://update", false},
           {"quillstone://link?x", false},
           {"quillstone-host:link", false}}) {
    // Scheme and host are compared without regard to case, and a slash after the host is allowed.
    // The host must match whole: "linked" begins with "link" and is still refused, as is an
    // address without the two slashes.
    EXPECT_EQ(AccountFlow::is_account_link(url), is) << url;
  }
}

// ---- The host's link attempt and the confirmation ----

struct FollowCase {
  std::string link;  // the status's `link` member
  std::optional<std::string_view> error;
  AccountActivity after;
};

TEST_F(AccountFlowTest, AFailedOrExpiredAttemptIsShownAndAbandoned) {
  for (const FollowCase& c : std::vector<FollowCase>{
           {R"({"state":"waiting","url":"https://svc.test/p"})", {}, AccountActivity::Waiting},
           {R"({"state":"failed","error":"The service refused."})", "The service refused.", AccountActivity::Idle},
           {R"({"state":"failed"})", kAttemptFailed, AccountActivity::Idle},
           {R"({"state":"expired"})", kExpired, AccountActivity::Idle},
           {"null", {}, AccountActivity::Idle},
       }) {
    SCOPED_TRACE(c.link);
    std::filesystem::remove(bundle_.macos() + "/record");
    scenario(unlinked(R"(,"link":{"state":"waiting"})"));
    auto& app = make();
    app.account = AccountActivity::Waiting;
    scenario(unlinked(R"(,"link":)" + c.link));
    app.request_status();
    // Stops either at the end of the read or while a cancel is in flight. The second lets the
    // scenario change before a later read could find the same failure again.
    ASSERT_TRUE(strand_.run_until([&] { return app.cancelling_link || !app.refreshing; }));
    // The host forgets an abandoned attempt.
    if (app.cancelling_link) scenario(unlinked());
    settle();
    // A `link` of null means the attempt is gone: the app returns to idle with no message and has
    // nothing to cancel.
    EXPECT_EQ(app.account, c.after);
    EXPECT_EQ(app.account_error, c.error ? std::optional<std::string>(*c.error) : std::nullopt);
    const bool abandoned = c.error.has_value();
    EXPECT_EQ(commands(), abandoned ? std::vector<std::string>{"link cancel --json"} : std::vector<std::string>{});
    EXPECT_EQ(surfaced_ > 0, abandoned);
  }
}

struct ConfirmCase {
  std::string name;
  std::string email;  // "" for none
  std::optional<int> answer;  // none: no question expected
  std::string confirm;        // the sections of the two commands
  std::vector<std::string> run;
  std::optional<std::string_view> error;
  bool user_stopped;
};

// The device id goes to `link confirm --json` only after a yes; a no runs `unlink --json` instead.
// An e-mail of blanks counts as none, so the link is declined without asking. Unlike finishing or
// pairing, silence with status 0 is not enough here: the answer must say ok, or the agent stays
// stopped.
TEST_F(AccountFlowTest, APendingLinkIsConfirmedOrDeclined) {
  const std::string ok = "[link confirm --json]\nread_stdin=1\nout={\"ok\":true}\n[unlink --json]\nout={\"ok\":true,"
                         "\"removedFromAccount\":true}\n";
  for (const ConfirmCase& c : std::vector<ConfirmCase>{
           {"linked", "ada@example.com", 0, ok, {"link confirm --json"}, {}, false},
           {"declined", "ada@example.com", 1, ok, {"unlink --json"}, {}, true},
           {"no e-mail: declined unasked", "  ", {}, ok, {"unlink --json"}, kNotVerified, true},
           {"confirmation failed", "ada@example.com", 0,
            "[link confirm --json]\nread_stdin=1\nout={\"ok\":false,\"error\":\"the linked computer changed\"}\n"
            "exit=1\n",
            {"link confirm --json"}, kNotConfirmed, true},
           {"exit 0 without ok", "ada@example.com", 0, "[link confirm --json]\nread_stdin=1\nexit=0\n",
            {"link confirm --json"}, kNotConfirmed, true},
       }) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(bundle_.macos() + "/record");
    scenario(linked());
    auto& app = make();
    app.user_stopped = true;
    shell_.alerts.clear();
    // The next read finds the confirmation pending.
    scenario(linked(R"(,"linkConfirmationPending":true,"accountEmail":")" + c.email + "\""), c.confirm);
    app.request_status();
    ASSERT_TRUE(strand_.run_until([&] { return app.busy; }));
    EXPECT_GT(shell_.activations, 0);  // the window came forward
    // Later reads find it no longer pending.
    scenario(linked(), c.confirm);
    if (c.answer) {
      ASSERT_TRUE(strand_.run_until([&] { return !shell_.alerts.empty(); }));
      EXPECT_EQ(shell_.alerts[0].alert.message, "Link this computer to ada@example.com?");
      EXPECT_EQ(shell_.alerts[0].alert.informative, "This account will be able to connect to this computer.");
      EXPECT_EQ(shell_.alerts[0].alert.buttons, (std::vector<std::string>{"Link", "Cancel"}));
      // The app stays busy while the question is open, which holds off other commands until it is
      // answered.
      EXPECT_TRUE(app.busy);
      shell_.answer(*c.answer);
    }
    settle();
    EXPECT_TRUE(shell_.alerts.empty());
    EXPECT_EQ(commands(), c.run);
    if (c.run[0] == "link confirm --json") {
      EXPECT_EQ(input_of("link confirm --json"), "dev-1\\n");
    }
    EXPECT_EQ(app.account_error, c.error ? std::optional<std::string>(*c.error) : std::nullopt);
    EXPECT_EQ(app.user_stopped, c.user_stopped);
    EXPECT_EQ(app.account, AccountActivity::Idle);
  }
}

// ---- Pairing code ----

TEST_F(AccountFlowTest, TheCodeIsTrimmedCapitalisedAndSixLettersOrDigits) {
  for (const auto& [typed, code] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {" ab12cd \n", "AB12CD"},
           {"\u00a0Zz9900\t", "ZZ9900"},
           {"ab12c", {}},
           {"ab12cde", {}},
           {"ab-12c", {}},
           {"ab12c\u00e9", {}},
           {"", {}}}) {
    // Only the ends are trimmed, a no-break space included. "ab-12c" is refused rather than
    // shortened, and an accented letter does not count, although both have six characters.
    EXPECT_EQ(AccountFlow::pairing_code(typed), code) << typed;
  }
}

struct PairCase {
  std::string name;
  std::string pair;  // the section of `pair AB12CD --json`
  AccountActivity after;
  std::optional<std::string> error;
};

TEST_F(AccountFlowTest, PairingStopsTheAgentRunsPairAndReturnsToCodeEntryOnFailure) {
  for (const PairCase& c : std::vector<PairCase>{
           {"no answer line is success", "exit=0\n", AccountActivity::Idle, {}},
           {"ok", "out={\"ok\":true}\n", AccountActivity::Idle, {}},
           {"unknown code", "out={\"ok\":false,\"reason\":\"unknown-code\",\"error\":\"That code is unknown.\"}\nexit=1\n",
            AccountActivity::CodeEntry, "That code is unknown."},
           {"ok false with status 0", "out={\"ok\":false,\"error\":\"Could not save.\"}\n", AccountActivity::CodeEntry,
            "Could not save."},
           {"error line", "err=Error: config folder is read-only\nexit=1\n", AccountActivity::CodeEntry,
            "config folder is read-only"},
       }) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(bundle_.macos() + "/record");
    // The section is named after the tidied code, while the field holds " ab12cd ". The command
    // list further down proves that the host was given the tidied form.
    scenario(linked(), "[pair AB12CD --json]\n" + c.pair);
    auto& app = make();
    // A running agent is stopped before the code is tried.
    app.screen_allowed = app.input_allowed = true;
    app.launch_host();
    ASSERT_TRUE(app.host_pid());
    // Waits in real time because the agent is a separate process that writes its own record.
    // Stopping it earlier could leave `run --background` out of the expected list.
    ASSERT_TRUE(test::eventually([&] { return commands().size() == 1; }));  // it has started
    app.account = AccountActivity::CodeEntry;
    app.user_stopped = true;
    code_ = " ab12cd ";
    const int shown = shell_.activations;
    app.perform(UIAction::Pair);
    EXPECT_EQ(app.account, AccountActivity::CheckingCode);
    EXPECT_TRUE(app.busy);
    EXPECT_TRUE(app.stopping);
    // Waits for the command alone, not for the status read after it; the window's coming forward
    // is checked once that read is done.
    ASSERT_TRUE(strand_.run_until([&] { return !app.busy; }));
    EXPECT_EQ(commands(), (std::vector<std::string>{"run --background", "pair AB12CD --json"}));
    EXPECT_EQ(app.account, c.after);
    EXPECT_EQ(app.account_error, c.error);
    const bool paired = !c.error;
    // A refused code stays in the field so that it can be corrected, and an accepted one is
    // cleared. An ok of false counts as refused even with status 0.
    EXPECT_EQ(code_.empty(), paired);
    EXPECT_EQ(surfaced_ > 0, !paired);
    EXPECT_EQ(app.user_stopped, !paired);
    settle();
    EXPECT_EQ(shell_.activations > shown, paired);  // the window comes forward after the read
  }
}

TEST_F(AccountFlowTest, AMisformedCodeNeverReachesTheHost) {
  scenario(linked());
  auto& app = make();
  app.account = AccountActivity::CodeEntry;
  for (const std::string typed : {"ab12c", "ab12cde", "ab-12c", "ab12c\u00e9"}) {
    code_ = typed;
    app.perform(UIAction::Pair);
    EXPECT_EQ(app.account_error, std::string(kCodeForm));
    EXPECT_EQ(app.account, AccountActivity::CodeEntry);
    EXPECT_FALSE(app.busy);
  }
  // One for each of the four misformed codes: every refusal puts the focus back in the field.
  EXPECT_EQ(focused_, 4);
  app.busy = true;
  code_ = "AB12CD";
  app.perform(UIAction::Pair);
  app.busy = false;
  settle();
  EXPECT_TRUE(commands().empty());
}

// ---- Unlinking ----

struct UnlinkCase {
  std::string name;
  std::string extra;  // status members
  // Empty where the wording is not checked.
  std::string question;
  std::string unlink;  // the section of `unlink --json`
  std::optional<std::string> error;
};

// A missing device name falls back to the computer's name, "Test Mac", and an empty e-mail to
// "your Quillstone account". An ok answer may still carry an error text about what remains to be
// done, and that is shown; an empty text counts as no error.
TEST_F(AccountFlowTest, UnlinkAsksOnTheWindowAndShowsWhatIsLeftToDo) {
  const std::string removed = "out={\"ok\":true,\"removedFromAccount\":true}\n";
  for (const UnlinkCase& c : std::vector<UnlinkCase>{
           {"named", R"(,"deviceName":"Studio","accountEmail":"ada@example.com")",
            "Studio will be removed from ada@example.com and can no longer be reached. You can link it again any time.",
            removed, {}},
           {"unnamed, no e-mail", R"(,"accountEmail":"")",
            "Test Mac will be removed from your Quillstone account and can no longer be reached. You can link it again "
            "any time.",
            "out={\"ok\":true,\"removedFromAccount\":false,\"error\":\"\"}\n", {}},
           {"service unreachable", "", "",
            "out={\"ok\":true,\"removedFromAccount\":false,\"error\":\"Unlinked on this computer. Quillstone could "
            "not be reached, so remove Studio in your dashboard too.\"}\n",
            "Unlinked on this computer. Quillstone could not be reached, so remove Studio in your dashboard too."},
           {"failed", "", "", "err=Error: could not write config.json\nexit=1\n", "could not write config.json"},
       }) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(bundle_.macos() + "/record");
    scenario(linked(c.extra), "[unlink --json]\n" + c.unlink);
    auto& app = make();
    app.user_stopped = true;
    app.host_error = "old";
    shell_.alerts.clear();
    // Cancel changes nothing.
    app.perform(UIAction::Unlink);
    ASSERT_EQ(shell_.alerts.size(), 1u);
    // A reference into the shell's list, good only until the question is answered, because
    // answering takes the entry out.
    const auto& asked = shell_.alerts[0].alert;
    EXPECT_EQ(asked.message, "Unlink this computer?");
    if (!c.question.empty()) {
      EXPECT_EQ(asked.informative, c.question);
    }
    EXPECT_EQ(asked.buttons, (std::vector<std::string>{"Unlink", "Cancel"}));
    // Return and Escape both land on button 1, Cancel, so unlinking takes a deliberate choice of
    // button 0.
    EXPECT_EQ(asked.return_button, 1);
    EXPECT_EQ(asked.cancel_button, 1);
    EXPECT_EQ(asked.destructive_button, 0);
    EXPECT_GT(shell_.activations, 0);  // the window came forward
    EXPECT_TRUE(app.sheet_attached());
    app.perform(UIAction::Unlink);  // one question at a time
    EXPECT_EQ(shell_.alerts.size(), 1u);
    shell_.answer(1);
    EXPECT_FALSE(app.sheet_attached());
    settle();
    EXPECT_TRUE(commands().empty());

    app.perform(UIAction::Unlink);
    shell_.answer(0);
    EXPECT_EQ(app.account, AccountActivity::Unlinking);
    // The old host error goes as soon as the answer is yes, before the command has ended.
    EXPECT_FALSE(app.host_error);
    settle();
    EXPECT_EQ(commands(), std::vector<std::string>{"unlink --json"});
    EXPECT_EQ(app.account, AccountActivity::Idle);
    EXPECT_EQ(app.account_error, c.error);
    // Cleared in every row, the failed unlink included.
    EXPECT_FALSE(app.user_stopped);
    EXPECT_EQ(surfaced_, 0);
  }
}

TEST_F(AccountFlowTest, UnlinkNeedsAStatusAndNoCommandInFlight) {
  // An answer that is not JSON leaves the app without a status, so there is nothing to ask about.
  // The second half has a status but a busy app; the check at the end covers both attempts.
  scenario("not json");
  auto& app = make();
  EXPECT_FALSE(app.status);
  app.perform(UIAction::Unlink);
  scenario(linked());
  app.request_status();
  settle();
  app.busy = true;
  app.perform(UIAction::Unlink);
  app.busy = false;
  EXPECT_TRUE(shell_.alerts.empty());
}

}  // namespace
}  // namespace qs::menubar
