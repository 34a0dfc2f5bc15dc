// Updates: the check and the offer, the download with its progress and
// cancel, and the installation of a signed archive into a temporary bundle
// (the fake host answers the host commands; the strand on a virtual clock).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/epoch_time.h"
#include "base/files.h"
#include "menubar/services/launcher.h"
#include "menubar/services/texts.h"
#include "menubar/services/update_flows.h"
#include "menubar/services/update_installer.h"
#include "platform/fake/app_shell.h"
#include "platform/fake/computer_name.h"
#include "platform/fake/main_strand.h"
#include "platform/fake/user_defaults.h"
#include "tests/menubar/services/bundle.h"
#include "tests/support/eventually.h"
#include "tools/local-services/account_service.h"
#include "tools/local-services/release_archive.h"

namespace qs::menubar {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Another seed than the development key's.
constexpr std::string_view kOtherSeed = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Takes an update from the check through the offer and download to the installed bundle, with real
// child processes and a strand whose virtual clock the tests move. The fixture scripts the fake
// host, then joins the update flows to a launcher; command results reach the launcher through the
// strand, so a test must pump it before reading the launcher's fields. Other tests call the plist,
// manifest, archive, installer and relaunch parts directly. The closing tests repeat the road with
// the real host and a loopback service.
std::string status_with(const std::string& update, const std::string& extra = "") {
  return R"({"version":"0.1.87-macos","apiBase":"https://api.quillstone.app","logPath":"/tmp/host.log",)"
         R"("paired":true,"signalingConfigured":true,"deviceId":"dev-1")" +
         (update.empty() ? "" : ",\"update\":" + update) + extra + "}";
}

// Gives the value of the status's `update` key, to be passed to status_with(). The current version
// is fixed, so what varies is the offered version and whether the user put it off.
std::string offer(const std::string& latest, bool snoozed = false) {
  return R"({"available":true,"latest":")" + latest + R"(","current":"0.1.87-macos","snoozed":)" +
         (snoozed ? "true" : "false") + "}";
}

// The check command's answer is flat: the fields of an offer stand beside `ok`, not under an
// `update` key.
std::string check_answer(const std::string& latest) {
  return R"({"ok":true,"current":"0.1.87-macos","latest":")" + latest + R"(","available":true,"snoozed":false})";
}

// Makes missing parent folders and replaces old content. The mode is set by a separate chmod,
// since the umask narrows the mode of a new file and an existing file keeps its own. The stream is
// a temporary, so it is flushed and closed before that.
void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), mode);
}

// A failed read gives an empty string. Tests that poll for a file rely on this while the file does
// not exist yet.
std::string read_file(const std::string& path) {
  auto text = read_whole_file(path, 1 << 20);
  return text ? *text : std::string();
}

// A new bundle laid out in `folder`: its version file, a main program, a
// viewer app inside and a link.
std::string info_plist(const std::string& identifier, const std::string& version) {
  // LSUIElement is the one value that is not text. The plist reader's test expects it to be left
  // out of the result.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "  <key>CFBundleIdentifier</key>\n  <string>" + identifier + "</string>\n"
         "  <key>CFBundleExecutable</key>\n  <string>Quillstone</string>\n"
         "  <key>LSUIElement</key>\n  <true/>\n"
         "  <key>CFBundleShortVersionString</key>\n  <string>" + version + "</string>\n</dict>\n</plist>\n";
}

// Makes the smallest bundle that the installer accepts once it is signed. It holds no
// quillstone-host, which is how later tests tell it from the installed bundle. The version file
// ends in a newline, hence the comparisons with `0.1.88\n`.
void lay_out_bundle(const std::string& folder, const std::string& version) {
  write_file(folder + "/Contents/version", version + "\n");
  write_file(folder + "/Contents/Info.plist", info_plist(std::string(kBundleIdentifier), version));
  write_file(folder + "/Contents/MacOS/Quillstone", "#!/bin/sh\nexit 0\n", 0755);
  write_file(folder + "/Contents/Helpers/Quillstone Viewer.app/Contents/MacOS/quillstone-client", "viewer", 0755);
  fs::create_directories(folder + "/Contents/Resources");
  // The target is relative, so the link stays inside the bundle wherever the archive is unpacked.
  fs::create_symlink("../version", folder + "/Contents/Resources/version");
}

// The public half of the seed that archive() signs with by default. If it cannot be derived, the
// empty string makes every installation test fail at its signature rather than here.
std::string dev_public_key() {
  auto key = local_services::public_key_of(local_services::kDevReleaseSeed);
  return key ? *key : std::string();
}

// The fakes and the bundle are declared before `flows_` and `launcher_`, so they are destroyed
// after them. That order matters, because both are given pointers to the fakes and callbacks that
// capture the fixture.
class UpdateTest : public testing::Test {
 protected:
  void SetUp() override {
    set_app_texts();
    scenario();
  }
  // Ends what a test left running before the fakes go away. A download still held is cancelled,
  // and 3 s of virtual time covers the 2 s after which an ignored SIGTERM is followed by SIGKILL.
  // Then reads and checks under way are pumped until their results have arrived.
  void TearDown() override {
    if (flows_ && flows_->download) {
      flows_->download->cancel();
      strand_.advance(3s);
    }
    if (launcher_) strand_.run_until([&] { return !launcher_->refreshing && !launcher_->checking_update; });
  }

  // Writes the script for the fake host: the status answer, the test's own sections, then a
  // catch-all that exits with 0 and prints nothing. The text is built at the call, so a test that
  // changes `status_` or `commands_` must call this again. `commands_` has to end in a newline, or
  // the catch-all's heading would join its last line.
  void scenario() { bundle_.scenario("[status --json]\nout=" + status_ + "\n" + commands_ + "[*]\nexit=0\n"); }

  // Builds flows and launcher as a pair. The flows come first because they fill the hooks in
  // `p.flows`, which must happen before `p` is moved into the launcher; attach() then gives the
  // flows their way back to it. A second call replaces both, while the fakes and their counters
  // carry over.
  Launcher& make(const platform::AppBundle* bundle = nullptr) {
    if (!bundle) bundle = &bundle_.bundle();
    LauncherPlatform p;
    p.strand = &strand_;
    p.bundle = bundle;
    p.computer_name = &name_;
    p.shell = &shell_;
    p.defaults = &defaults_;
    p.refresh_window = [this] { ++refreshes_; };
    p.surface_error = [this] { ++surfaced_; };
    UpdatePlatform u;
    u.strand = &strand_;
    u.bundle = bundle;
    u.shell = &shell_;
    u.defaults = &defaults_;
    // The development key is the one key accepted, so an archive signed with kOtherSeed must be
    // refused.
    u.keys = {dev_public_key()};
    // Reads the vector at the time of the call, so a test may fill `viewers_` after make().
    u.installation_viewers = [this] { return viewers_; };
    flows_ = UpdateFlows::create(std::move(u));
    flows_->fill(p.flows);
    launcher_ = Launcher::create(std::move(p), {"Quillstone"});
    flows_->attach(launcher_);
    launcher_->ready = true;
    return *launcher_;
  }

  // A failed assertion here leaves this helper, not the calling test, which then goes on.
  void read_status() {
    launcher_->request_status();
    ASSERT_TRUE(strand_.run_until([&] { return !launcher_->refreshing; }));
  }

  // Counts the runs whose arguments, joined with blanks, equal `args` exactly; each comparison
  // adds 0 or 1. The records are those of `bundle_`, not those of another bundle given to make().
  std::size_t runs_of(const std::string& args) {
    std::size_t n = 0;
    for (auto& r : bundle_.records()) n += r["args"] == args;
    return n;
  }

  // Both flags must be down, since a successful check is followed by a status read. The result is
  // false if the strand gives up waiting.
  bool settled() {
    return strand_.run_until([&] { return !launcher_->refreshing && !launcher_->checking_update; });
  }

