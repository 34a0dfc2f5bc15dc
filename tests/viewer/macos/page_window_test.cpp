// The session page end to end in a real window: the GTK window's WebKitGTK
// view loads the page stand-in from loopback under an Xvfb server of the
// test's own, its `ready` reaches the shell through the core's page end,
// and the shell's `init` (with the rest of its first messages) reaches the
// page's receive function; the page then takes over from the native menu.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include "platform/linux/gtk_window_shell.h"
#include "tests/platform/gtk_main_thread.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"
#include "tests/support/xvfb.h"
#include "tools/local-services/account_service.h"
#include "tools/local-services/native_ui_page.h"
#include "viewer/macos/page_bridge.h"

namespace qs::viewer::macos {
namespace {

using platform::linux_impl::GtkWindowShell;
using platform::linux_impl::on_main;

// The window operations the page needs, on the GTK shell; the rest noted.
class PageWindow final : public shell::Window, public platform::linux_impl::RecordedLines {
 public:
  explicit PageWindow(GtkWindowShell& shell) : shell_(shell) {}
  void post(std::string_view text) override { shell_.qs_ui_post(std::string(text).c_str()); }
  void present(const shell::Presence&) override { add("present"); }
  void handle(const std::optional<shell::HandlePlacement>&) override {}
  void animate_handle() override {}
  void focus_stream() override { shell_.qs_ui_focus(false); }
  void focus_ui() override { shell_.qs_ui_focus(true); }
  void toggle_fullscreen() override {}
  void open_system_key_settings() override {}
  void quit() override {}
  void reconnect() override {}
  void open_url(std::string_view) override {}
  void app_update() override {}
  void home_visibility(bool) override {}
  std::vector<std::string> choose_files() override { return {}; }
  void release_keys() override {}
  void resync_input() override {}
  void press_keys(const std::vector<std::string>&) override {}
  void release_mouse() override {}
  void input_settings(const Viewer&) override {}
  void native_ui(bool on) override {
    shell_.qs_ui_native(on);
    add(on ? "native_ui 1" : "native_ui 0");
  }
  void native_overlay(const Viewer&) override {}
  void native_menu() override {}
  void page_pointer(bridge::PointerKind, std::int16_t, double, double) override {}
  void page_wheel(double, double) override {}
  void view_changed() override {}

 private:
  GtkWindowShell& shell_;
};

// The core's page calls, through the page end.
class PageCore final : public platform::WindowCore {
 public:
  PageBridge* page = nullptr;
  void qs_rs_ui_message(const char* origin, const char* body) override { page->qs_rs_ui_message(origin, body); }
  bool qs_rs_ui_allows(const char* url) override { return page && page->qs_rs_ui_allows(url); }
  void qs_rs_ui_failed(const char* reason) override { page->qs_rs_ui_failed(reason); }
  void qs_rs_open_external(const char* url) override { page->qs_rs_open_external(url); }
  void qs_rs_keyboard_focus(bool focus) override { page->qs_rs_keyboard_focus(focus); }
};

TEST(PageWindow, ThePagesReadyBringsInit) {
  test::Xvfb xvfb("1280x800x24");
  if (xvfb.display().empty()) GTEST_SKIP() << xvfb.why();
  test::use_display_for_gtk(xvfb.display());
  auto service = local_services::AccountService::start();
  ASSERT_TRUE(service);
  auto page = local_services::NativeUiPage::install(**service);
  const auto source = bridge::ui_source_from((*service)->base_url() + "/native-ui");
  ASSERT_TRUE(source);

  TempFolder dir;
  ASSERT_EQ(::mkdir(dir.path("run").c_str(), 0700), 0);
  PageCore core;
  GtkWindowShell window_shell(core, platform::linux_impl::HomePlaces{dir.path("data"), dir.path("run/home")});
  PageWindow window(window_shell);
  VirtualClock clock;
  shell::ShellConfig c;
  c.ui_source = source;
  c.clock = &clock;
  c.capabilities = bridge::Capabilities::desktop(false);
  c.save = [](std::string_view, const Viewer&, std::optional<std::uint64_t>) {};
  c.offload = [](std::function<void()> job) { job(); };
  shell::Shell the_shell(std::move(c));
  PageBridge bridge_end(the_shell, window, window_shell, source);
  core.page = &bridge_end;

  struct Run {
    GtkWindowShell* shell;
    std::string url;
    std::function<void()> body;
    std::thread worker;
  } run{&window_shell, source->url, {}, {}};
  run.body = [&] {
    page->queue(R"({"type":"ready","v":1,"page":"test"})");
    EXPECT_TRUE(test::eventually([&] { return page->received().size() >= 2; }));
    // The page reports each message by a request of its own, so they may
    // reach the stand-in in any order.
    const auto received = page->received();
    EXPECT_TRUE(std::any_of(received.begin(), received.end(), [](const std::string& m) {
      return m.rfind(R"({"type":"init","v":1,)", 0) == 0;
    }));
    EXPECT_TRUE(test::eventually([&] { return window.saw("native_ui 0"); }));
    EXPECT_EQ(on_main([&] { return the_shell.page(); }), shell::PageState::Ready);
  };
  static Run* current = nullptr;
  current = &run;
  window_shell.qs_run("Quillstone", [](void*) {
    current->shell->qs_ui_start(current->url.c_str());
    current->worker = std::thread([run = current] {
      run->body();
      run->shell->qs_quit();
    });
  }, platform::QSCallbacks{});
  if (run.worker.joinable()) run.worker.join();
}

}  // namespace
}  // namespace qs::viewer::macos
