// The session page end to end in a real window: the GTK window's WebKitGTK
// view loads the page stand-in from loopback under an Xvfb server of the
// test's own, its `ready` reaches the shell through the core's page end,
// and the shell's `init` (with the rest of its first messages) reaches the
// page's receive function; the page then takes over from the native menu.
// With the session window's core: a link out of the page, clicked, goes to
// the desktop's opener (a recording xdg-open on PATH); a page that fails
// to load hands the window to the native menu.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "platform/linux/glib_main_strand.h"
#include "platform/linux/gtk_web_view.h"
#include "platform/linux/gtk_window_shell.h"
#include "platform/linux/xtest_injector.h"
#include "tests/platform/gtk_main_thread.h"
#include "tests/platform/gtk_shell_suite.h"
#include "tests/support/env_guard.h"
#include "tests/support/eventually.h"
#include "tests/support/screenshot.h"
#include "tests/support/stub_tools.h"
#include "tests/support/temp_folder.h"
#include "tests/support/xvfb.h"
#include "tools/local-services/account_service.h"
#include "tools/local-services/native_ui_page.h"
#include "viewer/macos/app.h"
#include "viewer/macos/page_bridge.h"

namespace qs::viewer::macos {
namespace {

using platform::linux_impl::GtkWindowShell;
using platform::linux_impl::on_main;

// The window operations the page needs, on the GTK shell; the rest noted.
class RecordingPageWindow final : public shell::Window, public platform::linux_impl::RecordedLines {
 public:
  explicit RecordingPageWindow(GtkWindowShell& shell) : shell_(shell) {}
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

// One Xvfb server for the suite (GTK opens its display once a process).
class PageWindow : public platform::linux_impl::GtkShellSuite {};

TEST_F(PageWindow, ThePagesReadyBringsInit) {
  auto service = local_services::AccountService::start();
  ASSERT_TRUE(service);
  auto page = local_services::NativeUiPage::install(**service);
  const auto source = bridge::ui_source_from((*service)->base_url() + "/native-ui");
  ASSERT_TRUE(source);

  PageCore core;
  GtkWindowShell window_shell(core, places);
  RecordingPageWindow window(window_shell);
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

// The session window's core in the GTK window, with the page at `source`
// (the shell's settings saved nowhere, no game controllers).
class PageApp {
 public:
  PageApp(const platform::linux_impl::HomePlaces& places, const std::optional<bridge::UiSource>& source)
      : app(Connection::create(io.get_executor(), std::nullopt), Options{}, "Office Mac", strand),
        window_shell(app, places) {
    app.use_game_controllers([](std::shared_ptr<gamepads::Link>) {});
    shell::ShellConfig c;
    c.ui_source = source;
    c.device_name = "Office Mac";
    c.connection = &app.connection_port();
    c.capabilities = bridge::Capabilities::desktop(true);
    c.save = [](std::string_view, const Viewer&, std::optional<std::uint64_t>) {};
    c.wake = [this] { app.wake(); };
    app.publish(window_shell, std::make_unique<shell::Shell>(std::move(c)), source);
  }

  platform::linux_impl::GlibMainStrand strand;
  boost::asio::io_context io;
  App app;
  GtkWindowShell window_shell;
};

// A click with XTest at a point of the window's content.
void click(GtkWindowShell& shell, const std::string& display, double x, double y) {
  auto injector = platform::linux_x11::XTestInjector::open(display);
  ASSERT_TRUE(injector) << injector.error().to_string();
  const auto [ox, oy] = platform::linux_impl::content_origin(shell);
  for (auto type : {platform::MouseEventType::Moved, platform::MouseEventType::LeftDown,
                    platform::MouseEventType::LeftUp})
    ASSERT_TRUE((*injector)->post_mouse(platform::MouseEvent{.type = type, .x = ox + x, .y = oy + y}));
}

// The screen now, kept under `name` where screenshots are kept; whether
// the content point (x, y) shows `colour`.
bool shows(GtkWindowShell& shell, const std::string& display, int x, int y, test::Rgb colour, const char* name) {
  const auto [ox, oy] = platform::linux_impl::content_origin(shell);
  auto shot = test::screenshot(display);
  if (!shot || !shot->lock()) return false;
  const bool seen = test::near(test::pixel(*shot, ox + x, oy + y), colour);
  test::keep_screenshot(*shot, name);
  shot->unlock();
  return seen;
}

// A link out of the page's origin, clicked in the page over the whole
// window: the core's page end refuses the navigation and hands the address
// to the desktop's opener as one argument; the page stays.
TEST_F(PageWindow, ALinkClickedOutOfThePageOpensWithTheDesktopsOpener) {
  TempFolder tools;
  EnvGuard env;
  StubTools stubs(tools, env);
  stubs.add("xdg-open", "exit 0");
  auto service = local_services::AccountService::start();
  ASSERT_TRUE(service);
  auto page = local_services::NativeUiPage::install(**service);
  // A blue page whose top-left 200 x 100 is a link out.
  std::string html = local_services::NativeUiPage::page_html(std::nullopt);
  html += "<style>html, body { background: #0000ff; margin: 0; }</style>\n"
          "<a id=\"out\" href=\"https://out.invalid/away?a=1&b=%20\" style=\"position: fixed; left: 0; top: 0; "
          "width: 200px; height: 100px; display: block\">out</a>\n";
  (*service)->set_reply("GET", "/native-ui", local_services::ScriptedReply::html(200, html));
  const auto source = bridge::ui_source_from((*service)->base_url() + "/native-ui");
  ASSERT_TRUE(source);
  page->queue(R"({"type":"ready","v":1,"page":"test"})");
  page->queue(R"({"type":"layout","layout":{"modal":true}})");

  PageApp p(places, source);
  platform::linux_impl::run_shell(p.window_shell, {}, [&] { p.app.ready(); }, [&] {
    ASSERT_TRUE(test::eventually([&] {
      return on_main([&] {
        return p.app.shell().page() == shell::PageState::Ready && p.window_shell.web_view() &&
               p.window_shell.web_view()->mode() == platform::kUiWhole;
      });
    }));
    ASSERT_TRUE(test::eventually([&] { return shows(p.window_shell, xvfb_->display(), 300, 200, {0, 0, 255}, "page-link-out"); }));
    click(p.window_shell, xvfb_->display(), 50, 50);
    ASSERT_TRUE(test::eventually([&] { return !stubs.calls().empty(); }));
    EXPECT_EQ(stubs.calls(), (std::vector<std::vector<std::string>>{{"xdg-open", "https://out.invalid/away?a=1&b=%20"}}));
    EXPECT_EQ(on_main([&] { return p.window_shell.web_view()->address(); }), source->url);
    EXPECT_EQ(on_main([&] { return p.app.shell().page(); }), shell::PageState::Ready);
  });
}

// A page that cannot load (nothing listens at its address): the core hears
// the failure and the shell gives the window to the native menu for good
// (the page's watchdog has nothing left to hand over): the menu button
// stays available and opens the session menu.
TEST_F(PageWindow, APageThatFailsToLoadBringsTheNativeMenu) {
  auto closed = local_services::closed_loopback_port();
  ASSERT_TRUE(closed);
  const auto source = bridge::ui_source_from("http://127.0.0.1:" + std::to_string(*closed) + "/native-ui");
  ASSERT_TRUE(source);
  PageApp p(places, source);
  std::optional<shell::PageState> at_ready;
  platform::linux_impl::run_shell(p.window_shell, {}, [&] {
    p.app.ready();
    at_ready = p.app.shell().page();
  }, [&] {
    ASSERT_TRUE(test::eventually([&] { return on_main([&] { return p.app.shell().page(); }) == shell::PageState::Native; }));
    EXPECT_TRUE(on_main([&] { return p.window_shell.menu_button_available(); }));
    EXPECT_EQ(on_main([&] { return p.window_shell.web_view() ? p.window_shell.web_view()->mode() : -1; }),
              platform::kUiHidden);
    // The button, clicked, opens the menu.
    ASSERT_TRUE(test::eventually([&] { return on_main([&] { return p.window_shell.placed().menu_button.width > 0; }); }));
    const auto [bx, by] = on_main([&] { return platform::linux_impl::screen_centre(p.window_shell.menu_button_widget()); });
    auto injector = platform::linux_x11::XTestInjector::open(xvfb_->display());
    ASSERT_TRUE(injector) << injector.error().to_string();
    for (auto type : {platform::MouseEventType::Moved, platform::MouseEventType::LeftDown,
                      platform::MouseEventType::LeftUp})
      ASSERT_TRUE((*injector)->post_mouse(
          platform::MouseEvent{.type = type, .x = static_cast<double>(bx), .y = static_cast<double>(by)}));
    ASSERT_TRUE(test::eventually([&] {
      return on_main([&] { return p.window_shell.menu_open() && gtk_widget_get_mapped(p.window_shell.menu_widget()); });
    }));
    if (auto shot = test::screenshot(xvfb_->display()); shot && shot->lock()) {
      test::keep_screenshot(*shot, "page-failed-native-menu");
      shot->unlock();
    }
    on_main([&] {
      gtk_menu_shell_deactivate(GTK_MENU_SHELL(p.window_shell.menu_widget()));
      return 0;
    });
    EXPECT_TRUE(test::eventually([&] { return on_main([&] { return !p.window_shell.menu_open(); }); }));
  });
  EXPECT_EQ(at_ready, shell::PageState::Loading);
}

}  // namespace
}  // namespace qs::viewer::macos
