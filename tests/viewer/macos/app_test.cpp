// The session window's core against the recording window shell on a
// virtual clock: neutral answers until the shell is published, the page
// started at ready and handed over to the native menu by its watchdog, the
// page's ready answered through the main strand, the session's failures,
// cursors and overlay, and the shell's window operations as window-shell
// calls; the game controllers started before the session and following
// the key window, the window's close, the notifier once published, the
// home window's early request to come forward, the sound's first packet
// and failed start, and the preferences each session starts with.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "platform/fake/audio_output.h"
#include "platform/fake/game_controllers.h"
#include "platform/fake/main_strand.h"
#include "platform/fake/window_shell.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "viewer/app/logging.h"
#include "viewer/macos/app.h"
#include "viewer/macos/mac_window.h"
#include "viewer/session/state.h"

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
    if (home_account_) {
      c.home = true;
      c.home_config.account = home_account_;
      c.home_config.site = "http://127.0.0.1:9";
    }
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
  // A session handed to the app's connection as a finished start would;
  // its queues are the test's.
  session::Shared run_session() {
    auto shared = session::make_shared_state(Options{}, session::Start{}, app_.events(), nullptr);
    Connection& c = app_.connection();
    c.hand_over(shared.controller, StartedWith{c.preferences(), c.prefer_h264(), c.mute_host()}, c.attempt());
    return shared;
  }
  // How many of the page's posts hold `text`.
  std::size_t posts_with(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : calls("ui_post ")) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  VirtualClock clock_;
  platform::fake::FakeMainStrand main_{clock_};
  platform::fake::RecordingWindowShell window_;
  boost::asio::io_context io_;
  App app_{Connection::create(io_.get_executor(), std::nullopt), Options{}, "Office Mac", main_};
  std::optional<bridge::UiSource> source_;
  // Set before `publish`: the window is the home window with this account.
  std::shared_ptr<shell::HomeAccount> home_account_;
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

// The account as the home window's model asks it: signed in, an empty
// computer list; the list's requests counted.
class CountingAccount final : public shell::HomeAccount {
 public:
  bool pending() override { return false; }
  std::string computer_name() override { return "Desk"; }
  Result<std::string> begin(std::string_view) override { return fail("no browser here"); }
  void cancel() override {}
  std::optional<std::string> token() override { return std::string("token"); }
  account::ApiResult<account::Overview> overview(std::string_view) override {
    ++lists;
    return account::Overview{};
  }
  account::ApiResult<Grant> grant(std::string_view, std::string_view) override {
    return unexpected(account::ApiError::unreachable());
  }
  void sign_out() override {}
  std::atomic<int> lists{0};
};

// The home window's core: ready starts no session; a request to come
// forward shows the window again, asks for the computer list again and
// flushes; a session window ignores the request.
class AppHome : public AppTest {
 protected:
  void SetUp() override {
    home_account_ = account_;
    publish(false);
  }
  std::shared_ptr<CountingAccount> account_ = std::make_shared<CountingAccount>();
};

TEST_F(AppHome, ReadyStartsNoSessionAndComingForwardShowsTheWindowAndRefreshes) {
  app_.ready();
  main_.run_pending();
  // A session start would show the local cursor and the connecting overlay.
  EXPECT_TRUE(calls("set_cursor").empty());
  EXPECT_TRUE(calls("home_visibility").empty());
  const int before = account_->lists.load();
  app_.qs_rs_home_show();
  main_.run_pending();
  EXPECT_EQ(calls("home_visibility"), std::vector<std::string>{"home_visibility 1"});
  EXPECT_EQ(account_->lists.load(), before + 1);
}

TEST_F(AppTest, ASessionWindowIgnoresARequestToComeForward) {
  app_.ready();
  app_.qs_rs_home_show();
  main_.run_pending();
  EXPECT_TRUE(calls("home_visibility").empty());
}