  VirtualClock clock_;
  platform::fake::FakeMainStrand strand_{clock_};
  bundle_test::TestBundle bundle_;
  platform::fake::FixedComputerName name_{std::string("Test Mac")};
  platform::fake::RecordingShell shell_;
  platform::fake::MemoryDefaults defaults_;
  std::vector<InstallationApp> viewers_;
  std::string status_ = status_with(offer("0.1.88-macos"));
  std::string commands_;
  std::shared_ptr<UpdateFlows> flows_;
  std::shared_ptr<Launcher> launcher_;
  int refreshes_ = 0;
  int surfaced_ = 0;
};

// ---- Checking ----

TEST_F(UpdateTest, ACheckTakesTheOfferAndASecondCheckMeanwhileDoesNothing) {
  // The delay keeps the first check running while the second is asked for.
  commands_ = "[update check --json]\nsleep_ms=300\nout=" + check_answer("0.1.88-macos") + "\n";
  scenario();
  auto& l = make();
  flows_->check_for_update();
  EXPECT_TRUE(l.checking_update);
  const auto first = l.last_update_check;
  // Moves the clock so that a second check would leave a different time stamp. The unchanged stamp
  // below then shows that the call returned before doing anything.
  strand_.advance(5s);
  flows_->check_for_update();
  EXPECT_EQ(l.last_update_check, first);
  ASSERT_TRUE(settled());
  EXPECT_EQ(runs_of("update check --json"), 1u);
  ASSERT_TRUE(l.status && l.status->update);
  EXPECT_EQ(l.status->update->latest, "0.1.88-macos");
  // The window was hidden: the notice opened it.
  EXPECT_EQ(shell_.activations, 1);
}

TEST_F(UpdateTest, AFailedOrUnreadableCheckIsSilent) {
  // Three ways to fail: a reported failure, text that is not JSON, and an `ok` answer that lacks
  // the version fields.
  for (const std::string section : {"exit=1\nout={\"ok\":false,\"reason\":\"network\",\"error\":\"x\"}\n",
                                    "out=not json\n", "out={\"ok\":true}\n"}) {
    commands_ = "[update check --json]\n" + section;
    scenario();
    auto& l = make();
    flows_->check_for_update();
    ASSERT_TRUE(settled());
    EXPECT_FALSE(l.update_error);
    EXPECT_EQ(surfaced_, 0);
    // The launcher is new in each round and has read no status, so a status here could come only
    // from a read after the check.
    EXPECT_FALSE(l.status) << "no status read follows a failed check";
  }
}

// Pairs the version a new check finds with whether the traces of a failed attempt at 0.1.88 should
// survive it.
struct KeepCase {
  const char* checked;  // the version the check reports
  bool keeps;
};

class KeepFailure : public UpdateTest, public testing::WithParamInterface<KeepCase> {};

TEST_P(KeepFailure, OnlyTheSameVersionKeepsTheFailedAttempt) {
  commands_ = "[update check --json]\nout=" + check_answer(GetParam().checked) + "\n";
  scenario();
  auto& l = make();
  // Sets up the card of a failed update to 0.1.88. Finding 0.1.88 again leaves all four fields as
  // they are; finding 0.1.89 clears them, since error and retry belonged to the older offer.
  l.active_update = UpdateStatus{true, "0.1.88-macos", "0.1.87-macos", false, std::nullopt};
  l.update_error = "The update could not be verified, so it was not installed. Please try again later.";
  l.update_retry = true;
  l.show_snoozed_update = true;
  flows_->check_for_update();
  ASSERT_TRUE(settled());
  EXPECT_EQ(l.update_error.has_value(), GetParam().keeps);
  EXPECT_EQ(l.update_retry, GetParam().keeps);
  EXPECT_EQ(l.active_update.has_value(), GetParam().keeps);
  EXPECT_EQ(l.show_snoozed_update, GetParam().keeps);
}

INSTANTIATE_TEST_SUITE_P(Versions, KeepFailure,
                         testing::Values(KeepCase{"0.1.88-macos", true}, KeepCase{"0.1.89-macos", false}));

TEST_F(UpdateTest, TheNoticeOpensOncePerDayAndVersion) {
  auto& l = make();
  read_status();
  // Taken from the virtual clock, which stands still between these steps, so the one-day limit can
  // be tested to the second.
  const double now = std::chrono::duration<double>(clock_.wall_now().time_since_epoch()).count();
  struct Case {
    const char* version;
    double ago;
    bool opens;
  };
  // A day is 86400 s. The same version noted 86399 s ago keeps the notice closed, and one second
  // more opens it. Another version opens it even after 10 s.
  for (const auto& c : {Case{"0.1.88-macos", 86399, false}, Case{"0.1.88-macos", 86400, true},
                        Case{"0.1.87-macos", 10, true}}) {
    ASSERT_TRUE(defaults_.set(Launcher::kNoticeVersionKey, std::string(c.version)));
    ASSERT_TRUE(defaults_.set(Launcher::kNoticeTimeKey, now - c.ago));
    // The counter runs on across the cases, so the difference is compared.
    const int before = shell_.activations;
    flows_->show_update_notice();
    EXPECT_EQ(shell_.activations - before, c.opens ? 1 : 0) << c.version << " " << c.ago;
    if (c.opens) {
      // Opening the notice also stores the offered version and the present time, which starts the
      // next day's wait.
      EXPECT_EQ(defaults_.get(Launcher::kNoticeVersionKey), platform::DefaultsValue(std::string("0.1.88-macos")));
      EXPECT_EQ(defaults_.get(Launcher::kNoticeTimeKey), platform::DefaultsValue(now));
    }
  }
  (void)l;
}

TEST_F(UpdateTest, NoNoticeWhileVisibleConnectedSnoozedOrRunning) {
  struct Case {
    const char* name;
    std::string status;
    bool visible;
    UpdateActivity activity;
  };
  // Each case has an offer that would open the notice and one thing that holds it back, so a
  // failure points at one condition.
  for (const auto& c : {Case{"visible", status_with(offer("0.1.88-macos")), true, UpdateActivity::Idle},
                        Case{"connected", status_with(offer("0.1.88-macos"), ",\"viewers\":1"), false,
                             UpdateActivity::Idle},
                        Case{"snoozed", status_with(offer("0.1.88-macos", true)), false, UpdateActivity::Idle},
                        Case{"running", status_with(offer("0.1.88-macos")), false, UpdateActivity::Downloading}}) {
    status_ = c.status;
    scenario();
    make();
    read_status();
    // The shell is shared by all rounds, so visibility is set every time, also back to false.
    shell_.visible = c.visible;
    launcher_->update_activity = c.activity;
    const int before = shell_.activations;
    flows_->show_update_notice();
    EXPECT_EQ(shell_.activations, before) << c.name;
    // A notice held back must not be noted as shown, or it would stay closed for a day once the
    // obstacle is gone.
    EXPECT_FALSE(defaults_.get(Launcher::kNoticeVersionKey)) << c.name;
    launcher_->update_activity = UpdateActivity::Idle;
  }
}

// ---- Remind me later ----

TEST_F(UpdateTest, RemindLaterMarksTheOfferSnoozedAndReadsAgain) {
  commands_ = "[update later --json]\nout={\"ok\":true}\n";
  scenario();
  auto& l = make();
  read_status();
  l.show_snoozed_update = true;
  l.update_retry = true;
  // Counted after the first read, so that the last check can ask for exactly one more.
  const auto reads = runs_of("status --json");
  flows_->remind_update_later();
  EXPECT_TRUE(l.busy);
  ASSERT_TRUE(strand_.run_until([&] { return !l.busy; }));
  ASSERT_TRUE(l.status && l.status->update);
  // The scripted status still says `snoozed` is false, so this mark was made on the launcher's own
  // copy, before the new read comes in.
  EXPECT_TRUE(l.status->update->snoozed);
  EXPECT_FALSE(l.show_snoozed_update || l.update_retry || l.active_update || l.update_error);
  ASSERT_TRUE(strand_.run_until([&] { return !l.refreshing; }));
  EXPECT_EQ(runs_of("status --json"), reads + 1);
}

