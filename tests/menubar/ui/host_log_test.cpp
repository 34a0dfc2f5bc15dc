// The host log: reading the tail of real files, parsing entries, display
// rows with local day headers under a set TZ, the plain form and the
// rendered paragraphs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <time.h>

#include "menubar/ui/host_log.h"
#include "tests/support/env_guard.h"

namespace qs::menubar {
namespace {

namespace fs = std::filesystem;
using host_log::format;
using host_log::parse;
using host_log::read_tail;
using Lines = std::vector<std::string>;

// Follows the host log from bytes to display: read_tail takes the last lines of a real file, parse
// recognises one entry, format turns lines into rows with day headers, and normalize and
// attributed give the plain and the styled text. Each test gets its own temporary folder. A test
// that expects local times calls zone() before formatting, so its result does not depend on the
// machine, and TearDown puts the time zone back.
class HostLogTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "host-log-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
  }
  void TearDown() override {
    fs::remove_all(dir_);
    // Dropping the guard restores TZ, and only then can tzset() make the C library take up the old
    // zone.
    env_.reset();
    tzset();
  }
  // Writes the same host.log each time, so a second call replaces the first file. Binary mode
  // keeps the line ends as given.
  std::string file(const std::string& bytes) {
    const std::string path = dir_ + "/host.log";
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // The local time zone as a POSIX rule ("CET-1" is one hour east).
  void zone(const std::string& rule) {
    // Kept in a member so that the setting lasts until TearDown and not just to the end of this
    // call.
    env_ = std::make_unique<EnvGuard>();
    env_->set("TZ", rule);
    tzset();
  }
  std::string dir_;
  std::unique_ptr<EnvGuard> env_;
};

TEST_F(HostLogTest, TailAtTheByteLimit) {
  const std::string first = "first line\n";
  // 11 bytes of first line, 1048564 letters and a line feed make exactly 1048576, so nothing has
  // to be cut.
  std::string exact = first + std::string(1048576 - first.size() - 1, 'x') + "\n";
  ASSERT_EQ(exact.size(), 1048576u);
  auto whole = read_tail(file(exact));
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(whole->front(), "first line");
  // One byte more pushes the "a" out of the tail. The cut no longer falls at the start of the
  // file, so everything up to the first line feed is dropped as a possible fragment, and only the
  // long line is left.
  auto cut = read_tail(file("a" + exact));
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->size(), 1u);
  EXPECT_EQ(cut->front().size(), 1048576u - first.size() - 1);
  // One huge line without a line feed stays whole.
  auto huge = read_tail(file(std::string(1048577 + 10, 'y')));
  ASSERT_TRUE(huge);
  ASSERT_EQ(huge->size(), 1u);
  // The file is 11 bytes over the limit and has no line feed to cut at, so the last 1048576 bytes
  // are kept as one line.
  EXPECT_EQ(huge->front().size(), 1048576u);
  const auto rows = format(*huge, 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].message, std::string(2000, 'y') + " \u2026");
}

TEST_F(HostLogTest, LongLinesAreCutAtTwoThousandGraphemes) {
  std::string accented;
  for (int i = 0; i < 2001; ++i) accented += "e\u0301";  // one grapheme of two code points
  std::string accented_cut;
  for (int i = 0; i < 2000; ++i) accented_cut += "e\u0301";
  const std::pair<std::string, std::string> cases[] = {
      {std::string(2000, 'y'), std::string(2000, 'y')},
      {std::string(2001, 'y'), std::string(2000, 'y') + " \u2026"},
      {std::string(1999, 'y') + "\tz", std::string(1999, 'y') + "  \u2026"},  // the tab becomes four spaces
      {accented, accented_cut + " \u2026"},
      {"\u00e9" + std::string(2000, 'y'), "\u00e9" + std::string(1999, 'y') + " \u2026"},
  };
  for (const auto& [line, shown] : cases) {
    const auto rows = format({line}, 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].message, shown) << line.size();
  }
}

TEST_F(HostLogTest, TailLinesAndLineEnds) {
  // A final line feed adds no empty line, while a blank line in the middle is kept. A byte that is
  // not valid UTF-8 becomes U+FFFD.
  const std::pair<std::string, Lines> cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"bad \xff byte\n", {"bad \ufffd byte"}},
  };
  for (const auto& [bytes, lines] : cases) {
    auto got = read_tail(file(bytes));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, lines) << bytes;
  }
  std::string many;
  // One line more than the 400 that are kept, so the oldest falls away.
  for (int i = 1; i <= 401; ++i) many += "line " + std::to_string(i) + "\n";
  auto last = read_tail(file(many));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->size(), 400u);
  EXPECT_EQ(last->front(), "line 2");
  // Blank lines survive read_tail but get no row.
  EXPECT_EQ(format({"a", "", "b"}, 0).size(), 2u);
}

TEST_F(HostLogTest, TailRefusesWhatIsNoRegularFile) {
  const std::string fifo = dir_ + "/fifo";
  // Nothing ever writes to this pipe, so an ordinary blocking open for reading would hang here
  // instead of returning an error.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto r = read_tail(fifo);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("not a regular file"), std::string::npos);
  EXPECT_FALSE(read_tail(dir_ + "/missing"));
}

