// The viewer's log file: privacy, rotation by size, whole lines from
// concurrent writers, and the bounded wait for the writers' lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/temp_folder.h"
#include "viewer/app/log_file.h"

namespace qs::viewer::logging {
namespace {

// A file of `size` bytes (sparse: its contents do not matter).
void make_file_of(const std::string& path, std::uint64_t size) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  // A fatal assertion in a helper returns from the helper alone, so the calling test carries on
  // after a failure here.
  ASSERT_GE(fd, 0);
  // Extending the empty file sets its size without writing data, so even a file of kLimit bytes is
  // cheap to make.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

std::uint64_t size_of(const std::string& path) { return std::filesystem::file_size(path); }

TEST(LogFile, CreatesPrivateFolderAndFile) {
  TempFolder t;
  // None of these folders exists yet, so open has to create the whole chain before it can create
  // the file.
  const std::string path = t.path("Library/Logs/Quillstone/client.log");
  auto f = LogFile::open(path);
  ASSERT_TRUE(f) << f.error().to_string();
  (*f)->write("one line\n");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(t.path("Library/Logs/Quillstone")), 0700u);
  EXPECT_EQ(read_file(path), "one line\n");
  EXPECT_EQ((*f)->older_path(), t.path("Library/Logs/Quillstone/client.1.log"));
}

TEST(LogFile, AppendsToWhatIsThere) {
  TempFolder t;
  const std::string path = t.path("client.log");
  std::ofstream(path) << "old\n";
  auto f = LogFile::open(path);
  ASSERT_TRUE(f);
  // The count starts at the size found on disk, here the 4 bytes of "old\n", so text from earlier
  // runs counts towards the limit.
  EXPECT_EQ((*f)->written(), 4u);
  (*f)->write("new\n");
  EXPECT_EQ(read_file(path), "old\nnew\n");
}

TEST(LogFile, RefusesALinkAndANonRegularFile) {
  TempFolder t;
  std::ofstream(t.path("elsewhere")) << "keep\n";
  // The link points at an ordinary writable file, so the refusal has to come from the link itself
  // and not from its target.
  ASSERT_EQ(::symlink(t.path("elsewhere").c_str(), t.path("client.log").c_str()), 0);
  EXPECT_FALSE(LogFile::open(t.path("client.log")));
  EXPECT_EQ(read_file(t.path("elsewhere")), "keep\n");
  std::filesystem::create_directories(t.path("dir.log"));
  EXPECT_FALSE(LogFile::open(t.path("dir.log")));
  // Nobody reads this FIFO, and a plain blocking open for writing would wait for a reader, so open
  // must refuse it without hanging.
  ASSERT_EQ(::mkfifo(t.path("fifo.log").c_str(), 0600), 0);
  EXPECT_FALSE(LogFile::open(t.path("fifo.log")));
}

TEST(LogFile, FileAtTheLimitIsRotatedAtStart) {
  TempFolder t;
  const std::string path = t.path("client.log");
  // Exactly kLimit bytes is already enough to rotate at open, while a write that lands exactly on
  // the limit does not rotate.
  make_file_of(path, LogFile::kLimit);
  auto f = LogFile::open(path);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->written(), 0u);
  EXPECT_EQ(size_of(path), 0u);
  EXPECT_EQ(size_of(t.path("client.1.log")), LogFile::kLimit);
}

TEST(LogFile, FileBelowTheLimitRotatesOnTheLineThatPassesIt) {
  TempFolder t;
  const std::string path = t.path("client.log");
  make_file_of(path, LogFile::kLimit - 1);
  // An older generation is already in place: open must leave it alone, and the later rotation must
  // replace it.
  std::ofstream(t.path("client.1.log")) << "older generation\n";
  auto f = LogFile::open(path);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->written(), LogFile::kLimit - 1);
  EXPECT_EQ(read_file(t.path("client.1.log")), "older generation\n");
  (*f)->write("x");  // exactly at the limit: no rotation
  EXPECT_EQ(size_of(path), LogFile::kLimit);
  (*f)->write("next\n");  // past it: rotate first
  // The count stood at kLimit, so 5 more bytes would pass it. The full file takes over the older
  // name, and the 5 bytes start a new file.
  EXPECT_EQ(size_of(t.path("client.1.log")), LogFile::kLimit);
  EXPECT_EQ(read_file(path), "next\n");
  EXPECT_EQ((*f)->written(), 5u);
}

