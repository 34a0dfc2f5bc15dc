// The live app as a program under an Xvfb server of the test's own: one copy
// per user (a second copy hands "show" to the first and ends; a lock left by
// an ended copy blocks nothing; a runtime folder open to others is refused),
// SIGTERM ends it as a log-out, stopping its host agent; account links given
// to it or to a second copy are finished, viewer links each start a viewer
// and an update link shows the window and checks; the main window is read back from
// the screen; the test-control socket lists what the app shows and answers
// it. In-process: the GTK shell's status menu as a GtkMenu (no tray
// host answers under Xvfb), its window hidden on close, and its alerts with
// their Return and Escape keys. The fake host in a temporary bundle answers the status and
// plays the agent.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "menubar/ui/diagnostics.h"
#include "menubar/ui/gtk_host.h"
#include "menubar/ui/sheet.h"
#include "platform/linux/gtk_app_shell.h"
#include "platform/linux/single_instance.h"
#include "platform/linux/test_control.h"
#include "tests/menubar/services/bundle.h"
#include "tests/menubar/ui/gtk_suite.h"
#include "tests/support/temp_folder.h"

namespace qs::menubar {
namespace {

using namespace std::chrono_literals;

using bundle_test::kLinkedStatus;

using gtk_test::ended;
using gtk_test::pump_until;

class LiveProgram : public gtk_test::GtkSuite {
 protected:
  static void SetUpTestSuite() {
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // No session bus: the indicator finds no tray host and says so.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    GtkSuite::SetUpTestSuite();
  }
  void SetUp() override {
    GtkSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bundle_.scenario(std::string("[status --json]\nout=") + kLinkedStatus +
                     "\n[run --background]\nwait_signal=1\n[*]\nexit=0\n");
    std::filesystem::copy_file(QS_APP_PROGRAM, app_);
    std::filesystem::permissions(app_, std::filesystem::perms::owner_all);
    std::ofstream(bundle_.bundle().root() + "/Contents/version") << "0.1.87\n";
    std::filesystem::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
  }
  // A copy still running ends as at a log-out, stopping its host agent;
  // one that does not is killed.
  void TearDown() override {
    for (auto& c : copies_) {
      if (c.reaped()) continue;
      (void)c.signal(SIGTERM);
      if (!ended(c)) {
        (void)c.signal(SIGKILL);
        (void)c.wait();
      }
    }
  }

  // Starts a copy of the app from the bundle; at sign-in when asked.
  Child& start(bool at_login, std::vector<std::string> args = {}) {
    SpawnOptions o;
    o.argv = {app_};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.search_path = false;
    o.env = environment_with({{"XDG_RUNTIME_DIR", runtime_},
                              {"HOME", home_},
                              {"XDG_CONFIG_HOME", home_ + "/.config"},
                              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home_ + "/no-bus"},
                              {"QUILLSTONE_AT_LOGIN", at_login ? std::optional<std::string>("1") : std::nullopt},
                              {"QUILLSTONE_TEST_CONTROL", control_}});
    auto child = spawn(o);
    EXPECT_TRUE(child) << child.error().to_string();
    copies_.push_back(std::move(*child));
    return copies_.back();
  }
  std::size_t runs_of(const std::string& args) const {
    std::size_t n = 0;
    for (auto& r : bundle_.records()) n += r["args"] == args;
    return n;
  }
  // Pixels that are not the black root window inside the screen's middle
  // 600 by 400 points, where the centred window lies.
  static std::size_t lit_in_middle(const char* keep = nullptr) {
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), 0, 0, 1280, 800);
    if (!shot) return 0;
    if (keep) gdk_pixbuf_save(shot, keep, "png", nullptr, nullptr);
    const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    std::size_t lit = 0;
    for (int y = 200; y < 600; ++y)
      for (int x = 340; x < 940; ++x) {
        const guchar* p = pixels + y * stride + x * channels;
        lit += p[0] + p[1] + p[2] > 30;
      }
    g_object_unref(shot);
    return lit;
  }

  bundle_test::TestBundle bundle_;
  std::string app_ = bundle_.macos() + "/Quillstone";
  std::string runtime_ = bundle_.path("runtime");
  std::string home_ = bundle_.path("home");
  std::deque<Child> copies_;  // references stay valid as copies start
  std::optional<std::string> control_;  // the test-control socket the copies open
};

