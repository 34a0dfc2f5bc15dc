// The XTest layer against a real X server: Xvfb, started by the test on a
// display it picks itself, listening on no TCP port.
#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/input/pointer.h"
#include "platform/fake/display_server.h"
#include "platform/linux/xtest_injector.h"
#include "tests/support/xvfb.h"

namespace qs::platform::linux_x11 {
namespace {

// gtest builds a new fixture object for each test, so each one gets its own server and no pointer
// position or held key carries over.
class Xvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty display name means no server came up; the test is then skipped with the reason, not
    // failed.
    if (server_.display().empty()) GTEST_SKIP() << server_.why();
    display_ = server_.display();
    auto injector = XTestInjector::open(display_);
    ASSERT_TRUE(injector) << injector.error().to_string();
    injector_ = std::move(*injector);
  }

  // Runs before the members are destroyed, so the injector goes while the server is still held.
  // After a skip the pointer is null and this does nothing.
  void TearDown() override { injector_.reset(); }

  // An X server normally resets itself when its last client leaves; -noreset prevents that.
  // Declared first, the server is destroyed last.
  test::Xvfb server_{"1280x1024x24", {"-noreset"}};
  std::string display_;
  std::unique_ptr<XTestInjector> injector_;
};

TEST_F(Xvfb, MovesLandWhereTheGeometrySays) {
  fake::FakeDisplayServer displays{{1280, 1024}};
  VirtualClock clock;
  host::input::InjectorState state{*injector_, displays, clock};
  host::input::refresh_pointer_geometry(state);
  ASSERT_TRUE(host::input::absolute_move(state, 0.5, 0.25));
  auto at = injector_->pointer_location();
  ASSERT_TRUE(at);
  // 0.5 of 1280 is 640 and 0.25 of 1024 is 256.
  EXPECT_EQ(*at, (PointerLocation{640, 256}));
  ASSERT_TRUE(host::input::absolute_move(state, 1, 1));
  clock.advance(std::chrono::milliseconds(100));  // read the server's own view
  ASSERT_TRUE(host::input::relative_move(state, -10.4, 50));
  at = injector_->pointer_location();
  ASSERT_TRUE(at);
  // From the last pixel (1279, 1023): 1279 - 10.4 = 1268.6 rounds to 1269, and 1023 + 50 is
  // clamped back to 1023.
  EXPECT_EQ(*at, (PointerLocation{1269, 1023}));
}

// An X client with a focused window over the whole screen that records the
// key events it receives (code, pressed).
class KeyClient {
 public:
  explicit KeyClient(const std::string& display) {
    int screen = 0;
    c_ = xcb_connect(display.c_str(), &screen);
    // xcb_connect returns an object even when it fails, so ok_ stays false here and the destructor
    // still has something to release.
    if (xcb_connection_has_error(c_)) return;
    xcb_screen_t* root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    xcb_window_t win = xcb_generate_id(c_);
    std::uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE;
    // The event mask is set at creation, so there is no moment in which the window exists without
    // listening for keys.
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win, root->root, 0, 0, root->width_in_pixels,
                      root->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, root->root_visual, XCB_CW_EVENT_MASK,
                      &mask);
    xcb_map_window(c_, win);
    // Key events go to the focused window and nothing else here would focus this one. It has to be
    // mapped first, since X refuses the focus to a window that is not viewable.
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, win, XCB_CURRENT_TIME);
    // XCB buffers requests, and the injector uses a connection of its own. Waiting for this reply
    // makes sure the window has the focus before any key is injected.
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // round trip
    ok_ = true;
  }
  ~KeyClient() {
    if (c_) xcb_disconnect(c_);
  }
  bool ok() const { return ok_; }

  struct KeyEvent {
    xcb_keycode_t code = 0;
    bool pressed = false;
  };
  // Waits (up to 10 s) until `n` key events came.
  std::vector<KeyEvent> events(std::size_t n) {
    std::vector<KeyEvent> out;
    // If events are missing, the list comes back shorter than n and the caller's size check fails,
    // so the test does not hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
      poll(&p, 1, 200);
      // One read can bring several events into XCB's own queue, where poll would not see them, so
      // the queue is emptied each time. The result can therefore hold more than n.
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
        // The top bit only marks events made by another client's SendEvent; the type is in the
        // lower seven.
        const auto type = ev->response_type & 0x7f;
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE)
          out.push_back({reinterpret_cast<xcb_key_press_event_t*>(ev)->detail, type == XCB_KEY_PRESS});
        free(ev);
      }
    }
    return out;
  }
  // The keysyms the server's keymap gives a key code.
  std::vector<std::uint32_t> keysyms(xcb_keycode_t code) {
    std::vector<std::uint32_t> out;
    auto* map = xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, code, 1), nullptr);
    if (!map) return out;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    // A key code carries several keysyms, one for each combination of group and shift level, so
    // callers search the list.
    out.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map));
    free(map);
    return out;
  }

 private:
  xcb_connection_t* c_ = nullptr;
  bool ok_ = false;
};

