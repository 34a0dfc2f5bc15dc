/*
 * Checks the log's line format and the choice of colour and filter from optional settings, then
 * puts format, filter and sink together in one Logger. The format tests go through line(), which
 * fixes the time and target so that whole lines can be compared byte for byte. The filter tests
 * are a table: each FilterCase gives a setting, a target and a level, and a fresh filter built
 * from the setting must pass or block that event. The last test sends events through a Logger with
 * a memory sink and the same fixed time, so a blocked event shows up as a missing line.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/log.h"
#include "program/logging.h"
#include "tests/support/case_name.h"

namespace qs {
namespace {

using log::Level;
using std::chrono::microseconds;
using std::chrono::system_clock;

// Six distinct microsecond digits, so a loss of precision or a dropped digit shows in every line
// compared.
const system_clock::time_point kWhen =
    system_clock::time_point(microseconds(1741064767123456));  // 2025-03-04T05:06:07.123456Z

std::string line(Level level, std::string_view message, std::vector<log::Field> fields = {},
                 log::LineStyle style = {}) {
  // The target is passed on each call, yet no expected line holds it: it serves filtering and is
  // not printed.
  return log::format_line(style, kWhen, level, "quillstone_host::agent", message, fields);
}

TEST(LogLine, Golden) {
  // Level names are right-aligned to five characters, so INFO and WARN have two spaces before them
  // and ERROR, DEBUG and TRACE one.
  EXPECT_EQ(line(Level::info, "signalling ready"),
            "2025-03-04T05:06:07.123456Z  INFO signalling ready\n");
  EXPECT_EQ(line(Level::warn, "slow"), "2025-03-04T05:06:07.123456Z  WARN slow\n");
  EXPECT_EQ(line(Level::error, "failed"), "2025-03-04T05:06:07.123456Z ERROR failed\n");
  EXPECT_EQ(line(Level::debug, "d"), "2025-03-04T05:06:07.123456Z DEBUG d\n");
  EXPECT_EQ(line(Level::trace, "t"), "2025-03-04T05:06:07.123456Z TRACE t\n");
  // Text values are quoted and escaped, numbers are written bare. The value a"b\c plus a newline
  // comes out as "a\"b\\c\n", still on one line.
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
  // The padding space stays outside the colour codes. Time, level and field name are each closed
  // by a reset, while the message, the equals sign and the value stay plain.
  EXPECT_EQ(line(Level::warn, "m", {log::field("n", 1)}, colour),
            "\x1b[2m2025-03-04T05:06:07.123456Z\x1b[0m  \x1b[33mWARN\x1b[0m m \x1b[3mn\x1b[0m=1\n");
  EXPECT_EQ(line(Level::error, "m", {}, colour),
            "\x1b[2m2025-03-04T05:06:07.123456Z\x1b[0m \x1b[31mERROR\x1b[0m m\n");
  // An unset and an empty variable both leave colour on; a value such as "1" turns it off.
  EXPECT_TRUE(program::colour_from(std::nullopt));
  EXPECT_TRUE(program::colour_from(std::string()));
  EXPECT_FALSE(program::colour_from(std::string("1")));
}

TEST(LogLine, TimeBefore1970AndWholeSeconds) {
  EXPECT_EQ(log::rfc3339_micros(system_clock::time_point(microseconds(0))),
            "1970-01-01T00:00:00.000000Z");
  // The split into seconds and microseconds must round down: -1 is second -1 plus 999999. Rounding
  // toward zero would give second 0 with a negative fraction.
  EXPECT_EQ(log::rfc3339_micros(system_clock::time_point(microseconds(-1))),
            "1969-12-31T23:59:59.999999Z");
}

// One row of the filter table. An absent `variable` means unset, which is kept apart from an empty
// string although both lead to the default filter.
struct FilterCase {
  std::optional<std::string> variable;
  std::string target;
  Level level;
  bool passes;
};

// Indexed by the numeric value of Level, so the words must stay in the order of that enum.
constexpr const char* kLevelWords[] = {"off", "error", "warn", "info", "debug", "trace"};

std::string describe(const FilterCase& c) {
  return (c.variable ? "\"" + *c.variable + "\"" : std::string("default")) + " " + c.target + " " +
         std::string(kLevelWords[static_cast<int>(c.level)]) + (c.passes ? " passes" : " blocked");
}
// GoogleTest finds this by argument lookup and prints a failing row as text instead of raw bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << describe(c); }

class FilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTable, Decides) {
  const auto& c = GetParam();
  const log::Filter f = program::filter_from(c.variable);
  EXPECT_EQ(f.enabled(c.target, c.level), c.passes)
      << (c.variable ? *c.variable : "(unset)") << " " << c.target;
}

// The most specific matching directive decides: with quillstone_host=debug and
// quillstone_host::memory=error, a warning from the memory module is blocked. A name matches
// itself and what follows it after "::", so `transportation` is not under `transport`. A target
// without a level lets even trace through, and a target that no directive matches is blocked.
// Level words ignore case, and spaces around the parts are dropped.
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
  log::Logger logger(sink, program::default_filter(), log::LineStyle{},
                     [] { return kWhen; });
  logger.emit(Level::debug, "quillstone_host::agent", "hidden");
  logger.emit(Level::info, "quillstone_host::agent", "shown");
  // An assertion, because the next line indexes the first element.
  ASSERT_EQ(sink->lines().size(), 1u);
  EXPECT_EQ(sink->lines()[0], "2025-03-04T05:06:07.123456Z  INFO shown\n");
}

}  // namespace
}  // namespace qs
