// The viewer's GTK window under an Xvfb server of the test's own: a known
// picture painted into the window is read back from a screenshot at the
// picture's rectangle, the statistics overlay sits in its corner below the
// menu button, the connection-failed sheet is never stacked and its buttons
// reach the core, alerts show one at a time, a home-window request that
// comes before the window exists is answered once the window is ready, and
// the screen facts come from GDK.
// The process tests run two and three home windows against each other.
#include "platform/linux/gtk_window_shell.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/process.h"
#include "platform/linux/xtest_injector.h"
#include "tests/platform/gtk_main_thread.h"
#include "tests/platform/gtk_shell_suite.h"
#include "tests/support/eventually.h"
#include "tests/support/gtk_main.h"
#include "tests/support/run_program.h"
#include "tests/support/screenshot.h"
#include "tests/support/temp_folder.h"
#include "tests/support/xvfb.h"

namespace qs::platform::linux_impl {
namespace {

// What the shell told the core, one line each.
class RecordingCore final : public WindowCore, public RecordedLines {
 public:
  void qs_rs_window(bool fullscreen, double width, double height) override {
    // Whole doubles print without a fraction here, so a windowed 400 by 300 report becomes "window
    // 0 400 300". The tests compare that exact text, so a change of format would leave them
    // waiting in vain.
    add(fmt::format("window {} {} {}", fullscreen ? 1 : 0, width, height));
  }
  void qs_rs_home_show() override { add("home_show"); }
  void qs_rs_dwell_check() override { add("dwell_check"); }
  void qs_rs_fullscreen_result(bool failed) override { add(fmt::format("fullscreen_result {}", failed ? 1 : 0)); }
};

// The lambdas capture nothing and find the core again through `context`. That is a plain pointer
// without ownership, so the core must outlive the shell's use of it; the tests declare the core
// before the shell for that reason.
QSCallbacks callbacks_for(RecordingCore& core) {
  QSCallbacks cb;
  cb.context = &core;
  cb.on_closed = [](void* c) { static_cast<RecordingCore*>(c)->add("closed"); };
  cb.on_menu = [](void* c, std::uint32_t tag, bool on) {
    static_cast<RecordingCore*>(c)->add(fmt::format("menu {} {}", tag, on ? 1 : 0));
  };
  return cb;
}

// A BGRA picture whose pixel at row y is `colour(y)` (B, G, R).
std::shared_ptr<PixelBuffer> painted(std::uint32_t width, std::uint32_t height,
                                     const std::function<std::array<std::uint8_t, 3>(std::uint32_t)>& colour) {
  auto picture = PixelBuffer::create(width, height, PixelFormat::bgra);
  // Locked with false because the bytes are written below; code that just reads calls lock()
  // without an argument.
  picture->lock(false);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Rows are stepped by bytes_per_row(), which can be larger than 4 * width because rows are
    // padded.
    std::uint8_t* row = picture->mutable_base_address() + y * picture->bytes_per_row();
    const auto c = colour(y);
    for (std::uint32_t x = 0; x < width; ++x) {
      std::copy(c.begin(), c.end(), row + 4 * x);
      // `colour` gives three bytes, so the fourth, alpha, is set to opaque here.
      row[4 * x + 3] = 255;
    }
  }
  picture->unlock();
  return picture;
}

class GtkShell : public GtkShellSuite {};

// The window with the core's callbacks; "ready" once it is built.
void run_window(GtkWindowShell& shell, RecordingCore& core, std::function<void()> body) {
  // The "ready" line goes into the same record as the core's events, which lets a test compare
  // their order. The body runs beside the GTK main thread, so it reads and changes GTK state
  // through on_main and polls for results with eventually.
  run_shell(shell, callbacks_for(core), [&] { core.add("ready"); }, std::move(body));
}

TEST_F(GtkShell, ThePictureAndTheOverlayShowWhereTheLayoutPutsThem) {
  RecordingCore core;
  GtkWindowShell shell(core, places);
  run_window(shell, core, [&] {
    // The layout numbers below hold for a 400 by 300 content area, so nothing is painted or
    // measured before the shell has reported that size.
    ASSERT_TRUE(test::eventually([&] { return core.saw("window 0 400 300"); }));
    // Red above the middle, blue below it.
    shell.picture(7, painted(1920, 1080, [](std::uint32_t y) {
      // These triples are B, G, R while test::Rgb is R, G, B: {0, 0, 255} here is the red {255, 0,
      // 0} of the probes. Rows 0 to 539 are red, rows 540 to 1079 blue.
      return y < 540 ? std::array<std::uint8_t, 3>{0, 0, 255} : std::array<std::uint8_t, 3>{255, 0, 0};
    }));
    // The picture is handed over from this thread, so its size is polled for and not expected
    // right after the call.
    ASSERT_TRUE(test::eventually([&] {
      double w = 0, h = 0;
      shell.qs_video_size(&w, &h);
      return w == 1920 && h == 1080;
    }));
    // Screenshots cover the whole screen. Adding this origin turns a point of the window's content
    // into a screenshot pixel.
    const auto [ox, oy] = content_origin(shell);
    // The width is the limit: 400 / 1920 scales 1080 rows to 225 points, and the 75 points left
    // over are split into 37.5 above and 37.5 below.
    EXPECT_EQ(on_main([&] { return shell.placed().picture; }), (NSRect{0, 37.5, 400, 225}));

    // The picture (0, 37.5, 400, 225): black above and below it, red in
    // its upper half, blue in its lower half, edge to edge.
    std::shared_ptr<PixelBuffer> shot;
    struct Probe {
      int x, y;
      test::Rgb want;
    };
    // The picture spans y 37.5 to 262.5 with its colour change at 150. So 30 and 270 lie just
    // outside it, 40 and 259 just inside, and 140 and 160 on either side of the change. The x
    // values 2 and 397 show that it reaches both side edges.
    const std::vector<Probe> probes{{200, 30, {0, 0, 0}},   {2, 40, {255, 0, 0}},    {397, 140, {255, 0, 0}},
                                    {2, 160, {0, 0, 255}},  {397, 259, {0, 0, 255}}, {200, 270, {0, 0, 0}},
                                    {200, 298, {0, 0, 0}}};
    auto matches = [&] {
      // `shot` belongs to the test and not to the lambda, so the last screenshot taken is still
      // there for the checks after the polling.
      shot = test::screenshot(xvfb_->display());
      if (!shot || !shot->lock()) return false;
      bool all = true;
      for (const Probe& p : probes) all = all && test::near(test::pixel(*shot, ox + p.x, oy + p.y), p.want);
      shot->unlock();
      return all;
    };
    EXPECT_TRUE(test::eventually(matches));
    ASSERT_TRUE(shot && shot->lock());
    test::keep_screenshot(*shot, "window-picture");
    // The same probes once more, this time one expectation apiece, so that a failure names the
    // point and the colour found there and not just that polling ran out.
    for (const Probe& p : probes) {
      const test::Rgb got = test::pixel(*shot, ox + p.x, oy + p.y);
      EXPECT_TRUE(test::near(got, p.want)) << p.x << "," << p.y << ": " << got.r << " " << got.g << " " << got.b;
    }
    shot->unlock();

    // The overlay in the top-right corner goes below the menu button and
    // darkens the picture under it.
    shell.qs_set_overlay_position(1);
    shell.qs_set_overlay("60 fps");
    // `overlay` is an optional that stays empty until the overlay has been laid out, so the
    // dereferences below depend on this assertion.
    ASSERT_TRUE(test::eventually([&] { return on_main([&] { return shell.placed().overlay.has_value(); }); }));
    const auto placed = on_main([&] { return shell.placed(); });
    ASSERT_GT(placed.menu_button.height, 0);
    // The overlay's right edge is at 388, 12 points in from the 400 point width; the next check
    // asks for the same gap between the menu button and the overlay.
    EXPECT_EQ(placed.overlay->x + placed.overlay->width, 400 - 12);
    EXPECT_EQ(placed.overlay->y, placed.menu_button.y + placed.menu_button.height + 12);
    // A point 3 pixels inside the overlay's left edge at half its height. It lies over the red
    // upper half of the picture, which gives the two colour checks below a known background.
    const int bx = ox + static_cast<int>(placed.overlay->x) + 3;
    const int by = oy + static_cast<int>(placed.overlay->y + placed.overlay->height / 2);
    EXPECT_TRUE(test::eventually([&] {
      shot = test::screenshot(xvfb_->display());
      if (!shot || !shot->lock()) return false;
      // Under the overlay the red falls from 255 to 102, two fifths of its value, while green and
      // blue stay 0.
      const bool dim = test::near(test::pixel(*shot, bx, by), {102, 0, 0});
      shot->unlock();
      return dim;
    }));
    ASSERT_TRUE(shot && shot->lock());
    test::keep_screenshot(*shot, "window-overlay");
    shot->unlock();

    // While the session page is in use there is neither overlay nor menu
    // button; back in native-menu mode both return.
    on_main([&] {
      shell.qs_ui_native(false);
      return 0;
    });
    EXPECT_TRUE(test::eventually([&] { return on_main([&] { return !shell.placed().overlay.has_value(); }); }));
    EXPECT_FALSE(on_main([&] { return shell.menu_button_available(); }));
    EXPECT_TRUE(test::eventually([&] {
      shot = test::screenshot(xvfb_->display());
      if (!shot || !shot->lock()) return false;
      // The same pixel is back to full red. This shows that the overlay has left the screen and
      // not just the layout record.
      const bool plain = test::near(test::pixel(*shot, bx, by), {255, 0, 0});
      shot->unlock();
      return plain;
    }));
    on_main([&] {
      shell.qs_ui_native(true);
      return 0;
    });
    EXPECT_TRUE(test::eventually([&] { return on_main([&] { return shell.placed().overlay.has_value(); }); }));
    EXPECT_TRUE(on_main([&] { return shell.menu_button_available(); }));

    double w = 0, h = 0, scale = 0, fps = 0;
    on_main([&] {
      shell.qs_display_info(&w, &h, &scale, &fps);
      return 0;
    });
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 800);
    EXPECT_EQ(scale, 1);
    // The rate depends on the display, so any positive number passes. Without a display the answer
    // is a fixed 60, as DisplayInfoIsNeutral checks.
    EXPECT_GT(fps, 0);
    shell.qs_quit();
  });
  // Checked after run_window has returned, when the quit at the end of the body has been carried
  // through.
  EXPECT_TRUE(core.saw("closed"));
}