TEST_F(AppTest, AFailedStartShowsTheSheetUnlessThePageIsReady) {
  app_.session_sink()->connect_failed("the host did not answer");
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
    app_.session_sink()->control(protocol::ControlMessage{cursor});
    EXPECT_EQ(calls("set_cursor ").back(), c.line) << c.png.value_or("none");
  }
  protocol::control::StreamConfig config;
  config.local_cursor = true;
  app_.session_sink()->control(protocol::ControlMessage{config});
  EXPECT_EQ(calls("set_local_cursor").back(), "set_local_cursor 1");
}

TEST_F(AppTest, AnEndedSessionShowsTheLocalCursorAndTheOverlaysNotice) {
  app_.session_sink()->status(Status{status::Ended{"The host ended the session"}});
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

// The page's pointer actions reach the window shell at their page points
// (kind 0 move, 1 down, 2 up; an absent button is the main one).
TEST_F(AppTest, ThePagesPointerActionsReachTheWindowShell) {
  app_.ready();
  page_ready();
  for (const char* action : {R"({"name":"pointer","kind":"move","x":4,"y":5})",
                             R"({"name":"pointer","kind":"down","x":10,"y":20.5,"button":2})",
                             R"({"name":"pointer","kind":"up","x":11,"y":20.5,"button":2})"}) {
    app_.qs_rs_ui_message(source_->origin.c_str(), fmt::format(R"({{"type":"action","action":{}}})", action).c_str());
  }
  EXPECT_EQ(calls("page_pointer"), (std::vector<std::string>{"page_pointer 0 0 4 5", "page_pointer 1 2 10 20.5",
                                                             "page_pointer 2 2 11 20.5"}));
}

TEST_F(AppTest, QuitEndsTheWindowAfterThePagesLastMessages) {
  MacWindow window(app_);
  window.quit();
  main_.advance(299ms);
  EXPECT_TRUE(calls("quit").empty());
  main_.advance(1ms);
  EXPECT_EQ(calls("quit").size(), 1u);
}

// ---- the session menu's commands and check marks ----

// The tags the menu shows a check mark for, as the core answers them now.
std::vector<std::uint32_t> checked_tags(App& app) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t t = 0; t <= 100; ++t)
    if (app.qs_rs_menu_checked(t)) out.push_back(t);
  return out;
}

std::string setting_text(const Viewer& v, std::string_view key) {
  const auto* value = v.find(key);
  return value ? value->dump() : "none";
}

TEST(AppUnpublishedMenu, NoCheckMarksAndNoCommands) {
  VirtualClock clock;
  platform::fake::FakeMainStrand main(clock);
  boost::asio::io_context io;
  App app(Connection::create(io.get_executor(), std::nullopt), Options{}, "", main);
  EXPECT_TRUE(checked_tags(app).empty());
  for (std::uint32_t t : {3u, 12u, 21u, 31u, 50u, 60u, 70u, 80u}) app.menu(t, true);  // nothing to act on
  EXPECT_FALSE(app.published());
}

