// The window rendering mode: the program run as a process, the files and
// their names, the images' sizes and colours, the dumps against goldens,
// and a failed check that leaves only the error and result files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cairo.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/process.h"
#include "menubar/ui/render_ui.h"

namespace qs::menubar {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory for one test and removes it with everything in it at the end. A copy
// would remove the same path, so it stays a local variable.
struct TempDir {
  std::string path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "render-ui-XXXXXX").string();
    // mkdtemp writes the final name over the X's in the buffer it is given and returns that same
    // buffer, so the pattern is a writable string and path copies the result before it goes.
    path = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// A file that cannot be opened reads as empty text, so a missing error.txt adds nothing to a
// failure message.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The newline ending the last line opens no further entry: "FAIL\nerror.txt\n" gives two lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

const char* kStates[] = {"not-linked",         "linked-online",    "linked-offline",     "linking",
                         "code-entry",         "link-failed",      "removed",            "permissions-needed",
                         "update-available",   "update-downloading", "update-failed"};

// The names in the order result.txt must list them. A state gives four images, its window dump and
// its menu dump; another window gives four images and no dump.
std::vector<std::string> expected_names(std::vector<std::string> others) {
  std::vector<std::string> out;
  const auto images = [&](const std::string& stem) {
    // The scale varies fastest: light, light-2x, dark, dark-2x.
    for (const char* a : {"light", "dark"})
      for (const char* s : {"", "-2x"}) out.push_back("macos-" + stem + "-" + a + s + ".png");
  };
  for (const char* state : kStates) {
    images(state);
    out.push_back("macos-" + std::string(state) + ".txt");
    out.push_back("macos-menu-" + std::string(state) + ".txt");
  }
  for (const auto& other : others) images(other);
  return out;
}

// Owns the surface loaded from a PNG. at() takes pixels of the image, not points, so callers scale
// their coordinates for a 2x image.
struct Png {
  cairo_surface_t* s;
  explicit Png(const fs::path& p) : s(cairo_image_surface_create_from_png(p.c_str())) {}
  ~Png() { cairo_surface_destroy(s); }
  int width() const { return cairo_image_surface_get_width(s); }
  int height() const { return cairo_image_surface_get_height(s); }
  std::uint32_t at(int x, int y) const {
    // The stride is in bytes, so the row is found on the byte pointer before the cast to 32-bit
    // pixels. The mask drops the top byte, leaving 0xRRGGBB.
    const auto* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
    return reinterpret_cast<const std::uint32_t*>(row)[x] & 0xFFFFFF;
  }
};

TEST(RenderUiProcess, WritesEveryStateAndPasses) {
  TempDir dir;
  // Only the temporary directory exists at this point; both levels below it are left for the
  // program to make.
  const std::string out = dir.path + "/nested/out";
  auto child = spawn(SpawnOptions{{QS_APP_PROGRAM, "--render-ui", out}, false, std::nullopt, {}, std::nullopt});
  ASSERT_TRUE(child) << child.error().to_string();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->to_string() << read(fs::path(out) / "error.txt");
  auto result = lines(read(fs::path(out) / "result.txt"));
  ASSERT_FALSE(result.empty());
  EXPECT_EQ(result[0], "PASS");
  // The first line is the verdict; what remains is the list of files.
  result.erase(result.begin());
  EXPECT_EQ(result, expected_names({"advanced", "diagnostics"}));
  // 11 states with 6 files each are 66, and 2 other windows with 4 images each make 74. The
  // literal also catches a change that alters the list and the helper alike.
  EXPECT_EQ(result.size(), 74u);

  for (const char* state : kStates) {
    const std::string stem = std::string("macos-") + state;
    EXPECT_EQ(read(fs::path(out) / (stem + ".txt")), read(fs::path(QS_GOLDENS) / (stem + ".txt"))) << state;
    EXPECT_EQ(read(fs::path(out) / ("macos-menu-" + std::string(state) + ".txt")),
              read(fs::path(QS_GOLDENS) / ("macos-menu-" + std::string(state) + ".txt")))
        << state;
    // The header line names the window's size in points, which is checked below against the image
    // drawn at scale 1.
    const auto header = lines(read(fs::path(out) / (stem + ".txt")))[0];
    for (const char* appearance : {"light", "dark"}) {
      Png one(fs::path(out) / (stem + "-" + appearance + ".png"));
      Png two(fs::path(out) / (stem + "-" + appearance + "-2x.png"));
      EXPECT_EQ(one.width(), 600);
      EXPECT_EQ(two.width(), 2 * one.width());
      EXPECT_EQ(two.height(), 2 * one.height());
      // The width is the same for every state but the height follows the content, so it is taken
      // from the image.
      EXPECT_EQ(header, "# macos " + std::string(state) + " 600x" + std::to_string(one.height()));
      const bool dark = std::string(appearance) == "dark";
      // The background at the top left, a card's inside below its outline.
      for (const Png* p : {&one, &two}) {
        // Turns points into pixels: the card sample at (25, 24) is pixel (50, 48) in the 2x image.
        const int k = p == &one ? 1 : 2;
        EXPECT_EQ(p->at(5 * k, 5 * k), dark ? 0x0A0A0Au : 0xFAFAF9u) << state;
        EXPECT_EQ(p->at(25 * k, 24 * k), dark ? 0x171717u : 0xFFFFFFu) << state;
      }
    }
  }
}

TEST(RenderUiRun, AFailedCheckLeavesOnlyTheErrorAndResult) {
  TempDir dir;
  render_ui::Options options;
  options.check_host_answers = []() -> Result<void, AppFailure> {
    return Unexpected<AppFailure>(app_failure(3, "The host's JSON answers were not read"));
  };
  EXPECT_EQ(render_ui::run(dir.path, options), 1);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
  // directory_iterator gives entries in no set order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"error.txt", "result.txt"}));
  EXPECT_EQ(read(fs::path(dir.path) / "result.txt"), "FAIL\nerror.txt\n");
  EXPECT_EQ(read(fs::path(dir.path) / "error.txt"),
            "Error Domain=Quillstone Code=3 \"The host's JSON answers were not read\" "
            "UserInfo={NSLocalizedDescription=The host's JSON answers were not read}\n");
}

TEST(RenderUiRun, OtherWindowsFollowTheStatesAndReuseTheDirectory) {
  TempDir dir;
  { std::ofstream(fs::path(dir.path) / "macos-removed.txt") << "old"; }
  // Counts calls of the windows' callbacks. Each runs once for its window and not once for each
  // image, so two windows with four images each end at 2.
  int finished = 0;
  render_ui::Options options;
  options.other_windows = [&]() -> Result<std::vector<render_ui::OtherWindow>, AppFailure> {
    std::vector<render_ui::OtherWindow> out;
    for (const char* name : {"advanced", "diagnostics"}) {
      auto bg = std::make_shared<WindowBackground>();
      // This width reappears below: 420 points are 840 pixels in the 2x image.
      bg->set_frame({0, 0, 420, 300});
      out.push_back({name, bg, [&] { ++finished; }});
    }
    return out;
  };
  EXPECT_EQ(render_ui::run(dir.path, options), 0);
  auto result = lines(read(fs::path(dir.path) / "result.txt"));
  result.erase(result.begin());
  EXPECT_EQ(result.size(), 74u);
  EXPECT_EQ(result, expected_names({"advanced", "diagnostics"}));
  EXPECT_EQ(finished, 2);
  // The file put there before the run had a name the run writes itself, so its old text must be
  // gone.
  EXPECT_NE(read(fs::path(dir.path) / "macos-removed.txt"), "old");
  Png sheet(fs::path(dir.path) / "macos-advanced-dark-2x.png");
  EXPECT_EQ(sheet.width(), 840);
  // Pixel (10, 10) at 2x is the point (5, 5), which lies on the background.
  EXPECT_EQ(sheet.at(10, 10), 0x0A0A0Au);
}

TEST(RenderUiRun, HeaderDropsFractionsAndHeartbeatCheckPasses) {
  // The height is cut, not rounded: 523.5 becomes 523. Each dump line follows the header and ends
  // with a newline.
  EXPECT_EQ(render_ui::window_dump("x", 600, 523.5, {"card a", "  title: b"}), "# macos x 600x523\ncard a\n  title: b\n");
  EXPECT_TRUE(render_ui::check_online_window());
}

}  // namespace
}  // namespace qs::menubar
