// The painted main window in a real GTK window under an Xvfb server of the
// test's own: the window's pixels match the offscreen rendering, and a
// click injected through XTest on a button reaches the app as its action.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "menubar/ui/diagnostics.h"
#include "menubar/ui/fixtures.h"
#include "menubar/ui/fields.h"
#include "menubar/ui/gtk_host.h"
#include "menubar/ui/main_view.h"
#include "menubar/ui/presenter.h"
#include "menubar/ui/render_ui.h"
#include "menubar/ui/sheet.h"
#include "platform/fake/pasteboard.h"
#include "platform/linux/xtest_injector.h"
#include "tests/menubar/ui/gtk_suite.h"

namespace qs::menubar {
namespace {

// Puts painted windows into real X11 windows and drives them from outside. An injected event goes
// through the X server and the GTK main loop to the GtkViewHost, which hands it to the Window and
// its views. None of this happens at once, so the tests wait for an effect with pump_until, which
// runs the main loop between checks. A window must be shown before it is clicked or captured; the
// snapshot from the second fixture state fills the main window and the sheet.
Snapshot online() {
  auto states = fixtures::states();
  EXPECT_TRUE(states);
  return (*states)[1].snapshot;
}

using gtk_test::pump_until;

// Adds window and input helpers to the suite, which owns the X server that both the GTK windows
// and the injector talk to.
class GtkHost : public gtk_test::GtkSuite {
 protected:
  // A borderless top-level at the screen's origin holding `host`, shown
  // once its area has the content's height.
  static GtkWidget* show(GtkViewHost& host, int height) {
    GtkWidget* top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(top), FALSE);
    gtk_container_add(GTK_CONTAINER(top), host.widget());
    gtk_widget_show_all(top);
    gtk_window_move(GTK_WINDOW(top), 0, 0);
    // Showing a window only asks the X server for it. Until it is viewable and has its size, a
    // click could miss it and a capture could come out wrong, so the helper returns only after
    // this wait.
    EXPECT_TRUE(pump_until([&] {
      GdkWindow* gw = gtk_widget_get_window(host.widget());
      return gw && gdk_window_is_viewable(gw) && gtk_widget_get_allocated_height(host.widget()) == height;
    }));
    return top;
  }
  // Clicks through XTest at the middle of `r` (content coordinates).
  static void click(GtkViewHost& host, const Rect& r) {
    int ox = 0, oy = 0;
    // XTest takes screen coordinates, so the origin of the widget's window is added to the
    // rectangle's middle.
    gdk_window_get_origin(gtk_widget_get_window(host.widget()), &ox, &oy);
    auto injector = platform::linux_x11::XTestInjector::open(xvfb_->display());
    // A failed ASSERT leaves only this helper, not the test, which then goes on to its own checks.
    ASSERT_TRUE(injector) << injector.error().to_string();
    // The move comes first so that the pointer is already over the target when the button goes
    // down.
    for (auto type : {platform::MouseEventType::Moved, platform::MouseEventType::LeftDown,
                      platform::MouseEventType::LeftUp}) {
      platform::MouseEvent e;
      e.type = type;
      e.x = ox + r.x + r.w / 2;
      e.y = oy + r.y + r.h / 2;
      ASSERT_TRUE((*injector)->post_mouse(e));
    }
  }
  // A key carries no position, so the tests click in the window before they press one.
  static void press_key(std::uint16_t code) {
    auto injector = platform::linux_x11::XTestInjector::open(xvfb_->display());
    ASSERT_TRUE(injector) << injector.error().to_string();
    ASSERT_TRUE((*injector)->key(code, true));
    ASSERT_TRUE((*injector)->key(code, false));
  }

};

TEST_F(GtkHost, PixelsMatchTheOffscreenImageAndXTestClicksPress) {

  // Created with no height: apply() fills the view and sets it, so it must run before the Window
  // and `h` take the frame.
  auto view = MainView::create({0, 0, MainView::kWidth, 0});
  view->apply(presenter::window(online()));
  Window window(view->frame());
  window.set_content(view);
  std::vector<UIAction> actions;
  view->on_action = [&](UIAction a) { actions.push_back(a); };
  GtkViewHost host(window);
  const int w = static_cast<int>(view->frame().w), h = static_cast<int>(view->frame().h);
  GtkWidget* top = show(host, h);

  // The screen's pixels against the 1x light image.
  auto png = render_ui::png(*view, 1);
  ASSERT_TRUE(png);
  cairo_surface_t* offscreen = nullptr;
  {
    // A read position over the PNG bytes, since cairo pulls the image in pieces through a
    // callback; the string must stay alive until the image is built.
    struct Reader {
      const std::string* bytes;
      std::size_t at = 0;
    } reader{&*png};
    offscreen = cairo_image_surface_create_from_png_stream(
        [](void* closure, unsigned char* data, unsigned int length) {
          auto* r = static_cast<Reader*>(closure);
          // Cairo expects exactly `length` bytes, so a short remainder is an error and not a
          // partial read.
          if (r->at + length > r->bytes->size()) return CAIRO_STATUS_READ_ERROR;
          std::memcpy(data, r->bytes->data() + r->at, length);
          r->at += length;
          return CAIRO_STATUS_SUCCESS;
        },
        &reader);
  }
  GdkPixbuf* shot = nullptr;
  // The X server's surface antialiases the symbols' curves a little
  // differently from an image surface: a few edge pixels may differ
  // slightly; text, fills and layout must not.
  std::size_t differing = 0;
  int worst = 0;
  // Takes a new capture on each pass, because the first ones may come before the window is
  // painted. The last capture and its counts outlive the loop, and the checks below report them.
  pump_until([&] {
    // Frees the capture of the previous pass; the last one is freed after the checks.
    if (shot) g_object_unref(shot);
    shot = gdk_pixbuf_get_from_window(gtk_widget_get_window(host.widget()), 0, 0, w, h);
    if (!shot) return false;
    differing = 0;
    worst = 0;
    const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    const int ostride = cairo_image_surface_get_stride(offscreen);
    const unsigned char* opix = cairo_image_surface_get_data(offscreen);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const guchar* p = pixels + y * stride + x * channels;
        // Cairo stores a pixel as one native 32-bit word with red in bits 16 to 23, while the
        // pixbuf stores separate bytes starting with red, so the channels are compared one by one.
        const auto o = *reinterpret_cast<const std::uint32_t*>(opix + y * ostride + x * 4);
        const int dr = std::abs(p[0] - static_cast<int>((o >> 16) & 0xFF));
        const int dg = std::abs(p[1] - static_cast<int>((o >> 8) & 0xFF));
        const int db = std::abs(p[2] - static_cast<int>(o & 0xFF));
        // A difference of 2 or less in each channel does not count as differing.
        if (dr > 2 || dg > 2 || db > 2) ++differing;
        worst = std::max({worst, dr, dg, db});
      }
    // Both limits must hold: 99 pixels that are off by 40 pass, while a single pixel off by 65
    // fails.
    return differing < 100 && worst <= 64;
  }, std::chrono::seconds(10));
  ASSERT_TRUE(shot);
  EXPECT_LT(differing, 100u);
  EXPECT_LE(worst, 64);
  if (const char* keep = std::getenv("QS_KEEP_SCREENSHOT")) gdk_pixbuf_save(shot, keep, "png", nullptr, nullptr);
  g_object_unref(shot);
  cairo_surface_destroy(offscreen);