TEST_F(UpdateTest, RemindLaterFailuresShowOnTheCard) {
  struct Case {
    std::string section;
    std::string shown;
  };
  // The shown text comes from the answer's `error` if there is one. An `ok` of false without a
  // text gives the general sentence, and with no answer at all the error line from stderr is used
  // without its `Error: `.
  for (const auto& c : {Case{"exit=1\nout={\"ok\":false,\"reason\":\"disk\",\"error\":\"Could not save the update: full.\"}\n",
                             "Could not save the update: full."},
                        Case{"exit=0\nout={\"ok\":false}\n", "The host did not answer. Please try again."},
                        Case{"exit=1\nerr=Error: the disk is gone\n", "the disk is gone"}}) {
    commands_ = "[update later --json]\n" + c.section;
    scenario();
    auto& l = make();
    // Reset because the counter belongs to the fixture and would otherwise add up over the rounds.
    surfaced_ = 0;
    flows_->remind_update_later();
    ASSERT_TRUE(strand_.run_until([&] { return !l.busy; }));
    EXPECT_EQ(l.update_error, c.shown);
    EXPECT_EQ(surfaced_, 1);
  }
}

// ---- The offer ----

struct AlertCase {
  const char* name;
  // Starts with a comma because status_with() puts it behind the keys already there; empty means
  // that the key is absent.
  const char* viewers;  // the status's viewers key
  bool viewer_apps;
  std::optional<std::string> text;  // none: no alert, the download starts
};

// Covers the four combinations of a connected device and open viewer windows.
class OfferAlert : public UpdateTest, public testing::WithParamInterface<AlertCase> {};

