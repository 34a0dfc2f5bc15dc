// The app object's advanced settings sheet: opened only when idle with a
// status, its saved words run as the `settings` command. The app object's
// diagnostics window: created once with the app's
// operations, presented with the app brought forward, the log read off the
// strand from the status's log path, and the capture check through the
// fake host's `bench`.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "menubar/services/launcher.h"
#include "menubar/services/texts.h"
#include "menubar/ui/diagnostics.h"
#include "menubar/ui/sheet.h"
#include "platform/fake/computer_name.h"
#include "platform/fake/main_strand.h"
#include "platform/fake/pasteboard.h"
#include "tests/menubar/services/bundle.h"

namespace qs::menubar {
namespace {

class AppDiagnostics : public testing::Test {
 protected:
  void SetUp() override {
    set_app_texts();
    log_path_ = bundle_.path("host.log");
    bundle_.scenario(R"([status --json]
out={"version":"0.1.65-macos","apiBase":"https://api.quillstone.app","logPath":")" +
                     log_path_ + R"(","paired":true,"signalingConfigured":true,"deviceId":"dev-1","accountEmail":"ada@example.com"}
[bench --fps 60 --max-height 1080 --seconds 3]
err=2025-03-03T09:15:00Z  INFO capture 1920x1080
out=encoded 180 frames
exit=0
[*]
exit=0
)");
    LauncherPlatform p;
    p.strand = &strand_;
    p.bundle = &bundle_.bundle();
    p.computer_name = &name_;
    p.activate_app = [this] { ++activated_; };
    p.pasteboard = &board_;
    p.reveal_file = [this](const std::string& file) { revealed_.push_back(file); };
    launcher_ = Launcher::create(std::move(p), {"Quillstone"});
  }

  void read_status() {
    launcher_->request_status();
    ASSERT_TRUE(strand_.run_until([&] { return !launcher_->refreshing; }));
  }

