#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "base/log.h"
#include "host/cli/files.h"
#include "host/cli/logging.h"
#include "tests/host/cli/temp_folder.h"
#include "tests/support/case_name.h"

namespace qs {
namespace {

using log::Level;
using std::chrono::microseconds;
using std::chrono::system_clock;

const system_clock::time_point kWhen =
    system_clock::time_point(microseconds(1741064767123456));  // 2025-03-04T05:06:07.123456Z

std::string line(Level level, std::string_view message, std::vector<log::Field> fields = {},
                 log::LineStyle style = {}) {
  return log::format_line(style, kWhen, level, "quillstone_host::agent", message, fields);
}

TEST(LogLine, Golden) {
  EXPECT_EQ(line(Level::info, "signalling ready"),
            "2025-03-04T05:06:07.123456Z  INFO signalling ready\n");
  EXPECT_EQ(line(Level::warn, "slow"), "2025-03-04T05:06:07.123456Z  WARN slow\n");
  EXPECT_EQ(line(Level::error, "failed"), "2025-03-04T05:06:07.123456Z ERROR failed\n");
  EXPECT_EQ(line(Level::debug, "d"), "2025-03-04T05:06:07.123456Z DEBUG d\n");
  EXPECT_EQ(line(Level::trace, "t"), "2025-03-04T05:06:07.123456Z TRACE t\n");
  EXPECT_EQ(line(Level::info, "viewer joined",
                 {log::field("session", std::string_view("a\"b\\c\n")), log::field("fps", 60)}),
            "2025-03-04T05:06:07.123456Z  INFO viewer joined session=\"a\\\"b\\\\c\\n\" fps=60\n");
  // The display helper's form: no time.
  EXPECT_EQ(line(Level::info, "ready", {}, log::LineStyle{.time = false}), " INFO ready\n");
  // A message cannot break the one-line form.
  EXPECT_EQ(line(Level::info, "two\nlines\x1b"),
            "2025-03-04T05:06:07.123456Z  INFO two\\nlines\\u{1b}\n");
}

TEST(LogLine, Colour) {
  log::LineStyle colour{.colour = true};
  EXPECT_EQ(line(Level::warn, "m", {log::field("n", 1)}, colour),
            "\x1b[2m2025-03-04T05:06:07.123456Z\x1b[0m  \x1b[33mWARN\x1b[0m m \x1b[3mn\x1b[0m=1\n");
  EXPECT_EQ(line(Level::error, "m", {}, colour),
            "\x1b[2m2025-03-04T05:06:07.123456Z\x1b[0m \x1b[31mERROR\x1b[0m m\n");
  EXPECT_TRUE(logging::colour_from(std::nullopt));
  EXPECT_TRUE(logging::colour_from(std::string()));
  EXPECT_FALSE(logging::colour_from(std::string("1")));
}

TEST(LogLine, TimeBefore1970AndWholeSeconds) {
  EXPECT_EQ(log::rfc3339_micros(system_clock::time_point(microseconds(0))),
            "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(log::rfc3339_micros(system_clock::time_point(microseconds(-1))),
            "1969-12-31T23:59:59.999999Z");
}

struct FilterCase {
  std::optional<std::string> variable;
  std::string target;
  Level level;
  bool passes;
};

constexpr const char* kLevelWords[] = {"off", "error", "warn", "info", "debug", "trace"};

std::string describe(const FilterCase& c) {
  return (c.variable ? "\"" + *c.variable + "\"" : std::string("default")) + " " + c.target + " " +
         std::string(kLevelWords[static_cast<int>(c.level)]) + (c.passes ? " passes" : " blocked");
}
void PrintTo(const FilterCase& c, std::ostream* os) { *os << describe(c); }

class FilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTable, Decides) {
  const auto& c = GetParam();
  const log::Filter f = logging::filter_from(c.variable);
  EXPECT_EQ(f.enabled(c.target, c.level), c.passes)
      << (c.variable ? *c.variable : "(unset)") << " " << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Logging, FilterTable,
    ::testing::Values(
        // The default filter.
        FilterCase{std::nullopt, "quillstone_host::agent", Level::info, true},
        FilterCase{std::nullopt, "quillstone_host::agent", Level::debug, false},
        FilterCase{std::nullopt, "transport::peer", Level::info, false},
        FilterCase{std::nullopt, "transport::peer", Level::warn, true},
        FilterCase{std::nullopt, "transport::sctp", Level::warn, true},
        FilterCase{std::nullopt, "transport::ice::agent", Level::warn, false},
        FilterCase{std::nullopt, "transport::ice::agent", Level::error, true},
        FilterCase{std::nullopt, "transport::ice::mdns", Level::error, true},
        FilterCase{std::nullopt, "transport::dtls", Level::warn, false},
        FilterCase{std::nullopt, "transport::peer::handler", Level::warn, false},
        FilterCase{std::nullopt, "transport::ice::gather", Level::error, false},
        FilterCase{std::nullopt, "transportation", Level::info, true},  // not a sub-module
        // The variable.
        FilterCase{"debug", "quillstone_host::agent", Level::debug, true},
        FilterCase{"debug", "quillstone_host::agent", Level::trace, false},
        FilterCase{"DEBUG", "x", Level::debug, true},
        FilterCase{"warn,quillstone_host::session=trace", "quillstone_host::session::media",
                   Level::trace, true},
        FilterCase{"warn,quillstone_host::session=trace", "quillstone_host::agent", Level::info,
                   false},
        FilterCase{"quillstone_host=debug,quillstone_host::memory=error",
                   "quillstone_host::memory", Level::warn, false},
        FilterCase{"quillstone_host=debug", "other", Level::error, false},
        FilterCase{"quillstone_host", "quillstone_host::x", Level::trace, true},
        FilterCase{"off", "quillstone_host", Level::error, false},
        FilterCase{" info , transport = debug ", "transport::ice", Level::debug, true},
        // Invalid values fall back to the default filter.
        FilterCase{"verbose=", "quillstone_host::agent", Level::info, true},
        FilterCase{"x=loud", "quillstone_host::agent", Level::debug, false},
        FilterCase{"a b", "transport::peer", Level::info, false},
        FilterCase{"", "quillstone_host::agent", Level::info, true},
        FilterCase{",", "transport::dtls", Level::warn, false}),
    test::DescribedName());

TEST(Logger, RejectedEventsAreNotWritten) {
  auto sink = std::make_shared<log::MemorySink>();
  log::Logger logger(sink, logging::default_filter(), log::LineStyle{},
                     [] { return kWhen; });
  logger.emit(Level::debug, "quillstone_host::agent", "hidden");
  logger.emit(Level::info, "quillstone_host::agent", "shown");
  ASSERT_EQ(sink->lines().size(), 1u);
  EXPECT_EQ(sink->lines()[0], "2025-03-04T05:06:07.123456Z  INFO shown\n");
}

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
  ASSERT_EQ(::truncate((write_file(at_limit, ""), at_limit).c_str(), logging::kLogSizeLimit), 0);
  ASSERT_EQ(::truncate((write_file(above, ""), above).c_str(), logging::kLogSizeLimit + 1), 0);