TEST_F(AppTest, EachMenuItemStoresItsSettingAndItsCheckMarkFollows) {
  struct Case {
    std::uint32_t tag;
    bool on;
    std::vector<std::pair<std::string_view, std::string>> settings;  // key, JSON text
    std::uint32_t corner;  // the window's overlay corner afterwards
  };
  // Each row starts from the settings the rows before it left.
  const Case cases[] = {
      {3, true, {{"statsOverlay", "true"}}, 2},  // the whole set from here on: the overlay bottom left
      {12, false, {{"resolution", "1080"}}, 2},
      {21, true, {{"overlayX", "1.0"}, {"overlayY", "0.0"}}, 1},
      {30, true, {{"clipboardSync", "true"}}, 1},
      {11, false, {{"resolution", "720"}}, 1},
      {23, true, {{"overlayX", "1.0"}, {"overlayY", "1.0"}}, 3},
      {13, false, {{"resolution", "1440"}}, 3},
      {22, true, {{"overlayX", "0.0"}, {"overlayY", "1.0"}}, 2},
      {14, false, {{"resolution", "\"native\""}}, 2},
      {3, false, {{"statsOverlay", "false"}}, 2},
      {20, true, {{"overlayX", "0.0"}, {"overlayY", "0.0"}}, 0},
      {30, false, {{"clipboardSync", "false"}}, 0},
      {10, false, {{"resolution", "\"auto\""}}, 0},
  };
  const std::vector<std::uint32_t> before = checked_tags(app_);
  EXPECT_EQ(before, (std::vector<std::uint32_t>{10, 20}));  // no settings at all: auto, top left
  for (const Case& c : cases) {
    app_.menu(c.tag, c.on);
    const Viewer v = app_.shell().viewer();
    for (const auto& [key, json] : c.settings) EXPECT_EQ(setting_text(v, key), json) << c.tag << " " << key;
    EXPECT_EQ(window_.overlay_position(), c.corner) << c.tag;
  }
  // The check marks after a few of the rows' states, one at a time.
  struct Marks {
    std::vector<std::uint32_t> tags;
    std::vector<std::uint32_t> checked;
  };
  const Marks marks[] = {
      {{3, 30, 31, 13, 22}, {3, 13, 22, 30, 31}},
      {{12, 21}, {3, 12, 21, 30, 31}},
      {{14, 23}, {3, 14, 23, 30, 31}},
      {{10, 20}, {3, 10, 20, 30, 31}},
  };
  for (const Marks& m : marks) {
    for (std::uint32_t t : m.tags) app_.menu(t, true);
    EXPECT_EQ(checked_tags(app_), m.checked);
  }
  // Only JSON true is a check mark.
  MacWindow window(app_);
  app_.shell().set("statsOverlay", "yes", window);
  EXPECT_FALSE(app_.qs_rs_menu_checked(3));
}

TEST_F(AppTest, TheWindowsMenuTogglesThroughTheCoresCheckMarks) {
  platform::QSCallbacks cb;
  cb.context = &app_;
  cb.on_menu = [](void* c, std::uint32_t t, bool on) { static_cast<App*>(c)->menu(t, on); };
  window_.qs_run("Quillstone", nullptr, cb);
  const auto line = [&](std::string_view title) {
    for (const auto& l : window_.menu(app_))
      if (l.find(title) != std::string::npos) return l;
    return std::string();
  };
  EXPECT_EQ(line("Statistics overlay"), "  [ ] Statistics overlay (3) ⌃⌥⇧I");
  ASSERT_TRUE(window_.choose_menu(platform::menu_tag::kStatisticsOverlay, app_));
  EXPECT_EQ(line("Statistics overlay"), "  [x] Statistics overlay (3) ⌃⌥⇧I");
  EXPECT_EQ(setting_text(app_.shell().viewer(), "statsOverlay"), "true");
  ASSERT_TRUE(window_.choose_menu(platform::menu_tag::kStatisticsOverlay, app_));
  EXPECT_EQ(line("Statistics overlay"), "  [ ] Statistics overlay (3) ⌃⌥⇧I");
  ASSERT_TRUE(window_.choose_menu(21, app_));
  EXPECT_EQ(window_.overlay_position(), 1u);
  EXPECT_EQ(line("Top right"), "    [x] Top right (21)");
  EXPECT_EQ(line("Bottom left"), "    [ ] Bottom left (22)");
  // Clipboard sync is on by default: the first choice turns it off.
  ASSERT_TRUE(window_.choose_menu(platform::menu_tag::kClipboardSync, app_));
  EXPECT_EQ(setting_text(app_.shell().viewer(), "clipboardSync"), "false");
  ASSERT_TRUE(window_.choose_menu(platform::menu_tag::kClipboardSync, app_));
  EXPECT_EQ(setting_text(app_.shell().viewer(), "clipboardSync"), "true");
}

TEST_F(AppTest, AMenuChangeReachesTheReadyPageAsItsSettings) {
  app_.ready();
  page_ready();
  window_.calls();
  const std::size_t posts = calls("ui_post").size();
  app_.menu(21, true);
  main_.run_pending();
  const auto after = calls("ui_post");
  ASSERT_GT(after.size(), posts);
  bool told = false;
  for (std::size_t i = posts; i < after.size(); ++i)
    told = told || (after[i].find(R"("type":"settings")") != std::string::npos &&
                    after[i].find(R"("overlayX":1.0)") != std::string::npos);
  EXPECT_TRUE(told);
}

