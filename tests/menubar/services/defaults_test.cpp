// The user defaults file: values kept across instances, private writes,
// unreadable files starting empty.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "menubar/services/defaults_file.h"
#include "platform/raw_motion.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_folder.h"

namespace qs::menubar {
namespace {

TEST(DefaultsFile, KeepsTextNumbersAndFlagsPrivately) {
  TempFolder home;
  const std::string path = home.path("config/Quillstone/defaults.json");
  {
    DefaultsFile d(path);
    EXPECT_FALSE(d.get("updateNoticeVersion"));
    ASSERT_TRUE(d.set("updateNoticeVersion", std::string("0.1.88-macos")));
    ASSERT_TRUE(d.set("updateNoticeTime", 1760860800.5));
    ASSERT_TRUE(d.set("updateHostWasRunning", true));
    ASSERT_TRUE(d.remove("updateHostWasRunning"));
    ASSERT_TRUE(d.remove("never-set"));
  }
  DefaultsFile again(path);
  EXPECT_EQ(again.get("updateNoticeVersion"), platform::DefaultsValue(std::string("0.1.88-macos")));
  EXPECT_EQ(again.get("updateNoticeTime"), platform::DefaultsValue(1760860800.5));
  EXPECT_FALSE(again.get("updateHostWasRunning"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.path("config/Quillstone").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

// The raw pointer directions the viewer learns are written privately to
// its defaults file and known from the start of the next run.
TEST(DefaultsFile, LearnedPointerDirectionsAreKeptPrivately) {
  TempFolder home;
  const std::string path = home.path("config/Quillstone/viewer-defaults.json");
  {
    DefaultsFile d(path);
    VirtualClock clock;
    platform::RawMotion motion(&d, clock);
    // Raw deltas run opposite to the window's on the vertical axis.
    for (int i = 0; i < 5; ++i) {
      (void)motion.raw_delta(3, -3);
      (void)motion.window_delta(10, 10);
    }
    ASSERT_EQ(motion.sign_x(), 1);
    ASSERT_EQ(motion.sign_y(), -1);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  DefaultsFile again(path);
  platform::RawMotion next(&again);
  EXPECT_EQ(next.sign_x(), 1);
  EXPECT_EQ(next.sign_y(), -1);
}

TEST(DefaultsFile, AFileThatIsNotAnObjectStartsEmptyAndOddMembersAreLeftOut) {
  TempFolder home;
  const std::string path = home.path("defaults.json");
  std::ofstream(path) << "[1,2]";
  EXPECT_FALSE(DefaultsFile(path).get("0"));
  std::ofstream(path, std::ios::trunc) << R"({"a":"x","b":2,"c":false,"d":null,"e":[1],"f":{"g":1}})";
  DefaultsFile d(path);
  EXPECT_EQ(d.get("a"), platform::DefaultsValue(std::string("x")));
  EXPECT_EQ(d.get("b"), platform::DefaultsValue(2.0));
  EXPECT_EQ(d.get("c"), platform::DefaultsValue(false));
  EXPECT_FALSE(d.get("d") || d.get("e") || d.get("f"));
}

TEST(DefaultsFile, ThePathFollowsXdgConfigHome) {
  qs::EnvGuard env;
  env.set("XDG_CONFIG_HOME", "/x/cfg");
  EXPECT_EQ(DefaultsFile::default_path(), "/x/cfg/Quillstone/defaults.json");
  EXPECT_EQ(DefaultsFile::default_path("viewer-defaults.json"), "/x/cfg/Quillstone/viewer-defaults.json");
  env.set("XDG_CONFIG_HOME", "");
  env.set("HOME", "/home/me");
  EXPECT_EQ(DefaultsFile::default_path(), "/home/me/.config/Quillstone/defaults.json");
}

}  // namespace
}  // namespace qs::menubar