TEST_F(LiveProgram, ASecondCopyShowsTheFirstAndSigtermEndsItAsALogOut) {
  // A lock and a socket file left by a copy that ended block nothing.
  std::filesystem::create_directories(runtime_ + "/quillstone");
  ::chmod((runtime_ + "/quillstone").c_str(), 0700);
  std::ofstream(runtime_ + "/quillstone/app.lock") << "";
  std::ofstream(runtime_ + "/quillstone/app.sock") << "stale";

  // Started at sign-in, linked and allowed: the host agent starts and the
  // window stays hidden (the first-window decision is taken with the start).
  Child& first = start(true);
  ASSERT_TRUE(test::eventually([&] { return runs_of("run --background") == 1; }))
      << "the first copy did not start its host agent";
  EXPECT_EQ(lit_in_middle(), 0u);

  // A second copy hands "show" over and ends; the first shows its window.
  Child& second = start(false);
  const auto second_end = ended(second);
  ASSERT_TRUE(second_end);
  EXPECT_TRUE(second_end->success()) << second_end->to_string();
  const char* keep = std::getenv("QS_KEEP_SCREENSHOT");
  EXPECT_TRUE(test::eventually([&] { return lit_in_middle() > 100000; }));
  if (keep) lit_in_middle(keep);
  // A copy started for a link hands it over the same way and ends.
  Child& third = start(false, {"QUILLSTONE://connect?id=7"});
  const auto third_end = ended(third);
  ASSERT_TRUE(third_end);
  EXPECT_TRUE(third_end->success()) << third_end->to_string();
  EXPECT_EQ(runs_of("run --background"), 1u);  // the later copies started nothing

  // SIGTERM is the end of the session: no question, the agent stopped, the
  // app ends with status 0.
  pid_t agent = 0;
  for (auto& r : bundle_.records())
    if (r["args"] == "run --background") agent = std::stoi(r["pid"]);
  ASSERT_TRUE(first.signal(SIGTERM));
  const auto first_end = ended(first);
  ASSERT_TRUE(first_end);
  EXPECT_TRUE(first_end->success()) << first_end->to_string();
  EXPECT_NE(::kill(agent, 0), 0);  // reaped by the app before it ended

  // The place is free again: a new copy takes it.
  start(true);
  EXPECT_TRUE(test::eventually([&] { return runs_of("run --background") == 2; }));
}

TEST_F(LiveProgram, AnAccountLinkGivenToASecondCopyIsFinishedByTheFirst) {
  bundle_.scenario(std::string("[status --json]\nout=") + kLinkedStatus +
                   "\n[run --background]\nwait_signal=1\n[link finish --json]\nread_stdin=1\nexit=0\n[*]\nexit=0\n");
  // A first copy started for a link finishes it once launched.
  Child& first = start(true, {"quillstone-host://link?code=first"});
  ASSERT_TRUE(test::eventually([&] { return runs_of("link finish --json") == 1; }));
  const std::string link = "QUILLSTONE-HOST://link?code=qslink_c&state=s";
  Child& second = start(false, {link});
  const auto second_end = ended(second);
  ASSERT_TRUE(second_end);
  EXPECT_TRUE(second_end->success()) << second_end->to_string();
  ASSERT_TRUE(test::eventually([&] { return runs_of("link finish --json") == 2; }));
  std::vector<std::string> inputs;
  for (auto& r : bundle_.records())
    if (r["args"] == "link finish --json") inputs.push_back(r["stdin"]);
  EXPECT_EQ(inputs, (std::vector<std::string>{"quillstone-host://link?code=first\\n", link + "\\n"}));
  EXPECT_FALSE(first.reaped());
}