TEST_F(AppTest, MatchYourScreenStartsTheSessionAgainEvenWhenNothingChanged) {
  // Each start shows the local cursor first: one line a start.
  const auto starts = [&] { return calls("set_cursor 0 1 0 0 0 0").size(); };
  struct Case {
    std::uint32_t tag;
    bool on;
    std::size_t restarts;
  };
  const Case cases[] = {
      {31, false, 1},  // already off
      {31, true, 1},
      {31, true, 1},   // already on
      {70, false, 1},  // "Try Again"
      {3, true, 0},
      {12, false, 0},
      {21, true, 0},
  };
  for (const Case& c : cases) {
    const std::size_t was = starts();
    app_.menu(c.tag, c.on);
    EXPECT_EQ(starts() - was, c.restarts) << c.tag << " " << c.on;
  }
  EXPECT_TRUE(app_.qs_rs_menu_checked(31));
}

TEST_F(AppTest, DisconnectEndsTheSessionAndTheMenuShortcutOpensTheMenu) {
  app_.menu(80, false);  // no page yet: the native menu
  EXPECT_EQ(calls("show_menu").size(), 1u);
  app_.menu(50, false);
  EXPECT_EQ(app_.shell().model().state, bridge::State::Closed);
  // Unknown tags do nothing and show no check mark.
  const std::size_t lines = window_.calls().size();
  for (std::uint32_t t : {0u, 2u, 4u, 15u, 24u, 32u, 99u, 1000u}) {
    app_.menu(t, true);
    EXPECT_FALSE(app_.qs_rs_menu_checked(t)) << t;
  }
  EXPECT_EQ(window_.calls().size(), lines);
  // With the page ready the menu shortcut is the page's "settings" command.
  app_.ready();
  page_ready();
  app_.menu(80, false);
  main_.run_pending();
  const auto posts = calls("ui_post");
  EXPECT_EQ(posts.back(), R"(ui_post {"type":"command","action":"settings"})");
  EXPECT_EQ(calls("show_menu").size(), 1u);
}

TEST_F(AppTest, ClipboardShortcutsActOnlyWhileASessionRuns) {
  constexpr std::uint16_t kA = 0, kCommandLeft = 55, kShiftLeft = 56;
  constexpr std::uint64_t kCommandLeftMask = 0x8, kShiftLeftMask = 0x2;
  const std::uint64_t held = kShiftFlag | kCommandFlag | kShiftLeftMask | kCommandLeftMask;
  Input& input = app_.input();
  input.on_flags(kShiftLeft, kShiftFlag | kShiftLeftMask);
  input.on_flags(kCommandLeft, held);
  input.on_key(kA, true, held, "a");
  const std::set<std::string, std::less<>> all{"KeyA", "MetaLeft", "ShiftLeft"};
  ASSERT_EQ(input.held_keys(), all);

  // No session: no modifier is lifted.
  for (std::uint32_t t : {60u, 61u}) {
    app_.menu(t, false);
    EXPECT_EQ(input.held_keys(), all) << t;
  }

  // A running session: the modifiers go up, the other key stays held.
  auto shared = run_session();
  ASSERT_TRUE(app_.connection().controller());
  app_.menu(60, false);
  EXPECT_EQ(input.held_keys(), (std::set<std::string, std::less<>>{"KeyA"}));
  app_.connection().close();
}

