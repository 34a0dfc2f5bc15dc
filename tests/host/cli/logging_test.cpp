/*
 * Checks the host's logging in two parts. The first calls open_host_log in this process and looks
 * at the size and mode of the file that it leaves. The second starts a separate probe program,
 * whose argument picks the sink, and compares its standard output, standard error or host.log with
 * the expected text. A process of its own gives each run its own environment and streams.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "base/log.h"
#include "base/files.h"
#include "host/cli/logging.h"
#include "tests/support/temp_folder.h"

namespace qs::host::cli {
namespace {

off_t size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(HostLog, EmptiedOnlyAboveTheLimit) {
  TempFolder dir;
  const std::string at_limit = dir.path("at/host.log");
  const std::string above = dir.path("above/host.log");
  ASSERT_TRUE(create_folders(dir.path("at"), 0700));
  ASSERT_TRUE(create_folders(dir.path("above"), 0700));
  // The comma expression creates the empty file and then yields its path. truncate extends the
  // file to the exact size without writing data.
  ASSERT_EQ(::truncate((write_file(at_limit, ""), at_limit).c_str(), kLogSizeLimit), 0);
  ASSERT_EQ(::truncate((write_file(above, ""), above).c_str(), kLogSizeLimit + 1), 0);

  // A file exactly at the limit is kept and grows by the four bytes written; one byte more and it
  // is emptied, which leaves just those four. Both pairs must have the same type for the braced
  // list, hence 4LL.
  for (const auto& [path, expected] :
       {std::pair{at_limit, kLogSizeLimit + 4}, std::pair{above, 4LL}}) {
    auto fd = open_host_log(path);
    ASSERT_TRUE(fd) << fd.error().to_string();
    ASSERT_EQ(::write(*fd, "abc\n", 4), 4);
    ::close(*fd);
    EXPECT_EQ(size_of(path), expected) << path;
  }
}

TEST(HostLog, NewFileAndFolderArePrivate) {
  TempFolder dir;
  const std::string path = dir.path("a/b/host.log");
  auto fd = open_host_log(path);
  ASSERT_TRUE(fd) << fd.error().to_string();
  ::close(*fd);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir.path("a/b")), 0700u);
  EXPECT_EQ(mode_of(dir.path("a")), 0700u);
  // An existing file with wider permissions is narrowed.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  fd = open_host_log(path);
  ASSERT_TRUE(fd);
  ::close(*fd);
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(HostLog, FolderThatCannotBeCreated) {
  TempFolder dir;
  // A plain file stands where a folder is needed, so the folders below it cannot be made and the
  // call has to return an error.
  write_file(dir.path("file"), "x");
  EXPECT_FALSE(open_host_log(dir.path("file/sub/host.log")));
}

}  // namespace
}  // namespace qs::host::cli

#include <regex>

#include "tests/support/run_program.h"

namespace qs::host::cli {
namespace {

const std::string kTime = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z";

ProgramResult probe(const std::string& mode, std::map<std::string, std::optional<std::string>> env) {
  // emplace leaves an existing key alone, so a value given by the caller wins over these defaults.
  env.emplace("QUILLSTONE_LOG", std::nullopt);
  env.emplace("NO_COLOR", std::nullopt);
  return run_program(QS_LOG_PROBE, {mode}, env);
}

TEST(LogSinks, BackgroundWritesHostLogPrivately) {
  TempFolder dir;
  const auto r = probe("background", {{"QUILLSTONE_CONFIG_DIR", dir.path("cfg/deeper")}, {"NO_COLOR", "1"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const std::string log = read_file(dir.path("cfg/deeper/host.log"));
  // Debug, trace and the ice warning are absent under the default filter. Four backslashes in the
  // source are two in the pattern and match one in the log, which reads viewer="Ann \"A\"".
  EXPECT_TRUE(std::regex_match(log, std::regex(kTime + " ERROR e 1\n" + kTime + "  WARN w\n" + kTime + "  INFO i\n" +
                                               kTime + "  INFO with field viewer=\"Ann \\\\\"A\\\\\"\"\n")))
      << log;
  EXPECT_EQ(mode_of(dir.path("cfg/deeper/host.log")), 0600u);
  EXPECT_EQ(mode_of(dir.path("cfg/deeper")), 0700u);
  EXPECT_EQ(mode_of(dir.path("cfg")), 0700u);
  // Appended on the next start.
  probe("background", {{"QUILLSTONE_CONFIG_DIR", dir.path("cfg/deeper")}});
  // The sizes can be compared because each time stamp has 27 characters. The second run leaves
  // NO_COLOR out, so equal lengths also show that the file gets no colour codes.
  EXPECT_EQ(read_file(dir.path("cfg/deeper/host.log")).size(), 2 * log.size());
}

TEST(LogSinks, BackgroundWithoutAFolderLogsOnStandardOutput) {
  TempFolder dir;
  write_file(dir.path("file"), "x");
  // The folder cannot be made below a plain file. The program then goes on with status 0 and keeps
  // its log lines on the other stream.
  const auto r = probe("background", {{"QUILLSTONE_CONFIG_DIR", dir.path("file/cfg")}, {"NO_COLOR", "1"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  INFO i\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(LogSinks, JsonCommandsLogOnStandardErrorInColour) {
  const auto r = probe("json", {});
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("\x1b[2m"), std::string::npos);
  EXPECT_NE(r.err.find("\x1b[32mINFO\x1b[0m i\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(" d\n"), std::string::npos);
  // This event is a warning, yet the default filter drops it because of its target; with the
  // filter "debug" below it appears.
  EXPECT_EQ(r.err.find("ice warning"), std::string::npos);
  // NO_COLOR="" keeps colour, "1" removes it.
  EXPECT_NE(probe("json", {{"NO_COLOR", ""}}).err.find("\x1b["), std::string::npos);
  EXPECT_EQ(probe("json", {{"NO_COLOR", "1"}}).err.find("\x1b["), std::string::npos);
}

TEST(LogSinks, FilterVariable) {
  auto r = probe("console", {{"QUILLSTONE_LOG", "debug"}, {"NO_COLOR", "1"}});
  EXPECT_NE(r.out.find("DEBUG d\n"), std::string::npos);
  EXPECT_EQ(r.out.find("TRACE t\n"), std::string::npos);
  EXPECT_NE(r.out.find(" WARN ice warning\n"), std::string::npos);
  // One invalid part discards the whole value, including the valid part before it, and nothing is
  // reported about it.
  r = probe("console", {{"QUILLSTONE_LOG", "quillstone_host=trace,=x"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(r.out.find("DEBUG d\n"), std::string::npos);  // invalid: the default filter
  EXPECT_NE(r.out.find(" INFO i\n"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

// The trace filter has no effect here, as neither the debug nor the trace event appears. The ice
// warning does, unlike under the default filter of the other sinks.
TEST(LogSinks, HelperHasNoTimeAndIgnoresTheVariable) {
  const auto r = probe("helper", {{"QUILLSTONE_LOG", "trace"}});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "ERROR e 1\n WARN w\n INFO i\n WARN ice warning\n INFO with field viewer=\"Ann \\\"A\\\"\"\n");
}

}  // namespace
}  // namespace qs::host::cli
