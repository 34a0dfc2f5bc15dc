// The host's local files against a local attacker and a careless user: links
// planted where the host writes in place, files that are not plain files,
// configuration that another user owns or may write, and leftovers of
// writers that died.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/files.h"
#include "host/cli/autostart.h"
#include "host/local/config.h"
#include "host/cli/logging.h"
#include "host/local/runtime_status.h"
#include "tests/support/env_guard.h"
#include "tests/support/stub_tools.h"
#include "tests/support/temp_folder.h"

namespace qs::host::cli {
namespace {

// Serves as both user and group id wherever a test needs a second owner. Only a process with
// root's rights can give files to it or become it.
constexpr uid_t kNobody = 65534;

// lstat measures a link itself and not its target. The result -1 means that the path does not
// exist, and tests below use it to show that a file was removed or never made.
off_t size_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// stat would follow the link and report the target's type, so lstat is needed. A missing path
// gives false as well.
bool is_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A file of `size` bytes (sparse) with `mode`.
void make_file(const std::string& path, off_t size, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  // The umask takes bits away from the mode given to open, so the mode is set again here. Under
  // umask 027 a request for 0644 would otherwise end as 0640 and the later mode comparison would
  // fail.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Runs `body` in a child that is stopped after five seconds; gives its exit
// status, or -1 when it hung or crashed.
template <class F>
int in_child_with_deadline(F body) {
  const pid_t pid = ::fork();
  // The child leaves through _exit, so it neither runs the parent's exit handlers nor goes on with
  // the remaining tests. Expectations that fail in the child would not reach the parent, so `body`
  // has to report by its return value. The alarm ends a hung child by a signal, which makes
  // WIFEXITED false and the result -1.
  if (pid == 0) {
    ::alarm(5);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- files changed in place never follow a planted link --------------------

class PlantedLink : public ::testing::Test {
 protected:
  PlantedLink() {
    ::mkdir(dir.path("cfg").c_str(), 0700);
    env.set("QUILLSTONE_CONFIG_DIR", dir.path("cfg"));
    // Another file of the user, larger than the log limit, readable by all.
    make_file(victim(), 6 * 1024 * 1024, 0644);
  }
  std::string victim() const { return dir.path("victim"); }
  // Emptying or appending changes the size of 6291456 bytes, and narrowing the file to 0600
  // changes the mode, so these two values reveal what opening a log does to an existing file.
  void expect_victim_untouched() {
    EXPECT_EQ(size_of(victim()), 6 * 1024 * 1024);
    EXPECT_EQ(mode_of(victim()), 0644u);
  }
  // Declared before env, so it is built first and destroyed last: the folder that the variable
  // names exists as long as env does.
  TempFolder dir;
  EnvGuard env;
};

TEST_F(PlantedLink, HostLogIsNotFollowed) {
  const std::string log = dir.path("cfg/host.log");
  ASSERT_EQ(::symlink(victim().c_str(), log.c_str()), 0);
  auto fd = open_host_log(log);
  EXPECT_FALSE(fd);
  if (fd) ::close(*fd);
  expect_victim_untouched();
}

// A hard link is a plain file to lstat and O_NOFOLLOW, so a check for symbolic links does not
// notice it. What tells it apart is the link count, which is 2 here.
TEST_F(PlantedLink, HostLogWithASecondNameIsNotChanged) {
  const std::string log = dir.path("cfg/host.log");
  ASSERT_EQ(::link(victim().c_str(), log.c_str()), 0);
  auto fd = open_host_log(log);
  EXPECT_FALSE(fd);
  if (fd) ::close(*fd);
  expect_victim_untouched();
}

TEST_F(PlantedLink, RuntimeStatusIsNotFollowed) {
  ASSERT_EQ(::symlink(victim().c_str(), dir.path("cfg/runtime-status.json").c_str()), 0);
  local::runtime_status::RuntimeStatus status;
  // The write has to fail here and not put a new file in the link's place, unlike the launch agent
  // below.
  EXPECT_FALSE(local::runtime_status::write(status, real_clock()));
  expect_victim_untouched();
}

TEST_F(PlantedLink, UpdateLockIsNotFollowed) {
  const std::string lock = dir.path("cfg/config.json.lock");
  ASSERT_EQ(::symlink(victim().c_str(), lock.c_str()), 0);
  local::Config working = local::Config::defaults();
  auto r = local::Config::update(working, [](local::Config& c) { c.max_fps = 30; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "could not lock " + lock + ": it is a symbolic link");
  expect_victim_untouched();
  // The folder held no config.json before the update, so -1 shows that the update stopped before
  // storing anything.
  EXPECT_EQ(size_of(dir.path("cfg/config.json")), -1) << "stored without the lock";
}

TEST_F(PlantedLink, OpenInPlaceRefusesAFifo) {
  const std::string fifo = dir.path("cfg/fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing blocks while nobody reads it, hence the child with a deadline. The
  // status is 0 for a refusal, 1 for an opened file and -1 for a hang.
  EXPECT_EQ(in_child_with_deadline([&] { return open_in_place(fifo, InPlace::append) ? 1 : 0; }), 0);
}

// Here the call must succeed: the link gives way to a new plain file with mode 0600, and the
// victim keeps its size and mode. HOME and the launchctl stub have to be set before enable runs,
// or it could work on the real home folder and the real tool.
TEST_F(PlantedLink, LaunchAgentIsReplacedNotFollowed) {
  StubTools stubs(dir, env);
  stubs.add("launchctl", "exit 0");
  env.set("HOME", dir.path("home"));
  const std::string agents = dir.path("home/Library/LaunchAgents");
  ASSERT_TRUE(create_folders(agents, 0700));
  const std::string plist = agents + "/com.quillstone.host.plist";
  ASSERT_EQ(::symlink(victim().c_str(), plist.c_str()), 0);
  auto r = enable();
  ASSERT_TRUE(r) << r.error().to_string();
  expect_victim_untouched();
  EXPECT_FALSE(is_link(plist));
  EXPECT_NE(read_file(plist).find("<key>Label</key>"), std::string::npos);
  EXPECT_EQ(mode_of(plist), 0600u);
}

TEST_F(PlantedLink, LaunchAgentFoldersAreNotWorldWritableUnderAnOpenMask) {
  StubTools stubs(dir, env);
  stubs.add("launchctl", "exit 0");
  env.set("HOME", dir.path("home"));
  // With mask 0 a folder gets exactly the mode that its creator asks for. The mask belongs to the
  // whole process, so it is put back before the first assertion that could leave the test.
  const mode_t old = ::umask(0);
  auto r = enable();
  ::umask(old);
  ASSERT_TRUE(r) << r.error().to_string();
  for (const char* folder : {"home/Library", "home/Library/LaunchAgents", "home/Library/Logs",
                             "home/Library/Logs/Quillstone"}) {
    // 022 selects the write bits of group and others: 0755 & 022 is 0, while 0775 & 022 is 020.
    EXPECT_EQ(mode_of(dir.path(folder)) & 022, 0u) << folder << " is writable by others";
  }
  EXPECT_EQ(mode_of(dir.path("home/Library/Logs/Quillstone")), 0700u);
}

// ---- files read whole: plain files of sensible size only -------------------

TEST(ReadWholeFile, AFifoFailsAtOnce) {
  TempFolder dir;
  const std::string fifo = dir.path("config.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading can block until a writer comes, so the call runs in the child. The
  // lambda turns the check of the error text into status 0 or 1.
  EXPECT_EQ(in_child_with_deadline([&] {
              auto r = read_whole_file(fifo);
              return !r && r.error().error.to_string() == "not a regular file" ? 0 : 1;
            }),
            0);
}

TEST(ReadWholeFile, ALinkToADeviceFails) {
  TempFolder dir;
  const std::string link = dir.path("config.json");
  ASSERT_EQ(::symlink("/dev/zero", link.c_str()), 0);
  // /dev/zero never reports an end, so reading it whole would go on until memory or the deadline
  // ran out.
  EXPECT_EQ(in_child_with_deadline([&] {
              auto r = read_whole_file(link);
              return !r && r.error().error.to_string() == "not a regular file" ? 0 : 1;
            }),
            0);
}

TEST(ReadWholeFile, AHugeFileFailsWithoutReading) {
  TempFolder dir;
  const std::string huge = dir.path("config.json");
  // The cast comes first because 3 * 1024 * 1024 * 1024 is 3221225472, which does not fit a 32-bit
  // int. The file is far above the default cap of 67108864 bytes, which is 64 MiB.
  make_file(huge, off_t(3) * 1024 * 1024 * 1024, 0600);
  auto r = read_whole_file(huge);
  ASSERT_FALSE(r);
  // `missing` keeps a file that was refused apart from one that does not exist.
  EXPECT_FALSE(r.error().missing);
  EXPECT_EQ(r.error().error.to_string(), "the file is larger than 67108864 bytes");
  // A small cap applies as given.
  write_file(dir.path("small"), "12345");
  // The cap is inclusive: five bytes fail with a cap of 4 and pass with a cap of 5.
  EXPECT_FALSE(read_whole_file(dir.path("small"), 4));
  EXPECT_EQ(read_whole_file(dir.path("small"), 5).value(), "12345");
}

TEST(ReadWholeFile, ConfigThatIsAFifoFailsTheLoad) {
  TempFolder dir;
  EnvGuard env;
  env.set("QUILLSTONE_CONFIG_DIR", dir.root());
  ASSERT_EQ(::mkfifo(dir.path("config.json").c_str(), 0600), 0);
  // The load passes on the reason given by read_whole_file and puts the path before it. It must
  // not fall back to the defaults, as the file does exist.
  EXPECT_EQ(in_child_with_deadline([&] {
              auto r = local::Config::load();
              return !r && r.error().to_string() ==
                               "could not read " + dir.path("config.json") + ": not a regular file"
                         ? 0
                         : 1;
            }),
            0);
}

// ---- configuration another user could have changed -------------------------

class ForeignConfig : public ::testing::Test {
 protected:
  // The folder starts private and owned by the user who runs the tests, so a refusal stems from
  // the owner or mode that a test changes afterwards.
  ForeignConfig() {
    ::mkdir(folder().c_str(), 0700);
    env.set("QUILLSTONE_CONFIG_DIR", folder());
  }
  std::string folder() const { return dir.path("cfg"); }
  std::string file() const { return dir.path("cfg/config.json"); }
  // The value 30 is what the tests look for after a load. A failed assertion in here leaves only
  // this helper, and the calling test goes on.
  void write_config() {
    local::Config c = local::Config::defaults();
    c.max_fps = 30;
    ASSERT_TRUE(local::Config::save(c));
  }
  TempFolder dir;
  EnvGuard env;
};

TEST_F(ForeignConfig, FolderOfAnotherUserIsRefused) {
  write_config();
  std::string expected_folder = folder();
  // Only root can give the folder away. In the other branch the variable is moved to a folder that
  // is already foreign, and the expected text has to name that one.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(folder().c_str(), kNobody, kNobody), 0);
  } else {
    // Without privilege: a folder that root owns stands for another user's.
    expected_folder = "/";
    env.set("QUILLSTONE_CONFIG_DIR", "/");
  }
  auto r = local::Config::load();
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the start, so a result of 0 means that the message
  // begins with this text. What follows it is not compared.
  EXPECT_EQ(r.error().to_string().rfind("the configuration folder " + expected_folder +
                                            " belongs to another user, who could change it; remove it",
                                        0),
            0u)
      << r.error().to_string();
}

TEST_F(ForeignConfig, FileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root (chown)";
  write_config();
  ASSERT_EQ(::chown(file().c_str(), kNobody, kNobody), 0);
  auto r = local::Config::load();
  ASSERT_FALSE(r);
  // The advice names root because this test gets past the skip only with that user id.
  EXPECT_EQ(r.error().to_string(), file() + " belongs to another user, who could change it; remove it, or "
                                            "make it yours with: chown root '" + file() + "'");
}

TEST_F(ForeignConfig, FileOthersMayWriteIsRefused) {
  write_config();
  ASSERT_EQ(::chmod(file().c_str(), 0666), 0);
  auto r = local::Config::load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), file() + " may be changed by other users (mode 0666); make it private "
                                            "with: chmod 600 '" + file() + "'");
  // In 0620 only the group may write, and that alone is enough for a refusal. Going back to 0644
  // shows that the mode was the cause, not the content.
  ASSERT_EQ(::chmod(file().c_str(), 0620), 0);
  EXPECT_FALSE(local::Config::load());
  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);  // readable is fine
  EXPECT_EQ(local::Config::load().value().max_fps, 30u);
}

// A folder of one's own without the sticky bit is repaired by the load itself: 0777 becomes 0700
// and the stored value is still returned.
TEST_F(ForeignConfig, OwnFolderOthersMayWriteIsMadePrivate) {
  write_config();
  ASSERT_EQ(::chmod(folder().c_str(), 0777), 0);
  EXPECT_EQ(local::Config::load().value().max_fps, 30u);
  EXPECT_EQ(mode_of(folder()), 0700u);
}

// The sticky bit, as on /tmp, marks a folder meant for sharing, so the load gives an error and
// does not change the mode. No config.json is written here: the folder alone causes the refusal.
TEST_F(ForeignConfig, SharedStickyFolderIsRefusedAndLeftAlone) {
  ASSERT_EQ(::chmod(folder().c_str(), 01777), 0);
  auto r = local::Config::load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "the configuration folder " + folder() +
                                       " may be changed by other users; use a private folder (chmod 700 '" +
                                       folder() + "')");
  EXPECT_EQ(mode_of(folder()), 01777u);
}

TEST_F(ForeignConfig, AnotherUserCannotSwapInTheirFile) {
  // The attack itself: a user who may write the folder puts their own
  // config.json (their own service address) in place.
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root (setuid in a child)";
  // The child needs search permission on the parent folder, which 0711 grants, and write
  // permission on the configuration folder, which 0777 grants.
  ASSERT_EQ(::chmod(dir.root().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(folder().c_str(), 0777), 0);
  const int status = in_child_with_deadline([&] {
    // The group has to change first, because after setuid the process has no right left to change
    // it. Status 3 means that the switch failed and 4 that the save failed.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 3;
    local::Config c = local::Config::defaults();
    c.api_base = "https://attacker.test";
    return local::Config::save(c) ? 0 : 4;
  });
  ASSERT_EQ(status, 0);
  auto r = local::Config::load();
  // The streamed text is evaluated only when the assertion fails, so r.value() is reached only if
  // r holds a value. The folder still belongs to the user who runs the test, so the owner named in
  // the error is that of the file.
  ASSERT_FALSE(r) << "loaded " << r.value().api_base;
  EXPECT_NE(r.error().to_string().find("belongs to another user"), std::string::npos);
}

// ---- leftovers of writers that died ----------------------------------------

TEST(StaleTemporaries, OldOnesOfOursAreRemovedOnTheNextWrite) {
  TempFolder dir;
  // The temporary names have six characters after the prefix, as in Ab3dE9. The name `other` has
  // seven, and it must stay although it is made just as old as `stale`.
  const std::string stale = dir.path(".quillstone-Ab3dE9");
  const std::string fresh = dir.path(".quillstone-Zz0000");
  const std::string other = dir.path(".quillstone-notours");
  for (const auto& p : {stale, fresh, other}) write_file(p, "half");
  const std::string stale_link = dir.path(".quillstone-LINK00");
  ASSERT_EQ(::symlink(stale.c_str(), stale_link.c_str()), 0);
  // Two minutes old (the writer died long ago).
  const timespec old[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
  for (const auto& p : {stale, other}) ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, 0), 0);
  // Without AT_SYMLINK_NOFOLLOW the call would date the link's target, the link would stay young,
  // and its survival would prove nothing about links.
  ASSERT_EQ(::utimensat(AT_FDCWD, stale_link.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);

  // Writing any private file cleans up its folder along the way; no separate call is needed.
  ASSERT_TRUE(write_private_file(dir.path("config.json"), "{}"));
  EXPECT_EQ(size_of(stale), -1) << "a stale temporary file is left";
  EXPECT_EQ(read_file(fresh), "half") << "a writer's current file was removed";
  EXPECT_EQ(read_file(other), "half") << "a file that is not ours was removed";
  EXPECT_TRUE(is_link(stale_link)) << "only plain files are removed";
  EXPECT_EQ(read_file(dir.path("config.json")), "{}");
}

// Name and age both fit a leftover here, so the owner is the one reason to keep the file. Root
// could delete it, which is why the function itself has to compare the owner.
TEST(StaleTemporaries, FilesOfAnotherUserStay) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root (chown)";
  TempFolder dir;
  const std::string theirs = dir.path(".quillstone-Theirs");
  write_file(theirs, "half");
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  const timespec old[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, theirs.c_str(), old, 0), 0);
  remove_stale_temporaries(dir.root());
  EXPECT_EQ(read_file(theirs), "half");
}

}  // namespace
}  // namespace qs::host::cli