TEST(LogFile, OverlongLineIntoAnEmptyFileIsWrittenWhole) {
  TempFolder t;
  // The limit is 8 bytes and the line has 11. Rotating an empty file would gain no room, so the
  // line goes in whole.
  auto f = LogFile::open(t.path("client.log"), 8);
  ASSERT_TRUE(f);
  (*f)->write("0123456789\n");
  EXPECT_EQ(read_file(t.path("client.log")), "0123456789\n");
  EXPECT_FALSE(std::filesystem::exists(t.path("client.1.log")));
}

TEST(LogFile, FailedReopenEndsFileLogging) {
  TempFolder t;
  const std::string path = t.path("client.log");
  // With a limit of 8, the first line brings the count to 5, and the 6 bytes of the second would
  // make 11, which forces the rotation.
  auto f = LogFile::open(path, 8);
  ASSERT_TRUE(f);
  (*f)->write("1234\n");
  // A link planted where the file was, and a folder where the older
  // generation goes: the rename fails and the reopen refuses the link.
  std::filesystem::create_directories(t.path("other"));
  std::filesystem::create_directories(t.path("client.1.log"));
  ASSERT_EQ(::rename(path.c_str(), t.path("moved.log").c_str()), 0);
  // The link dangles on purpose: an open that followed it would create other/target, which the
  // last check looks for.
  ASSERT_EQ(::symlink(t.path("other/target").c_str(), path.c_str()), 0);
  (*f)->write("56789\n");  // rotates first
  EXPECT_FALSE((*f)->is_open());
  EXPECT_EQ((*f)->written(), 0u);
  (*f)->write("more\n");
  EXPECT_FALSE(std::filesystem::exists(t.path("other/target")));
}

TEST(LogFile, ConcurrentWritersGiveWholeLines) {
  TempFolder t;
  auto f = LogFile::open(t.path("client.log"));
  ASSERT_TRUE(f);
  // The two threads write 2000 * 301 + 2000 * 501 = 1,604,000 bytes. The final counts read
  // client.log alone, so they hold only if no rotation happens.
  constexpr int kLines = 2000;
  const std::string a = std::string(300, 'a') + "\n";
  const std::string b = std::string(500, 'b') + "\n";
  std::thread ta([&] {
    for (int i = 0; i < kLines; ++i) (*f)->write(a);
  });
  std::thread tb([&] {
    for (int i = 0; i < kLines; ++i) (*f)->write(b);
  });
  ta.join();
  tb.join();
  std::ifstream in(t.path("client.log"));
  std::string line;
  int as = 0, bs = 0;
  while (std::getline(in, line)) {
    if (line + "\n" == a) {
      ++as;
    } else if (line + "\n" == b) {
      ++bs;
    } else {
      ADD_FAILURE() << "torn line of " << line.size() << " bytes";
    }
  }
  EXPECT_EQ(as, kLines);
  EXPECT_EQ(bs, kLines);
}

TEST(LogFile, LineIsDroppedWhenTheLockStaysTakenPastTheWait) {
  TempFolder t;
  auto f = LogFile::open(t.path("client.log"));
  ASSERT_TRUE(f);
  {
    // The guard lives to the end of this block and the writer is joined inside it, so the writer's
    // whole wait passes with the lock taken.
    auto held = (*f)->hold();
    // The writer gives up after 500 ms while the lock is still held here.
    std::thread writer([&] { (*f)->write("lost\n"); });
    writer.join();
  }
  (*f)->write("kept\n");
  // The file holds the second line alone, so the first was dropped and not queued for later.
  EXPECT_EQ(read_file(t.path("client.log")), "kept\n");
}

}  // namespace
}  // namespace qs::viewer::logging