TEST_F(Xvfb, KeyPressAndReleaseReachAnXClient) {
  // The client has to hold the focus before the first key, or the press would go elsewhere.
  KeyClient client(display_);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(injector_->key(0, true));  // the "A" position
  ASSERT_TRUE(injector_->key(0, false));
  const auto events = client.events(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].pressed);
  EXPECT_FALSE(events[1].pressed);
  // The codes are compared with each other because their numbers belong to the server's keymap.
  EXPECT_EQ(events[0].code, events[1].code);
}

// Xvfb's default keymap has the XF86 media keysyms: each media key reaches
// an X client as a press and a release of the key that carries it.
struct MediaCase {
  const char* name;
  MediaKey key;
  std::uint32_t keysym;
};

class XvfbMediaKeys : public Xvfb, public ::testing::WithParamInterface<MediaCase> {};

TEST_P(XvfbMediaKeys, SendTheirXf86Keysym) {
  KeyClient client(display_);
  ASSERT_TRUE(client.ok());
  auto pressed = injector_->media_key(GetParam().key, true);
  ASSERT_TRUE(pressed) << pressed.error().to_string();
  ASSERT_TRUE(injector_->media_key(GetParam().key, false));
  const auto events = client.events(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].pressed);
  EXPECT_FALSE(events[1].pressed);
  EXPECT_EQ(events[0].code, events[1].code);
  const auto syms = client.keysyms(events[0].code);
  EXPECT_NE(std::find(syms.begin(), syms.end(), GetParam().keysym), syms.end())
      << "key code " << int(events[0].code) << " has no keysym " << std::hex << GetParam().keysym;
}

// The names become part of the test names, where gtest accepts no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Keys, XvfbMediaKeys,
                         ::testing::Values(MediaCase{"PlayPause", MediaKey::PlayPause, 0x1008ff14},
                                           MediaCase{"NextTrack", MediaKey::NextTrack, 0x1008ff17},
                                           MediaCase{"PreviousTrack", MediaKey::PreviousTrack, 0x1008ff16},
                                           MediaCase{"VolumeUp", MediaKey::VolumeUp, 0x1008ff13},
                                           MediaCase{"VolumeDown", MediaKey::VolumeDown, 0x1008ff11},
                                           MediaCase{"Mute", MediaKey::Mute, 0x1008ff12}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Xvfb, UnknownCharactersAreRefused) {
  // In UTF-16 this character is the pair D83D DE00. The message names U+1F600, so the two halves
  // are joined before the lookup.
  auto r = injector_->unicode(u"\U0001F600", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "no key for U+1F600 on this keyboard");
}

TEST(XTestInjector, WithoutAnXServerItIsUnavailable) {
  auto r = XTestInjector::open("/nonexistent/socket:77");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "no X display");
}

// Latin-1 characters are their own keysyms, as 0xa5 shows. Others are 0x01000000 plus the code
// point, so U+20AC gives 0x010020ac. The result 0 means there is no keysym.
TEST(XTestInjector, KeysymTables) {
  EXPECT_EQ(keysym_for_virtual_code(0), std::uint32_t{'a'});
  EXPECT_EQ(keysym_for_virtual_code(55), 0xffebu);
  EXPECT_EQ(keysym_for_virtual_code(52), 0u);
  EXPECT_EQ(keysym_for_character(U'\u00A5'), 0xa5u);
  EXPECT_EQ(keysym_for_character(U'\u20AC'), 0x010020acu);
  EXPECT_EQ(keysym_for_character(0x7f), 0u);
}

}  // namespace
}  // namespace qs::platform::linux_x11