TEST_F(GtkShell, DecodedNv12PicturesShowInTheirColours) {
  // As the decoder hands them over: 4:2:0 in video range.
  auto bgra = painted(1280, 720, [](std::uint32_t) { return std::array<std::uint8_t, 3>{40, 200, 60}; });
  auto nv12 = PixelBuffer::create(1280, 720, PixelFormat::nv12_video);
  ASSERT_EQ(transfer_pixels(*bgra, *nv12), 0);

  RecordingCore core;
  GtkWindowShell shell(core, places);
  run_window(shell, core, [&] {
    ASSERT_TRUE(test::eventually([&] { return core.saw("window 0 400 300"); }));
    shell.picture(1, nv12);
    const auto [ox, oy] = content_origin(shell);
    // Kept outside the lambda so that the failure message can print the last colour read.
    test::Rgb seen{};
    EXPECT_TRUE(test::eventually([&] {
      auto shot = test::screenshot(xvfb_->display());
      if (!shot || !shot->lock()) return false;
      seen = test::pixel(*shot, ox + 200, oy + 150);
      shot->unlock();
      // The B, G, R source {40, 200, 60} reads back as R, G, B {60, 200, 40}. The tolerance of 8
      // leaves room for rounding in the conversion to video range and back.
      return test::near(seen, {60, 200, 40}, 8);
    })) << seen.r << " " << seen.g << " " << seen.b;
    double w = 0, h = 0;
    shell.qs_video_size(&w, &h);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
    shell.qs_quit();
  });
}

