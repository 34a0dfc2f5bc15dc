// The session menu end to end in a real window: the GTK window with the
// session window's core (no page, so the native menu is the window's)
// under an Xvfb server of the test's own. A click on the menu button pops
// the menu up, a click on "Statistics overlay" and then on a corner of
// "Overlay position" stores the settings (saved as the window saves them),
// the overlay moves to its corner, and the menu opened again shows both
// check marks (kept as a screenshot). With the window's input capture the
// application shortcuts typed on it open the menu and change the overlay.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "platform/linux/glib_main_strand.h"
#include "platform/linux/gtk_input_capture.h"
#include "platform/linux/gtk_window_shell.h"
#include "platform/linux/xtest_injector.h"
#include "platform/session_menu.h"
#include "tests/platform/gtk_main_thread.h"
#include "tests/platform/gtk_shell_suite.h"
#include "tests/support/eventually.h"
#include "tests/support/screenshot.h"
#include "viewer/macos/app.h"

namespace qs::viewer::macos {
namespace {

using platform::linux_impl::GtkWindowShell;
using platform::linux_impl::on_main;
using platform::linux_impl::screen_centre;
namespace tag = platform::menu_tag;

class MenuWindow : public platform::linux_impl::GtkShellSuite {
 protected:
  // The settings as last saved.
  std::optional<Viewer> saved() {
    std::lock_guard lock(mu_);
    return saved_;
  }

