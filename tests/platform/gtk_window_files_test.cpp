// Files reaching the GTK window under an Xvfb server of the test's own: a
// real drag of a file list from another window of this process onto the
// content (the core hears the local paths one a line, Alt as the Option
// flag, nothing while it refuses files), and the file panel, chosen from
// or cancelled.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <fmt/format.h>

#include "platform/fake/pasteboard.h"
#include "platform/linux/gtk_window_shell.h"
#include "platform/linux/uri_list.h"
#include "platform/linux/xtest_injector.h"
#include "tests/platform/gtk_main_thread.h"
#include "tests/platform/gtk_shell_suite.h"
#include "tests/support/eventually.h"

namespace qs::platform::linux_impl {
namespace {

class FilesRecordingCore final : public WindowCore, public RecordedLines {
 public:
  std::atomic<bool> accepts{true};
  bool qs_rs_files_accepted() override { return accepts; }
  void qs_rs_files_dropped(const char* paths, bool option_key) override {
    add(fmt::format("dropped {} [{}]", int(option_key), paths ? paths : "(null)"));
  }
};

class GtkShellFiles : public GtkShellSuite {};

// A window at (600, 0) that drags `uris` as a "text/uri-list" (main thread).
GtkWidget* drag_source(const std::vector<std::string>& uris) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
  gtk_window_move(GTK_WINDOW(window), 600, 0);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  auto* held = new std::vector<std::string>(uris);
  g_object_set_data_full(G_OBJECT(box), "uris", held, [](gpointer p) { delete static_cast<std::vector<std::string>*>(p); });
  g_signal_connect(box, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget* w, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
                     auto* list = static_cast<std::vector<std::string>*>(g_object_get_data(G_OBJECT(w), "uris"));
                     std::vector<gchar*> pointers;
                     for (auto& u : *list) pointers.push_back(u.data());
                     pointers.push_back(nullptr);
                     gtk_selection_data_set_uris(data, pointers.data());
                   }),
                   nullptr);
  gtk_widget_show_all(window);
  return window;
}

TEST_F(GtkShellFiles, FilesDraggedOntoTheContentReachTheCoreAsPathLines) {
  FilesRecordingCore core;
  GtkWindowShell shell(core, places);
  run_shell(shell, QSCallbacks{}, [&] { core.add("ready"); }, [&] {
    GtkWidget* source = on_main([] {
      return drag_source({"file:///tmp/one.txt", "http://example.com/not-a-file", "file://localhost/tmp/two%20words",
                          "file://elsewhere/tmp/three"});
    });
    ASSERT_TRUE(test::eventually([&] { return on_main([&] { return bool(gtk_widget_get_mapped(source)); }); }));
    auto injector = linux_x11::XTestInjector::open(xvfb_->display());
    ASSERT_TRUE(injector) << injector.error().to_string();
    const auto [ox, oy] = content_origin(shell);
    const auto [sx, sy] = on_main([&] {
      int x = 0, y = 0;
      gdk_window_get_origin(gtk_widget_get_window(source), &x, &y);
      return std::pair(x + 60, y + 60);
    });
    auto mouse = [&](MouseEventType type, int x, int y) {
      MouseEvent e;
      e.type = type;
      e.x = x;
      e.y = y;
      ASSERT_TRUE((*injector)->post_mouse(e));
    };
    // Press on the source, move over the content in steps (each one waits
    // for GTK to see it), release there.
    auto drag = [&](bool alt) {
      mouse(MouseEventType::Moved, sx, sy);
      on_main([] {});
      mouse(MouseEventType::LeftDown, sx, sy);
      on_main([] {});
      for (int i = 1; i <= 10; ++i) {
        mouse(MouseEventType::LeftDragged, sx + (ox + 200 - sx) * i / 10, sy + (oy + 150 - sy) * i / 10);
        on_main([] {});
      }
      constexpr std::uint16_t kOptionLeft = 58;
      if (alt) {
        ASSERT_TRUE((*injector)->key(kOptionLeft, true));
      }
      mouse(MouseEventType::LeftDragged, ox + 201, oy + 151);
      on_main([] {});
      mouse(MouseEventType::LeftUp, ox + 201, oy + 151);
      on_main([] {});
      if (alt) {
        ASSERT_TRUE((*injector)->key(kOptionLeft, false));
      }
    };
    drag(false);
    ASSERT_TRUE(test::eventually([&] { return core.saw("dropped 0 [/tmp/one.txt\n/tmp/two words]"); }))
        << fmt::format("{}", fmt::join(core.events(), " | "));
    drag(true);
    ASSERT_TRUE(test::eventually([&] { return core.saw("dropped 1 [/tmp/one.txt\n/tmp/two words]"); }))
        << fmt::format("{}", fmt::join(core.events(), " | "));
    // A core that refuses files hears of no drop.
    core.accepts = false;
    drag(false);
    on_main([] {});
    EXPECT_EQ(core.events().size(), 3u);
    on_main([&] { gtk_widget_destroy(source); });
  });
}