TEST_F(GtkShell, TheToolbarHandleShowsStretchedOverItsFrame) {
  RecordingCore core;
  GtkWindowShell shell(core, places);
  run_window(shell, core, [&] {
    ASSERT_TRUE(test::eventually([&] { return core.saw("window 0 400 300"); }));
    const auto [ox, oy] = content_origin(shell);
    // 20 x 10 premultiplied pixels: opaque magenta, the right half clear.
    std::vector<std::uint8_t> pixels(20 * 10 * 4, 0);
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 10; ++x) {
        // Pixel x of row y starts at byte (y * 20 + x) * 4. Columns 0 to 9 become opaque; columns
        // 10 to 19 keep the zeros of the vector, which is fully clear in premultiplied form.
        std::uint8_t* p = &pixels[(y * 20 + x) * 4];
        p[0] = 255, p[1] = 0, p[2] = 255, p[3] = 255;
      }
    auto colour_at = [&](int x, int y) {
      test::Rgb seen{-1, -1, -1};
      auto shot = test::screenshot(xvfb_->display());
      if (shot && shot->lock()) {
        seen = test::pixel(*shot, ox + x, oy + y);
        shot->unlock();
      }
      return seen;
    };
    on_main([&] {
      // The 20 by 10 pixels are stretched over a 40 by 20 frame at x 100, two points to a pixel.
      // The probe at x 110 therefore falls on opaque column 5 and the one at 130 on clear column
      // 15, while y 25 is past the frame's end at 20.
      shell.qs_handle_show(pixels.data(), 20, 10, 2, NSRect{100, 0, 40, 20});
      shell.qs_handle_show(nullptr, 20, 10, 2, NSRect{0, 0, 400, 300});  // no pixels: nothing changes
      return 0;
    });
    EXPECT_TRUE(test::eventually([&] { return test::near(colour_at(110, 10), {255, 0, 255}); }));
    EXPECT_TRUE(test::near(colour_at(130, 10), {0, 0, 0}));  // the clear half shows what is under it
    EXPECT_TRUE(test::near(colour_at(110, 25), {0, 0, 0}));  // below the frame
    on_main([&] {
      shell.qs_handle_hide();
      return 0;
    });
    EXPECT_TRUE(test::eventually([&] { return test::near(colour_at(110, 10), {0, 0, 0}); }));
    shell.qs_handle_tick();
    EXPECT_TRUE(test::eventually([&] { return core.saw("dwell_check"); }));
    shell.qs_quit();
  });
}

