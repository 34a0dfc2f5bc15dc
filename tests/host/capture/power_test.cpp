/*
 * Checks that the two power assertions are taken together and released when their owner goes out
 * of scope. The tests move from a fake that records calls, through the Linux manager's list of
 * held assertions, to a real X server whose screen saver must stay off. Each test keeps the owner
 * in an inner block, because the release can only be observed after its destructor has run.
 */
#include "host/capture/power.h"

#include <gtest/gtest.h>

#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>

#include "base/log.h"
#include "platform/fake/power.h"
#include "platform/linux/power.h"
#include "tests/support/eventually.h"
#include "tests/support/xvfb.h"

namespace qs::host::capture::power {
namespace {

TEST(Power, BothAssertionsAndTheirRelease) {
  platform::fake::FakePowerManager pm;
  {
    PowerAssertions a = activate(pm);
    EXPECT_NE(a.wake(), 0u);
    EXPECT_NE(a.awake(), 0u);
  }
  // The display assertion is created first and gets 100, the activity gets 101, and they are
  // released in reverse order.
  EXPECT_EQ(pm.calls(), (std::vector<std::string>{
                            "create PreventUserIdleDisplaySleep 255 Quillstone remote session",
                            "activity Quillstone remote session 1", "release 101", "release 100"}));
}

TEST(Power, FailedDeclarationKeepsTheOtherAssertion) {
  platform::fake::FakePowerManager pm;
  // A result other than zero stands for a failed declaration.
  pm.activity_result = -536870201;
  {
    PowerAssertions a = activate(pm);
    EXPECT_EQ(a.wake(), 0u);
    EXPECT_EQ(a.awake(), 100u);
  }
  EXPECT_EQ(pm.calls().back(), "release 100");
  // The three calls are the creation, the failed declaration and one release. An assertion that
  // was not obtained has the identifier 0, and no release may be sent for it.
  EXPECT_EQ(pm.calls().size(), 3u);
}

TEST(Power, RecordedOnLinux) {
  auto& pm = platform::linux_impl::power_manager();
  {
    PowerAssertions a = activate(pm);
    EXPECT_EQ(pm.held().size(), 2u);
    PowerAssertions moved = std::move(a);
    // The moved-from owner must be left with zero. Otherwise both destructors would release the
    // same assertions.
    EXPECT_EQ(a.wake(), 0u);
    EXPECT_EQ(pm.held().size(), 2u);
  }
  EXPECT_TRUE(pm.held().empty());
}

// Under X the display assertion suspends the screen saver: with a 1 s
// time-out the screen stays unblanked while the assertion is held, however
// long the server has seen no input, and blanks once it is released.
TEST(Power, DisplayAssertionHoldsOffTheScreenSaverUnderX) {
  using namespace std::chrono_literals;
  test::Xvfb xvfb;
  if (xvfb.display().empty()) GTEST_SKIP() << xvfb.why();
  xcb_connection_t* c = xcb_connect(xvfb.display().c_str(), nullptr);
  // xcb_connect returns a connection object even when it fails, so the error has to be asked for
  // separately.
  ASSERT_FALSE(xcb_connection_has_error(c));
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  // Sets a time-out of 1 s. The checked form waits for the server's verdict, so the setting is in
  // force before the assertion is taken; a null error means it was accepted.
  xcb_generic_error_t* error =
      xcb_request_check(c, xcb_set_screen_saver_checked(c, 1, 0, XCB_BLANKING_PREFERRED, XCB_EXPOSURES_ALLOWED));
  ASSERT_EQ(error, nullptr);
  struct Saver {
    std::uint8_t state = XCB_SCREENSAVER_STATE_DISABLED;
    std::uint32_t idle_ms = 0;
  };
  auto saver = [&] {
    Saver out;
    // Without a reply the defaults stay: zero idle time and a disabled saver. The polling
    // conditions are then false and are simply tried again. The reply is allocated by the library
    // and must be freed here.
    if (auto* r = xcb_screensaver_query_info_reply(c, xcb_screensaver_query_info(c, root), nullptr)) {
      out = {r->state, r->ms_since_user_input};
      std::free(r);
    }
    return out;
  };

  platform::linux_impl::X11PowerManager pm(xvfb.display());
  {
    PowerAssertions held = activate(pm);
    EXPECT_EQ(pm.suspending(), 1u);
    // The server's own idle clock passes the time-out more than twice.
    ASSERT_TRUE(test::eventually([&] { return saver().idle_ms >= 2500; }, 20s));
    EXPECT_NE(saver().state, XCB_SCREENSAVER_STATE_ON) << "the screen blanked while the assertion was held";
  }
  EXPECT_EQ(pm.suspending(), 0u);
  // The assertions must be gone from the record as well as from the server, so both are checked
  // before waiting for the blank screen.
  EXPECT_TRUE(pm.held().empty());
  EXPECT_TRUE(test::eventually([&] { return saver().state == XCB_SCREENSAVER_STATE_ON; }, 20s))
      << "the screen did not blank after the release";
  xcb_disconnect(c);
}

}  // namespace
}  // namespace qs::host::capture::power
