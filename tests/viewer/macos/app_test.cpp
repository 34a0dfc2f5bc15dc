// The session window's core against the recording window shell on a
// virtual clock: neutral answers until the shell is published, the page
// started at ready and handed over to the native menu by its watchdog, the
// page's ready answered through the main strand, the session's failures,
// cursors and overlay, and the shell's window operations as window-shell
// calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/fake/main_strand.h"
#include "platform/fake/window_shell.h"
#include "viewer/macos/app.h"
#include "viewer/macos/mac_window.h"

namespace qs::viewer::macos {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPageUrl = "http://127.0.0.1:47733/native-ui";
constexpr std::string_view kReady = R"({"type":"ready","v":1,"page":"test"})";

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { publish(); }

  void publish(bool with_page = true) {
    source_ = with_page ? bridge::ui_source_from(kPageUrl) : std::nullopt;
    shell::ShellConfig c;
    c.ui_source = source_;
    c.clock = &clock_;
    c.device_name = "Office Mac";
    c.connection = &app_.connection_port();
    c.capabilities = bridge::Capabilities::desktop(true);
    c.save = [](std::string_view, const Viewer&, std::optional<std::uint64_t>) {};
    c.offload = [](std::function<void()> job) { job(); };
    c.wake = [this] { app_.wake(); };
    app_.publish(window_, std::make_unique<shell::Shell>(std::move(c)), source_);
  }

  // The calls whose line starts with `prefix`.
  std::vector<std::string> calls(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& line : window_.calls())
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }
  void page_ready() {
    app_.qs_rs_ui_message(source_->origin.c_str(), std::string(kReady).c_str());
    main_.run_pending();
  }

  VirtualClock clock_;
  platform::fake::FakeMainStrand main_{clock_};
  platform::fake::RecordingWindowShell window_;
  boost::asio::io_context io_;
  App app_{Connection::create(io_.get_executor(), std::nullopt), Options{}, "Office Mac", main_};
  std::optional<bridge::UiSource> source_;
};

TEST(AppUnpublished, AnswersNeutrallyAndTouchesNoWindow) {
  VirtualClock clock;
  platform::fake::FakeMainStrand main(clock);
  boost::asio::io_context io;
  App app(Connection::create(io.get_executor(), std::nullopt), Options{}, "", main);
  EXPECT_EQ(app.qs_rs_picture(800, 600, 1920, 1080, 2), platform::fit_picture(800, 600, 1920, 1080));
  EXPECT_FALSE(app.qs_rs_ui_allows(std::string(kPageUrl).c_str()));
  EXPECT_EQ(app.qs_rs_pointer(false, false, 10, 10), 0);
  EXPECT_FALSE(app.qs_rs_files_accepted());
  EXPECT_FALSE(app.qs_rs_view_pointer(1, 0, 5, 5));
  app.qs_rs_window(false, 800, 600);
  app.qs_rs_ui_message("http://127.0.0.1:47733", std::string(kReady).c_str());
  app.wake();
  EXPECT_EQ(main.run_pending(), 1u);
  EXPECT_FALSE(app.published());
  EXPECT_EQ(app.name(), "Quillstone");
}

TEST_F(AppTest, ReadyStartsThePageWhoseReadyBringsInit) {
  app_.ready();
  EXPECT_EQ(calls("ui_start"), std::vector<std::string>{"ui_start " + std::string(kPageUrl)});
  EXPECT_TRUE(app_.qs_rs_ui_allows("http://127.0.0.1:47733/native-ui/other"));
  EXPECT_FALSE(app_.qs_rs_ui_allows("http://127.0.0.1:47734/native-ui"));
  main_.run_pending();
  EXPECT_TRUE(calls("ui_post").empty());  // nothing goes to a page that is not ready
  page_ready();
  const auto posts = calls("ui_post ");
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts.front().rfind(R"(ui_post {"type":"init","v":1,)", 0), 0u) << posts.front();
  EXPECT_FALSE(calls("ui_native 0").empty());
}