TEST_F(LiveProgram, ViewerAndUpdateLinksGivenToASecondCopyAreRoutedByTheFirst) {
  bundle_.scenario(std::string("[status --json]\nout=") + kLinkedStatus +
                   "\n[run --background]\nwait_signal=1\n[update check --json]\nout={}\n[*]\nexit=0\n");
  // A viewer in the bundle that keeps its arguments and what it reads.
  const std::string viewer_dir = bundle_.bundle().root() + "/Contents/Helpers/Quillstone Viewer.app/Contents/MacOS";
  std::filesystem::create_directories(viewer_dir);
  const std::string seen = bundle_.path("viewer-");
  std::ofstream(viewer_dir + "/quillstone-client")
      << "#!/bin/sh\nprintf '%s|' \"$@\" > \"" << seen << "args.$$\"\ncat > \"" << seen << "in.$$\"\nmv \"" << seen
      << "in.$$\" \"" << seen << "done.$$\"\n";
  std::filesystem::permissions(viewer_dir + "/quillstone-client", std::filesystem::perms::owner_all);
  auto viewer_inputs = [&] {
    std::vector<std::string> inputs;
    for (auto& e : std::filesystem::directory_iterator(bundle_.path("")))
      if (e.path().filename().string().starts_with("viewer-done.")) {
        std::ifstream in(e.path());
        inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    return inputs;
  };

  // Started at sign-in with the window hidden; its own viewer link goes to a
  // viewer at once.
  Child& first = start(true, {"quillstone://connect?id=1"});
  ASSERT_TRUE(test::eventually([&] { return runs_of("run --background") == 1; }));
  ASSERT_TRUE(test::eventually([&] { return viewer_inputs().size() == 1; }));
  EXPECT_EQ(lit_in_middle(), 0u);

  // A second copy's viewer link takes the same way; the window stays hidden.
  Child& second = start(false, {"QUILLSTONE://CONNECT?id=2"});
  const auto second_end = ended(second);
  ASSERT_TRUE(second_end);
  EXPECT_TRUE(second_end->success()) << second_end->to_string();
  ASSERT_TRUE(test::eventually([&] { return viewer_inputs().size() == 2; }));
  auto inputs = viewer_inputs();
  std::sort(inputs.begin(), inputs.end());
  EXPECT_EQ(inputs, (std::vector<std::string>{"QUILLSTONE://CONNECT?id=2\n", "quillstone://connect?id=1\n"}));
  for (auto& e : std::filesystem::directory_iterator(bundle_.path("")))
    if (e.path().filename().string().starts_with("viewer-args.")) {
      std::ifstream in(e.path());
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "--link-stdin|");
    }
  EXPECT_EQ(lit_in_middle(), 0u);

  // A second copy's update link brings the window forward and checks.
  const std::size_t checks = runs_of("update check --json");
  Child& third = start(false, {"quillstone-host://update"});
  const auto third_end = ended(third);
  ASSERT_TRUE(third_end);
  EXPECT_TRUE(third_end->success()) << third_end->to_string();
  EXPECT_TRUE(test::eventually([&] { return runs_of("update check --json") == checks + 1; }));
  EXPECT_TRUE(test::eventually([&] { return lit_in_middle() > 100000; }));
  EXPECT_FALSE(first.reaped());
}

