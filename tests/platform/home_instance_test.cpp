// The single home window's lock and socket, in temporary folders of the
// test's own: the first claim holds, a later one tells it to come forward;
// a stale lock and a stale socket do not block; only "show" counts; the
// socket folder is private (XDG_RUNTIME_DIR, or our own 0700 folder).
#include "platform/linux/home_instance.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "tests/support/env_guard.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"

namespace qs::platform::linux_impl {
namespace {

class Home : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir.path("run").c_str(), 0700), 0);
    places = {dir.path("data/Quillstone"), dir.path("run/quillstone-viewer-home-0")};
  }
  // Runs the default main context until `done` holds.
  template <class F>
  bool pump_until(F done) {
    return test::eventually([&] {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      return done();
    });
  }
  static mode_t mode_of(const std::string& path) {
    struct stat st{};
    ::lstat(path.c_str(), &st);
    return st.st_mode;
  }

  TempFolder dir;
  HomePlaces places;
};

TEST_F(Home, TheFirstHoldsAndALaterOneTellsItToComeForward) {
  HomeInstance first(places);
  int shows = 0;
  ASSERT_EQ(first.claim([&] { ++shows; }), 1);
  EXPECT_TRUE(first.held());
  EXPECT_EQ(mode_of(places.lock_path()) & 0777, 0600u);
  EXPECT_TRUE(S_ISSOCK(mode_of(places.socket_path)));

  HomeInstance second(places);
  EXPECT_EQ(second.claim([] { ADD_FAILURE() << "the second never listens"; }), 0);
  EXPECT_FALSE(second.held());
  EXPECT_TRUE(pump_until([&] { return shows == 1; }));
  // The loser left nothing listening behind.
  std::size_t sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path("run")))
    if (entry.is_socket()) ++sockets;
  EXPECT_EQ(sockets, 1u);
}

TEST_F(Home, AStaleLockAndSocketDoNotBlock) {
  // Left by a process that ended without cleaning up: the lock file (no
  // lock on it any more) and a socket nobody listens on.
  ASSERT_TRUE(create_folders(places.lock_folder, 0700));
  { UniqueFd(::open(places.lock_path().c_str(), O_CREAT | O_RDWR, 0600)); }
  {
    UniqueFd s(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, places.socket_path.c_str());
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  }
  HomeInstance home(places);
  int shows = 0;
  ASSERT_EQ(home.claim([&] { ++shows; }), 1);
  ASSERT_TRUE(post_home_show(places.socket_path));
  EXPECT_TRUE(pump_until([&] { return shows == 1; }));
}

TEST_F(Home, OnlyAWholeShowMessageCounts) {
  HomeInstance home(places);
  int shows = 0;
  ASSERT_EQ(home.claim([&] { ++shows; }), 1);
  for (std::string_view bytes : {"sho", "show!", "SHOW", ""}) {
    UniqueFd s(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, places.socket_path.c_str());
    ASSERT_EQ(::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_TRUE(write_all(s.get(), bytes));
  }
  // A real one last: once it is heard, the others were read and dropped.
  ASSERT_TRUE(post_home_show(places.socket_path));
  EXPECT_TRUE(pump_until([&] { return shows >= 1; }));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(shows, 1);
}

TEST_F(Home, AnotherUsersShowIsNotHeard) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to speak as another user";
  HomeInstance home(places);
  int shows = 0;
  ASSERT_EQ(home.claim([&] { ++shows; }), 1);
  // Opened up so that the other user reaches the socket at all: only the
  // peer check stands in the way.
  for (const auto& path : {dir.root(), dir.path("run")}) ASSERT_EQ(::chmod(path.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(places.socket_path.c_str(), 0777), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(post_home_show(places.socket_path) ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);  // it got through and said "show"
  ASSERT_TRUE(post_home_show(places.socket_path));
  EXPECT_TRUE(pump_until([&] { return shows >= 1; }));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(shows, 1);  // ours only
}

TEST_F(Home, AFolderThatCannotBeMadeFailsTheClaim) {
  ASSERT_EQ(::mkdir(dir.path("data").c_str(), 0700), 0);
  { std::ofstream(dir.path("data/Quillstone")) << "a file"; }
  HomeInstance home(places);
  EXPECT_EQ(home.claim([] {}), -1);
  EXPECT_FALSE(home.held());
  // Nothing stays listening.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path("run"))) EXPECT_FALSE(entry.is_socket());
}

TEST_F(Home, PlacesComeFromTheXdgFoldersOrAPrivateFolderOfOurOwn) {
  EnvGuard env;
  env.set("XDG_DATA_HOME", dir.path("data"));
  env.set("XDG_RUNTIME_DIR", dir.path("run"));
  auto found = home_places();
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->lock_path(), dir.path("data/Quillstone/viewer-home.lock"));
  EXPECT_EQ(found->socket_path, dir.path("run/quillstone-viewer-home-" + std::to_string(::getuid())));

  // A runtime folder others may enter is not used.
  ASSERT_EQ(::chmod(dir.path("run").c_str(), 0777), 0);
  env.unset("XDG_DATA_HOME");
  env.set("HOME", dir.path("home"));
  found = home_places();
  ASSERT_TRUE(found) << found.error().to_string();
  const std::string own = "/tmp/quillstone-" + std::to_string(::getuid());
  EXPECT_EQ(found->socket_path, own + "/quillstone-viewer-home-" + std::to_string(::getuid()));
  EXPECT_EQ(found->lock_folder, dir.path("home/.local/share/Quillstone"));
  EXPECT_EQ(mode_of(own) & 07777, 0700u);
}

}  // namespace
}  // namespace qs::platform::linux_impl