// A full-screen keyboard capture the window could not take reaches the
// page as "refused" with the text that asks for the permission; taken, it
// is "active" with no reason.
TEST_F(AppTest, ARefusedKeyboardCaptureReachesThePageWithItsReason) {
  app_.ready();
  page_ready();
  const std::size_t before = calls("ui_post ").size();
  app_.qs_rs_keyboard_capture(2);
  main_.run_pending();
  auto posts = calls("ui_post ");
  ASSERT_GT(posts.size(), before);
  EXPECT_NE(posts.back().find(R"("keyboard":"refused")"), std::string::npos) << posts.back();
  EXPECT_NE(posts.back().find(R"("keyboardReason":"Allow Quillstone in System Settings → Privacy & Security → )"
                              R"(Accessibility to send system keys in full screen.")"),
            std::string::npos)
      << posts.back();
  app_.qs_rs_keyboard_capture(1);
  main_.run_pending();
  posts = calls("ui_post ");
  EXPECT_NE(posts.back().find(R"("keyboard":"active")"), std::string::npos) << posts.back();
  EXPECT_NE(posts.back().find(R"("keyboardReason":null)"), std::string::npos) << posts.back();
}

TEST_F(AppTest, APageThatNeverSaysReadyGivesWayToTheNativeMenuAfterItsWatchdog) {
  app_.ready();
  main_.run_pending();
  main_.advance(20s);
  EXPECT_TRUE(calls("ui_native 1").empty());
  main_.advance(100ms);
  EXPECT_EQ(calls("ui_native 1").size(), 1u);
  EXPECT_EQ(app_.shell().page(), shell::PageState::Native);
}

TEST(AppWithoutPage, TheNativeMenuStays) {
  VirtualClock clock;
  platform::fake::FakeMainStrand main(clock);
  platform::fake::RecordingWindowShell window;
  boost::asio::io_context io;
  App app(Connection::create(io.get_executor(), std::nullopt), Options{}, "Office Mac", main);
  shell::ShellConfig c;
  c.clock = &clock;
  c.save = [](std::string_view, const Viewer&, std::optional<std::uint64_t>) {};
  c.wake = [&app] { app.wake(); };
  app.publish(window, std::make_unique<shell::Shell>(std::move(c)), std::nullopt);
  app.ready();
  main.advance(30s);
  const auto lines = window.calls();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.rfind("ui_start", 0) == 0; }), 0);
  EXPECT_EQ(app.shell().page(), shell::PageState::Off);
}

TEST_F(AppTest, AFailedStartShowsTheSheetUnlessThePageIsReady) {
  app_.session_failed("the host did not answer");
  EXPECT_EQ(calls("connect_failed"),
            std::vector<std::string>{"connect_failed Could not reach Office Mac.\n\nthe host did not answer\n\nTry "
                                     "again, or open the link from the website once more."});
  EXPECT_EQ(window_.overlay(), "Could not reach Office Mac: the host did not answer");
  // Before the failure the local cursor shows again.
  EXPECT_EQ(calls("set_cursor").back(), "set_cursor 0 1 0 0 0 0");

  page_ready();
  app_.session_failed("refused");
  EXPECT_EQ(calls("connect_failed").size(), 1u);
  EXPECT_EQ(window_.overlay(), "Could not reach Office Mac: refused");
}

TEST_F(AppTest, ANoticeSkipsTheOverlayWhileItsLockIsHeld) {
  page_ready();
  {
    std::lock_guard held(app_.overlay_mu());
    app_.notice("Internal error: one");
  }
  EXPECT_EQ(window_.overlay(), "");
  app_.notice("Internal error: two");
  EXPECT_EQ(window_.overlay(), "Internal error: two");
  main_.run_pending();
  // The page hears both.
  const auto posts = calls("ui_post");
  for (const char* text : {"Internal error: one", "Internal error: two"})
    EXPECT_TRUE(std::any_of(posts.begin(), posts.end(), [&](const std::string& p) {
      return p.find(text) != std::string::npos;
    })) << text;
}