// A decoder that lost its pictures (a failed frame, the window's decoder
// reset) asks the running session for a keyframe; without a session
// nothing happens.
TEST_F(AppTest, TheDecodersKeyframeRequestReachesTheRunningSession) {
  app_.request_keyframe();
  auto shared = session::make_shared_state(Options{}, session::Start{}, app_.events(), nullptr);
  app_.request_keyframe();  // not handed over yet
  EXPECT_FALSE(shared.controller.keyframe_wanted->load());
  app_.connection().hand_over(shared.controller, StartedWith{app_.connection().preferences(),
                                                             app_.connection().prefer_h264(),
                                                             app_.connection().mute_host()},
                              app_.connection().attempt());
  ASSERT_TRUE(app_.connection().controller());
  app_.request_keyframe();
  EXPECT_TRUE(shared.controller.keyframe_wanted->exchange(false));
  app_.connection().close();
  app_.request_keyframe();
  EXPECT_FALSE(shared.controller.keyframe_wanted->load());
}

TEST_F(AppTest, ApplicationShortcutsLetGoOfTheHeldKeysAndActOnceWithoutThePage) {
  constexpr std::uint16_t kS = 1, kF = 3, kI = 34, kA = 0, kV = 9;
  constexpr std::uint64_t kThree = kControlFlag | kOptionFlag | kShiftFlag;
  app_.input().on_key(kA, true, 0, "a");
  ASSERT_FALSE(app_.input().held_keys().empty());
  struct Case {
    std::uint16_t key;
    std::uint64_t flags;
    bool repeat;
    bool taken;
    std::string effect;  // what shows afterwards
  };
  const Case cases[] = {
      {kS, kThree, false, true, "menu 1"},
      {kS, kThree, true, true, "menu 1"},  // a repeat does nothing more
      {kS, kThree | kCommandFlag, false, false, "menu 1"},
      {kS, kControlFlag | kShiftFlag, false, false, "menu 1"},
      {kI, kThree, false, true, "stats true"},
      {kF, kThree, false, true, "full screen"},
      {kV, kThree, false, false, "full screen"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app_.qs_rs_shortcut(c.key, c.flags, c.repeat), c.taken) << c.key << " " << c.flags;
    std::string effect = fmt::format("menu {}", calls("show_menu").size());
    if (setting_text(app_.shell().viewer(), "statsOverlay") == "true") effect = "stats true";
    if (window_.qs_is_fullscreen()) effect = "full screen";
    EXPECT_EQ(effect, c.effect) << c.key << " " << c.flags;
  }
  EXPECT_TRUE(app_.input().held_keys().empty());
  EXPECT_TRUE(app_.qs_rs_clipboard_shortcut(kV, kCommandFlag));
  EXPECT_FALSE(app_.qs_rs_clipboard_shortcut(kV, kCommandFlag | kShiftFlag));
}

// ---- game controllers, focus and the window's close ----

std::string text_of(const protocol::InputMessage& m) {
  std::string out;
  m.serialize(out);
  return out;
}

std::vector<std::string> drain_input(session::Shared& shared) {
  std::vector<std::string> out;
  while (auto m = shared.queues.input_queue.try_recv()) out.push_back(text_of(*m));
  return out;
}

// The key-window flag is the process's: each test that moves it puts it back.
struct FocusedAgain {
  ~FocusedAgain() { gamepads::FOCUSED.store(true); }
};

// A session window starts its game controllers with the window's
// connection before its session: their state goes to the running session
// while the window is the key window, an empty state when it stops being
// it, the full state again when it is back.
TEST_F(AppTest, ReadyStartsTheGameControllersOnTheConnectionBeforeTheSession) {
  const FocusedAgain again;
  std::vector<std::shared_ptr<gamepads::Link>> links;
  std::size_t starts_before = 1;
  app_.use_game_controllers([&](std::shared_ptr<gamepads::Link> link) {
    links.push_back(std::move(link));
    starts_before = calls("set_cursor").size();  // a session start shows the local cursor first
  });
  app_.ready();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(starts_before, 0u);
  EXPECT_FALSE(calls("set_cursor").empty());

  gamepads::Link& link = *links.front();
  EXPECT_FALSE(link.session_running());
  auto shared = run_session();
  EXPECT_TRUE(link.session_running());
  EXPECT_TRUE(link.controller_input());  // no grant: no host platform that refuses them

  platform::fake::FakeGameControllers pads;
  const auto id = pads.add("Test Pad");
  pads.set_button(id, platform::PadButton::South, 1.0);
  gamepads::Poller poller(link, pads);
  VirtualClock clock;
  const auto pass = [&] {
    poller.pass(clock.now());
    clock.advance(10ms);
    return drain_input(shared);
  };
  auto sent = pass();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].rfind(R"({"t":"gp","i":0,"b":[1.0,0.0,)", 0), 0u) << sent[0];

  app_.qs_rs_window_focus(false);
  EXPECT_FALSE(gamepads::FOCUSED.load());
  EXPECT_EQ(pass(), std::vector<std::string>{R"({"t":"gp","i":0,"b":[],"a":[]})"});
  EXPECT_TRUE(pass().empty());
  app_.qs_rs_window_focus(true);
  sent = pass();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].rfind(R"({"t":"gp","i":0,"b":[1.0,0.0,)", 0), 0u) << sent[0];
  app_.connection().close();
}