TEST_F(LiveProgram, TheTestControlSocketListsWhatIsShownAndAnswersTheQuitQuestion) {
  const std::string folder = bundle_.path("control");
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  control_ = folder + "/control.sock";
  auto ask = [&](const std::string& verb, const std::string& argument = {}) {
    auto answer = platform::linux_impl::ask_test_control(*control_, {verb, argument});
    return answer ? *answer : "failed: " + answer.error().to_string();
  };
  Child& app = start(false);
  ASSERT_TRUE(test::eventually([&] { return runs_of("run --background") == 1; }));
  ASSERT_TRUE(test::eventually([&] { return ask("list") == "window Quillstone\n"; })) << ask("list");

  // Quit from the status menu asks, as the agent runs; Cancel keeps all.
  EXPECT_EQ(ask("menu", "Quit Quillstone"), "ok\n");
  const std::string question = "alert Quit Quillstone?\tQuit\tCancel\n";
  EXPECT_EQ(ask("list"), "window Quillstone\n" + question);
  EXPECT_EQ(ask("press", "Later"), "error: no open alert has the button \"Later\"\n");
  EXPECT_EQ(ask("press", "Cancel"), "ok\n");
  EXPECT_EQ(ask("list"), "window Quillstone\n");
  EXPECT_EQ(ask("menu", "No Such Item"), "error: the status menu has no enabled item \"No Such Item\"\n");
  EXPECT_EQ(ask("sheet", "save"), "error: no sheet is open\n");
  // The settings sheet opened from the window's control, then cancelled.
  EXPECT_EQ(ask("click", "No Such Control"), "error: the window has no enabled control \"No Such Control\"\n");
  ASSERT_TRUE(test::eventually([&] { return ask("click", "Advanced\u2026") == "ok\n"; }));
  EXPECT_TRUE(test::eventually([&] { return ask("list") == "window Quillstone\nsheet Advanced streaming settings\n"; }))
      << ask("list");
  EXPECT_EQ(ask("sheet", "cancel"), "ok\n");
  EXPECT_TRUE(test::eventually([&] { return ask("list") == "window Quillstone\n"; })) << ask("list");
  EXPECT_EQ(ask("Quit"), "error: unknown verb \"Quit\"\n");
  EXPECT_FALSE(app.reaped());

  // Quit this time: the agent is stopped and the app ends well.
  EXPECT_EQ(ask("menu", "Quit Quillstone"), "ok\n");
  EXPECT_EQ(ask("press", "Quit"), "ok\n");
  const auto end = ended(app);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->success()) << end->to_string();
  EXPECT_FALSE(std::filesystem::exists(*control_));
}

TEST_F(LiveProgram, ARuntimeFolderOpenToOthersIsRefused) {
  std::filesystem::create_directories(runtime_ + "/quillstone");
  ::chmod((runtime_ + "/quillstone").c_str(), 0755);
  Child& copy = start(false);
  const auto end = ended(copy);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 1);
  EXPECT_EQ(runs_of("status --json"), 0u);
}

TEST(InstanceRequest, LinesOfShowAndLinks) {
  using platform::linux_impl::InstanceMessage;
  EXPECT_EQ(platform::linux_impl::instance_request({}), "show\n");
  EXPECT_EQ(platform::linux_impl::instance_request({"quillstone://connect?a=1", "bad\nlink"}),
            "link quillstone://connect?a=1\n");
  const std::pair<std::string, std::vector<InstanceMessage>> cases[] = {
      {"show\n", {{true, {}}}},
      {"show", {}},  // no line feed: not whole
      {"link quillstone-host://link?x=1\nshow\n", {{false, "quillstone-host://link?x=1"}, {true, {}}}},
      {"link \nSHOW\nshow now\n\n", {}},
      {std::string("link a\0b\n", 9), {{false, std::string("a\0b", 3)}}},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(platform::linux_impl::read_instance_request(bytes), want);
}

// ---- The GTK shell in this process ----

TEST_F(LiveProgram, TheShellsMenuIsAGtkMenuAndItsWindowHidesOnClose) {
  GtkWidget* content = gtk_drawing_area_new();
  int fits = 0, ended_loop = 0;
  platform::linux_impl::GtkAppShell shell(content, [&] { ++fits; }, [&] { ++ended_loop; });
  std::vector<int> chosen;
  shell.events.menu_chosen = [&](int tag) { chosen.push_back(tag); };
  int opening = 0;
  shell.events.menu_opening = [&] { ++opening; };
  shell.menu_add(false);
  shell.menu_add(true);
  shell.menu_add(false);
  shell.menu_set(0, "Quillstone is online", false, std::nullopt);
  shell.menu_set(2, "Open Quillstone", true, 0);
  EXPECT_TRUE(shell.menu_separator_at(1));
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell.menu()));
  ASSERT_EQ(g_list_length(children), 3u);
  auto* info = GTK_MENU_ITEM(g_list_nth_data(children, 0));
  auto* open = GTK_MENU_ITEM(g_list_nth_data(children, 2));
  g_list_free(children);
  EXPECT_STREQ(gtk_menu_item_get_label(info), "Quillstone is online");
  EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(info)));
  EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(open)));
  gtk_menu_item_activate(open);
  gtk_menu_item_activate(info);  // a line of information sends nothing
  EXPECT_EQ(chosen, std::vector<int>{0});
  // Items set again stay the same widgets.
  shell.menu_set(2, "Open Quillstone again", true, 5);
  gtk_menu_item_activate(open);
  EXPECT_EQ(chosen, (std::vector<int>{0, 5}));
  gtk_widget_show(shell.menu());
  EXPECT_EQ(opening, 1);
  gtk_widget_hide(shell.menu());

  // The window: shown, closed by its close button only hidden.
  shell.content_changed();
  EXPECT_EQ(fits, 1);
  shell.set_window_frame({100, 80, 600, 300});
  shell.show_window();
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(shell.window()); }));
  EXPECT_TRUE(pump_until([&] {
    return gtk_widget_get_allocated_width(content) == 600 && gtk_widget_get_allocated_height(content) == 300;
  }));
  gtk_window_close(GTK_WINDOW(shell.window()));
  EXPECT_TRUE(pump_until([&] { return !shell.window_visible(); }));
  shell.show_window();
  EXPECT_TRUE(shell.window_visible());

  // An alert answers with the chosen button's index.
  std::optional<int> answer;
  shell.ask({"Quit Quillstone?", "This computer will be offline until you open Quillstone again.", {"Quit", "Cancel"}},
            [&](int b) { answer = b; });
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(pump_until([&] {
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t; t = t->next)
      if (GTK_IS_MESSAGE_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data))) dialog = GTK_WIDGET(t->data);
    g_list_free(tops);
    return dialog != nullptr;
  }));
  gtk_dialog_response(GTK_DIALOG(dialog), 1);
  EXPECT_EQ(answer, 1);
  shell.terminate();
  EXPECT_EQ(ended_loop, 1);
}