  std::mutex mu_;
  std::optional<Viewer> saved_;
};

bool setting_is(const std::optional<Viewer>& v, std::string_view key, const protocol::JsonValue& value) {
  const auto* found = v ? v->find(key) : nullptr;
  return found && *found == value;
}

TEST_F(MenuWindow, TheStatisticsOverlayAndItsCornerChosenWithThePointerAreStoredAndChecked) {
  platform::linux_impl::GlibMainStrand strand;
  boost::asio::io_context io;
  App app(Connection::create(io.get_executor(), std::nullopt), Options{}, "Office Mac", strand);
  GtkWindowShell window_shell(app, places);
  shell::ShellConfig c;
  c.device = "office";
  c.device_name = "Office Mac";
  c.connection = &app.connection_port();
  c.viewer = Viewer::parse(protocol::JsonValue::object());
  c.save = [this](std::string_view, const Viewer& v, std::optional<std::uint64_t>) {
    std::lock_guard lock(mu_);
    saved_ = v;
  };
  c.offload = [](std::function<void()> job) { job(); };
  c.wake = [&app] { app.wake(); };
  app.publish(window_shell, std::make_unique<shell::Shell>(std::move(c)), std::nullopt);

  platform::QSCallbacks cb;
  cb.context = &app;
  cb.on_menu = [](void* a, std::uint32_t t, bool on) { static_cast<App*>(a)->menu(t, on); };
  cb.on_focus_lost = [](void* a) { static_cast<App*>(a)->input().on_focus_lost(); };
  std::unique_ptr<platform::linux_impl::GtkInputCapture> capture;
  platform::linux_impl::run_shell(window_shell, cb, [&] {
    capture = std::make_unique<platform::linux_impl::GtkInputCapture>(window_shell, app, cb);
    app.ready();
  }, [&] {
    auto injector = platform::linux_x11::XTestInjector::open(xvfb_->display());
    ASSERT_TRUE(injector) << injector.error().to_string();
    auto click = [&](std::pair<int, int> at) {
      for (auto type : {platform::MouseEventType::Moved, platform::MouseEventType::LeftDown,
                        platform::MouseEventType::LeftUp}) {
        platform::MouseEvent e;
        e.type = type;
        e.x = at.first;
        e.y = at.second;
        ASSERT_TRUE((*injector)->post_mouse(e));
      }
    };
    auto open_menu = [&] {
      ASSERT_TRUE(test::eventually(
          [&] { return on_main([&] { return window_shell.placed().menu_button.width > 0; }); }));
      click(on_main([&] { return screen_centre(window_shell.menu_button_widget()); }));
      ASSERT_TRUE(test::eventually([&] {
        return on_main([&] { return window_shell.menu_open() && gtk_widget_get_mapped(window_shell.menu_widget()); });
      }));
    };
    // The item of the menu whose submenu holds the item `t` (main thread).
    auto submenu_of = [&](std::uint32_t t) {
      return gtk_menu_get_attach_widget(GTK_MENU(gtk_widget_get_parent(window_shell.menu_item(t))));
    };
    auto keep_screen = [&](const char* name) {
      auto shot = test::screenshot(xvfb_->display());
      ASSERT_TRUE(shot && shot->lock());
      test::keep_screenshot(*shot, name);
      shot->unlock();
    };
    auto item_mapped = [&](std::uint32_t t) {
      return test::eventually([&] {
        return on_main([&] {
          GtkWidget* item = window_shell.menu_item(t);
          return item && gtk_widget_get_mapped(item);
        });
      });
    };

    EXPECT_FALSE(on_main([&] { return app.qs_rs_menu_checked(tag::kStatisticsOverlay); }));
    open_menu();
    EXPECT_EQ(on_main([&] { return window_shell.menu_item_shown_checked(tag::kStatisticsOverlay); }), false);
    EXPECT_EQ(on_main([&] { return window_shell.menu_item_shown_checked(22); }), true);  // the default corner
    click(on_main([&] { return screen_centre(window_shell.menu_item(tag::kStatisticsOverlay)); }));
    ASSERT_TRUE(test::eventually([&] { return setting_is(saved(), "statsOverlay", true); }));
    EXPECT_TRUE(on_main([&] { return app.qs_rs_menu_checked(tag::kStatisticsOverlay); }));
    ASSERT_TRUE(test::eventually([&] { return on_main([&] { return !window_shell.menu_open(); }); }));

    // "Overlay position", then "Top right" in its submenu.
    open_menu();
    click(on_main([&] { return screen_centre(submenu_of(21)); }));
    ASSERT_TRUE(item_mapped(21));
    click(on_main([&] { return screen_centre(window_shell.menu_item(21)); }));
    ASSERT_TRUE(test::eventually([&] {
      return setting_is(saved(), "overlayX", 1.0) && setting_is(saved(), "overlayY", 0.0);
    }));
    // The overlay stands in the top right corner, below the menu button.
    ASSERT_TRUE(test::eventually([&] {
      return on_main([&] {
        const auto placed = window_shell.placed();
        return placed.overlay && placed.overlay->x + placed.overlay->width > 300 && placed.overlay->y < 150;
      });
    }));

    // Opened again, the menu shows what was chosen.
    open_menu();
    on_main([&] {
      EXPECT_EQ(window_shell.menu_item_shown_checked(tag::kStatisticsOverlay), true);
      EXPECT_EQ(window_shell.menu_item_shown_checked(21), true);
      EXPECT_EQ(window_shell.menu_item_shown_checked(22), false);
      EXPECT_EQ(window_shell.menu_item_shown_checked(tag::kClipboardSync), true);  // on by default
      return 0;
    });
    click(on_main([&] { return screen_centre(submenu_of(21)); }));
    ASSERT_TRUE(item_mapped(21));
    keep_screen("window-session-menu-checked");
    on_main([&] {
      gtk_menu_shell_deactivate(GTK_MENU_SHELL(window_shell.menu_widget()));
      return 0;
    });
    ASSERT_TRUE(test::eventually([&] { return on_main([&] { return !window_shell.menu_open(); }); }));
    // The overlay, its corner's, with the pointer away from the button.
    ASSERT_TRUE((*injector)->post_mouse(platform::MouseEvent{.x = 100, .y = 250}));
    ASSERT_TRUE(test::eventually(
        [&] { return on_main([&] { return gtk_widget_get_opacity(window_shell.menu_button_widget()) == 0.0; }); }));
    keep_screen("window-overlay-top-right");

    // Typed on the window: Control-Option-Shift-S opens the menu, -I turns
    // the overlay off again.
    constexpr std::uint16_t kControl = 59, kOption = 58, kShift = 56, kS = 1, kI = 34;
    auto chord = [&](std::uint16_t letter) {
      for (std::uint16_t k : {kControl, kOption, kShift, letter}) ASSERT_TRUE((*injector)->key(k, true));
      for (std::uint16_t k : {letter, kShift, kOption, kControl}) ASSERT_TRUE((*injector)->key(k, false));
    };
    chord(kS);
    ASSERT_TRUE(test::eventually([&] { return on_main([&] { return window_shell.menu_open(); }); }));
    on_main([&] {
      gtk_menu_shell_deactivate(GTK_MENU_SHELL(window_shell.menu_widget()));
      return 0;
    });
    ASSERT_TRUE(test::eventually([&] { return on_main([&] { return !window_shell.menu_open(); }); }));
    ASSERT_TRUE((*injector)->post_mouse(platform::MouseEvent{.x = 100, .y = 200}));
    chord(kI);
    ASSERT_TRUE(test::eventually([&] { return setting_is(saved(), "statsOverlay", false); }));
  });
  capture.reset();
  app.closed();
}

}  // namespace
}  // namespace qs::viewer::macos
