// The diagnostics window with fake operations on a fixed clock: the live
// log and when it pauses, the fixed rows, the capture check, "Copy all",
// Escape, and the layout at the minimum size.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "menubar/ui/diagnostics.h"
#include "platform/fake/main_strand.h"
#include "platform/fake/pasteboard.h"

namespace qs::menubar {
namespace {

namespace fs = std::filesystem;

// Builds a diagnostics window on injected operations, so a test can set the log path, the
// permission and the capture result by hand and then read the window's rows, live line and
// buttons. The operations read the fixture's fields when the window calls them, so a change shows
// once present(), tick(), load_log() or a button makes the window look again. The last test stands
// apart: it drags a selection over a bare text view and samples the drawn pixels.
struct Fixture {
  std::string dir;
  std::optional<std::string> path;
  bool allowed = true;
  // Holds the window's callback until a test calls it, which keeps the capture check in progress
  // for as long as the test needs.
  std::function<void(std::string)> capture_done;
  int captures = 0;
  std::shared_ptr<DiagnosticsWindow> window;
  platform::fake::MemoryPasteboard board;
  // Counts how often the window asks for the log path; a count that stands still shows that
  // nothing is being read.
  int path_reads = 0;
  std::vector<std::string> revealed, opened;

  // With no strand the tests call tick() themselves; the timer test passes one to drive refreshes
  // by virtual time.
  explicit Fixture(platform::MainStrand* strand = nullptr) {
    std::string pattern = (fs::temp_directory_path() / "diag-XXXXXX").string();
    dir = mkdtemp(pattern.data());
    // The lambdas keep a raw `this`, so the fixture must stay at one address for as long as its
    // window can call them.
    DiagnosticsOperations ops{
        [] { return std::string("Quillstone 0.1.65 \u00b7 Online \u00b7 ready to connect\nEdition: Mac\n"); },
        [this] {
          ++path_reads;
          return path;
        },
        [this] { return allowed; },
        [this](std::function<void(std::string)> done) {
          ++captures;
          capture_done = std::move(done);
        },
        nullptr, [] { return std::int64_t{1740993302}; }, strand, nullptr, nullptr};
    ops.reveal_file = [this](const std::string& file) { revealed.push_back(file); };
    ops.open_folder = [this](const std::string& folder) { opened.push_back(folder); };
    window = DiagnosticsWindow::create(std::move(ops));
    window->pasteboard = &board;
  }
  ~Fixture() { fs::remove_all(dir); }
  // Replaces the file on each call, since ofstream truncates: log(61) after log(60) leaves 61
  // lines, not 121. The seconds digit cycles through 0 to 9, so the stamps stay valid however many
  // lines there are.
  void log(int lines) {
    path = dir + "/host.log";
    std::ofstream out(*path);
    for (int i = 0; i < lines; ++i) out << "2025-03-03T09:15:0" << (i % 10) << "Z  INFO line " << i << "\n";
  }
};

TEST(DiagnosticsLog, FixedRowsBeforeThereIsALog) {
  Fixture f;
  f.window->present();
  ASSERT_EQ(f.window->rows.size(), 1u);
  EXPECT_EQ(f.window->rows[0].message, "Waiting for the host to report where it writes its log\u2026");
  // rfind(prefix, 0) == 0 tests for a prefix, which leaves the varying time after it out of the
  // comparison.
  EXPECT_EQ(f.window->live_text().rfind("Live \u00b7 checked ", 0), 0u);
  f.path = f.dir + "/missing.log";
  f.window->load_log(true);
  EXPECT_EQ(f.window->rows[0].message, "No host log yet. The host writes one while it runs.");
  f.path = f.dir;  // a folder cannot be read as a log
  f.window->load_log(true);
  EXPECT_EQ(f.window->rows[0].kind, LogKind::Error);
  EXPECT_EQ(f.window->rows[0].message.rfind("Could not read the host log: ", 0), 0u);
}

// Walks the pause rule: 3 units above the end still counts as following the log, the further
// scroll of 5 pauses it, a selection alone pauses it too, and the refresh button overrides the
// pause.
TEST(DiagnosticsLog, LiveUntilScrolledUpOrSelected) {
  Fixture f;
  f.log(60);
  f.window->present();
  EXPECT_EQ(f.window->live_text().rfind("Last 60 lines of host.log \u00b7 local time", 0), 0u);
  ScrollTextView& text = f.window->log_text();
  // The scroll steps mean something only if the text overflows its view, hence the 60 lines.
  ASSERT_GT(text.document_height(), text.frame().h);
  const double end = text.scroll_y();
  // The file grows before the scroll so that the next tick has something new to show; "Last 61
  // lines" then proves that it was read.
  f.log(61);
  // A wheel scroll over the log card reaches its text view.
  const Point over_log = text.to_window({10, 10});
  f.window->window().scroll(over_log, -3);
  EXPECT_EQ(text.scroll_y(), end - 3);
  f.window->tick();
  EXPECT_EQ(f.window->live_text().rfind("Last 61 lines", 0), 0u);
  f.window->window().scroll(over_log, -5);
  f.log(62);
  f.window->tick();
  EXPECT_EQ(f.window->live_text().rfind("Live updates paused", 0), 0u);
  // Back at the end the scroll position no longer pauses the log, so the selection is the one
  // reason left.
  text.scroll_to_end();
  text.selection = {0, 3};
  f.window->tick();
  EXPECT_EQ(f.window->live_text().rfind("Live updates paused", 0), 0u);
  f.window->refresh_button().accessibility_press();
  EXPECT_EQ(f.window->live_text().rfind("Last 62 lines", 0), 0u);
  EXPECT_TRUE(f.window->log_text().at_end());
  // An unchanged log keeps its rows untouched.
  const auto shown = f.window->shown();
  f.window->tick();
  EXPECT_EQ(f.window->shown(), shown);
}

// Virtual time lets the two-second period be tested to the millisecond: nothing has changed at
// 1999 ms, everything at 2000.
TEST(DiagnosticsTimer, RefreshesEveryTwoSecondsOnlyWhileOpen) {
  VirtualClock clock;
  platform::fake::FakeMainStrand strand{clock};
  Fixture f(&strand);
  f.log(5);
  // Starts without the permission, so that the button's later change shows that the tick asks for
  // it again.
  f.allowed = false;
  f.window->present();
  EXPECT_TRUE(f.window->timer_armed());
  EXPECT_FALSE(f.window->check_button().is_enabled());
  f.log(6);
  f.allowed = true;
  strand.advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(f.window->live_text().rfind("Last 5 lines", 0), 0u);
  EXPECT_FALSE(f.window->check_button().is_enabled());
  strand.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(f.window->live_text().rfind("Last 6 lines", 0), 0u);
  // The check button follows a new Screen Recording grant at the tick.
  EXPECT_TRUE(f.window->check_button().is_enabled());
  f.log(7);
  // A second full period proves that the timer arms itself again after firing.
  strand.advance(std::chrono::seconds(2));
  EXPECT_EQ(f.window->live_text().rfind("Last 7 lines", 0), 0u);
  // One pending delay means that the ticks replace their timer and do not pile up new ones.
  EXPECT_EQ(strand.pending_delays(), 1u);

  // Closed: no timer, no reads; reopening reads at once and re-arms.
  f.window->close();
  EXPECT_FALSE(f.window->timer_armed());
  EXPECT_EQ(strand.pending_delays(), 0u);
  // Taken after close(), so the ten seconds below, five periods long, would raise the count if a
  // timer had survived.
  const int reads = f.path_reads;
  f.log(8);
  strand.advance(std::chrono::seconds(10));
  EXPECT_EQ(f.path_reads, reads);
  f.window->present();
  EXPECT_EQ(f.window->live_text().rfind("Last 8 lines", 0), 0u);
  EXPECT_EQ(strand.pending_delays(), 1u);
  f.window->present();  // presenting again keeps the one timer
  EXPECT_EQ(strand.pending_delays(), 1u);
  // A window that goes away takes its timer with it.
  f.window.reset();
  EXPECT_EQ(strand.pending_delays(), 0u);
}

TEST(DiagnosticsCapture, CheckRunsOnceAndShowsThePlainOutput) {
  Fixture f;
  f.allowed = false;
  f.window->present();
  EXPECT_FALSE(f.window->check_button().is_enabled());
  f.allowed = true;
  // The new permission reaches the button at the tick; changing the field alone does nothing.
  f.window->tick();
  EXPECT_TRUE(f.window->check_button().is_enabled());
  f.window->check_button().accessibility_press();
  EXPECT_EQ(f.captures, 1);
  // The callback has not been called yet, so the check is still running and the button stays
  // disabled until capture_done.
  EXPECT_FALSE(f.window->check_button().is_enabled());
  EXPECT_NE(f.window->status_text().text().plain().find("Checking display capture and encoding\u2026"),
            std::string::npos);
  f.capture_done("2025-03-03T09:15:02Z  INFO captured 60 frames\n\nencoder ok\n");
  EXPECT_TRUE(f.window->check_button().is_enabled());
  const std::string status = f.window->status_text().text().plain();
  EXPECT_NE(status.find("\n\nCapture check \u00b7 "), std::string::npos);
  // The blank line of the output is gone and the level is padded to five columns plus two spaces.
  // The local time before it is left out, as it depends on the machine's zone.
  EXPECT_NE(status.find("  INFO   captured 60 frames\nencoder ok"), std::string::npos);
}

TEST(DiagnosticsCopy, StatusThenIndentedRows) {
  Fixture f;
  f.path = f.dir + "/host.log";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // present() reads it.
  std::ofstream(*f.path) << "2025-03-03T09:15:02Z ERROR send failed\nCaused by:\n";
  f.window->present();
  f.window->copy_button().accessibility_press();
  auto text = f.board.text();
  // Both layers must hold a value before **text is read below.
  ASSERT_TRUE(text && *text);
  // The day header and the time come from the window's own rows because they depend on the local
  // zone. The 17 spaces are 8 for the time, 2 for the gap, 5 for the level and 2 more, which puts
  // the continuation under the message.
  const std::string expected_tail = "\n\nHost log (local time, newest at the bottom)\n" + f.window->rows[0].message +
                                    "\n" + *f.window->rows[1].time + "  ERROR  send failed\n" + std::string(17, ' ') +
                                    "Caused by:\n";
  // The summary ends in a line feed, yet one blank line follows "Edition: Mac", so that line feed
  // is trimmed before the log is joined on.
  EXPECT_EQ(**text, "Quillstone 0.1.65 \u00b7 Online \u00b7 ready to connect\nEdition: Mac" + expected_tail);
  EXPECT_EQ(f.window->live_text(), "Status and log copied to the clipboard.");
  // A null pasteboard is an allowed state: the copy reports a failure on the live line.
  f.window->pasteboard = nullptr;
  f.window->copy_everything();
  EXPECT_EQ(f.window->live_text(), "Could not copy the status and log.");
}

TEST(DiagnosticsFolder, ShowsTheLogOrMakesAndOpensItsFolder) {
  Fixture f;
  f.window->present();
  // No path yet: only the live line answers.
  f.window->folder_button().accessibility_press();
  EXPECT_EQ(f.window->live_text(), "The host has not reported where it writes its log yet.");
  EXPECT_TRUE(f.revealed.empty() && f.opened.empty());

  // An existing log is shown selected.
  f.log(1);
  f.window->folder_button().accessibility_press();
  EXPECT_EQ(f.revealed, std::vector<std::string>{*f.path});
  EXPECT_TRUE(f.opened.empty());

  // A log not written yet: its folder is made, missing parents included, and opened.
  const std::string folder = f.dir + "/logs/host";
  f.path = folder + "/host.log";
  f.window->folder_button().accessibility_press();
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(f.opened, std::vector<std::string>{folder});

  // A folder that cannot be made is still asked for; nothing is reported.
  const std::string blocked = f.dir + "/a-file";
  // A regular file in the place of a parent folder makes the creation fail whatever rights the
  // test runs with.
  std::ofstream(blocked) << "x";
  f.path = blocked + "/sub/host.log";
  const std::string live = f.window->live_text();
  f.window->folder_button().accessibility_press();
  EXPECT_FALSE(fs::exists(blocked + "/sub"));
  EXPECT_EQ(f.opened.back(), blocked + "/sub");
  EXPECT_EQ(f.window->live_text(), live);
  EXPECT_EQ(f.revealed.size(), 1u);
}

TEST(DiagnosticsWindowing, EscapeClosesAndTheMinimumSizeLayout) {
  Fixture f;
  f.window->present();
  f.window->window().key_down(KeyEvent{keys::kEscape, "\x1b", false});
  EXPECT_FALSE(f.window->is_open());
  f.window->present();
  f.window->window().set_size(640, 480);
  f.window->layout_content();
  // The width is 640 less a margin of 20 on each side. The card ends at 252 + 172 = 424, which
  // leaves 56 below it.
  EXPECT_EQ(f.window->log_card().frame(), (Rect{20, 252, 600, 172}));
  // Too small for the layout on purpose: with 252 above and 56 below, a height of 300 would leave
  // the card -8, so its height stops at 80 and the live line's width at 0.
  f.window->window().set_size(150, 300);
  f.window->layout_content();
  EXPECT_EQ(f.window->live().frame().w, 0);
  EXPECT_EQ(f.window->log_card().frame().h, 80);
  // Comparing with the starting state keeps the test independent of the default; the box and the
  // text must both flip and so still agree.
  const bool wrapping = f.window->log_text().wraps();
  f.window->wrap_box().accessibility_press();
  EXPECT_NE(f.window->log_text().wraps(), wrapping);
  EXPECT_NE(f.window->wrap_box().is_on(), wrapping);
}

}  // namespace
}  // namespace qs::menubar