  for (const auto& [path, expected] :
       {std::pair{at_limit, logging::kLogSizeLimit + 4}, std::pair{above, 4LL}}) {
    auto fd = logging::open_host_log(path);
    ASSERT_TRUE(fd) << fd.error().to_string();
    ASSERT_EQ(::write(*fd, "abc\n", 4), 4);
    ::close(*fd);
    EXPECT_EQ(size_of(path), expected) << path;
  }
}

TEST(HostLog, NewFileAndFolderArePrivate) {
  TempFolder dir;
  const std::string path = dir.path("a/b/host.log");
  auto fd = logging::open_host_log(path);
  ASSERT_TRUE(fd) << fd.error().to_string();
  ::close(*fd);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir.path("a/b")), 0700u);
  EXPECT_EQ(mode_of(dir.path("a")), 0700u);
  // An existing file with wider permissions is narrowed.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  fd = logging::open_host_log(path);
  ASSERT_TRUE(fd);
  ::close(*fd);
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(HostLog, FolderThatCannotBeCreated) {
  TempFolder dir;
  write_file(dir.path("file"), "x");
  EXPECT_FALSE(logging::open_host_log(dir.path("file/sub/host.log")));
}

}  // namespace
}  // namespace qs

#include <regex>

#include "tests/host/cli/run_program.h"

namespace qs {
namespace {

const std::string kTime = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z";

ProgramResult probe(const std::string& mode, std::map<std::string, std::optional<std::string>> env) {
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
  EXPECT_TRUE(std::regex_match(log, std::regex(kTime + " ERROR e 1\n" + kTime + "  WARN w\n" + kTime + "  INFO i\n" +
                                               kTime + "  INFO with field viewer=\"Ann \\\\\"A\\\\\"\"\n")))
      << log;
  EXPECT_EQ(mode_of(dir.path("cfg/deeper/host.log")), 0600u);
  EXPECT_EQ(mode_of(dir.path("cfg/deeper")), 0700u);
  EXPECT_EQ(mode_of(dir.path("cfg")), 0700u);
  // Appended on the next start.
  probe("background", {{"QUILLSTONE_CONFIG_DIR", dir.path("cfg/deeper")}});
  EXPECT_EQ(read_file(dir.path("cfg/deeper/host.log")).size(), 2 * log.size());
}

TEST(LogSinks, BackgroundWithoutAFolderLogsOnStandardOutput) {
  TempFolder dir;
  write_file(dir.path("file"), "x");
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
  r = probe("console", {{"QUILLSTONE_LOG", "quillstone_host=trace,=x"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(r.out.find("DEBUG d\n"), std::string::npos);  // invalid: the default filter
  EXPECT_NE(r.out.find(" INFO i\n"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST(LogSinks, HelperHasNoTimeAndIgnoresTheVariable) {
  const auto r = probe("helper", {{"QUILLSTONE_LOG", "trace"}});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "ERROR e 1\n WARN w\n INFO i\n WARN ice warning\n INFO with field viewer=\"Ann \\\"A\\\"\"\n");
}

}  // namespace
}  // namespace qs
