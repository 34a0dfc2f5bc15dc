// The session window's test-control socket against the real GTK window
// under an Xvfb server of the test's own: the file panel chosen from with
// file URIs (bad lists refused with an error, the panel left open) or
// cancelled, and the alerts and the connection-failed sheet listed front
// to back and answered by their buttons.
#include "platform/linux/window_control.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <optional>
#include <string>

#include "platform/linux/uri_list.h"
#include "tests/platform/gtk_main_thread.h"
#include "tests/platform/gtk_shell_suite.h"
#include "tests/support/env_guard.h"
#include "tests/support/eventually.h"

namespace qs::platform::linux_impl {
namespace {

class ControlledWindow : public GtkShellSuite {
 protected:
  void SetUp() override {
    GtkShellSuite::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(::mkdir(dir.path("control").c_str(), 0700), 0);
    socket_ = dir.path("control/window");
    env_.set(kWindowControlVariable, socket_);
  }

  // Opens the socket for `shell` on the main thread once its window runs.
  std::function<void()> open_control(GtkWindowShell& shell) {
    return [this, &shell] {
      auto control = WindowControl::from_environment(shell);
      ASSERT_TRUE(control) << control.error().to_string();
      ASSERT_TRUE(*control);
      control_ = std::move(*control);
    };
  }

  std::string ask(const std::string& verb, const std::string& argument = "") {
    auto answer = ask_test_control(socket_, {verb, argument});
    return answer ? *answer : "(no answer: " + answer.error().to_string() + ")";
  }

  EnvGuard env_;
  std::string socket_;
  std::unique_ptr<WindowControl> control_;
};

// Whatever dialog or panel a failed check leaves open is answered at the
// end, so that the calls waiting on it come back.
struct AnswerLeftovers {
  GtkWindowShell& shell;
  ~AnswerLeftovers() {
    on_main([&] {
      shell.answer_file_panel(std::nullopt);
      for (GtkWidget* dialog : std::vector<GtkWidget*>(shell.open_dialogs()))
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
      return 0;
    });
  }
};

// The core's word for a menu item or the sheet's "Try Again".
struct MenuRecord : RecordedLines {};

QSCallbacks recording(MenuRecord& record) {
  QSCallbacks callbacks;
  callbacks.context = &record;
  callbacks.on_menu = [](void* c, std::uint32_t tag, bool on) {
    static_cast<MenuRecord*>(c)->add("menu " + std::to_string(tag) + " " + std::to_string(int(on)));
  };
  return callbacks;
}

TEST_F(ControlledWindow, TheFilePanelIsChosenFromOrCancelled) {
  WindowCore core;
  GtkWindowShell shell(core, places);
  const std::string one = dir.path("one.txt"), two = dir.path("two words.txt");
  std::ofstream(one) << "1";
  std::ofstream(two) << "2";
  run_shell(shell, QSCallbacks{}, open_control(shell), [&] {
    ASSERT_TRUE(control_);
    EXPECT_EQ(ask("panel", "cancel"), "error: no file panel is open\n");
    auto choose = [&] { return choose_files_later(shell); };
    auto sent = choose();
    const AnswerLeftovers leftovers{shell};
    ASSERT_TRUE(test::eventually([&] { return ask("list").find("\npanel ") != std::string::npos; }));
    EXPECT_EQ(ask("list"), "window Quillstone\npanel Files to send to the remote computer (4 GB each, up to 20 files)\n");
    // Lists that do not name existing files leave the panel open.
    const std::string refused[] = {
        "choose http://127.0.0.1/one.txt",       "choose file://elsewhere" + one,
        "choose " + file_uri_of(dir.path("none")), "choose " + file_uri_of(dir.root()),
        "choose " + file_uri_of(one) + "  " + file_uri_of(two), "choose",
        "open " + file_uri_of(one),
    };
    for (const auto& argument : refused) EXPECT_EQ(ask("panel", argument).rfind("error: ", 0), 0u) << argument;
    EXPECT_NE(ask("list").find("\npanel "), std::string::npos);
    EXPECT_EQ(ask("panel", "choose " + file_uri_of(one) + " " + file_uri_of(two)), "ok\n");
    EXPECT_EQ(sent.get(), one + "\n" + two);
    EXPECT_EQ(ask("list"), "window Quillstone\n");

    auto cancelled = choose();
    const AnswerLeftovers more_leftovers{shell};
    ASSERT_TRUE(test::eventually([&] { return on_main([&] { return shell.file_panel() != nullptr; }); }));
    EXPECT_EQ(ask("panel", "cancel"), "ok\n");
    EXPECT_EQ(cancelled.get(), std::nullopt);
  });
}

TEST_F(ControlledWindow, AlertsAndTheSheetAreListedFrontMostLastAndAnsweredByTheirButtons) {
  WindowCore core;
  MenuRecord menu;
  GtkWindowShell shell(core, places);
  run_shell(shell, recording(menu), open_control(shell), [&] {
    ASSERT_TRUE(control_);
    shell.qs_connect_failed("Could not connect\n\nThe host is offline.");
    ASSERT_TRUE(test::eventually([&] { return on_main([&] { return shell.sheet_open(); }); }));
    // An alert runs until it is answered.
    auto alerted = std::async(std::launch::async, [&] {
      on_main([&] {
        shell.qs_alert("Something broke\n\nDetails\tand more.");
        return 0;
      });
    });
    const AnswerLeftovers leftovers{shell};
    ASSERT_TRUE(test::eventually([&] { return ask("list").find("\nalert ") != std::string::npos; }));
    EXPECT_EQ(ask("list"),
              "window Quillstone\n"
              "sheet Could not connect The host is offline.\tTry Again\tClose\n"
              "alert Something broke Details and more.\tOK\n");
    EXPECT_EQ(ask("press", "Cancel"), "error: no open dialog has the button \"Cancel\"\n");
    EXPECT_EQ(ask("press", "OK"), "ok\n");
    alerted.get();
    EXPECT_EQ(ask("press", "Try Again"), "ok\n");
    EXPECT_TRUE(test::eventually([&] { return menu.saw("menu 70 1"); }));
    EXPECT_EQ(ask("list"), "window Quillstone\n");
    EXPECT_EQ(ask("wave"), "error: unknown request \"wave\"\n");
  });
}

TEST(WindowControlSetting, WithoutTheSettingNoSocketOpens) {
  EnvGuard env;
  env.unset(kWindowControlVariable);
  WindowCore core;
  GtkWindowShell shell(core);
  auto control = WindowControl::from_environment(shell);
  ASSERT_TRUE(control);
  EXPECT_FALSE(*control);
}

}  // namespace
}  // namespace qs::platform::linux_impl