TEST_F(AppTest, TheHostsCursorImageIsStrictBase64) {
  struct Case {
    std::optional<std::string> png;
    std::string line;
  };
  const Case cases[] = {
      {"iVBORw==", "set_cursor 4 1 3 4 16 16"},  // four bytes
      {"iVBORw=", "set_cursor 0 1 3 4 16 16"},   // not canonical: no image, visibility applies
      {"iV!ORw==", "set_cursor 0 1 3 4 16 16"},
      {std::nullopt, "set_cursor 0 1 3 4 16 16"},
  };
  for (const auto& c : cases) {
    protocol::control::Cursor cursor;
    cursor.visible = true;
    cursor.png = c.png;
    cursor.hot_x = 3;
    cursor.hot_y = 4;
    cursor.width = cursor.height = 16;
    app_.session_control(protocol::ControlMessage{cursor});
    EXPECT_EQ(calls("set_cursor ").back(), c.line) << c.png.value_or("none");
  }
  protocol::control::StreamConfig config;
  config.local_cursor = true;
  app_.session_control(protocol::ControlMessage{config});
  EXPECT_EQ(calls("set_local_cursor").back(), "set_local_cursor 1");
}

TEST_F(AppTest, AnEndedSessionShowsTheLocalCursorAndTheOverlaysNotice) {
  app_.session_status(Status{status::Ended{"The host ended the session"}});
  EXPECT_EQ(calls("set_cursor").back(), "set_cursor 0 1 0 0 0 0");
  EXPECT_FALSE(window_.overlay().empty());
  EXPECT_EQ(app_.shell().model().state, bridge::State::Closed) << window_.overlay();
}

TEST_F(AppTest, ThePagesPresenceBecomesTheWindowShellsModes) {
  MacWindow window(app_);
  using Kind = shell::Presence::Kind;
  window.present({Kind::Hidden, {}});
  window.present({Kind::Regions, {}});
  window.present({Kind::Regions, {{0, 0, 100, 50}, {10, 20, 30, 40}}});
  window.present({Kind::Whole, {}});
  EXPECT_EQ(calls("ui_present"), (std::vector<std::string>{"ui_present 0", "ui_present 1",
                                                           "ui_present 1 (0, 0, 100, 50) (10, 20, 30, 40)",
                                                           "ui_present 2"}));
  window.post(std::string_view("{\"a\":\"\0\"}", 9));  // a NUL cannot cross
  window.post(R"({"type":"x"})");
  EXPECT_EQ(calls("ui_post"), std::vector<std::string>{R"(ui_post {"type":"x"})"});
  window.open_url(std::string_view("https://a\0b", 11));
  window.open_url("https://example.com/");
  EXPECT_EQ(calls("open_url"), std::vector<std::string>{"open_url https://example.com/"});
}

TEST_F(AppTest, InputSettingsReachTheWindowShellAndThePacing) {
  MacWindow window(app_);
  window.input_settings(Viewer::parse(protocol::JsonValue::parse(
      R"({"mouseMode":"relative","remoteCursor":true,"motion":"instant"})")));
  EXPECT_FALSE(pacing::EVEN.load());
  window.input_settings(Viewer{});
  EXPECT_TRUE(pacing::EVEN.load());
  EXPECT_EQ(calls("set_input"), (std::vector<std::string>{"set_input 1 0 1", "set_input 0 0 0"}));
  window.release_mouse();
  window.native_menu();
  window.focus_ui();
  window.focus_stream();
  EXPECT_EQ(calls("release_mouse").size(), 1u);
  EXPECT_EQ(calls("show_menu").size(), 1u);
  EXPECT_EQ(calls("ui_focus"), (std::vector<std::string>{"ui_focus 1", "ui_focus 0"}));
}

TEST_F(AppTest, QuitEndsTheWindowAfterThePagesLastMessages) {
  MacWindow window(app_);
  window.quit();
  main_.advance(299ms);
  EXPECT_TRUE(calls("quit").empty());
  main_.advance(1ms);
  EXPECT_EQ(calls("quit").size(), 1u);
}

TEST(PathList, OneAPathALine) {
  struct Case {
    std::string_view text;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"", {}},
      {"/a", {"/a"}},
      {"/a\n\n/b\r\n", {"/a", "/b"}},
      {"\n\n", {}},
      {"/x y\r\n/z\n", {"/x y", "/z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(path_list(c.text), c.paths) << c.text;
}

}  // namespace
}  // namespace qs::viewer::macos