TEST(AppUnpublished, TheKeyWindowFlagReachesTheGameControllersAnyway) {
  const FocusedAgain again;
  VirtualClock clock;
  platform::fake::FakeMainStrand main(clock);
  boost::asio::io_context io;
  App app(Connection::create(io.get_executor(), std::nullopt), Options{}, "", main);
  app.qs_rs_window_focus(false);
  EXPECT_FALSE(gamepads::FOCUSED.load());
  app.qs_rs_window_focus(true);
  EXPECT_TRUE(gamepads::FOCUSED.load());
  EXPECT_EQ(main.run_pending(), 0u);
}

// The zoomed view's pan drag ends when the window stops being the key
// window: a later move pans nothing (the button's release may never come).
TEST_F(AppTest, LosingTheKeyWindowEndsADragOfTheZoomedView) {
  const FocusedAgain again;
  MacWindow window(app_);
  app_.shell().move_view(true, window);
  constexpr std::uint32_t kMove = 0, kDown = 1;
  ASSERT_TRUE(app_.qs_rs_view_pointer(kDown, 0, 100, 100));
  ASSERT_TRUE(app_.shell().view().drag);
  app_.qs_rs_window_focus(true);
  EXPECT_TRUE(app_.shell().view().drag);
  app_.qs_rs_window_focus(false);
  EXPECT_FALSE(app_.shell().view().drag);
  ASSERT_TRUE(app_.qs_rs_view_pointer(kMove, 0, 150, 120));
  EXPECT_FALSE(app_.shell().view().drag);
}

// The window's close: "window closed" logged once, the keys held on the
// host let go, the session ended, and only then the wait of 250 ms on the
// main strand's clock before the close returns.
TEST_F(AppTest, TheCloseLogsLetsGoEndsTheSessionAndWaitsItsGrace) {
  (void)test::log_lines();
  const std::size_t logged_before = test::count_logged("window closed");
  auto shared = run_session();
  constexpr std::uint16_t kA = 0;
  app_.input().on_key(kA, true, 0, "a");
  EXPECT_EQ(drain_input(shared), std::vector<std::string>{R"({"t":"kd","code":"KeyA","key":"a"})"});

  const std::size_t timers = clock_.pending_timers();
  std::atomic<bool> returned{false};
  std::thread closing([&] {
    app_.closed();
    returned = true;
  });
  // However the test ends, the close's wait ends and its thread is joined.
  struct Joined {
    std::thread& thread;
    VirtualClock& clock;
    const std::atomic<bool>& returned;
    ~Joined() {
      while (!returned.load()) clock.advance(kCloseGrace);
      thread.join();
    }
  } joined{closing, clock_, returned};
  // The close waits on the clock once the session has ended.
  ASSERT_TRUE(test::eventually([&] { return clock_.pending_timers() > timers; }));
  EXPECT_TRUE(app_.connection().closed());
  EXPECT_EQ(test::count_logged("window closed"), logged_before + 1);
  EXPECT_EQ(drain_input(shared), std::vector<std::string>{R"({"t":"ku","code":"KeyA","key":""})"});
  EXPECT_FALSE(app_.connection().controller());
  EXPECT_FALSE(returned.load());
  clock_.advance(249ms);
  EXPECT_FALSE(returned.load());
  clock_.advance(1ms);
  EXPECT_TRUE(test::eventually([&] { return returned.load(); }));
  EXPECT_EQ(test::count_logged("window closed"), logged_before + 1);
}