TEST_F(GtkShell, FullScreenWithoutAWindowManagerFailsAtOnce) {
  RecordingCore core;
  GtkWindowShell shell(core, places);
  run_window(shell, core, [&] {
    ASSERT_TRUE(test::eventually([&] { return core.saw("window 0 400 300"); }));
    on_main([&] {
      // No window manager runs on this server to carry out the request.
      shell.qs_toggle_fullscreen();
      return 0;
    });
    // Read without polling: on_main comes back after the toggle has run, so the failure must have
    // been reported from inside that call.
    EXPECT_TRUE(core.saw("fullscreen_result 1"));
    EXPECT_FALSE(on_main([&] { return shell.qs_is_fullscreen(); }));
    shell.qs_quit();
  });
}

TEST_F(GtkShell, TheMenuButtonShowsOnlyUnderThePointer) {
  RecordingCore core;
  GtkWindowShell shell(core, places);
  run_window(shell, core, [&] {
    ASSERT_TRUE(test::eventually([&] { return core.saw("window 0 400 300"); }));
    // 8 points from the top and right edges.
    ASSERT_TRUE(test::eventually([&] { return on_main([&] { return shell.placed().menu_button.width > 0; }); }));
    // Copied once on the main thread; the moves and the pixel scan below then work from this fixed
    // frame.
    const NSRect b = on_main([&] { return shell.placed().menu_button; });
    const auto [ox, oy] = content_origin(shell);
    EXPECT_EQ(b.x + b.width, 400 - 8);
    EXPECT_EQ(b.y, 8);
    auto injector = linux_x11::XTestInjector::open(xvfb_->display());
    ASSERT_TRUE(injector) << injector.error().to_string();
    auto move_to = [&](double x, double y) {
      MouseEvent e;
      e.type = MouseEventType::Moved;
      e.x = ox + x;
      e.y = oy + y;
      // An ASSERT needs a function that returns nothing, and when it fails it leaves just this
      // lambda, not the test.
      ASSERT_TRUE((*injector)->post_mouse(e));
    };
    // Anything drawn in the button's frame differs from the black content.
    auto lit = [&] {
      auto shot = test::screenshot(xvfb_->display());
      if (!shot || !shot->lock()) return false;
      int bright = 0;
      for (int y = static_cast<int>(b.y); y < b.y + b.height; ++y)
        for (int x = static_cast<int>(b.x); x < b.x + b.width; ++x) {
          const test::Rgb p = test::pixel(*shot, ox + x, oy + y);
          // The black content adds up to 0, so a sum above 150 over the three channels means that
          // something was drawn there.
          if (p.r + p.g + p.b > 150) ++bright;
        }
      if (bright > 0) test::keep_screenshot(*shot, "window-menu-button");
      shot->unlock();
      return bright > 0;
    };
    // The pointer's starting place is not known, so it is first put in the middle of the window,
    // away from the button.
    move_to(200, 150);
    EXPECT_FALSE(lit());
    move_to(b.x + b.width / 2, b.y + b.height / 2);
    EXPECT_TRUE(test::eventually(lit));
    move_to(200, 150);
    EXPECT_TRUE(test::eventually([&] { return !lit(); }));
    shell.qs_quit();
  });
}