namespace qs::menubar {
namespace {

TEST(TextSelection, DragSelectsAndTheHighlightIsDrawnBehind) {
  Window window({0, 0, 400, 200});
  auto root = std::make_shared<WindowBackground>();
  window.set_content(root);
  auto* text = root->add(std::make_shared<ScrollTextView>());
  text->set_frame({0, 0, 400, 200});
  text->set_text(AttributedText::from_plain("first line\nsecond line", text_styles::mono(), palette::text));
  // The exact width of one monospaced cell turns columns into x positions: column n starts at n *
  // zero.
  const double zero = text_styles::mono().width_exact("0");
  // From the start of "first" to after "sec" on the second line.
  window.mouse_down({0.2, 5});
  window.mouse_dragged({3 * zero + 0.2, 16 + 5});
  window.mouse_up({3 * zero + 0.2, 16 + 5});
  // Offsets count the line feed: "first line" and its line feed make 11, and "sec" brings the end
  // to 14.
  EXPECT_EQ(text->selection, (std::pair<std::size_t, std::size_t>{0, 14}));
  EXPECT_TRUE(text->has_selection());
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 400, 200);
  cairo_t* cr = cairo_create(surface);
  window.draw(cr, 1);
  cairo_destroy(cr);
  // Cairo may hold back drawing until a flush, so this must come before the pixels are read
  // directly.
  cairo_surface_flush(surface);
  const auto at = [&](int x, int y) {
    // Rows are stepped by the stride, which may be wider than the pixels need; the mask below
    // drops the alpha byte and leaves red, green and blue.
    const auto* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
    return reinterpret_cast<const std::uint32_t*>(row)[x] & 0xFFFFFF;
  };
  EXPECT_EQ(at(static_cast<int>(zero * 5.5), 1), 0xE2F5F2u);   // the gap in "first line", selected
  EXPECT_EQ(at(static_cast<int>(zero * 8), 16 + 1), 0xFAFAF9u);  // after "sec", not selected
  cairo_surface_destroy(surface);
}

}  // namespace
}  // namespace qs::menubar