  // "Stop host" shows at (544 - b, 16, b, 32) in the first card at (20, 20).
  const double b = MainView::button_width("Stop host");
  click(host, {20 + 544 - b, 20 + 16, b, 32});
  EXPECT_TRUE(pump_until([&] { return !actions.empty(); }));
  // Comparing the whole list also shows that one press and release gives one action, not two.
  EXPECT_EQ(actions, std::vector<UIAction>{UIAction::StopHost});
  gtk_widget_destroy(top);
}

TEST_F(GtkHost, TheEditKeysGoToTheFocusedFieldThroughTheDesktopClipboard) {
  auto code = std::make_shared<CodeField>();
  auto root = std::make_shared<PaintedView>();
  root->set_frame({0, 0, 200, 60});
  root->add_subview(code);
  code->set_frame({20, 10, 148, 40});
  Window window(root->frame());
  window.set_content(root);
  GtkViewHost host(window);
  GtkWidget* top = show(host, 60);
  // Asks for the keyboard focus at window level; the click after it focuses the field inside the
  // window.
  gtk_window_present(GTK_WINDOW(top));
  click(host, code->frame());
  ASSERT_TRUE(pump_until([&] { return window.first_responder() == &code->field(); }));
  // Goes straight into the field, not through keys. The field turns letters into capitals, so
  // "ab12" reads back as "AB12".
  code->field().insert_text("ab12");
  // Mac virtual key codes: Control, A, C, X, V, B.
  static constexpr std::uint16_t kControl = 0x3B, kA = 0x00, kC = 0x08, kX = 0x07, kV = 0x09, kB = 0x0B;
  auto chord = [](std::uint16_t letter) {
    auto injector = platform::linux_x11::XTestInjector::open(xvfb_->display());
    ASSERT_TRUE(injector) << injector.error().to_string();
    // Control goes down first and comes up last, so the letter is pressed and released while it is
    // held.
    const std::pair<std::uint16_t, bool> steps[] = {{kControl, true}, {letter, true}, {letter, false}, {kControl, false}};
    for (auto [key_code, down] : steps) ASSERT_TRUE((*injector)->key(key_code, down));
  };
  GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  auto board_text = [&] {
    // Runs the main loop while it waits, so the field's events can be handled meanwhile. It
    // returns a new string that must be freed, or null when there is no text.
    gchar* t = gtk_clipboard_wait_for_text(board);
    std::string out = t ? t : "";
    g_free(t);
    return out;
  };
  // A known starting text, so that "AB12" can only appear through the copy.
  gtk_clipboard_set_text(board, "before", -1);
  // If this chord did type a letter, the text copied below would no longer be "AB12".
  chord(kB);  // types nothing
  chord(kA);
  ASSERT_TRUE(pump_until([&] { return code->field().all_selected(); }));
  // The selection shows in the highlight colour behind the text.
  std::size_t highlighted = 0;
  EXPECT_TRUE(pump_until([&] {
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gtk_widget_get_window(host.widget()), 0, 0, 200, 60);
    if (!shot) return false;
    const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    highlighted = 0;
    for (int y = 0; y < 60; ++y)
      for (int x = 0; x < 200; ++x) {
        const guchar* p = pixels + y * stride + x * channels;
        // Adds one for each pixel within 2 of the highlight colour in all three channels.
        highlighted += std::abs(p[0] - 0xE2) <= 2 && std::abs(p[1] - 0xF5) <= 2 && std::abs(p[2] - 0xF2) <= 2;
      }
    if (const char* keep = std::getenv("QS_KEEP_SCREENSHOT")) gdk_pixbuf_save(shot, keep, "png", nullptr, nullptr);
    g_object_unref(shot);
    // Asks for more than 200 pixels so that a few stray matches cannot pass for a selection.
    return highlighted > 200;
  }, std::chrono::seconds(10))) << highlighted;
  chord(kC);
  EXPECT_TRUE(pump_until([&] { return board_text() == "AB12"; })) << board_text();
  EXPECT_EQ(code->field().text(), "AB12");
  chord(kX);
  EXPECT_TRUE(pump_until([&] { return code->field().text().empty(); }));
  EXPECT_EQ(board_text(), "AB12");
  gtk_clipboard_set_text(board, "zz9q", -1);
  chord(kV);
  // Pasted text gets the same capitals as inserted text: "zz9q" becomes "ZZ9Q".
  EXPECT_TRUE(pump_until([&] { return code->field().text() == "ZZ9Q"; })) << code->field().text();
  gtk_widget_destroy(top);
}

