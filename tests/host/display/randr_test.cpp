// The X11 RandR display configuration under an Xvfb of the test's own.
#include "platform/linux/randr_display_config.h"

#include <gtest/gtest.h>

#include "tests/support/xvfb.h"

namespace qs::platform::linux_impl {
namespace {

// Everything is compared with the one 1280x800 screen the test asked Xvfb for, so no real desktop
// influences the result.
TEST(RandrDisplayConfig, ListsTheScreenAndItsModeAndOffersNoVirtualDisplays) {
  test::Xvfb x("1280x800x24");
  // A machine where Xvfb cannot start skips the test instead of failing it.
  if (x.display().empty()) GTEST_SKIP() << x.why();
  auto config = make_randr_display_config(x.display().c_str());
  auto ids = config->online_displays(32);
  ASSERT_TRUE(ids) << ids.error().to_string();
  ASSERT_FALSE(ids->empty());
  const std::uint32_t main = config->main_display();
  EXPECT_EQ(main, ids->front());
  auto current = config->current_mode(main);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->width, 1280u);
  EXPECT_EQ(current->height, 800u);
  auto modes = config->all_modes(main, true);
  ASSERT_TRUE(modes);
  bool listed = false;
  // Id and width must match in the same entry; the current mode has to be one of those listed.
  for (const auto& m : *modes) listed = listed || (m.id == current->id && m.width == 1280);
  EXPECT_TRUE(listed);
  EXPECT_EQ(config->origin(main).x, 0);
  EXPECT_EQ(config->mirrors_display(main), 0u);
  EXPECT_EQ(config->screen_locked(), false);

  // Switching to the mode in force goes through the server.
  int code = -1;
  // `code` starts at -1, so the zero checked next must have been written by begin().
  auto tx = config->begin(code);
  ASSERT_EQ(code, 0);
  ASSERT_EQ(tx->configure_mode(main, *current), 0);
  EXPECT_EQ(tx->complete(true), 0);
  EXPECT_EQ(config->current_mode(main)->id, current->id);

  std::int32_t status = 0;
  // Refusal takes two forms at once: a null display and a status of 1 where 0 was stored before.
  EXPECT_EQ(config->create_virtual({1280, 720, false, 0x51530001, 60}, status), nullptr);
  EXPECT_EQ(status, 1);
}

// A failed connection still yields a config object. Its calls report the failure: the listing is
// an error, and begin() returns null and replaces the zero in `code`.
TEST(RandrDisplayConfig, WithoutAnXDisplayNothingCanBeChanged) {
  auto config = make_randr_display_config("unix:/nonexistent-display");
  EXPECT_FALSE(config->online_displays(32));
  int code = 0;
  EXPECT_EQ(config->begin(code), nullptr);
  EXPECT_NE(code, 0);
}

}  // namespace
}  // namespace qs::platform::linux_impl
