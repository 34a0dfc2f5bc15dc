// The session menu of the GTK window under an Xvfb server of the test's
// own: a click on the menu button pops it up under the button (kept as a
// screenshot) with the core's check marks, a second request while it is
// open does nothing, and a click on an item reaches the core through
// `on_menu` as the item's tag and new state; corner items set the overlay
// first, "Full screen" never reaches `on_menu`.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "platform/linux/gtk_window_shell.h"
#include "platform/linux/xtest_injector.h"
#include "platform/session_menu.h"
#include "tests/platform/gtk_main_thread.h"
#include "tests/platform/gtk_shell_suite.h"
#include "tests/support/eventually.h"
#include "tests/support/screenshot.h"

namespace qs::platform::linux_impl {
namespace {

namespace tag = menu_tag;

class MenuRecordingCore final : public WindowCore, public RecordedLines {
 public:
  std::set<std::uint32_t> checked;  // read on the main thread only
  bool qs_rs_menu_checked(std::uint32_t t) override { return checked.contains(t); }
  void qs_rs_fullscreen_result(bool failed) override { add(fmt::format("fullscreen_result {}", int(failed))); }
};

QSCallbacks menu_callbacks_for(MenuRecordingCore& core) {
  QSCallbacks cb;
  cb.context = &core;
  cb.on_focus_lost = [](void* c) { static_cast<MenuRecordingCore*>(c)->add("focus_lost"); };
  cb.on_menu = [](void* c, std::uint32_t t, bool on) {
    static_cast<MenuRecordingCore*>(c)->add(fmt::format("menu {} {}", t, int(on)));
  };
  return cb;
}

class GtkShellMenu : public GtkShellSuite {};

TEST_F(GtkShellMenu, AClickOnTheButtonPopsUpTheMenuAndAClickOnAnItemReachesTheCore) {
  MenuRecordingCore core;
  core.checked = {tag::kStatisticsOverlay, tag::kResolutionAuto, 20};
  GtkWindowShell shell(core, places);
  run_shell(shell, menu_callbacks_for(core), [&] { core.add("ready"); }, [&] {
    ASSERT_TRUE(test::eventually([&] { return on_main([&] { return shell.placed().menu_button.width > 0; }); }));
    auto injector = linux_x11::XTestInjector::open(xvfb_->display());
    ASSERT_TRUE(injector) << injector.error().to_string();
    auto click = [&](std::pair<int, int> at) {
      for (auto type : {MouseEventType::Moved, MouseEventType::LeftDown, MouseEventType::LeftUp}) {
        MouseEvent e;
        e.type = type;
        e.x = at.first;
        e.y = at.second;
        ASSERT_TRUE((*injector)->post_mouse(e));
      }
    };
    click(on_main([&] { return screen_centre(shell.menu_button_widget()); }));
    ASSERT_TRUE(test::eventually([&] {
      return on_main([&] { return shell.menu_open() && gtk_widget_get_mapped(shell.menu_widget()); });
    }));
    EXPECT_TRUE(core.saw("focus_lost"));  // the core lets go of its held input

    // Under the button, right edges together, drawn on the screen.
    const auto [menu_rect, button_rect] = on_main([&] {
      GtkWidget* top = gtk_widget_get_toplevel(shell.menu_widget());
      GdkRectangle m{};
      gdk_window_get_frame_extents(gtk_widget_get_window(top), &m);
      int bx = 0, by = 0;
      GtkWidget* button = shell.menu_button_widget();
      gdk_window_get_origin(gtk_widget_get_window(shell.window()), &bx, &by);
      int x = 0, y = 0;
      gtk_widget_translate_coordinates(button, shell.window(), 0, 0, &x, &y);
      GdkRectangle b{bx + x, by + y, gtk_widget_get_allocated_width(button), gtk_widget_get_allocated_height(button)};
      return std::pair(m, b);
    });
    EXPECT_GE(menu_rect.y, button_rect.y + button_rect.height - 1);
    EXPECT_NEAR(menu_rect.x + menu_rect.width, button_rect.x + button_rect.width, 12);
    EXPECT_GT(menu_rect.height, 200);
    auto shot = test::screenshot(xvfb_->display());
    ASSERT_TRUE(shot && shot->lock());
    int bright = 0;
    for (int y = menu_rect.y; y < menu_rect.y + menu_rect.height; y += 4)
      for (int x = menu_rect.x; x < menu_rect.x + menu_rect.width; x += 4) {
        const test::Rgb p = test::pixel(*shot, x, y);
        if (p.r + p.g + p.b > 450) ++bright;
      }
    test::keep_screenshot(*shot, "window-session-menu");
    shot->unlock();
    EXPECT_GT(bright, 50);

    // The check marks are the core's.
    on_main([&] {
      EXPECT_EQ(shell.menu_item_shown_checked(tag::kStatisticsOverlay), true);
      EXPECT_EQ(shell.menu_item_shown_checked(tag::kClipboardSync), false);
      EXPECT_EQ(shell.menu_item_shown_checked(tag::kResolutionAuto), true);
      EXPECT_EQ(shell.menu_item_shown_checked(tag::kResolution720), false);
      EXPECT_EQ(shell.menu_item_shown_checked(20), true);
      EXPECT_EQ(shell.menu_item_shown_checked(tag::kDisconnect), false);
      EXPECT_EQ(shell.menu_item_shown_checked(tag::kTryAgain), std::nullopt);
    });

    // A second request while it is open changes nothing.
    GtkWidget* open = on_main([&] { return shell.menu_widget(); });
    shell.qs_show_menu();
    on_main([] {});  // the queued request has run
    EXPECT_EQ(on_main([&] { return shell.menu_widget(); }), open);

    // "Statistics overlay" is checked: a click turns it off.
    click(on_main([&] { return screen_centre(shell.menu_item(tag::kStatisticsOverlay)); }));
    ASSERT_TRUE(test::eventually([&] { return core.saw("menu 3 0"); }));
    EXPECT_TRUE(test::eventually([&] { return on_main([&] { return !shell.menu_open(); }); }));
  });
}

TEST_F(GtkShellMenu, ItemsChosenFromTheMenuAsTheirKindsSay) {
  MenuRecordingCore core;
  GtkWindowShell shell(core, places);
  run_shell(shell, menu_callbacks_for(core), [&] { core.add("ready"); }, [&] {
    auto choose = [&](std::uint32_t t) {
      shell.qs_show_menu();
      ASSERT_TRUE(test::eventually([&] { return on_main([&] { return shell.menu_open(); }); }));
      ASSERT_TRUE(on_main([&] { return shell.choose_menu_item(t); }));
      ASSERT_TRUE(test::eventually([&] { return on_main([&] { return !shell.menu_open() && !shell.menu_widget(); }); }));
    };
    choose(22);  // "Bottom left"
    ASSERT_TRUE(test::eventually([&] { return core.saw("menu 22 1"); }));
    choose(tag::kClipboardSync);  // unchecked: turned on
    ASSERT_TRUE(test::eventually([&] { return core.saw("menu 30 1"); }));
    choose(tag::kResolution1080);
    ASSERT_TRUE(test::eventually([&] { return core.saw("menu 12 0"); }));
    choose(tag::kDisconnect);
    ASSERT_TRUE(test::eventually([&] { return core.saw("menu 50 0"); }));
    // Full screen: the window's alone (refused at once without a window
    // manager), never `on_menu`.
    choose(tag::kFullScreen);
    ASSERT_TRUE(test::eventually([&] { return core.saw("fullscreen_result 1"); }));
    for (const auto& line : core.events()) EXPECT_NE(line.rfind("menu 1 ", 0), 0u) << line;
  });
}

// The menu's key equivalents typed on the window (no input capture
// attached): Control-Alt-Shift-I and -Q act as their items, -F toggles full
// screen without the core's `on_menu`.
TEST_F(GtkShellMenu, TheMenusKeysActAsItsItems) {
  MenuRecordingCore core;
  core.checked = {tag::kStatisticsOverlay};
  GtkWindowShell shell(core, places);
  run_shell(shell, menu_callbacks_for(core), [&] { core.add("ready"); }, [&] {
    ASSERT_TRUE(test::eventually([&] { return on_main([&] { return shell.placed().picture.width == 400; }); }));
    auto injector = linux_x11::XTestInjector::open(xvfb_->display());
    ASSERT_TRUE(injector) << injector.error().to_string();
    // The pointer over the content gives the window the keyboard (no window manager).
    ASSERT_TRUE((*injector)->post_mouse(MouseEvent{.x = 200, .y = 150}));
    ASSERT_TRUE(test::eventually([&] { return on_main([&] { return bool(gtk_window_has_toplevel_focus(GTK_WINDOW(shell.window()))); }); }));
    constexpr std::uint16_t kControl = 59, kOption = 58, kShift = 56, kF = 3, kI = 34, kQ = 12;
    auto chord = [&](std::uint16_t letter) {
      for (std::uint16_t k : {kControl, kOption, kShift, letter}) ASSERT_TRUE((*injector)->key(k, true));
      for (std::uint16_t k : {letter, kShift, kOption, kControl}) ASSERT_TRUE((*injector)->key(k, false));
    };
    chord(kI);
    ASSERT_TRUE(test::eventually([&] { return core.saw("menu 3 0"); }));  // checked: turned off
    chord(kQ);
    ASSERT_TRUE(test::eventually([&] { return core.saw("menu 50 0"); }));
    chord(kF);
    ASSERT_TRUE(test::eventually([&] { return core.saw("fullscreen_result 1"); }));
    for (const auto& line : core.events()) EXPECT_NE(line.rfind("menu 1 ", 0), 0u) << line;
  });
}

// Once the menu closes, the button shows while the pointer rests on it and
// is put away while it does not.
TEST_F(GtkShellMenu, TheButtonShowsAfterTheMenuOnlyUnderThePointer) {
  MenuRecordingCore core;
  GtkWindowShell shell(core, places);
  run_shell(shell, menu_callbacks_for(core), [&] { core.add("ready"); }, [&] {
    ASSERT_TRUE(test::eventually([&] { return on_main([&] { return shell.placed().menu_button.width > 0; }); }));
    auto injector = linux_x11::XTestInjector::open(xvfb_->display());
    ASSERT_TRUE(injector) << injector.error().to_string();
    auto open_and_close = [&] {
      shell.qs_show_menu();
      ASSERT_TRUE(test::eventually([&] { return on_main([&] { return shell.menu_open(); }); }));
      on_main([&] {
        gtk_menu_shell_deactivate(GTK_MENU_SHELL(shell.menu_widget()));
        return 0;
      });
      ASSERT_TRUE(test::eventually([&] { return on_main([&] { return !shell.menu_open(); }); }));
    };
    auto opacity = [&] { return on_main([&] { return gtk_widget_get_opacity(shell.menu_button_widget()); }); };
    const auto [bx, by] = on_main([&] { return screen_centre(shell.menu_button_widget()); });
    ASSERT_TRUE((*injector)->post_mouse(MouseEvent{.x = double(bx), .y = double(by)}));
    ASSERT_TRUE(test::eventually([&] { return opacity() == 1.0; }));
    open_and_close();
    EXPECT_EQ(opacity(), 1.0);
    ASSERT_TRUE((*injector)->post_mouse(MouseEvent{.x = 100, .y = 200}));
    ASSERT_TRUE(test::eventually([&] { return opacity() == 0.0; }));
    open_and_close();
    EXPECT_EQ(opacity(), 0.0);
  });
}

}  // namespace
}  // namespace qs::platform::linux_impl