TEST_F(GtkHost, TheDiagnosticsWindowAndTheSheetTakeClicksAndKeys) {
  // The diagnostics window: a click on "Copy all" reaches the pasteboard,
  // Escape closes the window.
  DiagnosticsOperations ops;
  ops.summary = [] { return std::string("Quillstone 0.1.65"); };
  ops.log_path = [] { return std::optional<std::string>(); };
  ops.can_check_capture = [] { return false; };
  ops.run_capture = [](std::function<void(std::string)>) {};
  auto diagnostics = DiagnosticsWindow::create(std::move(ops));
  platform::fake::MemoryPasteboard board;
  diagnostics->pasteboard = &board;
  diagnostics->present();
  {
    // Lives only in this block, so this host is gone before the sheet gets its own.
    GtkViewHost host(diagnostics->window());
    GtkWidget* top = show(host, static_cast<int>(diagnostics->content()->frame().h));
    click(host, diagnostics->copy_button().frame());
    EXPECT_TRUE(pump_until([&] { return diagnostics->live_text() == "Status and log copied to the clipboard."; }));
    press_key(keys::kEscape);
    EXPECT_TRUE(pump_until([&] { return !diagnostics->is_open(); }));
    gtk_widget_destroy(top);
  }

  // The sheet: Escape finishes it without saving.
  const Snapshot linked = online();
  ASSERT_TRUE(linked.status);
  AdvancedSheet sheet(*linked.status, true);
  // The outer optional tells whether on_close ran, the inner one whether it brought words. Escape
  // must give a filled outer and an empty inner one.
  std::optional<std::optional<std::vector<std::string>>> closed;
  sheet.on_close = [&](std::optional<std::vector<std::string>> words) { closed = std::move(words); };
  GtkViewHost host(sheet.window());
  GtkWidget* top = show(host, static_cast<int>(sheet.content()->frame().h));
  click(host, sheet.fps().frame());
  press_key(keys::kEscape);
  ASSERT_TRUE(pump_until([&] { return closed.has_value(); }));
  EXPECT_FALSE(sheet.open());
  EXPECT_FALSE(closed->has_value());  // nothing saved
  gtk_widget_destroy(top);
}

}  // namespace
}  // namespace qs::menubar
