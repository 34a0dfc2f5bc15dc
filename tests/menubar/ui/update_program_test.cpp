// The whole update road with the real programs: the app under an Xvfb server
// of the test's own, in a temporary bundle whose host agent is the real one,
// against the loopback account-service stand-in. A newer build packed and
// signed by qs-release-archive is offered; a second copy's update link makes
// the app check; "Update to …" is chosen through the test-control socket;
// the host agent downloads and verifies it, the app installs it in place of
// its bundle, ends, and the new bundle's program is started with
// --after-update.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "menubar/services/update_installer.h"
#include "platform/linux/test_control.h"
#include "tests/menubar/services/bundle.h"
#include "tests/menubar/ui/gtk_suite.h"
#include "tools/local-services/account_service.h"
#include "tools/local-services/release_signing.h"

namespace qs::menubar {
namespace {

namespace fs = std::filesystem;
using gtk_test::ended;

void put_file(const std::string& path, const std::string& bytes, fs::perms mode = fs::perms::owner_read |
                                                                                  fs::perms::owner_write) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(path, mode);
}

std::string text_of(const std::string& path) {
  auto text = read_whole_file(path, 1 << 20);
  return text ? *text : std::string();
}

class UpdateProgram : public gtk_test::GtkSuite {
 protected:
  static void SetUpTestSuite() {
    ::setenv("NO_AT_BRIDGE", "1", 1);
    GtkSuite::SetUpTestSuite();
  }
  void SetUp() override {
    GtkSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto started = local_services::AccountService::start();
    ASSERT_TRUE(started) << started.error().to_string();
    service_ = std::move(*started);
    fs::copy_file(QS_APP_PROGRAM, bundle_.macos() + "/Quillstone");
    fs::permissions(bundle_.macos() + "/Quillstone", fs::perms::owner_all);
    for (const auto& folder : {runtime_, control_folder_}) {
      fs::create_directories(folder);
      ::chmod(folder.c_str(), 0700);
    }
  }
  void TearDown() override {
    for (auto& c : copies_) {
      if (c.reaped()) continue;
      (void)c.signal(SIGKILL);
      (void)c.wait();
    }
    GtkSuite::TearDown();
  }

  // A copy of the installed app with the test's settings.
  Child& start(std::vector<std::string> args = {}) {
    SpawnOptions o;
    o.argv = {bundle_.macos() + "/Quillstone"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.search_path = false;
    o.env = environment_with({{"XDG_RUNTIME_DIR", runtime_},
                              {"HOME", bundle_.path("home")},
                              {"XDG_CONFIG_HOME", bundle_.path("home/.config")},
                              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bundle_.path("no-bus")},
                              {"QUILLSTONE_AT_LOGIN", std::nullopt},
                              {"QUILLSTONE_LOG", std::nullopt},
                              {"QUILLSTONE_CONFIG_DIR", bundle_.path("config")},
                              {"QUILLSTONE_API", service_->base_url()},
                              {"QUILLSTONE_UPDATE_BASE", service_->base_url()},
                              {"QUILLSTONE_TEST_CONTROL", control_}});
    const std::string log = bundle_.path("app-" + std::to_string(copies_.size()) + ".log");
    auto out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    o.fds = {{1, out}, {2, out}};
    auto child = spawn(o);
    ::close(out);
    EXPECT_TRUE(child) << child.error().to_string();
    copies_.push_back(std::move(*child));
    return copies_.back();
  }
  std::string ask(const std::string& verb, const std::string& argument = {}) {
    auto answer = platform::linux_impl::ask_test_control(control_, {verb, argument});
    return answer ? *answer : "failed: " + answer.error().to_string();
  }

  bundle_test::TestBundle bundle_{QS_HOST_PROGRAM};
  std::unique_ptr<local_services::AccountService> service_;
  std::string runtime_ = bundle_.path("runtime");
  std::string control_folder_ = bundle_.path("control");
  std::string control_ = control_folder_ + "/control.sock";
  std::deque<Child> copies_;
};

TEST_F(UpdateProgram, ANewerBuildIsInstalledThroughTheAppAndStartedAfterTheUpdate) {
  // The newer build: its program only notes how it was started.
  const std::string started_with = bundle_.path("started-with");
  const std::string build = bundle_.path("build/Quillstone.app");
  put_file(build + "/Contents/version", "9.0.1\n");
  put_file(build + "/Contents/Info.plist",
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "  <key>CFBundleIdentifier</key>\n  <string>" + std::string(kBundleIdentifier) + "</string>\n"
           "  <key>CFBundleShortVersionString</key>\n  <string>9.0.1</string>\n</dict>\n</plist>\n");
  put_file(build + "/Contents/MacOS/Quillstone", "#!/bin/sh\nprintf '%s|' \"$@\" > '" + started_with + "'\n",
           fs::perms::owner_all);
  const std::string archive = bundle_.path("Quillstone-9.0.1.tar");
  SpawnOptions maker;
  maker.argv = {QS_RELEASE_ARCHIVE, build, "9.0.1", archive};
  maker.search_path = false;
  auto made = run_capture(maker);
  ASSERT_TRUE(made) << made.error().to_string();
  ASSERT_TRUE(made->status.success()) << made->err;
  const std::string bytes = text_of(archive);
  auto entry = local_services::signed_asset_entry("9.0.1-macos", bytes);
  ASSERT_TRUE(entry) << entry.error().to_string();
  service_->set_reply("GET", "/api/app/release",
                      local_services::ScriptedReply::json(200, local_services::manifest_text("9.0.1-macos", {*entry})));
  auto download = local_services::ScriptedReply::text(200, "");
  download.body = bytes;
  service_->set_reply("GET", "/downloads/" + entry->name, download);

  Child& app = start();
  ASSERT_TRUE(test::eventually([&] { return ask("list").starts_with("window Quillstone\n"); })) << ask("list");
  // The viewer's update link, handed over by a second copy: checked at once.
  Child& second = start({"quillstone-host://update"});
  auto second_end = ended(second);
  ASSERT_TRUE(second_end);
  EXPECT_TRUE(second_end->success()) << second_end->to_string();
  ASSERT_TRUE(test::eventually([&] { return ask("menu", "Update to 9.0.1\u2026") == "ok\n"; }))
      << text_of(bundle_.path("app-0.log"));

  // Downloaded, verified, installed; the app ends and the new build starts.
  const auto end = ended(app);
  ASSERT_TRUE(end) << text_of(bundle_.path("app-0.log"));
  EXPECT_TRUE(end->success()) << end->to_string();
  // The new build's program writes its arguments after creating the file.
  EXPECT_TRUE(test::eventually([&] { return text_of(started_with) == "--after-update|"; }))
      << text_of(started_with);
  const std::string root = bundle_.bundle().root();
  EXPECT_EQ(text_of(root + "/Contents/version"), "9.0.1\n");
  EXPECT_FALSE(fs::exists(root + "/Contents/MacOS/quillstone-host"));
  EXPECT_EQ(service_->requests_to("/downloads/" + entry->name).size(), 1u);
}

}  // namespace
}  // namespace qs::menubar