TEST_F(GtkShellFiles, ADropNamingNoLocalPathIsRefused) {
  FilesRecordingCore core;
  GtkWindowShell shell(core, places);
  run_shell(shell, QSCallbacks{}, nullptr, [&] {
    EXPECT_FALSE(on_main([&] { return shell.drop_uri_list("http://example.com/a\r\nfile://elsewhere/b\r\n"); }));
    EXPECT_TRUE(on_main([&] { return shell.drop_uri_list("file:///a\r\nfile:///b\r\nfile:///c\r\n"); }));
    EXPECT_EQ(core.events(), (std::vector<std::string>{"dropped 0 [/a\n/b\n/c]"}));
  });
}

TEST_F(GtkShellFiles, TheFilePanelGivesTheChosenPathsOrNoneWhenCancelled) {
  FilesRecordingCore core;
  GtkWindowShell shell(core, places);
  const std::string one = dir.path("one.txt"), two = dir.path("two.txt");
  std::ofstream(one) << "1";
  std::ofstream(two) << "2";
  run_shell(shell, QSCallbacks{}, nullptr, [&] {
    auto choose = [&] { return choose_files_later(shell); };
    // Cancelled.
    auto cancelled = choose();
    ASSERT_TRUE(test::eventually([&] { return on_main([&] { return shell.file_panel() != nullptr; }); }));
    EXPECT_EQ(on_main([&] { return std::string(gtk_window_get_title(GTK_WINDOW(shell.file_panel()))); }),
              "Files to send to the remote computer (4 GB each, up to 20 files)");
    on_main([&] { gtk_dialog_response(GTK_DIALOG(shell.file_panel()), GTK_RESPONSE_CANCEL); });
    EXPECT_EQ(cancelled.get(), std::nullopt);

    // A file chosen and sent (several may be chosen at once).
    auto sent = choose();
    ASSERT_TRUE(test::eventually([&] { return on_main([&] { return shell.file_panel() != nullptr; }); }));
    on_main([&] {
      GtkFileChooser* panel = GTK_FILE_CHOOSER(shell.file_panel());
      gtk_file_chooser_set_current_folder(panel, dir.root().c_str());
    });
    ASSERT_TRUE(test::eventually([&] {
      return on_main([&] {
        GtkFileChooser* panel = GTK_FILE_CHOOSER(shell.file_panel());
        EXPECT_TRUE(gtk_file_chooser_get_select_multiple(panel));
        gtk_file_chooser_select_filename(panel, two.c_str());
        GSList* chosen = gtk_file_chooser_get_filenames(panel);
        const bool picked = g_slist_length(chosen) == 1 && two == static_cast<const char*>(chosen->data);
        g_slist_free_full(chosen, g_free);
        return picked;
      });
    }));
    on_main([&] { gtk_dialog_response(GTK_DIALOG(shell.file_panel()), GTK_RESPONSE_ACCEPT); });
    const auto paths = sent.get();
    ASSERT_TRUE(paths);
    EXPECT_EQ(*paths, two);
  });
}

// The pasteboard's files need no window.
TEST(GtkShellPasteboard, ThePasteboardsFilesAsAJsonArrayOfPaths) {
  FilesRecordingCore core;
  GtkWindowShell shell(core);
  EXPECT_EQ(shell.qs_clipboard_files(), nullptr);  // no pasteboard attached
  EXPECT_FALSE(shell.qs_clipboard_has_files());
  auto pasteboard = std::make_shared<fake::MemoryPasteboard>();
  shell.attach_pasteboard(pasteboard);
  auto files = [&]() -> std::optional<std::string> {
    char* text = shell.qs_clipboard_files();
    if (!text) return std::nullopt;
    std::string out = text;
    qs_free_bytes(text);
    return out;
  };
  EXPECT_EQ(files(), "[]");
  const std::int64_t before = shell.qs_clipboard_change_count();
  pasteboard->set(fake::PasteboardContent::with_files({"file:///tmp/a.txt", "file://localhost/tmp/b%20c"}));
  EXPECT_NE(shell.qs_clipboard_change_count(), before);
  EXPECT_TRUE(shell.qs_clipboard_has_files());
  EXPECT_EQ(files(), R"(["/tmp/a.txt","/tmp/b c"])");
  // One entry that claims a file but names none spoils the whole list.
  pasteboard->set(fake::PasteboardContent::with_files({"file:///tmp/a.txt", "https://example.com/b"}));
  EXPECT_EQ(files(), std::nullopt);
  pasteboard->set(fake::PasteboardContent::with_text("words"));
  EXPECT_FALSE(shell.qs_clipboard_has_files());
}

}  // namespace
}  // namespace qs::platform::linux_impl
