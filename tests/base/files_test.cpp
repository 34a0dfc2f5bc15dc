/*
 * Tests writing a private file by way of a temporary file and a rename, and the reading and path
 * helpers beside it. Each test works in a temporary folder of its own and looks at contents, modes
 * and the folder's listing afterwards. The listing matters as much as the contents: neither
 * success nor failure may leave a temporary file behind, and a failed write must leave what stood
 * at the target unchanged.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "tests/support/temp_folder.h"

namespace qs {
namespace {

// The names come in the order readdir gives them, which is not sorted. A folder that cannot be
// opened gives an empty list, just like an empty one.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

// A folder in which no file can be created, also for root.
std::string read_only_folder(const TempFolder& dir) {
  // Root is not held back by permission bits, so a folder of mode 0500 would not stop it; sysfs
  // refuses new files to root too.
  if (::geteuid() == 0) return "/sys";
  const std::string f = dir.path("ro");
  ::mkdir(f.c_str(), 0500);
  return f;
}

TEST(PrivateWrite, CreatesFoldersAndAPrivateFile) {
  TempFolder dir;
  // Neither "a" nor "a/b" exists yet, so the call has to make both levels, each open to the owner
  // only.
  const std::string target = dir.path("a/b/config.json");
  ASSERT_TRUE(write_private_file(target, "{}"));
  EXPECT_EQ(read_file(target), "{}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(dir.path("a")), 0700u);
  EXPECT_EQ(mode_of(dir.path("a/b")), 0700u);
  // The target alone: the temporary file has been renamed, not copied.
  EXPECT_EQ(entries(dir.path("a/b")), std::vector<std::string>{"config.json"});
}

TEST(PrivateWrite, ReplacesAWiderFile) {
  TempFolder dir;
  const std::string target = dir.path("config.json");
  // Longer than the new contents, so a leftover tail would show in the comparison below.
  write_file(target, "old contents that are longer");
  // Readable by everyone. The mode afterwards must be that of a private file, not one taken over
  // from the file replaced.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_TRUE(write_private_file(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST(PrivateWrite, ZeroBytes) {
  TempFolder dir;
  const std::string target = dir.path("empty");
  ASSERT_TRUE(write_private_file(target, ""));
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST(PrivateWrite, RelativeTargetLandsInTheWorkingFolder) {
  TempFolder dir;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  // The working folder belongs to the whole process. Both results are therefore stored and the old
  // folder restored before they are checked, because a failed ASSERT leaves the function at once.
  ASSERT_EQ(::chdir(dir.root().c_str()), 0);
  auto r = write_private_file("rel.json", "x");
  auto r2 = write_private_file("sub/rel.json", "y");
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(r2) << r2.error().to_string();
  EXPECT_EQ(read_file(dir.path("rel.json")), "x");
  EXPECT_EQ(read_file(dir.path("sub/rel.json")), "y");
}

TEST(PrivateWriteThrough, ReplacesWhatStandsAtTheTemporaryName) {
  TempFolder dir;
  const std::string target = dir.path("settings.json");
  const std::string temp = dir.path("settings.json.tmp");
  const std::string victim = dir.path("victim");
  write_file(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  write_file(victim, "keep");
  // A link waits at the temporary name. Opening it for writing would follow it and overwrite the
  // victim, so the link itself has to go first.
  ASSERT_EQ(::symlink(victim.c_str(), temp.c_str()), 0);
  ASSERT_TRUE(write_private_file_through(target, temp, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ(entries(dir.root()).size(), 2u);  // the target and the victim
}

TEST(PrivateWriteThrough, AFailedRenameKeepsTheTargetAndRemovesTheTemporary) {
  TempFolder dir;
  const std::string target = dir.path("settings.json");
  const std::string temp = dir.path("settings.json.tmp");
  // A folder at the target makes the last step fail, since rename cannot put a file in place of a
  // folder. By then the temporary file has been written and must be removed.
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  write_file(target + "/inside", "keep");
  auto r = write_private_file_through(target, temp, "new");
  ASSERT_FALSE(r);
  // The folder at the target and the file in it are as they were.
  EXPECT_EQ(read_file(target + "/inside"), "keep");
  EXPECT_EQ(::access(temp.c_str(), F_OK), -1);
}

TEST(PrivateWrite, Failures) {
  TempFolder dir;
  // No folder at all.
  auto r = write_private_file("/", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "the file has no folder");

  // The folder cannot be created: a file stands in its way.
  write_file(dir.path("file"), "x");
  r = write_private_file(dir.path("file/sub/config.json"), "x");
  ASSERT_FALSE(r);
  // The outer text names the folder that was to be made, not the file; the reason is its single
  // cause.
  EXPECT_EQ(r.error().text(), "could not create " + dir.path("file/sub"));
  EXPECT_EQ(r.error().causes().size(), 1u);

  // A folder without write permission.
  const std::string ro = read_only_folder(dir);
  r = write_private_file(ro + "/config.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "could not write in " + ro);
  // The system's reason is kept apart as a cause, so the outer text stays the same whatever the
  // reason.
  EXPECT_EQ(r.error().causes(), std::vector<std::string>{"Permission denied"});

  // The target is a folder: the rename fails and the temporary file is gone.
  ASSERT_EQ(::mkdir(dir.path("target").c_str(), 0700), 0);
  write_file(dir.path("target/inside"), "keep");
  r = write_private_file(dir.path("target"), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "could not write " + dir.path("target"));
  auto names = entries(dir.root());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"file", "target"}));
  EXPECT_EQ(read_file(dir.path("target/inside")), "keep");
}

TEST(PrivateWrite, TakenNamesAreSkipped) {
  TempFolder dir;
  // Fill the folder with many names of the temporary form; none is touched.
  for (int i = 0; i < 200; ++i) write_file(dir.path(".quillstone-" + std::to_string(100000 + i)), "keep");
  // Writes the same target twenty times, each time replacing the file from the round before.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_private_file(dir.path("t"), "v"));
  EXPECT_EQ(read_file(dir.path(".quillstone-100000")), "keep");
  // The 200 files planted above and "t": twenty writes left nothing else.
  EXPECT_EQ(entries(dir.root()).size(), 201u);
}

TEST(Files, ReadWholeFile) {
  TempFolder dir;
  auto missing = read_whole_file(dir.path("none"));
  ASSERT_FALSE(missing);
  // Tells an absent file from one that cannot be read. A folder, further down, is there but
  // unreadable, so its flag is false.
  EXPECT_TRUE(missing.error().missing);
  write_file(dir.path("f"), std::string("a\0b", 3));
  // The explicit length of 3 keeps the zero byte; reading must not stop at it.
  EXPECT_EQ(read_whole_file(dir.path("f")).value(), std::string("a\0b", 3));
  auto folder = read_whole_file(dir.root());
  ASSERT_FALSE(folder);
  EXPECT_FALSE(folder.error().missing);
  EXPECT_EQ(folder.error().error.to_string(), "Is a directory");
}

TEST(Files, ParentFolder) {
  EXPECT_EQ(parent_folder("a/b/c"), "a/b");
  // The root stays "/", while a bare name gives "", which join_path below takes as no folder at
  // all, adding no slash.
  EXPECT_EQ(parent_folder("/c"), "/");
  EXPECT_EQ(parent_folder("c"), "");
  // A slash at the end does not count as an empty last name: "b" is still the part removed.
  EXPECT_EQ(parent_folder("a/b/"), "a");
  EXPECT_EQ(join_path("", "x"), "x");
  // The slash already there is not doubled.
  EXPECT_EQ(join_path("/a/", "x"), "/a/x");
}

}  // namespace
}  // namespace qs
