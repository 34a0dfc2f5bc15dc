// The user defaults file: values kept across instances, private writes,
// unreadable files starting empty.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "menubar/services/defaults_file.h"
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