TEST_F(LiveProgram, OpenAlertsAreListedAndPressedByTitleAndMenuItemsChosenByTitle) {
  platform::linux_impl::GtkAppShell shell(gtk_drawing_area_new(), [] {}, [] {});
  std::vector<int> chosen;
  shell.events.menu_chosen = [&](int tag) { chosen.push_back(tag); };
  shell.menu_add(false);
  shell.menu_add(false);
  shell.menu_set(0, "Quillstone is online", false, std::nullopt);
  shell.menu_set(1, "Check for Updates…", true, 7);
  EXPECT_FALSE(shell.choose_menu_item("Quillstone is online"));  // not enabled
  EXPECT_FALSE(shell.choose_menu_item("Check"));
  EXPECT_TRUE(shell.choose_menu_item("Check for Updates…"));
  EXPECT_EQ(chosen, std::vector<int>{7});

  std::vector<std::pair<char, int>> answers;
  shell.ask({"First?", "", {"Yes", "Cancel"}}, [&](int b) { answers.push_back({'a', b}); });
  shell.ask({"Second?", "more", {"Update", "Cancel"}}, [&](int b) { answers.push_back({'b', b}); });
  auto messages = [&] {
    std::vector<std::string> out;
    for (const auto& a : shell.open_alerts()) out.push_back(a.message);
    return out;
  };
  EXPECT_EQ(messages(), (std::vector<std::string>{"First?", "Second?"}));
  // The front-most alert having the button answers; the one below stays.
  EXPECT_TRUE(shell.press_alert_button("Cancel"));
  EXPECT_FALSE(shell.press_alert_button("Update"));
  EXPECT_FALSE(shell.press_alert_button("Later"));
  EXPECT_EQ(messages(), std::vector<std::string>{"First?"});
  EXPECT_TRUE(shell.press_alert_button("Yes"));
  EXPECT_EQ(answers, (std::vector<std::pair<char, int>>{{'b', 1}, {'a', 0}}));
  EXPECT_TRUE(messages().empty());
  // An alert still open when the shell goes is dropped unanswered.
  shell.ask({"Third?", "", {"OK"}}, [&](int b) { answers.push_back({'c', b}); });
}

// A key pressed and released on `top`'s window from the keyboard.
void press_key(GtkWidget* top, guint keyval) {
  GdkDisplay* display = gdk_display_get_default();
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(top)));
    e->key.send_event = TRUE;
    e->key.time = GDK_CURRENT_TIME;
    e->key.keyval = keyval;
    e->key.hardware_keycode = count > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
    gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
  g_free(keys);
}