using Texts = std::pair<std::string, std::string>;

// A message dialog's message and informative text.
Texts dialog_texts(gpointer dialog) {
  gchar* message = nullptr;
  gchar* secondary = nullptr;
  // g_object_get hands out new copies of both strings. They are copied into `texts` and then
  // released with g_free, which accepts null.
  g_object_get(dialog, "text", &message, "secondary-text", &secondary, nullptr);
  Texts texts(message ? message : "", secondary ? secondary : "");
  g_free(message);
  g_free(secondary);
  return texts;
}

// The visible message dialogs (main thread).
std::vector<GtkWidget*> shown_message_dialogs() {
  // The caller owns the list but not the widgets in it, so g_list_free releases the list alone.
  // The returned pointers hold no reference and are good just until a dialog is destroyed, so use
  // them within the same main-thread call.
  GList* all = gtk_window_list_toplevels();
  std::vector<GtkWidget*> shown;
  for (GList* w = all; w; w = w->next) {
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      shown.push_back(GTK_WIDGET(w->data));
  }
  g_list_free(all);
  return shown;
}

// The visible message dialog's texts, answered with `response`; none while
// there is no such dialog.
std::optional<Texts> answer_dialog(int response) {
  const auto shown = shown_message_dialogs();
  if (shown.empty()) return std::nullopt;
  // The texts are read before the response is sent, because answering may destroy the dialog.
  const Texts texts = dialog_texts(shown.front());
  gtk_dialog_response(GTK_DIALOG(shown.front()), response);
  return texts;
}