  VirtualClock clock_;
  platform::fake::FakeMainStrand strand_{clock_};
  bundle_test::TestBundle bundle_;
  platform::fake::FixedComputerName name_{std::string("Test Mac")};
  platform::fake::MemoryPasteboard board_;
  std::string log_path_;
  std::shared_ptr<Launcher> launcher_;
  int activated_ = 0;
  std::vector<std::string> revealed_;
};

TEST_F(AppDiagnostics, PresentsOneWindowWithTheAppsSummaryAndLiveLog) {
  {
    std::ofstream out(log_path_);
    for (int i = 0; i < 3; ++i) out << "2025-03-03T09:15:0" << i << "Z  INFO line " << i << "\n";
  }
  launcher_->screen_allowed = true;
  read_status();
  launcher_->show_diagnostics();
  ASSERT_TRUE(launcher_->diagnostics);
  DiagnosticsWindow& w = *launcher_->diagnostics;
  EXPECT_TRUE(w.is_open() && w.timer_armed());
  EXPECT_EQ(activated_, 1);
  // The tail is read off the strand and shown when it comes back.
  ASSERT_TRUE(strand_.run_until([&] { return w.live_text().starts_with("Last 3 lines of host.log"); }));
  const std::string summary = launcher_->diagnostics_summary();
  EXPECT_TRUE(summary.starts_with("Quillstone 0.1.65 \u00b7 ")) << summary;
  EXPECT_NE(summary.find("\nEdition: Mac\nAccount: linked to ada@example.com\nScreen Recording: allowed\n"
                         "Accessibility: needed"),
            std::string::npos)
      << summary;
  EXPECT_NE(w.status_text().text().plain().find("Account: linked to ada@example.com"), std::string::npos);

  // A new line shows at the next 2-second tick.
  std::ofstream(log_path_, std::ios::app) << "2025-03-03T09:15:09Z  WARN line 3\n";
  strand_.advance(std::chrono::seconds(2));
  ASSERT_TRUE(strand_.run_until([&] { return w.live_text().starts_with("Last 4 lines"); }));

  // The capture check runs `bench` and shows both streams.
  ASSERT_TRUE(w.check_button().is_enabled());
  w.check_button().accessibility_press();
  EXPECT_TRUE(w.checking());
  ASSERT_TRUE(strand_.run_until([&] { return !w.checking(); }));
  const std::string status = w.status_text().text().plain();
  EXPECT_NE(status.find("capture 1920x1080"), std::string::npos) << status;
  EXPECT_NE(status.find("encoded 180 frames"), std::string::npos) << status;

  // "Copy all" reaches the app's pasteboard.
  w.copy_button().accessibility_press();
  EXPECT_EQ(w.live_text(), "Status and log copied to the clipboard.");
  // "Host log folder" shows the status's log through the app's platform.
  w.folder_button().accessibility_press();
  EXPECT_EQ(revealed_, std::vector<std::string>{log_path_});

  // Closed and shown again: the same window, brought forward again.
  w.close();
  EXPECT_FALSE(w.timer_armed());
  std::ofstream(log_path_, std::ios::app) << "2025-03-03T09:15:10Z  INFO line 4\n";
  launcher_->show_diagnostics();
  EXPECT_EQ(launcher_->diagnostics.get(), &w);
  EXPECT_TRUE(w.is_open() && w.timer_armed());
  EXPECT_EQ(activated_, 2);
  ASSERT_TRUE(strand_.run_until([&] { return w.live_text().starts_with("Last 5 lines"); }));
}

TEST_F(AppDiagnostics, TheAdvancedSheetOpensWhenIdleAndSavesThroughTheApp) {
  EXPECT_FALSE(launcher_->advanced_sheet());  // no status yet
  read_status();
  launcher_->busy = true;
  EXPECT_FALSE(launcher_->advanced_sheet());
  launcher_->busy = false;

  // Escape: nothing runs and the app stays idle.
  auto cancelled = launcher_->advanced_sheet();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->save_button().title(), "Save settings");
  const auto runs = bundle_.records().size();
  cancelled->window().key_down(KeyEvent{keys::kEscape, "\x1b", false});
  EXPECT_FALSE(cancelled->open());
  EXPECT_FALSE(launcher_->busy);
  strand_.run_pending();
  EXPECT_EQ(bundle_.records().size(), runs);

  // Typed and saved with Return: the app runs the words.
  auto sheet = launcher_->advanced_sheet();
  ASSERT_TRUE(sheet);
  sheet->bitrate().field().set_text("12.5");
  sheet->window().key_down(KeyEvent{keys::kReturn, "\r", false});
  EXPECT_TRUE(launcher_->busy);
  ASSERT_TRUE(strand_.run_until([&] { return !launcher_->busy && !launcher_->refreshing; }));
  bool ran = false;
  for (auto& r : bundle_.records()) ran = ran || r["args"] == "settings --encoder auto --fps 120 --bitrate 12500";
  EXPECT_TRUE(ran);
  EXPECT_FALSE(launcher_->options_error);
}

TEST_F(AppDiagnostics, OnceTheAppIsGoneTheOperationsAnswerNothing) {
  read_status();
  launcher_->show_diagnostics();
  auto window = launcher_->diagnostics;
  ASSERT_TRUE(strand_.run_until([&] { return !window->rows.empty(); }));
  launcher_.reset();
  window->fill_status();
  EXPECT_EQ(window->status_text().text().plain().find("Quillstone"), std::string::npos);
  EXPECT_FALSE(window->check_button().is_enabled());
  window->load_log(true);
  ASSERT_TRUE(strand_.run_until([&] {
    return window->rows.size() == 1 &&
           window->rows[0].message == "Waiting for the host to report where it writes its log\u2026";
  }));
  window->check_capture();  // nothing runs, nothing comes back
  EXPECT_TRUE(window->checking());
}

}  // namespace
}  // namespace qs::menubar
