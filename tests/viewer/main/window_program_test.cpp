// The windowed viewer as a process under an Xvfb of the test's own, against
// `quillstone-host run` (synthetic display) on loopback with the account
// and STUN stand-ins: the link on standard input opens a session window
// whose picture, read back from a screenshot, is the host's screen ("first
// frame on screen" logged); SIGTERM ends the window ("window closed", exit
// 0); what is typed and moved in the window reaches the host's display.
// Without a display the run fails with a clear error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <xcb/xcb.h>

#include "base/files.h"
#include "base/process.h"
#include "platform/linux/video_decoder.h"
#include "platform/linux/x11_keys.h"
#include "platform/linux/xtest_injector.h"
#include "tests/support/eventually.h"
#include "tests/support/screenshot.h"
#include "tests/support/temp_folder.h"
#include "tests/support/xvfb.h"
#include "tests/viewer/main/account_agent.h"
#include "platform/linux/x11_pasteboard.h"
#include "protocol/json/write.h"
#include "tools/local-services/account_service.h"
#include "tools/local-services/native_ui_page.h"
#include "tools/local-services/stun_server.h"
#include "tools/local-services/window_picture.h"
#include "viewer/app/grant.h"
#include "viewer/app/settings.h"

namespace qs::process_test {
namespace {

using namespace std::chrono_literals;

// How much of the window's default area (1280 × 720 at the screen's top
// left) is lit, and in how many distinct colours (in steps of 32).
struct Lit {
  double share = 0;
  std::size_t colours = 0;
};

Lit lit_of(platform::PixelBuffer* shot, const char* keep_as) {
  if (!shot) return {};
  if (!shot->lock()) return {};
  std::size_t on = 0, all = 0;
  std::set<int> colours;
  for (int y = 0; y < 720; y += 4) {
    for (int x = 0; x < 1280; x += 4) {
      const auto p = test::pixel(*shot, x, y);
      ++all;
      if (p.r + p.g + p.b > 48) ++on;
      colours.insert((p.r / 32) << 6 | (p.g / 32) << 3 | (p.b / 32));
    }
  }
  if (keep_as) test::keep_screenshot(*shot, keep_as);
  shot->unlock();
  return {static_cast<double>(on) / static_cast<double>(all), colours.size()};
}

// One look at the screen, on a connection of its own.
Lit lit(const std::string& display, const char* keep_as = nullptr) {
  auto shot = test::screenshot(display);
  return lit_of(shot.get(), keep_as);
}

// The watch's next look, on the connection it keeps: a test that looks
// again and again while a viewer runs opens no connection per look (a new
// one can wait for good behind the viewer's toolkit).
Lit lit(local_services::WindowWatch& watch, const char* keep_as = nullptr) {
  auto shot = watch.next();
  return lit_of(shot ? shot->image.get() : nullptr, keep_as);
}

// Kills a child the test leaves running (a failed check ends the test early).
struct KillAtEnd {
  Child& child;
  ~KillAtEnd() { (void)child.signal(SIGKILL); }
};

std::string text_of(const std::string& path) {
  auto text = read_whole_file(path);
  return text ? *text : std::string();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The renderer labels of the "Video path: " line.
constexpr const char* kDecoderLabel = "AVSampleBufferDisplayLayer · VideoToolbox";
constexpr const char* kLayerLabel = "AVSampleBufferDisplayLayer · display layer";

// A window over the whole of an X display that has its keyboard and writes
// down the keys that arrive: "down CODE" and "up CODE" with the virtual key
// code of the X key code; and the pointer's buttons: "press N" and
// "release N" with the X button number (4 and 5 the wheel up and down).
class KeyRecorder {
 public:
  explicit KeyRecorder(const std::string& display) {
    conn_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(conn_)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    window_ = xcb_generate_id(conn_);
    const std::uint32_t events = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                 XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE;
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_EVENT_MASK, &events);
    xcb_map_window(conn_, window_);
    xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    xcb_flush(conn_);
  }
  ~KeyRecorder() { xcb_disconnect(conn_); }

  // The keys that arrived since the last call.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
      const auto type = e->response_type & 0x7f;
      if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        const auto* key = reinterpret_cast<xcb_key_press_event_t*>(e);
        const auto code = platform::linux_impl::virtual_key_code(key->detail);
        out.push_back((type == XCB_KEY_PRESS ? "down " : "up ") + (code ? std::to_string(*code) : "none"));
      } else if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
        const auto* button = reinterpret_cast<xcb_button_press_event_t*>(e);
        out.push_back((type == XCB_BUTTON_PRESS ? "press " : "release ") + std::to_string(button->detail));
      }
      std::free(e);
    }
    return out;
  }

  // Adds the keys that arrive to `keys` until it is `want`; false when it
  // does not come to that.
  bool arrive(std::vector<std::string>& keys, const std::vector<std::string>& want) {
    return eventually([&] {
      for (auto& k : take()) keys.push_back(k);
      return keys == want;
    });
  }

 private:
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t window_ = 0;
};