// ---- publishing, the notifier and the home window's early request ----

// The process's notifier reaches the app only once the app is published
// (before, it would find no shell and no window), and nothing after the
// app went.
TEST(AppUnpublished, TheNotifierReachesTheWindowOnlyOnceTheAppIsPublished) {
  VirtualClock clock;
  platform::fake::FakeMainStrand main(clock);
  platform::fake::RecordingWindowShell window;
  boost::asio::io_context io;
  const auto notify = [](std::string_view text) {
    const auto* notifier = logging::NOTIFIER.get();
    ASSERT_TRUE(notifier && *notifier);
    (*notifier)(text);
  };
  {
    App app(Connection::create(io.get_executor(), std::nullopt), Options{}, "Office Mac", main);
    app.install_notifier();
    notify("Internal error: early");
    EXPECT_TRUE(window.calls().empty());
    shell::ShellConfig c;
    c.clock = &clock;
    c.save = [](std::string_view, const Viewer&, std::optional<std::uint64_t>) {};
    c.wake = [&app] { app.wake(); };
    app.publish(window, std::make_unique<shell::Shell>(std::move(c)), std::nullopt);
    EXPECT_EQ(window.overlay(), "");
    notify("Internal error: later");
    EXPECT_EQ(window.overlay(), "Internal error: later");
    EXPECT_EQ(app.shell().model().notice, "Internal error: later");
  }
  notify("Internal error: gone");
  EXPECT_EQ(window.overlay(), "Internal error: later");
}

// A request to come forward that arrives before the window is ready is
// answered right after `on_ready`: the home window shows and its list is
// asked for again.
TEST_F(AppHome, ARequestToComeForwardBeforeReadyShowsTheWindowAfterIt) {
  const int before = account_->lists.load();
  window_.request_home_show(app_);
  main_.run_pending();
  EXPECT_TRUE(calls("home_visibility").empty());
  EXPECT_EQ(account_->lists.load(), before);
  platform::QSCallbacks cb;
  cb.context = &app_;
  window_.qs_run("Quillstone", [](void* c) { static_cast<App*>(c)->ready(); }, cb);
  main_.run_pending();
  EXPECT_EQ(calls("home_visibility"), std::vector<std::string>{"home_visibility 1"});
  EXPECT_EQ(account_->lists.load(), before + 1);
  // Once the window runs a request is answered at once.
  window_.request_home_show(app_);
  main_.run_pending();
  EXPECT_EQ(calls("home_visibility").size(), 2u);
}

// ---- the sound ----

constexpr std::string_view kSoundAvailable = R"({"type":"audio","available":true})";
const SharedBytes kPacket(std::vector<std::uint8_t>{0xfc, 0xff, 0xfe});

// A sound start that fails is logged and reported to the page once; the
// packets that follow are dropped and never announce sound, in this session
// or the next.
TEST_F(AppTest, AFailedSoundStartIsReportedOnceAndItsPacketsAnnounceNothing) {
  (void)test::log_lines();
  const std::size_t logged_before = test::count_logged("audio disabled: opus decoder: no memory");
  app_.ready();
  page_ready();
  std::atomic<int> made{0};
  app_.start_audio_from([&](std::shared_ptr<audio::Reports>) -> Result<std::unique_ptr<Player>> {
    ++made;
    return fail(Error("no memory").context("opus decoder"));
  });
  ASSERT_TRUE(test::eventually([&] { return app_.shell().model().runtime.audio_error.has_value(); }));
  EXPECT_EQ(*app_.shell().model().runtime.audio_error, audio::kPlayerFailed);
  for (int i = 0; i < 3; ++i) app_.session_sink()->audio(kPacket, 0);
  app_.connect();
  app_.session_sink()->audio(kPacket, 0);
  main_.run_pending();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(test::count_logged("audio disabled: opus decoder: no memory"), logged_before + 1);
  EXPECT_GE(posts_with(R"("audioError":"Sound could not start. Reconnect to try again.")"), 1u);
  EXPECT_EQ(posts_with(kSoundAvailable), 0u);
  EXPECT_FALSE(app_.shell().model().audio_available);
}