TEST_F(GtkShell, TheConnectionFailedSheetIsNeverStackedAndItsButtonsReachTheCore) {
  RecordingCore core;
  GtkWindowShell shell(core, places);
  run_window(shell, core, [&] {
    ASSERT_TRUE(test::eventually([&] { return core.saw("window 0 400 300"); }));
    shell.qs_connect_failed("Could not connect\n\nThe host is offline.");
    // Called while the first failure's sheet is open or about to open; the count of 1 below shows
    // that it adds no second dialog.
    shell.qs_connect_failed("A second failure");
    auto sheets = [] { return shown_message_dialogs().size(); };
    ASSERT_TRUE(test::eventually([&] { return on_main([&] { return shell.sheet_open(); }); }));
    EXPECT_EQ(on_main(sheets), 1u);
    on_main([&] {
      // Response 1000 comes out at the core as menu item 70 switched on. It also closes the sheet,
      // which the next check needs before another sheet can open.
      shell.answer_sheet(1000);
      return 0;
    });
    EXPECT_TRUE(test::eventually([&] { return core.saw("menu 70 1"); }));
    EXPECT_FALSE(on_main([&] { return shell.sheet_open(); }));
    // "Close" ends the application.
    shell.qs_connect_failed(nullptr);
    ASSERT_TRUE(test::eventually([&] { return on_main([&] { return shell.sheet_open(); }); }));
    on_main([&] {
      // The body has no qs_quit: this answer alone has to end the run, or run_window would not
      // return.
      shell.answer_sheet(1001);
      return 0;
    });
  });
  EXPECT_TRUE(core.saw("closed"));
  const auto events = core.events();
  // Counted and not just looked for, since a second "closed" would report the end of the
  // application twice.
  EXPECT_EQ(std::count(events.begin(), events.end(), "closed"), 1);
}

TEST_F(GtkShell, QuittingEndsAnOpenSheetAndClosingTheWindowEndsTheApplicationOnce) {
  {
    RecordingCore core;
    GtkWindowShell shell(core, places);
    run_window(shell, core, [&] {
      shell.qs_connect_failed("Could not connect");
      ASSERT_TRUE(test::eventually([&] { return on_main([&] { return shell.sheet_open(); }); }));
      // The sheet is left unanswered on purpose, so quitting has to take it down.
      shell.qs_quit();
    });
    const auto events = core.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "closed"), 1);
    EXPECT_FALSE(shell.sheet_open());
  }
  RecordingCore core;
  GtkWindowShell shell(core, places);
  run_window(shell, core, [&] {
    ASSERT_TRUE(test::eventually([&] { return core.saw("window 0 400 300"); }));
    on_main([&] {
      // Asks for the close in the way a title bar's close button does, so the shell's own close
      // handling runs.
      gtk_window_close(GTK_WINDOW(shell.window()));
      return 0;
    });
  });
  const auto events = core.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "closed"), 1);
}

TEST_F(GtkShell, AlertsWorkBeforeTheWindowAndSplitTheirText) {
  RecordingCore core;
  GtkWindowShell shell(core, places);
  for (const auto& [text, want] :
       std::vector<std::pair<const char*, Texts>>{{"Quillstone could not start: no network\n\nDetails are in the log.",
                                                   {"Quillstone could not start: no network", "Details are in the log."}},
                                                  {nullptr, {"Quillstone could not start.", ""}}}) {
    std::optional<Texts> seen;
    // qs_alert blocks this thread until the dialog is answered, so a second thread polls for the
    // dialog and answers it on the main thread. Started after qs_alert, it would never get to run.
    // `seen` is read once the thread has been joined.
    std::thread answer([&] {
      test::eventually([&] { return (seen = on_main([] { return answer_dialog(GTK_RESPONSE_OK); })).has_value(); });
    });
    shell.qs_alert(text);  // modal: returns once answered
    answer.join();
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, want);
  }
}

