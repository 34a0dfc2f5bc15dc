// Files reaching the GTK window under an Xvfb server of the test's own: a
// real drag of a file list from another window of this process onto the
// content (the core hears the local paths one a line, Alt as the Option
// flag, nothing while it refuses files nor of drags without local files),
// and the file panel, chosen from or cancelled.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <fmt/format.h>

#include "platform/fake/pasteboard.h"
#include "platform/linux/gtk_window_shell.h"
#include "platform/linux/uri_list.h"
#include "platform/linux/xtest_injector.h"
#include "tests/platform/gtk_drag.h"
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

TEST_F(GtkShellFiles, FilesDraggedOntoTheContentReachTheCoreAsPathLines) {
  FilesRecordingCore core;
  GtkWindowShell shell(core, places);
  run_shell(shell, QSCallbacks{}, [&] { core.add("ready"); }, [&] {
    GtkWidget* source = on_main([] {
      return drag_source({.uris = {"file:///tmp/one.txt", "http://example.com/not-a-file",
                                   "file://localhost/tmp/two%20words", "file://elsewhere/tmp/three"}});
    });
    auto injector = linux_x11::XTestInjector::open(xvfb_->display());
    ASSERT_TRUE(injector) << injector.error().to_string();
    const auto [ox, oy] = content_origin(shell);
    const auto drag = [&](bool taken, bool alt) { drag_onto(**injector, source, {ox + 200, oy + 150}, taken, alt); };
    drag(true, false);
    ASSERT_TRUE(test::eventually([&] { return core.saw("dropped 0 [/tmp/one.txt\n/tmp/two words]"); }))
        << fmt::format("{}", fmt::join(core.events(), " | "));
    drag(true, true);
    ASSERT_TRUE(test::eventually([&] { return core.saw("dropped 1 [/tmp/one.txt\n/tmp/two words]"); }))
        << fmt::format("{}", fmt::join(core.events(), " | "));
    // A core that refuses files hears of no drop.
    core.accepts = false;
    drag(false, false);
    EXPECT_EQ(core.events().size(), 3u);
    on_main([&] { gtk_widget_destroy(source); });

    // Nor does it of a list that names no local file, or of text; the
    // files dropped after them are the next thing it hears.
    core.accepts = true;
    for (const DragOffer& offer : {DragOffer{.uris = {"http://example.com/a", "file://elsewhere/b"}},
                                   DragOffer{.text = "/tmp/one.txt"}}) {
      GtkWidget* other = on_main([&] { return drag_source(offer); });
      drag_onto(**injector, other, {ox + 200, oy + 150}, false);
      on_main([&] { gtk_widget_destroy(other); });
    }
    EXPECT_EQ(core.events().size(), 3u);
    source = on_main([] { return drag_source({.uris = {"file:///tmp/last"}}); });
    drag_onto(**injector, source, {ox + 200, oy + 150}, true);
    ASSERT_TRUE(test::eventually([&] { return core.events().size() == 4; }));
    EXPECT_EQ(core.events().back(), "dropped 0 [/tmp/last]");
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