// With a player, the first packet it takes announces the sound once; a
// new session's first packet finds the page told already.
TEST_F(AppTest, TheFirstSoundIsAnnouncedOnce) {
  app_.ready();
  page_ready();
  auto output = std::make_shared<platform::fake::FakeAudioOutput>();
  output->set_default(output->add_device({.id = std::string("speakers")}));
  app_.start_audio(output);
  // Packets before the player is in its slot are dropped unannounced.
  ASSERT_TRUE(test::eventually([&] {
    app_.session_sink()->audio(kPacket, 0);
    main_.run_pending();
    return posts_with(kSoundAvailable) > 0;
  }));
  app_.session_sink()->audio(kPacket, 0);
  app_.connect();
  app_.session_sink()->audio(kPacket, 0);
  main_.run_pending();
  EXPECT_EQ(posts_with(kSoundAvailable), 1u);
  EXPECT_TRUE(app_.shell().model().audio_available);
}

// ---- what each session starts with ----

// The options `connect` hands the connection, from the viewer settings as
// the shell keeps them (settings pass the settings layer first, which
// keeps only listed bandwidths and frame rates).
TEST(AppConnect, HandsTheSettingsPreferencesToTheSession) {
  struct Case {
    const char* settings;
    std::optional<std::uint32_t> bandwidth;
    std::uint32_t fps;
    bool smoothness, mute_host;
  };
  const Case cases[] = {
      {R"({"bandwidth":50})", 50000u, 120, true, true},
      {R"({"bandwidth":-1})", std::nullopt, 120, true, true},
      {R"({"bandwidth":2.5})", std::nullopt, 120, true, true},
      {R"({"fps":60,"priority":"quality","muteHost":false})", std::nullopt, 60, false, false},
      {R"({"fps":59.94,"priority":"Quality"})", std::nullopt, 120, true, true},
      {R"({})", std::nullopt, 120, true, true},  // muteHost missing
  };
  for (const Case& k : cases) {
    VirtualClock clock;
    platform::fake::FakeMainStrand main(clock);
    platform::fake::RecordingWindowShell window;
    boost::asio::io_context io;
    std::vector<Options> started;
    connection::Services services;
    services.start = [&](Grant, Options options, std::shared_ptr<Sink>) -> Task<Result<Controller>> {
      started.push_back(std::move(options));
      co_return fail("the test ends here");
    };
    Grant grant;
    grant.device = "pc-1";
    grant.name = "Office Mac";
    App app(Connection::create(io.get_executor(), grant, std::move(services)), Options{}, "Office Mac", main);
    shell::ShellConfig c;
    c.clock = &clock;
    c.connection = &app.connection_port();
    c.viewer = Viewer::parse(protocol::JsonValue::parse(k.settings));
    c.save = [](std::string_view, const Viewer&, std::optional<std::uint64_t>) {};
    c.wake = [&app] { app.wake(); };
    app.publish(window, std::make_unique<shell::Shell>(std::move(c)), std::nullopt);
    app.connect();
    ASSERT_TRUE(test::eventually([&] {
      io.restart();
      io.poll();
      return !started.empty();
    })) << k.settings;
    const Preferences& p = started.front().preferences;
    EXPECT_EQ(p.bandwidth, k.bandwidth) << k.settings;
    EXPECT_EQ(p.fps, k.fps) << k.settings;
    EXPECT_EQ(p.smoothness, k.smoothness) << k.settings;
    EXPECT_EQ(p.mute_host, k.mute_host) << k.settings;
    app.connection().close();
    io.restart();
    io.poll();
  }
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