// One alert shows at a time: later ones wait their turn in order, and an
// alert raised on the main thread returns only once it was answered itself.
TEST_F(GtkShell, AlertsAreNeverStackedAndEachWaitsItsTurn) {
  RecordingCore core;
  GtkWindowShell shell(core, places);
  run_window(shell, core, [&] {
    ASSERT_TRUE(test::eventually([&] { return core.saw("window 0 400 300"); }));
    const auto shown = [] {
      return on_main([] {
        std::vector<Texts> texts;
        for (GtkWidget* dialog : shown_message_dialogs()) texts.push_back(dialog_texts(dialog));
        return texts;
      });
    };
    const auto answer = [] { return on_main([] { return answer_dialog(GTK_RESPONSE_OK); }); };
    shell.qs_alert("First");
    shell.qs_alert("Second\n\nDetails");
    // The count includes the alert on screen: "First" is open and "Second" is queued, which makes
    // 2, while the checks below find one dialog.
    ASSERT_TRUE(test::eventually([&] { return on_main([&] { return shell.alerts_waiting() == 2; }); }));
    EXPECT_EQ(shown(), (std::vector<Texts>{{"First", ""}}));
    EXPECT_EQ(on_main([&] { return shell.open_dialogs().size(); }), 1u);
    EXPECT_EQ(answer(), (Texts{"First", ""}));
    ASSERT_TRUE(test::eventually([&] { return shown() == std::vector<Texts>{{"Second", "Details"}}; }));
    EXPECT_EQ(answer(), (Texts{"Second", "Details"}));
    EXPECT_TRUE(test::eventually([&] { return shown().empty(); }));

    // On the main thread, behind one already open.
    shell.qs_alert("Third");
    ASSERT_TRUE(test::eventually([&] { return shown() == std::vector<Texts>{{"Third", ""}}; }));
    // on_main blocks its caller until "Fourth" is answered, so it is called from another thread
    // and the body stays free to answer. std::launch::async matters: a deferred task would not
    // start before get().
    auto fourth = std::async(std::launch::async, [&] {
      on_main([&] {
        shell.qs_alert("Fourth");
        return 0;
      });
    });
    ASSERT_TRUE(test::eventually([&] { return on_main([&] { return shell.alerts_waiting() == 2; }); }));
    EXPECT_EQ(shown(), (std::vector<Texts>{{"Third", ""}}));
    EXPECT_EQ(answer(), (Texts{"Third", ""}));
    ASSERT_TRUE(test::eventually([&] { return shown() == std::vector<Texts>{{"Fourth", ""}}; }));
    // A zero wait just asks for the state. "Fourth" is on screen but unanswered, so its call must
    // not have returned, although "Third" was answered before.
    EXPECT_EQ(fourth.wait_for(std::chrono::seconds(0)), std::future_status::timeout);  // not answered yet
    EXPECT_EQ(answer(), (Texts{"Fourth", ""}));
    fourth.get();
    EXPECT_EQ(on_main([&] { return shell.alerts_waiting(); }), 0u);
  });
}

TEST_F(GtkShell, AHomeRequestBeforeTheWindowIsAnsweredOnceItIsReady) {
  RecordingCore core;
  GtkWindowShell shell(core, places);
  ASSERT_EQ(shell.qs_home_claim(), kHomeClaimed);
  ASSERT_TRUE(post_home_show(places.socket_path));
  // The shell is not running yet, so the test turns the default main context itself to let the
  // posted message arrive.
  ASSERT_TRUE(test::eventually([&] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return shell.home_show_pending();
  }));
  // The request is held by the shell; the core hears of it after the window is built.
  EXPECT_FALSE(core.saw("home_show"));
  run_window(shell, core, [&] {
    ASSERT_TRUE(test::eventually([&] { return core.saw("home_show"); }));
    // Hidden and shown again as the home window.
    on_main([&] {
      shell.qs_home_visibility(false);
      return 0;
    });
    EXPECT_FALSE(on_main([&] { return shell.shown(); }));
    on_main([&] {
      shell.qs_home_visibility(true);
      return 0;
    });
    EXPECT_TRUE(on_main([&] { return shell.shown(); }));
    shell.qs_quit();
  });
  const auto events = core.events();
  const auto ready = std::find(events.begin(), events.end(), "ready");
  const auto shown = std::find(events.begin(), events.end(), "home_show");
  // Needed before the comparison: a missing "home_show" would give end(), which lies after "ready"
  // and would pass. A missing "ready" gives end() too, but then the comparison fails by itself.
  ASSERT_NE(shown, events.end());
  EXPECT_LT(ready, shown);
}

