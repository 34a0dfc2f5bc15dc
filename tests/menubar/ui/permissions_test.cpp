// The permission buttons and the start-at-sign-in checkbox as actions of the
// app object, on the scripted permissions and login item.
#include "menubar/services/permissions.h"

#include <gtest/gtest.h>

#include "menubar/services/texts.h"
#include "menubar/ui/models.h"
#include "platform/fake/app_bundle.h"
#include "platform/fake/main_strand.h"
#include "platform/fake/permissions.h"

namespace qs::menubar {
namespace {

using platform::LoginItemStatus;

// Builds a launcher on scripted services whose counters and switches the tests can reach. The
// launcher gets raw pointers to the strand and the bundle, so the fixture owns both and declares
// them before `app_`; the fixture's hold on the launcher is then released first.
class PermissionActions : public testing::Test {
 protected:
  // Each call replaces the bundle, the flow and the launcher, while the scripted access, the login
  // item, the opened pages and the refresh count carry over.
  Launcher& make(std::string root = "/opt/Quillstone.app") {
    bundle_ = std::make_unique<platform::fake::FolderBundle>(std::move(root));
    flow_ = std::make_shared<PermissionFlow>(access_, login_, [this](const std::string& url) {
      opened_.push_back(url);
      return false;  // unanswered either way
    });
    LauncherPlatform p;
    p.strand = &strand_;
    p.bundle = bundle_.get();
    p.refresh_window = [this] { ++refreshes_; };
    // `fill` has to run before `p` is moved into the launcher, and `attach` after it, because it
    // needs the finished launcher.
    flow_->fill(p);
    app_ = Launcher::create(std::move(p), {"Quillstone"});
    flow_->attach(app_);
    return *app_;
  }

  VirtualClock clock_;
  platform::fake::FakeMainStrand strand_{clock_};
  std::unique_ptr<platform::fake::FolderBundle> bundle_;
  platform::fake::ScriptedAccess access_;
  platform::fake::ScriptedLoginItem login_;
  std::shared_ptr<PermissionFlow> flow_;
  std::shared_ptr<Launcher> app_;
  std::vector<std::string> opened_;
  int refreshes_ = 0;
};

// The scripted login item before the press, followed by the calls and the launcher state expected
// after it. The counts are absolute, so each case needs a new login item.
struct ToggleCase {
  std::string name;
  LoginItemStatus before;
  bool demand_approval;
  std::optional<std::string> failure;
  int registers, unregisters, approval_pages;
  bool starts_at_login;
  std::optional<std::string> error;
};

TEST_F(PermissionActions, TheSwitchMovesAwayFromTheSystemsState) {
  // Only the enabled state leads to an unregister; an item still awaiting approval is registered
  // again. A system that demands approval leaves the switch off and opens the approval page once.
  for (const ToggleCase& c : std::vector<ToggleCase>{
           {"enabled: unregistered", LoginItemStatus::Enabled, false, {}, 0, 1, 0, false, {}},
           {"off: registered", LoginItemStatus::NotRegistered, false, {}, 1, 0, 0, true, {}},
           {"off: registered, waits for approval", LoginItemStatus::NotRegistered, true, {}, 1, 0, 1, false, {}},
           {"awaiting approval: registered again", LoginItemStatus::RequiresApproval, false, {}, 1, 0, 0, true, {}},
           {"refused", LoginItemStatus::NotRegistered, false, "the folder is read-only", 1, 0, 0, false,
            "Could not change start at sign-in: the folder is read-only"},
       }) {
    SCOPED_TRACE(c.name);
    // A new item sets the counters back to zero and clears the previous case's failure, before
    // `make` builds a launcher on it.
    login_ = platform::fake::ScriptedLoginItem{};
    login_.state = c.before;
    login_.demand_approval = c.demand_approval;
    login_.fail_with = c.failure;
    auto& app = make();
    app.read_permissions();
    // A leftover error shows that a successful change clears the text and a failed one replaces
    // it.
    app.options_error = "an older error";
    // The refresh count is not reset between cases, so it is compared with its value just before
    // the press.
    const int refreshes = refreshes_;
    app.perform(UIAction::ToggleLogin);
    EXPECT_EQ(login_.registers, c.registers);
    EXPECT_EQ(login_.unregisters, c.unregisters);
    EXPECT_EQ(login_.approval_pages, c.approval_pages);
    EXPECT_EQ(app.starts_at_login, c.starts_at_login);
    EXPECT_EQ(app.options_error, c.error);
    EXPECT_GT(refreshes_, refreshes);
  }
}

TEST_F(PermissionActions, TheSwitchWaitsWhileBusyAndWantsTheInstalledCopy) {
  auto& app = make();
  app.busy = true;
  app.perform(UIAction::ToggleLogin);
  EXPECT_EQ(login_.registers, 0);
  // A press while busy is dropped silently: nothing is registered and no error is shown.
  EXPECT_FALSE(app.options_error);

  // This second call replaces `app_`, so the reference `app` from above must not be used from here
  // on.
  auto& copy = make("/Volumes/Quillstone/Quillstone.app");
  copy.perform(UIAction::ToggleLogin);
  EXPECT_EQ(copy.options_error, std::string(kMoveAppText));
  // The refusal comes before the login item is touched. The busy press counts in this sum too, as
  // both launchers share `login_`.
  EXPECT_EQ(login_.registers + login_.unregisters, 0);
}

TEST_F(PermissionActions, TheButtonsAskAndOpenTheSettingsPage) {
  auto& app = make();
  // Screen capture granted already: no request, the page still opens.
  access_.screen = true;
  app.perform(UIAction::AllowScreen);
  EXPECT_EQ(access_.screen_requests, 0);
  access_.screen = false;
  // With the permission missing, the press both makes the request and opens the page, so the two
  // screen presses open two pages but make one request.
  app.perform(UIAction::AllowScreen);
  EXPECT_EQ(access_.screen_requests, 1);
  // Input: the prompting call every time, granted or not.
  app.perform(UIAction::AllowInput);
  access_.input = true;
  app.perform(UIAction::AllowInput);
  EXPECT_EQ(access_.input_prompts, 2);
  // The list also fixes the order, one page for each of the four presses.
  EXPECT_EQ(opened_, (std::vector<std::string>{std::string(kScreenSettingsPage), std::string(kScreenSettingsPage),
                                               std::string(kInputSettingsPage), std::string(kInputSettingsPage)}));
  // Each action reads the state again.
  EXPECT_FALSE(app.screen_allowed);
  // The test never calls `read_permissions`, so the true value can only come from the press that
  // followed the change.
  EXPECT_TRUE(app.input_allowed);
}

}  // namespace
}  // namespace qs::menubar
