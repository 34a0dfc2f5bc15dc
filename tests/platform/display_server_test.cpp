/*
 * Checks how the main display's size is found, from three kinds of source: a tree of connector
 * folders, a fake with a preset answer, and a live X screen read through RandR. The tree tests
 * write status and mode files into a temporary folder and point the server at it, so no real
 * display is needed. The RandR test starts its own Xvfb and is skipped when that gives no display.
 * Where there is no display, the size comes back as a failed result, not as zero by zero.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/fake/display_server.h"
#include "platform/linux/display_server.h"
#include "platform/linux/randr_display_config.h"
#include "tests/support/xvfb.h"

namespace qs::platform {
namespace {

namespace fs = std::filesystem;

class DrmTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes running at the same time out of each other's trees.
    root = fs::temp_directory_path() / ("qs-drm-" + std::to_string(std::random_device{}()));
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }

  // `modes` is written as given, so the caller supplies the line ends, and an empty string means a
  // connector that lists no mode.
  void connector(const std::string& name, const std::string& status, const std::string& modes) {
    fs::create_directories(root / name);
    std::ofstream(root / name / "status") << status << "\n";
    std::ofstream(root / name / "modes") << modes;
  }

  fs::path root;
};

TEST_F(DrmTree, FirstConnectedConnectorWithAModeIsTheMainDisplay) {
  // A bare card folder and a plain file stand beside the connectors; the search has to pass over
  // both.
  fs::create_directories(root / "card0");
  std::ofstream(root / "version") << "drm 1.1.0\n";
  connector("card0-DP-1", "disconnected", "3840x2160\n");
  connector("card0-DP-2", "connected", "");  // connected, but no mode listed
  // The first mode listed is the answer, so 2560x1440 and not 1920x1080. The display on card1 is
  // connected too, but comes later.
  connector("card0-HDMI-A-1", "connected", "2560x1440\n1920x1080\n");
  connector("card1-HDMI-A-2", "connected", "1280x720\n");
  linux_impl::DrmDisplayServer server(root);
  auto size = server.main_display_pixels();
  ASSERT_TRUE(size) << size.error().to_string();
  EXPECT_EQ(*size, (PixelSize{2560, 1440}));
}

TEST_F(DrmTree, NoConnectedDisplayOrNoTreeFails) {
  connector("card0-DP-1", "disconnected", "3840x2160\n");
  // A line that is not width x height gives no mode, so this connected display does not count.
  connector("card0-DP-2", "connected", "garbage\n");
  EXPECT_FALSE(linux_impl::DrmDisplayServer(root).main_display_pixels());
  EXPECT_FALSE(linux_impl::DrmDisplayServer(root / "missing").main_display_pixels());
}

TEST(FakeDisplayServer, AnswersAsSetUp) {
  fake::FakeDisplayServer displays({3024, 1964});
  EXPECT_EQ(*displays.main_display_pixels(), (PixelSize{3024, 1964}));
  displays.set_unavailable("no display");
  auto r = displays.main_display_pixels();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no display");
  // The failed question counts as well: one answered and one refused make two.
  EXPECT_EQ(displays.questions(), 2);
}

// Under X the display layer is the X screen's RandR outputs: Xvfb's one
// screen is the main display at the origin, with Xvfb's size.
TEST(RandrDisplayServer, ReportsTheXvfbScreen) {
  test::Xvfb x("1280x800x24");
  if (x.display().empty()) GTEST_SKIP() << x.why();
  linux_impl::ConfigDisplayServer server(linux_impl::make_randr_display_config(x.display().c_str()));
  const std::uint32_t main = server.main_display_id();
  ASSERT_NE(main, 0u);
  auto size = server.main_display_pixels();
  ASSERT_TRUE(size) << size.error().to_string();
  // The 24 in Xvfb's screen text is the colour depth and has no part in the size.
  EXPECT_EQ(*size, (PixelSize{1280, 800}));
  EXPECT_EQ(server.display_mode_pixels(main), (PixelSize{1280, 800}));
  auto displays = server.active_displays();
  ASSERT_TRUE(displays) << displays.error().to_string();
  EXPECT_EQ(*displays, (std::vector<DisplayBounds>{{main, 0, 0, 1280, 800, true}}));

  // The program's choice follows DISPLAY.
  const char* before = std::getenv("DISPLAY");
  // The text is copied because setenv may invalidate the pointer getenv returned. An empty
  // optional records that DISPLAY was unset, so it is unset again rather than set to "".
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("DISPLAY", x.display().c_str(), 1);
  auto chosen = linux_impl::make_display_server();
  // DISPLAY is put back before the questions below, so their answers show that the server keeps
  // the display it was made with.
  if (saved) ::setenv("DISPLAY", saved->c_str(), 1);
  else ::unsetenv("DISPLAY");
  EXPECT_EQ(chosen->main_display_id(), main);
  EXPECT_EQ(*chosen->main_display_pixels(), (PixelSize{1280, 800}));
}

TEST(RandrDisplayServer, WithoutAnXDisplayItHasNoDisplays) {
  linux_impl::ConfigDisplayServer server(linux_impl::make_randr_display_config("unix:/nonexistent-display"));
  // Zero is the id for no main display, which is why the Xvfb test first asserts that its id is
  // not 0.
  EXPECT_EQ(server.main_display_id(), 0u);
  EXPECT_FALSE(server.main_display_pixels());
  EXPECT_FALSE(server.active_displays());
}

}  // namespace
}  // namespace qs::platform