// Home windows as processes: a second one ends with 0 and the first comes
// forward; once the first is killed, its lock and socket do not block a
// third.
class HomeProcess : public GtkShell {
 protected:
  // One running home window with the read end of its output pipe and all the text read so far.
  struct Window {
    Child child;
    UniqueFd out;
    std::string seen;
    // Reads the window's output until it holds `line`.
    bool said(const std::string& line) {
      return test::eventually([&] {
        char buf[256];
        // The pipe does not block, so with nothing to read this returns at once and the next poll
        // tries again. `seen` is not cleared, so a line that arrived together with an earlier one
        // is still found; the newline in the search keeps half a line from matching.
        const ssize_t n = ::read(out.get(), buf, sizeof(buf));
        if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
        return seen.find(line + "\n") != std::string::npos;
      });
    }
  };
  // All processes of one test get the same data and runtime folders, which is how they meet at one
  // lock and one socket, away from the user's own. GDK_BACKEND keeps GTK on the Xvfb display even
  // in a Wayland session.
  std::map<std::string, std::optional<std::string>> vars() const {
    return {{"XDG_DATA_HOME", dir.path("data")},
            {"XDG_RUNTIME_DIR", dir.path("run")},
            {"DISPLAY", xvfb_->display()},
            {"GDK_BACKEND", "x11"},
            {"NO_AT_BRIDGE", "1"}};
  }
  Window start() {
    auto pipe = make_pipe();
    EXPECT_TRUE(pipe);
    ::fcntl(pipe->read.get(), F_SETFL, O_NONBLOCK);
    SpawnOptions o;
    o.argv = {QS_HOME_WINDOW_PROGRAM};
    o.search_path = false;
    o.env = environment_with(vars());
    // The write end becomes the child's standard output, where the program prints its lines.
    o.fds = {{1, pipe->write.get()}};
    auto child = spawn(o);
    EXPECT_TRUE(child) << child.error().to_string();
    return Window{std::move(*child), std::move(pipe->read), {}};
  }
};

TEST_F(HomeProcess, ASecondHomeWindowEndsAndTheFirstComesForward) {
  Window first = start();
  ASSERT_TRUE(first.said("claimed")) << first.seen;
  ASSERT_TRUE(first.said("ready")) << first.seen;

  const ProgramResult second = run_program(QS_HOME_WINDOW_PROGRAM, {}, vars());
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "");  // no window
  EXPECT_TRUE(first.said("home show")) << first.seen;

  // Killed: the lock goes with the process, the socket file stays behind.
  ASSERT_TRUE(first.child.signal(SIGKILL));
  // Reaped before the third starts, so the killed process is gone and its lock with it.
  ASSERT_TRUE(first.child.wait());
  Window third = start();
  EXPECT_TRUE(third.said("claimed")) << third.seen;
  // Shows that the third window also listens at the socket path left behind, and does not merely
  // hold the lock.
  const ProgramResult fourth = run_program(QS_HOME_WINDOW_PROGRAM, {}, vars());
  EXPECT_EQ(fourth.status, 0) << fourth.err;
  EXPECT_TRUE(third.said("home show")) << third.seen;
  ASSERT_TRUE(third.child.signal(SIGKILL));
  ASSERT_TRUE(third.child.wait());
}

TEST(GtkShellWithoutScreen, DisplayInfoIsNeutral) {
  // A display opened earlier in this process stays GDK's default, and then the answer without a
  // screen cannot be observed.
  if (gdk_display_get_default()) GTEST_SKIP() << "GTK already has a display in this process";
  WindowCore core;
  GtkWindowShell shell(core);
  // The starting values differ from the expected 0, 0, 0 and 60, so a value left unwritten makes
  // the test fail.
  double w = 1, h = 1, scale = 1, fps = 0;
  shell.qs_display_info(&w, &h, &scale, &fps);
  EXPECT_EQ((std::vector<double>{w, h, scale, fps}), (std::vector<double>{0, 0, 0, 60}));
}

}  // namespace
}  // namespace qs::platform::linux_impl