// Gives an X display's keyboard to its root window, as a click elsewhere
// would with a window manager.
void focus_root(const std::string& display) {
  xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
  if (!xcb_connection_has_error(conn)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    xcb_set_input_focus(conn, XCB_INPUT_FOCUS_POINTER_ROOT, screen->root, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  }
  xcb_disconnect(conn);
}

// The key `typed` held in the window while the window loses the keyboard
// (the pointer leaves, the root window takes the keyboard): the host's
// display sees `arrives` go down, then up. The key is let go after.
void expect_held_key_let_go(platform::linux_x11::XTestInjector& typist, KeyRecorder& recorder,
                            const std::string& display, std::uint16_t typed, std::uint16_t arrives,
                            const std::function<std::string()>& context) {
  std::vector<std::string> keys;
  const std::string code = std::to_string(arrives);
  ASSERT_TRUE(typist.key(typed, true));
  EXPECT_TRUE(recorder.arrive(keys, {"down " + code})) << testing::PrintToString(keys) << context();
  ASSERT_TRUE(typist.post_mouse(platform::MouseEvent{.x = 640, .y = 795}));
  focus_root(display);
  EXPECT_TRUE(recorder.arrive(keys, {"down " + code, "up " + code})) << testing::PrintToString(keys) << context();
  ASSERT_TRUE(typist.key(typed, false));
}

class WindowProgram : public AccountAgentTest {
 protected:
  void SetUp() override {
    AccountAgentTest::SetUp();
    if (IsSkipped()) return;
    stun_ = std::move(*local_services::StunServer::start());
  }

  // `more_env` adds to (or takes out of) the client's environment.
  SpawnOptions client(const std::string& display, int stdin_fd, int out_fd, Env more_env = {}) {
    SpawnOptions o;
    o.argv = {QS_CLIENT_PROGRAM, "--home-grant-stdin", "--bind", "127.0.0.1:0"};
    o.search_path = false;
    // Without a display the variable is taken out of the environment.
    Env env{{"HOME", home_.root()},
            {"NO_COLOR", "1"},
            {"NO_AT_BRIDGE", "1"},  // no accessibility bus under Xvfb
            // No sound server: the window's sound cannot start.
            {"PULSE_SERVER", "unix:" + out_.path("no-sound-server")},
            {"QUILLSTONE_SESSION_STUN", "stun:" + stun_->address().to_string()},
            {"QUILLSTONE_DISABLE_PORT_MAPPING", "1"},
            {"QUILLSTONE_API", account_->base_url()},
            {"DISPLAY", display.empty() ? std::nullopt : std::optional<std::string>(display)}};
    for (auto& [name, value] : more_env) env[name] = std::move(value);
    o.env = environment_with(env);
    o.fds = {{0, stdin_fd}, {1, out_fd}, {2, out_fd}};
    return o;
  }

  // The client started with a fresh link on its standard input.
  Result<Child> start_client(const std::string& display, Env more_env = {}) {
    auto grant = this->grant();
    if (!grant) return fail(grant.error().message());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe");
    const std::string line = viewer::grant::to_link(*grant) + "\n";
    (void)!::write(fds[1], line.data(), line.size());
    ::close(fds[1]);
    out_path_ = out_.path("client.out");
    const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto child = spawn(client(display, fds[0], out, std::move(more_env)));
    ::close(fds[0]);
    ::close(out);
    return child;
  }

  std::string client_output() const { return text_of(out_path_); }

  std::unique_ptr<local_services::StunServer> stun_;
  TempFolder home_;
  TempFolder out_;
  std::string out_path_;
};

TEST_F(WindowProgram, ShowsTheHostsScreenAndEndsOnSigterm) {
  test::Xvfb xvfb;
  if (xvfb.display().empty()) GTEST_SKIP() << xvfb.why();
  auto& host = start({});
  ASSERT_TRUE(wait_joined()) << host.output();
  ASSERT_LT(lit(xvfb.display()).share, 0.01) << "the screen is not black before the window";

  auto watch = local_services::WindowWatch::open(xvfb.display(), 10);
  ASSERT_TRUE(watch) << watch.error().to_string();
  auto child = start_client(xvfb.display());
  ASSERT_TRUE(child) << child.error().to_string();
  // The host's synthetic screen fills the window's picture: most of it lit,
  // in many colours.
  Lit seen;
  const bool shown = eventually(
      [&] {
        seen = lit(**watch, "window_program");
        return seen.share > 0.5 && seen.colours >= 8;
      },
      60s);
  if (!shown) (void)child->signal(SIGKILL);
  ASSERT_TRUE(shown) << "lit " << seen.share << " in " << seen.colours << " colours\n"
                     << client_output() << host.output();

  ASSERT_TRUE(child->signal(SIGTERM));
  std::optional<ExitStatus> status;
  const bool ended = eventually([&] {
    auto r = child->try_wait();
    if (r && *r) status = **r;
    return status.has_value();
  });
  if (!ended) (void)child->signal(SIGKILL);
  ASSERT_TRUE(ended) << "the window did not end on SIGTERM\n" << client_output();
  EXPECT_TRUE(status->success()) << client_output();
  const std::string log = text_of(home_.path("Library/Logs/Quillstone/client.log"));
  EXPECT_NE(log.find("window closed"), std::string::npos) << log;
  EXPECT_EQ(log.find("window closed"), log.rfind("window closed")) << log;  // logged once
  EXPECT_NE(log.find("first frame on screen"), std::string::npos) << log;
  // The decompression session decodes, and the log says so once.
  EXPECT_EQ(occurrences(log, "Video path: "), 1u) << log;
  EXPECT_NE(log.find(std::string("Video path: ") + kDecoderLabel), std::string::npos) << log;
}

// On a computer without a hardware decoder no decompression session is
// made: the window's display layer decodes the host's pictures and shows
// them itself, the log names that path, and the picture keeps moving (its
// time code read back from screenshots changes).
TEST_F(WindowProgram, WithoutAHardwareDecoderTheDisplayLayerShowsThePicture) {
  test::Xvfb xvfb;
  if (xvfb.display().empty()) GTEST_SKIP() << xvfb.why();
  auto& host = start({});
  ASSERT_TRUE(wait_joined()) << host.output();
  auto watch = local_services::WindowWatch::open(xvfb.display(), 20);
  ASSERT_TRUE(watch) << watch.error().to_string();

  auto child = start_client(xvfb.display(), {{platform::linux_impl::kNoHardwareDecoderVariable, "1"}});
  ASSERT_TRUE(child) << child.error().to_string();
  const KillAtEnd kill{*child};
  std::optional<std::uint32_t> first;
  ASSERT_TRUE(eventually(
      [&] {
        auto shot = (*watch)->next();
        if (!shot || !shot->time_code) return false;
        first = shot->time_code;
        return true;
      },
      60s))
      << client_output() << host.output();
  EXPECT_TRUE(eventually(
      [&] {
        auto shot = (*watch)->next();
        return shot && shot->time_code && *shot->time_code != *first;
      },
      30s))
      << client_output();
  Lit seen = lit(xvfb.display(), "window_display_layer");
  EXPECT_GT(seen.share, 0.5) << seen.colours;
  EXPECT_GE(seen.colours, 8u);

  ASSERT_TRUE(child->signal(SIGTERM));
  std::optional<ExitStatus> status;
  ASSERT_TRUE(eventually([&] {
    auto r = child->try_wait();
    if (r && *r) status = **r;
    return status.has_value();
  })) << client_output();
  EXPECT_TRUE(status->success()) << client_output();
  const std::string log = text_of(home_.path("Library/Logs/Quillstone/client.log"));
  EXPECT_EQ(occurrences(log, "Video path: "), 1u) << log;
  EXPECT_NE(log.find(std::string("Video path: ") + kLayerLabel), std::string::npos) << log;
  EXPECT_NE(log.find("first frame on screen"), std::string::npos) << log;
}

// The viewer's window on its own Xvfb, the host on another (so that the
// host's injection never reaches the viewer's display): keys typed and the
// pointer moved in the window with XTest arrive on the host's display, and
// a key held when the window loses the keyboard is let go there.
TEST_F(WindowProgram, KeysAndMotionTypedInTheWindowReachTheHostsDisplay) {
  test::Xvfb viewer_x;
  if (viewer_x.display().empty()) GTEST_SKIP() << viewer_x.why();
  test::Xvfb host_x("1920x1080x24");  // the size of the synthetic display
  ASSERT_FALSE(host_x.display().empty());
  KeyRecorder recorder(host_x.display());
  auto& host = start({{"DISPLAY", host_x.display()}});
  ASSERT_TRUE(wait_joined()) << host.output();

  auto watch = local_services::WindowWatch::open(viewer_x.display(), 10);
  ASSERT_TRUE(watch) << watch.error().to_string();
  auto child = start_client(viewer_x.display());
  ASSERT_TRUE(child) << child.error().to_string();
  const KillAtEnd kill{*child};
  const bool shown = eventually([&] { return lit(**watch).share > 0.5; }, 60s);
  ASSERT_TRUE(shown) << client_output() << host.output();

  auto typist = platform::linux_x11::XTestInjector::open(viewer_x.display());
  ASSERT_TRUE(typist) << typist.error().to_string();
  auto host_pointer = platform::linux_x11::XTestInjector::open(host_x.display());
  ASSERT_TRUE(host_pointer) << host_pointer.error().to_string();

  // The window (1280 x 720, centred on the 1280 x 800 screen) shows the
  // host's 1920 x 1080 picture edge to edge: a point at a quarter across
  // and three quarters down is the host's (480, 810).
  const auto near_host = [&](double x, double y) {
    auto at = (*host_pointer)->pointer_location();
    return at && std::abs(at->x - x) <= 8 && std::abs(at->y - y) <= 8;
  };
  EXPECT_TRUE(eventually([&] {
    (void)(*typist)->post_mouse(platform::MouseEvent{.x = 320, .y = 40 + 540});
    return near_host(480, 810);
  })) << client_output();

  // A (virtual key code 0) typed in the window is A pressed and released
  // on the host.
  std::vector<std::string> keys;
  ASSERT_TRUE((*typist)->key(0, true));
  ASSERT_TRUE((*typist)->key(0, false));
  EXPECT_TRUE(recorder.arrive(keys, {"down 0", "up 0"})) << testing::PrintToString(keys) << client_output();

  // Left Shift held while the window loses the keyboard: the host lets it go.
  expect_held_key_let_go(**typist, recorder, viewer_x.display(), 56, 56, [&] { return client_output(); });
}

// The host's synthetic picture in the window, read back from screenshots
// taken continuously on the viewer's display: its time code moves forward
// from one screenshot to the next, and its age when the screen was read is
// the delay from the host's drawing to the viewer's screen (reported, not
// checked: it depends on the machine's load).
TEST_F(WindowProgram, TheTimeCodeReadFromScreenshotsMovesForward) {
  test::Xvfb viewer_x;
  if (viewer_x.display().empty()) GTEST_SKIP() << viewer_x.why();
  auto& host = start({});
  ASSERT_TRUE(wait_joined()) << host.output();
  auto watch = local_services::WindowWatch::open(viewer_x.display(), 20);
  ASSERT_TRUE(watch) << watch.error().to_string();

  auto child = start_client(viewer_x.display());
  ASSERT_TRUE(child) << child.error().to_string();
  const KillAtEnd kill{*child};
  std::vector<local_services::WindowShot> shots;
  const auto next_code = [&] {
    auto shot = (*watch)->next();
    if (!shot || !shot->time_code) return false;
    shots.push_back(std::move(*shot));
    return true;
  };
  ASSERT_TRUE(eventually(next_code, 60s)) << client_output() << host.output();
  // The picture fills the window (the host's 16:9 in the 1280 x 720 window).
  EXPECT_EQ(shots[0].picture->width, 1280u);
  EXPECT_EQ(shots[0].picture->height, 720u);
  if (shots[0].image->lock()) {
    test::keep_screenshot(*shots[0].image, "window_time_code");
    shots[0].image->unlock();
  }

  // At least a second's worth of screenshots (at least 10), up to one that
  // shows a newer picture than the first.
  ASSERT_TRUE(eventually([&] {
    (void)next_code();
    return shots.size() >= 10 && shots.back().wall_ms >= shots.front().wall_ms + 1000 &&
           shots.back().time_code != shots.front().time_code;
  }, 30s)) << shots.size() << " screenshots with a time code\n" << client_output();

  // Never backwards from one screenshot to the next, and forward over the
  // second (in the code's 24-bit range).
  std::vector<std::uint32_t> ages;
  for (std::size_t i = 0; i < shots.size(); ++i) {
    ages.push_back(local_services::time_code_age(shots[i].wall_ms, *shots[i].time_code));
    if (i == 0) continue;
    const std::uint32_t step = (*shots[i].time_code - *shots[i - 1].time_code) & 0xFFFFFF;
    EXPECT_LT(step, 0x800000u) << "screenshot " << i << " shows an older picture: " << *shots[i - 1].time_code
                               << " then " << *shots[i].time_code;
  }
  const std::uint32_t moved = (*shots.back().time_code - *shots.front().time_code) & 0xFFFFFF;
  EXPECT_GT(moved, 0u);
  EXPECT_LT(moved, 0x800000u);
  const auto p50 = local_services::quantile(ages, 0.5), p95 = local_services::quantile(ages, 0.95);
  std::cout << "host drawing to viewer screen over " << ages.size() << " screenshots: p50 " << p50 << " ms, p95 "
            << p95 << " ms\n";
  RecordProperty("glass_to_glass_p50_ms", static_cast<int>(p50));
  RecordProperty("glass_to_glass_p95_ms", static_cast<int>(p95));
}

// The viewer's window on an Xvfb of its own, showing the host's picture;
// the host on another (its injection never reaches the viewer's display)
// with a recorder window there; XTest on both. `open_window` runs
// `before_client` once the host joined, before the viewer starts.
class WindowBesideHost : public WindowProgram {
 protected:
  void open_window(const std::function<void()>& before_client = {}) {
    if (viewer_x_.display().empty()) GTEST_SKIP() << viewer_x_.why();
    ASSERT_FALSE(host_x_.display().empty()) << host_x_.why();
    recorder_.emplace(host_x_.display());
    auto& host = start({{"DISPLAY", host_x_.display()}});
    ASSERT_TRUE(wait_joined()) << host.output();
    if (before_client) before_client();
    if (HasFatalFailure()) return;
    {
      // Screenshots on one X connection until the host's picture fills the
      // window.
      auto watch = local_services::WindowWatch::open(viewer_x_.display(), 10);
      ASSERT_TRUE(watch) << watch.error().to_string();
      auto child = start_client(viewer_x_.display());
      ASSERT_TRUE(child) << child.error().to_string();
      child_.emplace(std::move(*child));
      ASSERT_TRUE(eventually(
          [&] {
            auto shot = (*watch)->next();
            return shot && shot->time_code.has_value();
          },
          60s))
          << client_output() << host.output();
    }
    auto typist = platform::linux_x11::XTestInjector::open(viewer_x_.display());
    ASSERT_TRUE(typist) << typist.error().to_string();
    typist_ = std::move(*typist);
    auto host_pointer = platform::linux_x11::XTestInjector::open(host_x_.display());
    ASSERT_TRUE(host_pointer) << host_pointer.error().to_string();
    host_pointer_ = std::move(*host_pointer);
    // The pointer in the middle of the window is in the middle of the
    // host's screen, and gives the window the keyboard (no window manager).
    ASSERT_TRUE(eventually([&] {
      (void)typist_->post_mouse(platform::MouseEvent{.x = 640, .y = 400});
      auto at = host_pointer_->pointer_location();
      return at && std::abs(at->x - 960) <= 8 && std::abs(at->y - 540) <= 8;
    })) << client_output();
  }
  void TearDown() override {
    if (child_) (void)child_->signal(SIGKILL);
    WindowProgram::TearDown();
  }

  test::Xvfb viewer_x_;
  test::Xvfb host_x_{"1920x1080x24"};
  std::optional<KeyRecorder> recorder_;
  std::optional<Child> child_;
  std::unique_ptr<platform::linux_x11::XTestInjector> typist_;
  std::unique_ptr<platform::linux_x11::XTestInjector> host_pointer_;
};

// With Control and Command swapped in the host's saved viewer settings,
// Control typed in the window is Command on the host's display and Command
// is Control, on both sides of the keyboard; other keys keep their codes.
// A swapped key held while the window loses the keyboard is let go on the
// host under the code it went down with.
TEST_F(WindowBesideHost, ControlAndCommandSwappedArriveSwappedAndAreLetGo) {
  open_window([&] {
    const std::string settings = home_.path("Library/Application Support/Quillstone/client.json");
    ASSERT_TRUE(viewer::settings::save_viewer_to(settings, kDevice,
                                                 viewer::Viewer::parse(protocol::JsonValue{{"swapCtrlCmd", true}}),
                                                 std::nullopt, viewer::settings::unix_ms()));
  });
  if (HasFatalFailure() || IsSkipped()) return;

  std::vector<std::string> keys;
  struct Swap {
    std::uint16_t typed, arrives;
  };
  // A, Return, Space, left Option; left and right Control and Command.
  for (const Swap k : {Swap{0, 0}, Swap{36, 36}, Swap{49, 49}, Swap{58, 58}, Swap{59, 55}, Swap{55, 59},
                       Swap{62, 54}, Swap{54, 62}}) {
    keys.clear();
    ASSERT_TRUE(typist_->key(k.typed, true));
    ASSERT_TRUE(typist_->key(k.typed, false));
    const std::string code = std::to_string(k.arrives);
    EXPECT_TRUE(recorder_->arrive(keys, {"down " + code, "up " + code}))
        << "typed " << k.typed << ": " << testing::PrintToString(keys) << client_output();
  }

  // Left Control held (Command on the host) while the window loses the
  // keyboard: the host lets Command go.
  expect_held_key_let_go(*typist_, *recorder_, viewer_x_.display(), 59, 55, [&] { return client_output(); });
}

// Buttons clicked and the wheel turned in the window arrive on the host's
// display as the same X buttons: left, middle and right keep their places
// through the page's numbering on the way, a line of the wheel is a line
// there, in the same direction.
TEST_F(WindowBesideHost, ButtonsAndTheWheelInTheWindowArriveOnTheHostsDisplay) {
  open_window();
  if (HasFatalFailure() || IsSkipped()) return;

  using platform::MouseEventType;
  struct Click {
    std::int64_t button_number;
    MouseEventType down, up;
    int x_button;
  };
  std::vector<std::string> events;
  for (const Click c : {Click{0, MouseEventType::LeftDown, MouseEventType::LeftUp, 1},
                        Click{2, MouseEventType::OtherDown, MouseEventType::OtherUp, 2},
                        Click{1, MouseEventType::RightDown, MouseEventType::RightUp, 3}}) {
    events.clear();
    ASSERT_TRUE(typist_->post_mouse(
        platform::MouseEvent{.type = c.down, .x = 640, .y = 400, .button_number = c.button_number}));
    ASSERT_TRUE(typist_->post_mouse(
        platform::MouseEvent{.type = c.up, .x = 640, .y = 400, .button_number = c.button_number}));
    const std::string b = std::to_string(c.x_button);
    EXPECT_TRUE(recorder_->arrive(events, {"press " + b, "release " + b}))
        << "X button " << c.x_button << ": " << testing::PrintToString(events) << client_output();
  }
  // One line of the wheel down, then one up.
  for (const auto& [wheel, x_button] : {std::pair{-1, 5}, std::pair{1, 4}}) {
    events.clear();
    ASSERT_TRUE(typist_->post_scroll(platform::ScrollEvent{.wheel1 = wheel}));
    const std::string b = std::to_string(x_button);
    EXPECT_TRUE(recorder_->arrive(events, {"press " + b, "release " + b}))
        << "wheel " << wheel << ": " << testing::PrintToString(events) << client_output();
  }
}

// The session page in the windowed viewer: the built-in page address is the
// account stand-in's page, served on its fixed loopback port. The page's
// `ready` brings the host's stream configuration and monitor list through
// the shell; text pasted from the page lands on the host's clipboard; the
// page's `disconnect` closes the session while the window stays.
class WindowPage : public WindowProgram {
 protected:
  void SetUp() override {
    WindowProgram::SetUp();
    if (IsSkipped()) return;
    auto service = local_services::AccountService::start(local_services::kNativeUiPort);
    ASSERT_TRUE(service) << service.error().to_string();
    page_service_ = std::move(*service);
    page_ = local_services::NativeUiPage::install(*page_service_);
  }

  // The first message the page received whose JSON has this "type" and
  // satisfies `fits`.
  std::optional<protocol::JsonValue> received(std::string_view type,
                                              const std::function<bool(const protocol::JsonValue&)>& fits = {}) {
    for (const auto& text : page_->received()) {
      auto json = protocol::JsonValue::parse(text, nullptr, false);
      if (json.is_discarded() || !json.is_object() || json.value("type", std::string()) != type) continue;
      if (!fits || fits(json)) return json;
    }
    return std::nullopt;
  }
  std::string all_received() const {
    std::string out;
    for (const auto& text : page_->received()) out += text.substr(0, 300) + "\n";
    return out;
  }

  std::unique_ptr<local_services::AccountService> page_service_;
  std::shared_ptr<local_services::NativeUiPage> page_;
};

TEST_F(WindowPage, ThePageHearsTheSessionPastesOnTheHostAndDisconnects) {
  test::Xvfb viewer_x;
  if (viewer_x.display().empty()) GTEST_SKIP() << viewer_x.why();
  test::Xvfb host_x("1920x1080x24");  // the host's clipboard lives on its own display
  ASSERT_FALSE(host_x.display().empty());
  auto& host = start({{"DISPLAY", host_x.display()}});
  ASSERT_TRUE(wait_joined()) << host.output();

  page_->queue(R"({"type":"ready","v":1,"page":"window"})");
  auto watch = local_services::WindowWatch::open(viewer_x.display(), 10);
  ASSERT_TRUE(watch) << watch.error().to_string();
  auto child = start_client(viewer_x.display());
  ASSERT_TRUE(child) << child.error().to_string();
  const KillAtEnd kill{*child};

  // The page is up (init), the session runs (connected), and the host's
  // stream configuration (its bitrate cap) and monitor list reach it.
  const auto heard = [&] {
    const auto connected = [](const auto& j) { return j.value("state", std::string()) == "connected"; };
    return (received("init", connected) || received("state", connected)) &&
           received("stream",
                    [](const auto& j) {
                      // Null until the host's stream configuration came.
                      const auto stream = j.find("stream");
                      if (stream == j.end() || !stream->is_object()) return false;
                      const auto rate = stream->find("maxBitrateKbps");
                      return rate != stream->end() && rate->is_number_unsigned() &&
                             rate->template get<std::uint64_t>() > 0;
                    }) &&
           received("displays", [](const auto& j) { return j["list"].is_array() && !j["list"].empty(); });
  };
  ASSERT_TRUE(eventually(heard, 60s)) << all_received() << client_output() << host.output();
  // Without a sound server the page hears why there is no sound.
  EXPECT_TRUE(eventually([&] {
    return received("runtime", [](const auto& j) { return j["status"]["audioError"].is_string(); }).has_value();
  })) << all_received();

  // The host's picture shows in the window the shell places it in, the
  // page over it.
  Lit seen;
  EXPECT_TRUE(eventually([&] {
    seen = lit(**watch, "window_page");
    return seen.share > 0.5 && seen.colours >= 8;
  }, 60s)) << "lit " << seen.share << " in " << seen.colours << " colours\n" << client_output();

  // Text pasted from the page reaches the host's exchange, which puts it
  // on the host's clipboard and answers.
  page_->queue(R"({"type":"action","action":{"name":"pasteText","text":"from the page"}})");
  platform::linux_impl::PngCodec codec;
  auto host_board = platform::linux_impl::X11Pasteboard::open(host_x.display(), codec);
  ASSERT_TRUE(host_board) << host_board.error().to_string();
  EXPECT_TRUE(eventually([&] {
    auto text = (*host_board)->text();
    return text && *text && **text == "from the page";
  })) << all_received() << host.output();
  EXPECT_TRUE(eventually([&] {
    const auto all = page_->received();
    return std::any_of(all.begin(), all.end(), [](const std::string& m) {
      return m.find("Text pasted on the remote computer.") != std::string::npos;
    });
  })) << all_received();

  // The page's disconnect ends the session: the page hears "closed", the
  // window stays until SIGTERM.
  page_->queue(R"({"type":"action","action":{"name":"disconnect"}})");
  EXPECT_TRUE(eventually([&] {
    return received("state", [](const auto& j) { return j.value("state", std::string()) == "closed"; }).has_value();
  })) << all_received() << client_output();
  {
    auto still = child->try_wait();
    EXPECT_TRUE(still && !*still) << client_output();
  }

  ASSERT_TRUE(child->signal(SIGTERM));
  std::optional<ExitStatus> status;
  ASSERT_TRUE(eventually([&] {
    auto r = child->try_wait();
    if (r && *r) status = **r;
    return status.has_value();
  })) << client_output();
  EXPECT_TRUE(status->success()) << client_output();
  const std::string log = text_of(home_.path("Library/Logs/Quillstone/client.log"));
  EXPECT_NE(log.find("session interface: http://127.0.0.1:47733"), std::string::npos) << log;
}

TEST_F(WindowProgram, WithoutADisplayTheRunFails) {
  auto child = start_client("");
  ASSERT_TRUE(child) << child.error().to_string();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->success());
  EXPECT_NE(client_output().find("no display to open the window on"), std::string::npos) << client_output();
}

}  // namespace
}  // namespace qs::process_test