TEST_P(OfferAlert, AsksOnlyWhenSomethingWillClose) {
  const auto& c = GetParam();
  status_ = status_with(offer("0.1.88-macos"), c.viewers);
  commands_ = "[update download --json]\nwait_signal=1\n";
  scenario();
  auto& l = make();
  // A made-up process id. Both cases with viewer apps are answered with Cancel, so the flow never
  // gets to closing them.
  if (c.viewer_apps) viewers_ = {{12345, "/x"}};
  read_status();
  flows_->begin_update();
  // The flag is set at once, before the alert or the download, both of which come later on the
  // strand.
  EXPECT_TRUE(l.update_pending);
  if (c.text) {
    ASSERT_TRUE(strand_.run_until([&] { return !shell_.alerts.empty(); }));
    EXPECT_EQ(shell_.alerts.front().alert.message, "Update now?");
    EXPECT_EQ(shell_.alerts.front().alert.informative, *c.text);
    EXPECT_EQ(shell_.alerts.front().alert.buttons, (std::vector<std::string>{"Update", "Cancel"}));
    // Cancel changes nothing but the pending flag.
    const Snapshot before = l.snapshot();
    // Answers count from 0 in the order of the buttons, so 1 is Cancel.
    ASSERT_TRUE(shell_.answer(1));
    EXPECT_FALSE(l.update_pending);
    EXPECT_EQ(l.update_activity, UpdateActivity::Idle);
    EXPECT_FALSE(l.busy || l.active_update || flows_->download);
    EXPECT_EQ(l.snapshot().status, before.status);
    return;
  }
  ASSERT_TRUE(strand_.run_until([&] { return l.update_activity == UpdateActivity::Downloading; }));
  EXPECT_TRUE(shell_.alerts.empty());
  EXPECT_FALSE(l.update_pending);
  // The card has to stay visible while its download runs, even for an offer that had been put off.
  EXPECT_TRUE(l.busy && l.show_snoozed_update);
  ASSERT_TRUE(l.active_update);
  EXPECT_EQ(l.active_update->latest, "0.1.88-macos");
  ASSERT_TRUE(flows_->download);
  // The child is started away from the strand, so its process id may appear a little after the
  // activity has changed.
  EXPECT_TRUE(test::eventually([&] { return flows_->download->pid().has_value(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OfferAlert,
    testing::Values(
        AlertCase{"Connected", ",\"viewers\":1", false,
                  "A device is connected to this computer; updating ends its session. Quillstone opens again by itself."},
        AlertCase{"ViewerApps", "", true,
                  "The Quillstone viewer windows on this computer will close. Quillstone opens again by itself."},
        AlertCase{"Both", ",\"viewers\":2", true,
                  "A device is connected to this computer; updating ends its session. The Quillstone viewer windows "
                  "on this computer will close. Quillstone opens again by itself."},
        AlertCase{"Neither", ",\"viewers\":0", false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateTest, AnOfferWithoutALatestOrNotAvailableIsNotStarted) {
  // The first offer says it is available but names no version; the second names one but is not
  // available. Both conditions are needed to start.
  for (const std::string update : {R"({"available":true,"current":"0.1.87-macos","snoozed":false})",
                                   R"({"available":false,"latest":"0.1.88-macos","current":"0.1.87-macos","snoozed":false})"}) {
    status_ = status_with(update);
    scenario();
    auto& l = make();
    // No read_status() comes first: begin_update() reads the status itself before it judges the
    // offer.
    flows_->begin_update();
    ASSERT_TRUE(strand_.run_until([&] { return !l.refreshing; }));
    EXPECT_FALSE(l.update_pending);
    EXPECT_EQ(l.update_activity, UpdateActivity::Idle);
  }
}

TEST_F(UpdateTest, UpdateDuringACheckWaitsForTheCheckAndOneRead) {
  // The check is held for 200 ms so that both calls of begin_update() fall inside it.
  commands_ = "[update check --json]\nsleep_ms=200\nout=" + check_answer("0.1.88-macos") +
              "\n[update download --json]\nwait_signal=1\n";
  scenario();
  auto& l = make();
  flows_->check_for_update();
  flows_->begin_update();
  // A second request while one is pending must add neither a read nor a download; the counts below
  // would show it.
  flows_->begin_update();
  EXPECT_TRUE(l.update_pending);
  EXPECT_EQ(l.update_activity, UpdateActivity::Idle);
  ASSERT_TRUE(strand_.run_until([&] { return l.update_activity == UpdateActivity::Downloading; }));
  EXPECT_EQ(runs_of("update check --json"), 1u);
  // The two reads are not merged: the offer is judged on a status that was read after the check
  // had ended.
  EXPECT_EQ(runs_of("status --json"), 2u);  // the check's read, then the offer's
}

// ---- This installation's viewers ----

TEST_F(UpdateTest, InstallationViewersAreHelperAppsOfThisBundleOnly) {
  // A viewer app inside this bundle, one inside a bundle whose name only
  // begins like ours, and the bundle's own main program.
  const std::string root = bundle_.bundle().root();
  const std::string inside = root + "/Contents/Helpers/Quillstone Viewer.app/Contents/MacOS/viewer";
  // With root `/t/Q.app` this path begins `/t/Q.appx/`. A prefix comparison that leaves out the
  // slash after the root would take it for ours.
  const std::string beside = root + "x/Contents/Helpers/Quillstone Viewer.app/Contents/MacOS/viewer";
  const std::string own = root + "/Contents/MacOS/Quillstone";
  for (const auto& path : {inside, beside, own}) {
    fs::create_directories(fs::path(path).parent_path());
    // A copy of a harmless program gives each process an executable path inside the folder in
    // question.
    fs::copy_file("/bin/sleep", path);
  }
  std::vector<Child> children;
  for (const auto& path : {inside, beside, own}) {
    SpawnOptions o;
    // The 30 s limit the life of the children should the test stop before it kills them.
    o.argv = {path, "30"};
    o.search_path = false;
    auto c = spawn(o);
    ASSERT_TRUE(c);
    children.push_back(std::move(*c));
  }
  // `installation_viewers` is left unset here, so create() has to supply the real search through
  // the running processes.
  UpdatePlatform u;
  u.bundle = &bundle_.bundle();
  auto flows = UpdateFlows::create(std::move(u));
  std::vector<InstallationApp> found;
  EXPECT_TRUE(test::eventually([&] {
    // Repeated because a child that was just spawned may not show its new executable path at once.
    found = flows->installation_viewers();
    return !found.empty();
  }));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, children[0].pid());
  for (auto& c : children) {
    (void)c.signal(SIGKILL);
    (void)c.wait();
  }
}

// ---- The download ----

TEST(UpdateDownloadLines, ProgressAndTheAnswerLine) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::optional<int>> percents;
    std::optional<std::string> answer;
  };
  // A line that starts with `{` and is not progress becomes the answer, even if it does not parse,
  // and a later one replaces it. Thus `{"ok":true}` followed by `{not json` leaves the second. A
  // trailing carriage return is dropped. The last case reports 1 of 4 as 25 percent and keeps its
  // first answer.
  const std::vector<Case> cases{
      {{R"({"progress":{"received":42,"total":100}})"}, {42}, std::nullopt},
      {{R"({"progress":{"received":42,"total":null}})"}, {std::nullopt}, std::nullopt},
      {{R"({"ok":true,"version":"0.1.88-macos","path":"/p"})" "\r"}, {},
       R"({"ok":true,"version":"0.1.88-macos","path":"/p"})"},
      // A non-JSON line after the answer does not replace it; a later JSON
      // line without progress does.
      {{R"({"ok":true})", "plain text", "{not json"}, {}, "{not json"},
      {{R"({"ok":true})", "plain text"}, {}, R"({"ok":true})"},
      // Blanks before "{": not an answer; as progress it still counts.
      {{R"({"ok":true})", R"(  {"ok":false})", R"(  {"progress":{"received":1,"total":4}})"}, {25}, R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    // Kept across the lines of one case, as take_line() changes it only for a line that counts as
    // an answer.
    std::optional<std::string> answer;
    std::vector<std::optional<int>> percents;
    for (const auto& line : c.lines)
      UpdateDownload::take_line(line, answer, [&](DownloadProgress p) { percents.push_back(p.percent()); });
    EXPECT_EQ(percents, c.percents) << c.lines.front();
    EXPECT_EQ(answer, c.answer) << c.lines.front();
  }
}

class DownloadTest : public UpdateTest {
 protected:
  // Starts the offered update (no alert) with the given download section.
  Launcher& downloading(const std::string& section) {
    // The status has to offer 0.1.88 with no viewers connected. Otherwise an alert would come
    // first and the download would not start by itself.
    commands_ = "[update download --json]\n" + section;
    scenario();
    auto& l = make();
    read_status();
    flows_->begin_update();
    // EXPECT is used since a fatal assertion cannot be used in a function that returns a value.
    EXPECT_TRUE(strand_.run_until([&] { return l.update_activity == UpdateActivity::Downloading; }));
    return l;
  }
};

TEST_F(DownloadTest, ProgressSetsThePercentAndFailuresShowTheAnswersText) {
  struct Case {
    std::string section;
    std::string shown;
  };
  const std::string verification = "The update could not be verified, so it was not installed. Please try again later.";
  // An answer with `ok` set to true is still refused when its version is not the offered one or
  // its path is not absolute. If it carries an `error`, as in the third case, that text is shown.
  // The last case has no answer, so stderr supplies the text.
  for (const auto& c : {
           Case{"out={\"progress\":{\"received\":42,\"total\":100}}\nexit=1\nout={\"ok\":false,\"reason\":"
                "\"verification\",\"error\":\"" + verification + "\"}\n",
                verification},
           // A version other than the offered one, or a relative path.
           Case{"out={\"ok\":true,\"version\":\"0.1.89-macos\",\"path\":\"/tmp/x\"}\n",
                "The host did not answer. Please try again."},
           Case{"out={\"ok\":true,\"version\":\"0.1.88-macos\",\"path\":\"tmp/x\",\"error\":\"odd\"}\n", "odd"},
           Case{"raw_out=\nexit=3\nerr=Error: no network\n", "no network"},
       }) {
    auto& l = downloading(c.section);
    ASSERT_TRUE(strand_.run_until([&] { return l.update_activity == UpdateActivity::Idle; }));
    EXPECT_EQ(l.update_error, c.shown);
    EXPECT_TRUE(l.update_retry);
    EXPECT_FALSE(l.busy);
    // The finished download is released, which leaves room for a retry.
    EXPECT_FALSE(flows_->download);
    // The note about the running host belongs to the installation, which a failed download never
    // reaches.
    EXPECT_FALSE(defaults_.get(Launcher::kUpdateHostKey));
  }
}

TEST_F(DownloadTest, ProgressIsShownAsItArrives) {
  // The child stays alive after its progress line, so the end of the run cannot clear the percent
  // before it is seen.
  auto& l = downloading("out={\"progress\":{\"received\":42,\"total\":100}}\nwait_signal=1\n");
  ASSERT_TRUE(strand_.run_until([&] { return l.update_percent == 42; }));
}

TEST_F(DownloadTest, CancelSendsTermOnceAndReturnsToTheOffer) {
  auto& l = downloading("note_signals=1\nsleep_ms=60000\n");
  // The child records its run after it has set up its signal handler. A cancel before that could
  // end it at once and leave no `TERM` in the file.
  ASSERT_TRUE(test::eventually([&] { return runs_of("update download --json") == 1; }));
  l.update_cancelling = true;  // as the card's Cancel does before the hook
  flows_->cancel_download();
  // The second call must not send another SIGTERM; the file still holds a single `TERM` at the
  // end.
  flows_->cancel_download();
  ASSERT_TRUE(test::eventually([&] { return read_file(bundle_.macos() + "/signals") == "TERM\n"; }));
  // It ignores SIGTERM: SIGKILL follows 2 s later.
  strand_.advance(2s);
  ASSERT_TRUE(strand_.run_until([&] { return l.update_activity == UpdateActivity::Idle; }));
  // A cancel is not a failure: no error and no retry are left on the card, and the flag set by the
  // card is cleared.
  EXPECT_FALSE(l.update_error || l.update_retry || l.busy || l.update_cancelling || l.update_percent);
  EXPECT_EQ(read_file(bundle_.macos() + "/signals"), "TERM\n");
}

TEST_F(DownloadTest, ACancelBeforeTheLaunchStartsNothing) {
  UpdateDownload download(strand_);
  auto d = std::make_shared<UpdateDownload>(strand_);
  // The cancel comes before run(), as when the user is quicker than the launch.
  d->cancel();
  std::optional<Result<HostOutput>> result;
  d->run(platform::host_program(bundle_.bundle()), [](DownloadProgress) {},
         [&](Result<HostOutput> r) { result = std::move(r); });
  // The completion is still called, with an error, so the caller's state can move on even though
  // no child was started.
  ASSERT_TRUE(strand_.run_until([&] { return result.has_value(); }));
  EXPECT_FALSE(*result);
  EXPECT_FALSE(d->pid());
  EXPECT_EQ(runs_of("update download --json"), 0u);
}

// A host agent that answers SIGTERM with one more progress line.
class LateProgress : public UpdateTest {
 protected:
  // Writes a small shell script as the host. It sets its trap before it prints 10 of 100, so a
  // test that has seen 10 percent knows that SIGTERM will be answered with the 50 percent line. A
  // shell runs a trap once the current command has ended, hence the short sleeps. The status text
  // is fixed at this point; later changes to `status_` have no effect.
  LateProgress() {
    std::ofstream(script_.path("host")) << "#!/bin/sh\ncase \"$*\" in\n"
        "  'status --json') echo '" << status_ << "' ;;\n"
        "  'update download --json')\n"
        "    trap 'echo \"{\\\"progress\\\":{\\\"received\\\":50,\\\"total\\\":100}}\"; exit 0' TERM\n"
        "    echo '{\"progress\":{\"received\":10,\"total\":100}}'\n"
        "    while :; do sleep 0.05; done ;;\n"
        "esac\n";
    ::chmod(script_.path("host").c_str(), 0755);
  }
  TempFolder script_;
  // Declared after `script_`, whose path it takes. Both are built before the constructor's body
  // writes the script, so the path is handed over while the file is still missing.
  bundle_test::TestBundle late_{script_.path("host")};
};

TEST_F(LateProgress, AProgressLineAfterCancelChangesNothing) {
  auto& l = make(&late_.bundle());
  read_status();
  flows_->begin_update();
  // Ten percent on display means that the trap is in place.
  ASSERT_TRUE(strand_.run_until([&] { return l.update_percent == 10; }));
  l.update_cancelling = true;
  flows_->cancel_download();
  bool late_line_shown = false;
  // The condition also watches for 50 at every evaluation, because the percent is cleared at the
  // end and a brief appearance would be lost.
  ASSERT_TRUE(strand_.run_until([&] {
    late_line_shown = late_line_shown || l.update_percent == 50;
    return l.update_activity == UpdateActivity::Idle;
  }));
  EXPECT_FALSE(late_line_shown);
  EXPECT_FALSE(l.update_percent || l.update_error);
}

TEST_F(DownloadTest, QuittingCancelsTheDownloadAndItsLateEndChangesNothing) {
  auto& l = downloading("note_signals=1\nwait_stdin_eof=1\nsleep_ms=60000\n");
  ASSERT_TRUE(test::eventually([&] { return runs_of("update download --json") == 1; }));
  // A second owner, so that the download can still be inspected after the flows have let go of it.
  auto running = flows_->download;
  l.quit(QuitReason::SessionEnd);
  EXPECT_TRUE(shell_.terminated);
  EXPECT_FALSE(flows_->download);
  EXPECT_TRUE(running->cancelled());
  ASSERT_TRUE(test::eventually([&] { return read_file(bundle_.macos() + "/signals") == "TERM\n"; }));
  // The child ignores SIGTERM, so the clock is moved to the point where SIGKILL follows.
  strand_.advance(2s);
  // The run's worker lets go of the download once it has posted its end.
  ASSERT_TRUE(test::eventually([&] { return running.use_count() == 1; }));
  // The end was posted and is run here. It finds its download no longer current, so the activity
  // keeps its last value instead of going to Idle.
  EXPECT_GT(strand_.run_pending(), 0u);
  EXPECT_EQ(l.update_activity, UpdateActivity::Downloading);
  EXPECT_FALSE(l.update_error);
}

TEST(InfoPlist, TextValuesOfTheTopDictionary) {
  const auto good = read_info_plist(info_plist("com.quillstone.host", "0.1.88"));
  ASSERT_TRUE(good);
  // LSUIElement is missing from the result because its value is not text; it does not make the
  // file unreadable.
  EXPECT_EQ(*good, (std::map<std::string, std::string>{{"CFBundleIdentifier", "com.quillstone.host"},
                                                       {"CFBundleExecutable", "Quillstone"},
                                                       {"CFBundleShortVersionString", "0.1.88"}}));
  // The refused shapes are empty or cut-off text, a missing plist element, a top value that is not
  // a dictionary, a key without a value, a value without a key, two keys in a row, and two
  // dictionaries. In the last one an external entity stands for a value, and the whole text is
  // refused.
  for (const char* bad : {"", "<plist>", "<dict><key>a</key><string>b</string></dict>",
                          "<plist><array/></plist>", "<plist><dict><key>a</key></dict></plist>",
                          "<plist><dict><string>b</string></dict></plist>",
                          "<plist><dict><key>a</key><key>b</key><string>c</string></dict></plist>",
                          "<plist><dict></dict><dict></dict></plist>",
                          "<!DOCTYPE p [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><plist><dict><key>a</key>"
                          "<string>&e;</string></dict></plist>"})
    EXPECT_FALSE(read_info_plist(bad)) << bad;
}

// A manifest path is refused for a part that is empty, "." or "..", not for a
// name that merely begins with dots; what it accepts reads back the same.
TEST(Manifest, PartsThatClimbAreRefusedNamesWithDotsAreNot) {
  // A manifest with the three header lines and a single `d` item, whose path follows a tab.
  const auto manifest = [](const std::string& path) {
    return "quillstone-bundle-v1\ncom.quillstone.host\n0.1.88\nd\t" + path + "\n";
  };
  for (const char* good : {"..data", "Contents/..data/.version", "a/...", ".x"}) {
    const auto m = read_manifest(manifest(good));
    ASSERT_TRUE(m) << good;
    ASSERT_EQ(m->items.size(), 1u);
    EXPECT_EQ(m->items[0].path, good);
    // Writing the manifest out and reading it again must give the same path, so reader and writer
    // agree on these names.
    const auto again = read_manifest(manifest_text(*m));
    ASSERT_TRUE(again) << good;
    EXPECT_EQ(again->items[0].path, good);
  }
  // `a//b`, `/a` and `a/` each contain an empty part: in the middle, at the front and at the end.
  for (const char* bad : {"..", "../x", "a/../b", "a/..", "./a", "a/.", "a//b", "/a", "a/"})
    EXPECT_FALSE(read_manifest(manifest(bad))) << bad;
}

// ---- The bundle check and the installation ----

class InstallTest : public UpdateTest {
 protected:
  // A signed archive of a new bundle; `change` edits the laid-out bundle
  // after signing.
  std::string archive(const std::string& version, const std::string& identifier = std::string(kBundleIdentifier),
                      std::string_view seed = local_services::kDevReleaseSeed,
                      const std::function<void(const std::string&)>& change = {},
                      const std::function<void(const std::string&)>& add = {}) {
    // The counter gives each call its own folder and archive, so a test may make several. The
    // order of the steps decides what a test proves: `add` runs before signing and is covered by
    // the signature, while `change` runs after it and contradicts what was signed.
    const std::string folder = bundle_.path("new-" + std::to_string(++made_));
    lay_out_bundle(folder, version);
    if (add) add(folder);
    // Not fatal, because the function returns a value; a failure is noted and the test goes on to
    // fail at its own checks.
    EXPECT_TRUE(local_services::sign_bundle(folder, identifier, version, seed));
    if (change) change(folder);
    auto bytes = local_services::pack_bundle(folder);
    EXPECT_TRUE(bytes);
    const std::string path = bundle_.path("update-" + std::to_string(made_) + ".tar");
    write_file(path, bytes ? *bytes : "", 0600);
    return path;
  }
  std::vector<std::string> keys() { return {dev_public_key()}; }
  int made_ = 0;
};

// The defaults describe an archive that would be accepted, so each case needs to state just what
// it spoils.
struct PrepareCase {
  const char* name;
  std::string version = "0.1.88";
  std::string identifier = std::string(kBundleIdentifier);
  std::string_view seed = local_services::kDevReleaseSeed;
  std::function<void(const std::string&)> change;
  std::function<void(const std::string&)> add = {};  // before signing
};

class PrepareRefuses : public InstallTest, public testing::WithParamInterface<PrepareCase> {};

// Spoils one thing per case and checks that prepare() fails, that clean_up() removes the unpacked
// copy, and that neither the installed bundle nor the downloaded archive is touched.
TEST_P(PrepareRefuses, TheInstalledBundleIsUntouchedAndNothingIsLeft) {
  const auto& c = GetParam();
  const std::string path = archive(c.version, c.identifier, c.seed, c.change, c.add);
  BundleInstaller installer(bundle_.bundle().root(), path, "0.1.88", std::string(kBundleIdentifier), keys());
  EXPECT_FALSE(installer.prepare());
  // Fetched before clean_up(), so that the path is at hand for the check afterwards.
  const std::string replacement = installer.replacement();
  installer.clean_up();
  EXPECT_FALSE(fs::exists(replacement));
  // The installed bundle has its host as a link, and the archive's bundle has none. The link still
  // being there shows that no swap took place.
  EXPECT_TRUE(fs::is_symlink(bundle_.macos() + "/quillstone-host"));
  EXPECT_TRUE(fs::exists(path));
}

// The cases fall into two groups. Those that edit after signing, or use another key, must be
// caught by comparing the files with the signed manifest. Those that edit before signing carry a
// valid signature, so the checks of the links, the plist, the identifier and the version have to
// refuse them.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareRefuses,
    testing::Values(
        PrepareCase{"TamperedByte", "0.1.88", std::string(kBundleIdentifier), local_services::kDevReleaseSeed,
                    [](const std::string& f) {
                      // Same length and same mode with one digit changed, so a comparison of sizes
                      // or modes would not notice it.
                      write_file(f + "/Contents/MacOS/Quillstone", "#!/bin/sh\nexit 1\n", 0755);
                    }},
        PrepareCase{"AnotherKey", "0.1.88", std::string(kBundleIdentifier), kOtherSeed, {}},
        PrepareCase{"AnotherIdentifier", "0.1.88", "com.example.other", local_services::kDevReleaseSeed, {}},
        PrepareCase{"AnotherVersion", "0.1.87", std::string(kBundleIdentifier), local_services::kDevReleaseSeed, {}},
        PrepareCase{"UnlistedFile", "0.1.88", std::string(kBundleIdentifier), local_services::kDevReleaseSeed,
                    [](const std::string& f) { write_file(f + "/Contents/extra", "x"); }},
        PrepareCase{"MissingFile", "0.1.88", std::string(kBundleIdentifier), local_services::kDevReleaseSeed,
                    [](const std::string& f) { fs::remove(f + "/Contents/version"); }},
        PrepareCase{"LinkChainLeadsOutside", "0.1.88", std::string(kBundleIdentifier),
                    local_services::kDevReleaseSeed, {},
                    [](const std::string& f) {
                      // Each link looks harmless by itself. `here` is Contents, `up` is `here/..`
                      // and so the bundle's root, and `out` is `up/..`, the folder around the
                      // bundle. It takes following the whole chain to see that it leads outside.
                      fs::create_symlink(".", f + "/Contents/here");
                      fs::create_symlink("here/..", f + "/Contents/up");
                      fs::create_symlink("up/..", f + "/Contents/out");
                    }},
        PrepareCase{"PlistVersionDiffers", "0.1.88", std::string(kBundleIdentifier),
                    local_services::kDevReleaseSeed, {},
                    [](const std::string& f) {
                      // The signed version is 0.1.88 but the plist says 0.1.65. The signature
                      // holds, so only a comparison of the two can find it.
                      write_file(f + "/Contents/Info.plist", info_plist(std::string(kBundleIdentifier), "0.1.65"));
                    }},
        PrepareCase{"PlistIdentifierDiffers", "0.1.88", std::string(kBundleIdentifier),
                    local_services::kDevReleaseSeed, {},
                    [](const std::string& f) { write_file(f + "/Contents/Info.plist", info_plist("com.example", "0.1.88")); }},
        PrepareCase{"NoPlist", "0.1.88", std::string(kBundleIdentifier), local_services::kDevReleaseSeed, {},
                    [](const std::string& f) { fs::remove(f + "/Contents/Info.plist"); }},
        PrepareCase{"ChangedMode", "0.1.88", std::string(kBundleIdentifier), local_services::kDevReleaseSeed,
                    [](const std::string& f) { ::chmod((f + "/Contents/MacOS/Quillstone").c_str(), 0700); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallTest, AnArchiveWithoutTheAppIsRefused) {
  // The archive is well formed, with '5' being the type of a folder, but its top folder is not the
  // app's.
  auto bytes = local_services::ustar_archive({{'5', "Other.app", {}, 0755, {}}});
  ASSERT_TRUE(bytes);
  write_file(bundle_.path("no-app.tar"), *bytes);
  BundleInstaller installer(bundle_.bundle().root(), bundle_.path("no-app.tar"), "0.1.88",
                            std::string(kBundleIdentifier), keys());
  EXPECT_FALSE(installer.prepare());
  installer.clean_up();
  EXPECT_TRUE(fs::is_symlink(bundle_.macos() + "/quillstone-host"));
}

TEST_F(InstallTest, TheArchiveReaderRefusesUnsafeItems) {
  using local_services::ArchiveEntry;
  // An entry is its type, name, content, mode and link target. In a tar header '0' is a file, '2'
  // a symbolic link and '3' a character device. The `through a link` case writes below a link that
  // points at its own folder: it would do no harm by itself, but files must not be placed by way
  // of links.
  const std::vector<std::pair<const char*, std::vector<ArchiveEntry>>> cases{
      {"dot-dot", {{'0', "../escape", "x", 0644, {}}}},
      {"absolute", {{'0', "/tmp/escape", "x", 0644, {}}}},
      {"link outside", {{'2', "out", {}, 0777, "../../etc"}}},
      {"absolute link", {{'2', "out", {}, 0777, "/etc"}}},
      {"through a link", {{'2', "dir", {}, 0777, "."}, {'0', "dir/file", "x", 0644, {}}}},
      {"twice", {{'0', "file", "x", 0644, {}}, {'0', "file", "y", 0644, {}}}},
      {"device", {{'3', "dev", {}, 0644, {}}}},
  };
  for (const auto& [name, entries] : cases) {
    auto bytes = local_services::ustar_archive(entries);
    ASSERT_TRUE(bytes) << name;
    TempFolder into;
    const std::string path = into.path("a.tar");
    write_file(path, *bytes);
    // The target is a folder inside `into`, so `../escape` would land at `into/escape`, which is
    // where the check below looks.
    fs::create_directory(into.path("out"));
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(extract_archive(fd.get(), into.path("out"))) << name;
    EXPECT_FALSE(fs::exists(into.path("escape"))) << name;
  }
  // Cut short in the middle of a file.
  auto whole = local_services::ustar_archive({{'0', "file", std::string(2000, 'x'), 0644, {}}});
  ASSERT_TRUE(whole);
  TempFolder into;
  // The header takes 512 bytes, so 1200 bytes leave 688 of the 2000 that the header announces. A
  // short file must be an error, not a smaller file.
  write_file(into.path("a.tar"), whole->substr(0, 1200));
  fs::create_directory(into.path("out"));
  UniqueFd fd(::open(into.path("a.tar").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(extract_archive(fd.get(), into.path("out")));
}

TEST_F(InstallTest, AFailureAfterTheSwapPutsTheOldBundleBack) {
  const std::string path = archive("0.1.88");
  BundleInstaller installer(bundle_.bundle().root(), path, "0.1.88", std::string(kBundleIdentifier), keys());
  ASSERT_TRUE(installer.prepare());
  // The download's removal, which follows the swap, fails: a folder with
  // content stands in its place.
  fs::remove(path);
  // write_file() makes a folder of the archive's path to hold `inside`, and a folder with content
  // cannot be removed as a file.
  write_file(path + "/inside", "x");
  EXPECT_FALSE(installer.install());
  const std::string replacement = installer.replacement();
  installer.clean_up();
  // The link is back and the version file, which the old bundle never had, is gone: the old bundle
  // as a whole is in place again.
  EXPECT_TRUE(fs::is_symlink(bundle_.macos() + "/quillstone-host"));
  EXPECT_FALSE(fs::exists(bundle_.bundle().root() + "/Contents/version"));
  // No relaunch helper may be left waiting after a failed installation.
  EXPECT_FALSE(installer.helper_pid());
  EXPECT_FALSE(fs::exists(replacement));
}

// Passes through every stage in one run: status, alert, download, closing of the viewer, swap and
// end of the app. The download's answer names an archive that was made beforehand, so the fake
// host has nothing to fetch.
TEST_F(InstallTest, TheWholeRoadInstallsTheNewBundleAndEndsTheApp) {
  const std::string path = archive("0.1.88");
  const std::string root = bundle_.bundle().root();
  commands_ = "[update download --json]\nout={\"progress\":{\"received\":5,\"total\":10}}\n"
              "out={\"ok\":true,\"version\":\"0.1.88-macos\",\"path\":\"" + path + "\"}\n";
  scenario();
  // A viewer app of this installation that ignores SIGTERM: forced 2 s later.
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "trap '' TERM; while :; do sleep 1; done"};
  o.search_path = false;
  auto viewer = spawn(o);
  ASSERT_TRUE(viewer);
  // Handed over through the hook. The real search would not find this process, as its program is
  // /bin/sh and not a helper app of the bundle.
  viewers_ = {{viewer->pid(), "/bin/sh"}};
  auto& l = make();
  read_status();
  flows_->begin_update();
  ASSERT_TRUE(strand_.run_until([&] { return !shell_.alerts.empty(); }));
  // Index 0 is Update. The alert is shown because a viewer is open.
  ASSERT_TRUE(shell_.answer(0));
  ASSERT_TRUE(strand_.run_until([&] { return l.update_activity == UpdateActivity::Installing; }));
  // Also stops at Idle, the state after a failure, so that the error is reported below instead of
  // a wait that runs out.
  ASSERT_TRUE(strand_.run_until([&] { return shell_.terminated || l.update_activity == UpdateActivity::Idle; }));
  EXPECT_EQ(l.update_error, std::nullopt);
  EXPECT_TRUE(shell_.terminated);
  EXPECT_TRUE(l.ending_for_update);
  auto ended = viewer->wait();
  ASSERT_TRUE(ended);
  // Ended by SIGKILL, not by SIGTERM, which this shell ignores.
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_EQ(read_file(root + "/Contents/version"), "0.1.88\n");
  // The new bundle has no host, so its absence shows that the bundle was replaced as a whole and
  // not copied over the old one.
  EXPECT_FALSE(fs::exists(root + "/Contents/MacOS/quillstone-host"));
  EXPECT_FALSE(fs::exists(path));
  // Stored as false because no host agent was running when the update began.
  EXPECT_EQ(defaults_.get(Launcher::kUpdateHostKey), platform::DefaultsValue(false));
  // Nothing of the old bundle or the extraction is left beside it.
  for (const auto& e : fs::directory_iterator(fs::path(root).parent_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".Quillstone-update-")) << e.path();
}

TEST_F(InstallTest, AFailedPreparationFailsTheUpdateWithTheInstallText) {
  const std::string path = archive("0.1.88", std::string(kBundleIdentifier), kOtherSeed);
  commands_ = "[update download --json]\nout={\"ok\":true,\"version\":\"0.1.88-macos\",\"path\":\"" + path + "\"}\n";
  scenario();
  auto& l = make();
  read_status();
  flows_->begin_update();
  // The download itself succeeds; the wrong signature is found once the installation has started.
  ASSERT_TRUE(strand_.run_until([&] { return l.update_activity == UpdateActivity::Installing; }));
  ASSERT_TRUE(strand_.run_until([&] { return l.update_activity == UpdateActivity::Idle; }));
  // A failure at this stage shows the general installation text, unlike a verification failure
  // that the host reports during the download.
  EXPECT_EQ(l.update_error, app_texts().install_update);
  EXPECT_TRUE(l.update_retry);
  EXPECT_FALSE(shell_.terminated);
  EXPECT_TRUE(fs::is_symlink(bundle_.macos() + "/quillstone-host"));
}

// `input` is all that the helper gets on its standard input before it is closed.
struct HelperCase {
  const char* name;
  const char* input;
  bool relaunches;
};

class RelaunchHelper : public testing::TestWithParam<HelperCase> {};

TEST_P(RelaunchHelper, StartsTheNewBundleOnlyAfterReady) {
  TempFolder folder;
  const std::string bundle = folder.path("Quillstone.app");
  const std::string mark = folder.path("started");
  write_file(bundle + "/Contents/MacOS/Quillstone", "#!/bin/sh\necho \"$@\" > '" + mark + "'\n", 0755);
  // A process id that has ended (a reaped child's).
  SpawnOptions o;
  o.argv = {"/bin/true"};
  o.search_path = false;
  auto gone = spawn(o);
  ASSERT_TRUE(gone);
  // Read before wait(). Once the child is reaped, the helper finds no such process and need not
  // wait for an app to end.
  const pid_t pid = gone->pid();
  ASSERT_TRUE(gone->wait());
  SpawnOptions helper;
  // With `sh -c` the first word after the script becomes $0, so the process id is $1 and the
  // bundle is $2.
  helper.argv = {"/bin/sh", "-c", std::string(relaunch_script()), "quillstone-update", std::to_string(pid), bundle};
  helper.search_path = false;
  auto out = run_capture(helper, GetParam().input);
  ASSERT_TRUE(out);
  // The helper ends with success in all three cases; not relaunching is a proper outcome for it,
  // not an error.
  EXPECT_TRUE(out->status.success());
  if (GetParam().relaunches) {
    // The app is started apart from the helper, so its file may appear after the helper has ended.
    EXPECT_TRUE(test::eventually([&] { return read_file(mark) == "--after-update\n"; }));
  } else {
    EXPECT_FALSE(fs::exists(mark));
  }
}

// The end-of-file case is what the helper sees when the app goes away without having said `ready`.
INSTANTIATE_TEST_SUITE_P(Inputs, RelaunchHelper,
                         testing::Values(HelperCase{"Ready", "ready\n", true}, HelperCase{"EndOfFile", "", false},
                                         HelperCase{"OtherLine", "go\n", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qs::menubar

namespace qs::menubar {
namespace {

TEST_F(InstallTest, AHostAgentThatDoesNotStopWithinTenSecondsFailsTheInstallation) {
  const std::string path = archive("0.1.88");
  // Adds a section for the agent itself, which ignores both SIGINT and SIGTERM. The agent
  // therefore outlasts the stop that the installation asks for.
  bundle_.scenario("[status --json]\nout=" + status_ + "\n[run --background]\nignore_int=1\nignore_term=1\nwait_signal=1\n" +
                   "[update download --json]\nout={\"ok\":true,\"version\":\"0.1.88-macos\",\"path\":\"" + path +
                   "\"}\n[*]\nexit=0\n");
  auto& l = make();
  // Both permissions are set before the status is read, since the agent is started as a result of
  // that read.
  l.screen_allowed = l.input_allowed = true;
  read_status();
  ASSERT_TRUE(l.host_pid()) << "the agent started with the status";
  flows_->begin_update();
  ASSERT_TRUE(strand_.run_until([&] { return l.stopping; }));
  EXPECT_TRUE(l.update_began_running);
  // That the host was running is stored before it is stopped, while the other tests show false or
  // no value at all.
  EXPECT_EQ(defaults_.get(Launcher::kUpdateHostKey), platform::DefaultsValue(true));
  // Moves the clock over the installation's limit for the stop. The agent is still alive at this
  // point.
  strand_.advance(10s);
  ASSERT_TRUE(strand_.run_until([&] { return l.update_activity == UpdateActivity::Idle; }));
  EXPECT_EQ(l.update_error, app_texts().install_update);
  // The failed update takes its stored note back.
  EXPECT_FALSE(defaults_.get(Launcher::kUpdateHostKey));
  EXPECT_TRUE(fs::is_symlink(bundle_.macos() + "/quillstone-host"));
  // The archive is still there because it is removed only after a swap, and none took place.
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(shell_.terminated);
  // The agent that ignores SIGINT and SIGTERM is killed 10 s after SIGTERM.
  l.user_stopped = true;
  // With the 10 s above this makes 16 s since the stop: room for a SIGTERM up to 6 s in and the 10
  // s that follow it.
  strand_.advance(6s);
  ASSERT_TRUE(strand_.run_until([&] { return !l.host_present(); }));
}

// The real host agent against the loopback stand-in: a newer bundle made by
// the release-archive maker is offered, downloaded, verified, installed.
class UpdateLoopback : public InstallTest {
 protected:
  // Points the real host at the loopback service and at a config folder of its own. It does so
  // through the environment of this process, which the host inherits, so the variables must be set
  // before a command runs.
  void SetUp() override {
    InstallTest::SetUp();
    auto started = local_services::AccountService::start();
    ASSERT_TRUE(started) << started.error().to_string();
    service_ = std::move(*started);
    ::setenv("QUILLSTONE_CONFIG_DIR", bundle_.path("config").c_str(), 1);
    ::setenv("QUILLSTONE_API", service_->base_url().c_str(), 1);
    ::setenv("QUILLSTONE_UPDATE_BASE", service_->base_url().c_str(), 1);
    ::unsetenv("QUILLSTONE_LOG");
  }
  // The base part goes first, so that a read or check still under way ends while the variables are
  // in place. They are then removed, as they would reach the tests that follow in this process.
  void TearDown() override {
    InstallTest::TearDown();
    for (const char* name : {"QUILLSTONE_CONFIG_DIR", "QUILLSTONE_API", "QUILLSTONE_UPDATE_BASE"}) ::unsetenv(name);
  }
  // The app of the bundle whose host agent is the real one.
  Launcher& real_app() { return make(&real_.bundle()); }
  // Offers the archive at `path` as version 9.0.1 with the download as
  // `reply` says.
  std::string offer_archive(const std::string& path, local_services::ScriptedReply reply) {
    // Signs the archive's bytes as a release entry, publishes the manifest and serves the bytes
    // under the entry's name. The caller's reply says how they are sent, such as in small pieces;
    // its body is set here. The returned name lets a test count the requests.
    const std::string bytes = read_file(path);
    auto entry = local_services::signed_asset_entry("9.0.1-macos", bytes);
    EXPECT_TRUE(entry);
    if (!entry) return {};
    service_->set_reply("GET", "/api/app/release",
                        local_services::ScriptedReply::json(200, local_services::manifest_text("9.0.1-macos", {*entry})));
    reply.body = bytes;
    service_->set_reply("GET", "/downloads/" + entry->name, reply);
    return entry->name;
  }
  // Every file in the host's updates folder.
  std::vector<std::string> update_files() {
    std::vector<std::string> out;
    std::error_code ec;
    // With an error code a missing folder gives an empty list instead of an exception, which is
    // right before the first download and after a cleaned-up one.
    for (const auto& e : fs::directory_iterator(bundle_.path("config/updates"), ec)) out.push_back(e.path().filename());
    return out;
  }
  // The bundle that gets updated. `bundle_` serves here just as a place for the archives and the
  // config folder, so runs_of() sees nothing of this host.
  bundle_test::TestBundle real_{QS_HOST_PROGRAM};
  std::unique_ptr<local_services::AccountService> service_;
};

TEST_F(UpdateLoopback, ANewerBuildIsOfferedDownloadedAndInstalled) {
  const std::string path = archive("9.0.1");
  local_services::ScriptedReply paced = local_services::ScriptedReply::text(200, "");
  // Sent in pieces of 4096 bytes, so the download arrives in steps rather than all at once.
  paced.piece_size = 4096;
  const std::string name = offer_archive(path, paced);
  auto& l = real_app();

  flows_->check_for_update();
  ASSERT_TRUE(settled());
  ASSERT_TRUE(l.status && l.status->update) << (l.status_error ? *l.status_error : "");
  EXPECT_TRUE(l.status->update->available);
  ASSERT_TRUE(l.status->update->latest);
  EXPECT_EQ(shell_.activations, 1) << "the notice opened the window";

  std::vector<int> percents;
  flows_->begin_update();
  ASSERT_TRUE(strand_.run_until([&] {
    if (l.update_percent && (percents.empty() || percents.back() != *l.update_percent))
      percents.push_back(*l.update_percent);
    // Stops at an error as well, so that the next line can print it.
    return shell_.terminated || l.update_error.has_value();
  }));
  ASSERT_FALSE(l.update_error) << *l.update_error;
  EXPECT_TRUE(l.ending_for_update);
  const std::string root = real_.bundle().root();
  EXPECT_EQ(read_file(root + "/Contents/version"), "9.0.1\n");
  EXPECT_FALSE(fs::exists(root + "/Contents/MacOS/quillstone-host"));
  // The verified download is gone once installed.
  std::size_t left = 0;
  // Searches the whole config folder and not just `updates`, so a copy left anywhere in it is
  // counted.
  for (const auto& e : fs::recursive_directory_iterator(bundle_.path("config")))
    left += e.is_regular_file() && e.path().filename().string().starts_with("Quillstone-");
  EXPECT_EQ(left, 0u);
  // One request means that the verified file was installed as it was, with no second download.
  EXPECT_EQ(service_->requests_to("/downloads/" + name).size(), 1u);
}

TEST_F(UpdateLoopback, ACancelledDownloadLeavesNoPartialFileAndTheBundleAsItWas) {
  const std::string path = archive("9.0.1");
  local_services::ScriptedReply stalls = local_services::ScriptedReply::text(200, "");
  // The service stops after 2048 bytes, which holds the download at a known point with part of the
  // file on disk.
  stalls.stall_at = 2048;
  offer_archive(path, stalls);
  auto& l = real_app();
  flows_->check_for_update();
  ASSERT_TRUE(settled());
  flows_->begin_update();
  ASSERT_TRUE(strand_.run_until([&] { return l.update_activity == UpdateActivity::Downloading; }));
  // Waits until the partial file has content. A cancel before that could pass without there being
  // anything to clean up.
  ASSERT_TRUE(test::eventually([&] {
    auto files = update_files();
    return files.size() == 1 && files[0].ends_with(".part") && fs::file_size(bundle_.path("config/updates/" + files[0])) > 0;
  }));
  l.update_cancelling = true;
  flows_->cancel_download();
  ASSERT_TRUE(strand_.run_until([&] { return l.update_activity == UpdateActivity::Idle; }));
  EXPECT_FALSE(l.update_error);
  // The host removes its partial file as it ends, so the folder is already empty when the flow is
  // back at Idle.
  EXPECT_TRUE(update_files().empty());
  EXPECT_TRUE(fs::is_symlink(real_.macos() + "/quillstone-host"));
}

TEST_F(UpdateLoopback, ACutShortOrAlteredDownloadFailsAndLeavesNothing) {
  struct Case {
    const char* name;
    std::function<void(local_services::ScriptedReply&)> serve;
    std::string shown;
  };
  // The first reply breaks off after 3000 bytes and counts as a connection failure. The second has
  // its full length with one bit flipped in the middle, so it arrives without trouble and fails at
  // verification.
  const std::vector<Case> cases{
      {"cut short", [](auto& r) { r.cut_body_at = 3000; },
       "Could not download the update. Check your connection and try again."},
      {"altered", [](auto& r) { r.body[r.body.size() / 2] ^= 1; },
       "The update could not be verified, so it was not installed. Please try again later."},
  };
  for (const auto& c : cases) {
    const std::string path = archive("9.0.1");
    const std::string bytes = read_file(path);
    // Signed over the intact bytes. The reply is spoiled afterwards, which offer_archive() would
    // not allow because it sets the body itself.
    auto entry = local_services::signed_asset_entry("9.0.1-macos", bytes);
    ASSERT_TRUE(entry);
    service_->set_reply("GET", "/api/app/release",
                        local_services::ScriptedReply::json(200, local_services::manifest_text("9.0.1-macos", {*entry})));
    local_services::ScriptedReply reply = local_services::ScriptedReply::text(200, bytes);
    c.serve(reply);
    service_->set_reply("GET", "/downloads/" + entry->name, reply);
    // Each round gets a new launcher on the same bundle, so the second also depends on the first
    // having left that bundle usable.
    auto& l = real_app();
    flows_->check_for_update();
    ASSERT_TRUE(settled());
    flows_->begin_update();
    ASSERT_TRUE(strand_.run_until([&] { return l.update_activity == UpdateActivity::Downloading; }));
    ASSERT_TRUE(strand_.run_until([&] { return l.update_activity == UpdateActivity::Idle; }));
    EXPECT_EQ(l.update_error, c.shown) << c.name;
    EXPECT_TRUE(l.update_retry) << c.name;
    EXPECT_TRUE(update_files().empty()) << c.name;
    EXPECT_TRUE(fs::is_symlink(real_.macos() + "/quillstone-host")) << c.name;
    // Reads still under way must end before the next round replaces the launcher they report to.
    ASSERT_TRUE(settled());
  }
}

}  // namespace
}  // namespace qs::menubar