TEST_F(HostLogTest, ParseTable) {
  // 1740993302 is 2025-03-03T09:15:02Z.
  struct Case {
    const char* line;
    // Empty when the line must not be taken as an entry.
    std::optional<std::int64_t> seconds;
    const char* level;
    const char* message;
  };
  // The offsets lead back to the same moment: 14:45:02 less 5:30 and 01:15:02 plus 8:00 are both
  // 09:15:02 UTC. A stamp without a zone counts as UTC, and fractions are dropped, not rounded, so
  // .999999 stays at second 02.
  const Case cases[] = {
      {"2025-03-03T09:15:02Z WARN", 1740993302, "WARN", ""},
      {"2025-03-03T09:15:02.999999Z  INFO x", 1740993302, "INFO", "x"},
      {"2025-03-03T09:15:02 INFO no zone", 1740993302, "INFO", "no zone"},
      {"2025-03-03T14:45:02+05:30 INFO east", 1740993302, "INFO", "east"},
      {"2025-03-03T14:45:02+0530 INFO east", 1740993302, "INFO", "east"},
      {"2025-03-03T01:15:02-08:00 ERROR west", 1740993302, "ERROR", "west"},
      {"2025-03-03T09:15:02,5Z DEBUG comma", 1740993302, "DEBUG", "comma"},
      {"2025-03-03T09:15:02Z info x", std::nullopt, "", ""},
      {"2025-03-03 09:15:02 INFO x", std::nullopt, "", ""},
      // RE2's \d is ASCII: a stamp in Arabic-Indic digits is no entry.
      {"\u0662\u0660\u0662\u0665-03-03T09:15:02Z INFO x", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    const auto e = parse(c.line);
    ASSERT_EQ(e.has_value(), c.seconds.has_value()) << c.line;
    if (!e) continue;
    EXPECT_EQ(e->seconds, *c.seconds) << c.line;
    EXPECT_EQ(e->level, c.level);
    EXPECT_EQ(e->message, c.message);
  }
}

TEST_F(HostLogTest, RowsWithLocalDayHeaders) {
  zone("CET-1");
  // The last two entries lie on either side of local midnight: one hour east, 22:59 UTC is 23:59
  // on 3 March and 23:01 UTC is 00:01 on 4 March.
  const Lines lines = {"    0: before any entry",
                       "2025-03-03T09:15:02.123456Z  INFO viewer hello session=ab12",
                       "2025-03-03T09:15:04.000001Z ERROR send failed",
                       "Caused by:",
                       " \t ",
                       "    0: network \x1b[31munreachable\x07\x1b",
                       "2025-03-03T22:59:00Z  WARN late\tnight",
                       "2025-03-03T23:01:00Z DEBUG after midnight here"};
  const std::int64_t today = 1740993302;
  const auto rows = format(lines, today);
  // A line without a stamp takes the kind of the entry above it and is marked as its continuation;
  // before the first entry it is plain. The line of spaces and a tab gets no row, and the colour
  // sequence and control bytes are removed.
  const std::vector<LogRow> expected = {
      {LogKind::Plain, std::nullopt, "", "    0: before any entry", false},
      {LogKind::Day, std::nullopt, "", "\u2500\u2500 Today, Monday 3 March 2025 \u2500\u2500", false},
      {LogKind::Info, "10:15:02", "INFO", "viewer hello session=ab12", false},
      {LogKind::Error, "10:15:04", "ERROR", "send failed", false},
      {LogKind::Error, std::nullopt, "", "Caused by:", true},
      {LogKind::Error, std::nullopt, "", "    0: network unreachable", true},
      {LogKind::Warn, "23:59:00", "WARN", "late    night", false},
      {LogKind::Day, std::nullopt, "", "\u2500\u2500 Tuesday 4 March 2025 \u2500\u2500", false},
      {LogKind::Debug, "00:01:00", "DEBUG", "after midnight here", false},
  };
  EXPECT_EQ(rows, expected);
  // With "now" one day earlier the same header loses its "Today". It is at index 1 because the
  // plain line comes before it.
  EXPECT_EQ(format(lines, today - 86400)[1].message, "\u2500\u2500 Monday 3 March 2025 \u2500\u2500");
}

TEST_F(HostLogTest, NormalizeAndAttributed) {
  zone("CET-1");
  const std::string text =
      "2025-03-03T09:15:02.123456Z  INFO viewer hello session=ab12\n2025-03-03T09:15:04.000001Z ERROR send "
      "failed\nCaused by:\n    0: network unreachable\n";
  // The plain form has no day headers and no final line feed.
  EXPECT_EQ(host_log::normalize(text),
            "10:15:02  INFO   viewer hello session=ab12\n10:15:04  ERROR  send failed\nCaused by:\n    0: network "
            "unreachable");
  EXPECT_EQ(host_log::normalize("plain\n\n  two\n"), "plain\n  two");
  const auto rendered = host_log::attributed(format({"x", "2025-03-03T09:15:04Z ERROR send", "  cause"}, 0));
  // Three lines give four paragraphs because the dated entry brings its day header.
  ASSERT_EQ(rendered.paragraphs.size(), 4u);
  EXPECT_EQ(rendered.plain(), "x\n\u2500\u2500 Monday 3 March 2025 \u2500\u2500\n10:15:04  ERROR  send\n  cause");
  EXPECT_EQ(rendered.paragraphs[1].space_before, 8);
  const auto& entry = rendered.paragraphs[2];
  EXPECT_EQ(entry.runs[1].color.name, "error");
  EXPECT_EQ(entry.runs[1].font, text_styles::monoStrong().font);
  // 17 columns are 8 for the time, 2 for the gap, 5 for the level and 2 more, so wrapped text and
  // continuation lines start under the message.
  EXPECT_EQ(entry.head_indent, std::ceil(17 * text_styles::mono().width_exact("0")));
  EXPECT_EQ(rendered.paragraphs[3].first_indent, entry.head_indent);
  EXPECT_EQ(rendered.paragraphs[0].first_indent, 0);
  EXPECT_EQ(host_log::text_color(LogKind::Debug).name, "mutedText");
}

}  // namespace
}  // namespace qs::menubar