TEST_F(LiveProgram, AlertKeysPressTheAlertsOwnButtons) {
  GtkWidget* content = gtk_drawing_area_new();
  platform::linux_impl::GtkAppShell shell(content, [] {}, [] {});
  shell.show_window();
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(shell.window()); }));
  struct Row {
    guint key;
    bool unlink_question;  // Return and Escape on Cancel, Unlink destructive
    int answer;
  };
  for (const Row& row : {Row{GDK_KEY_Return, true, 1}, Row{GDK_KEY_Escape, true, 1}, Row{GDK_KEY_Return, false, 0},
                         Row{GDK_KEY_Escape, false, -1}}) {
    SCOPED_TRACE(std::to_string(row.key) + (row.unlink_question ? " unlink" : " quit"));
    platform::ShellAlert alert("Unlink this computer?", "Studio will be removed.", {"Unlink", "Cancel"});
    if (row.unlink_question) {
      alert.return_button = 1;
      alert.cancel_button = 1;
      alert.destructive_button = 0;
    }
    std::optional<int> answer;
    shell.ask(alert, [&](int b) { answer = b; });
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(pump_until([&] {
      GList* tops = gtk_window_list_toplevels();
      for (GList* t = tops; t; t = t->next)
        if (GTK_IS_MESSAGE_DIALOG(t->data) && gtk_widget_get_mapped(GTK_WIDGET(t->data))) dialog = GTK_WIDGET(t->data);
      g_list_free(tops);
      return dialog != nullptr;
    }));
    if (const char* keep = std::getenv("QS_KEEP_ALERT_SCREENSHOT"); keep && row.unlink_question) {
      pump_until([] { return false; }, std::chrono::milliseconds(300));  // drawn
      lit_in_middle(keep);
    }
    GtkWidget* unlink = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0);
    EXPECT_EQ(gtk_style_context_has_class(gtk_widget_get_style_context(unlink), GTK_STYLE_CLASS_DESTRUCTIVE_ACTION),
              row.unlink_question);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(shell.window()));
    press_key(dialog, row.key);
    ASSERT_TRUE(pump_until([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, row.answer);
  }
}

TEST_F(LiveProgram, PaintedWindowsCloseByTheirButtonOrByThemselves) {
  // The sheet over a parent: its close button finishes it unsaved.
  GtkWidget* parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  HostStatus status;
  AdvancedSheet sheet(status, false);
  std::optional<std::optional<std::vector<std::string>>> closed;
  sheet.on_close = [&](std::optional<std::vector<std::string>> words) { closed = std::move(words); };
  {
    GtkPaintedWindow top(sheet.window(), std::string(AdvancedSheet::kTitle), GTK_WINDOW(parent),
                         [&] { return sheet.open(); }, [&] { sheet.finish(false); });
    top.present();
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(top.top()); }));
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(top.top())));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(top.top())), GTK_WINDOW(parent));
    gtk_window_close(GTK_WINDOW(top.top()));
    EXPECT_TRUE(pump_until([&] { return !top.visible(); }));
    ASSERT_TRUE(closed.has_value());
    EXPECT_FALSE(closed->has_value());
  }

  // The diagnostics window closes itself (as on Escape): its top-level
  // hides.
  DiagnosticsOperations ops;
  ops.summary = [] { return std::string("Quillstone 0.1.87"); };
  ops.log_path = [] { return std::optional<std::string>(); };
  ops.can_check_capture = [] { return false; };
  ops.run_capture = [](std::function<void(std::string)>) {};
  auto diagnostics = DiagnosticsWindow::create(std::move(ops));
  diagnostics->present();
  GtkPaintedWindow top(diagnostics->window(), std::string(DiagnosticsWindow::kTitle), nullptr,
                       [&] { return diagnostics->is_open(); }, [&] { diagnostics->close(); });
  top.present();
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(top.top()); }));
  diagnostics->close();
  EXPECT_TRUE(pump_until([&] { return !top.visible(); }));
  gtk_widget_destroy(parent);
}

}  // namespace
}  // namespace qs::menubar
