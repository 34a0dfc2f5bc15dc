// The XTest layer against a real X server: Xvfb, started by the test on a
// display it picks itself, listening on no TCP port.
#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "host/input/pointer.h"
#include "platform/fake/display_server.h"
#include "platform/linux/xtest_injector.h"
#include "tests/support/xvfb.h"

namespace qs::platform::linux_x11 {
namespace {

class Xvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (server_.display().empty()) GTEST_SKIP() << server_.why();
    display_ = server_.display();
    auto injector = XTestInjector::open(display_);
    ASSERT_TRUE(injector) << injector.error().to_string();
    injector_ = std::move(*injector);
  }

  void TearDown() override { injector_.reset(); }

  test::Xvfb server_{"1280x1024x24", {"-noreset"}};
  std::string display_;
  std::unique_ptr<XTestInjector> injector_;
};

TEST_F(Xvfb, MovesLandWhereTheGeometrySays) {
  fake::FakeDisplayServer displays{{1280, 1024}};
  VirtualClock clock;
  input::InjectorState state{*injector_, displays, clock};
  input::refresh_pointer_geometry(state);
  ASSERT_TRUE(input::absolute_move(state, 0.5, 0.25));
  auto at = injector_->pointer_location();
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, (PointerLocation{640, 256}));
  ASSERT_TRUE(input::absolute_move(state, 1, 1));
  clock.advance(std::chrono::milliseconds(100));  // read the server's own view
  ASSERT_TRUE(input::relative_move(state, -10.4, 50));
  at = injector_->pointer_location();
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, (PointerLocation{1269, 1023}));
}

TEST_F(Xvfb, KeyPressAndReleaseReachAnXClient) {
  int screen = 0;
  xcb_connection_t* client = xcb_connect(display_.c_str(), &screen);
  ASSERT_FALSE(xcb_connection_has_error(client));
  xcb_screen_t* root = xcb_setup_roots_iterator(xcb_get_setup(client)).data;
  xcb_window_t win = xcb_generate_id(client);
  std::uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE;
  xcb_create_window(client, XCB_COPY_FROM_PARENT, win, root->root, 0, 0, 1280, 1024, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, root->root_visual, XCB_CW_EVENT_MASK, &mask);
  xcb_map_window(client, win);
  xcb_set_input_focus(client, XCB_INPUT_FOCUS_POINTER_ROOT, win, XCB_CURRENT_TIME);
  free(xcb_get_input_focus_reply(client, xcb_get_input_focus(client), nullptr));  // round trip

  ASSERT_TRUE(injector_->key(0, true));  // the "A" position
  ASSERT_TRUE(injector_->key(0, false));

  int presses = 0, releases = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((presses == 0 || releases == 0) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{xcb_get_file_descriptor(client), POLLIN, 0};
    poll(&p, 1, 200);
    while (xcb_generic_event_t* ev = xcb_poll_for_event(client)) {
      auto type = ev->response_type & 0x7f;
      if (type == XCB_KEY_PRESS) ++presses;
      if (type == XCB_KEY_RELEASE) ++releases;
      free(ev);
    }
  }
  EXPECT_EQ(presses, 1);
  EXPECT_EQ(releases, 1);
  xcb_disconnect(client);
}

TEST_F(Xvfb, UnknownCharactersAreRefused) {
  auto r = injector_->unicode(u"\U0001F600", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "no key for U+1F600 on this keyboard");
}

TEST(XTestInjector, WithoutAnXServerItIsUnavailable) {
  auto r = XTestInjector::open("/nonexistent/socket:77");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "no X display");
}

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
