/*
 * Loads the end of a log file and turns its lines into display rows, then into plain text or
 * styled paragraphs. read_tail gives lines oldest first; format cleans each one, tries parse on it
 * and emits rows, which attributed or normalize then renders. format carries the previous entry's
 * kind and local day from line to line, so lines must reach it in file order. Apart from two
 * compiled patterns nothing is kept between calls.
 */
#include "menubar/ui/host_log.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>

#include "base/error.h"
#include "base/utf8.h"
#include "menubar/ui/presenter.h"

namespace qs::menubar {

// The line feed goes in front of each paragraph but the first, so an empty paragraph still adds
// its line feed and nothing trails the last one. This exactly undoes from_plain.
std::string AttributedText::plain() const {
  std::string out;
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    if (i) out += '\n';
    for (const auto& run : paragraphs[i].runs) out += run.text;
  }
  return out;
}

// Splits at line feeds and keeps empty pieces: "a\n" gives the paragraphs "a" and "", and empty
// text gives one paragraph with an empty run. A text view therefore gets at least one paragraph.
AttributedText AttributedText::from_plain(std::string_view text, const TextStyle& style, PaletteColor color) {
  AttributedText out;
  out.line_height = style.line_height;
  out.baseline_offset = style.baseline_offset;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    TextParagraph p;
    p.runs.push_back({std::string(text.substr(start, end == std::string_view::npos ? end : end - start)), color,
                      style.font});
    out.paragraphs.push_back(std::move(p));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

namespace host_log {

namespace {

// The entry pattern verbatim. RE2's \d and \s are ASCII only, where a
// Unicode-aware engine would take other digits and spaces too; the host
// writes ASCII stamps, and a stamp in other digits reads as an untimed line.
const RE2& entry_pattern() {
  // Compiled at the first call and reused. parse picks the nine capturing groups by position: six
  // date and time fields, zone, level, message. A fraction of a second is matched by a group that
  // does not capture, so adding or reordering captures here means changing parse too.
  static const RE2 pattern(
      R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:[.,]\d+)?(Z|[+-]\d\d:?\d\d)?\s+(TRACE|DEBUG|INFO|WARN|ERROR)(?:\s+(.*))?$)");
  return pattern;
}

// Matches ESC, "[", parameters and one final character, so a coloured "\x1b[31mERROR\x1b[0m" comes
// down to "ERROR". Other kinds of escape are not matched here.
const RE2& ansi_pattern() {
  static const RE2 pattern("\x1b\\[[0-9;?]*[ -/]*[@-~]");
  return pattern;
}

// Indexed by tm_wday, where 0 is Sunday.
constexpr const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
// Indexed by tm_mon, where 0 is January.
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// Gives 0 for an empty string or at the first character that is not a digit. The callers pass four
// digits at most, so the sum cannot overflow.
int to_int(std::string_view s) {
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::tm local(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

// Compares calendar fields instead of dividing seconds by 86400, because a local day has 23 or 25
// hours when the clocks change.
bool same_local_day(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

// Step 1 to 4 of cleaning a line; empty when nothing but white space is
// left.
std::string clean(std::string_view raw) {
  std::string line = utf8_lossy(raw);
  // Must come before the loop below, which drops the ESC byte by itself and would leave "[31m"
  // behind as visible text.
  if (line.find('\x1b') != std::string::npos) RE2::GlobalReplace(&line, ansi_pattern(), "");
  std::string out;
  out.reserve(line.size());
  // Going byte by byte is enough: the bytes of a multi-byte UTF-8 character are all 0x80 or above,
  // so none is taken for a control character.
  for (char c : line) {
    const auto u = static_cast<unsigned char>(c);
    // Tested first, since a tab is 0x09 and would otherwise be dropped with the control
    // characters.
    if (c == '\t')
      out += "    ";
    else if (u < 0x20 || u == 0x7F)
      continue;
    else
      out += c;
  }
  // Trailing white space of any kind, one character at a time.
  while (!out.empty()) {
    const char* last = g_utf8_find_prev_char(out.data(), out.data() + out.size());
    if (!last || !g_unichar_isspace(g_utf8_get_char(last))) break;
    // Cuts at the start of the character, so a wide space such as U+3000 loses its three bytes
    // together.
    out.resize(static_cast<std::size_t>(last - out.data()));
  }
  // A grapheme takes at least one byte, so a line of 2000 bytes or fewer cannot be too long and
  // needs no counting. A longer line may still be within the limit; when grapheme_prefix returns
  // nothing it stays whole.
  if (out.size() > kMaxLineGraphemes) {
    // Control characters are gone, so every ASCII character is a grapheme
    // of its own: a plain cut gives what Pango's breaks would, without
    // laying out a long line.
    const bool ascii = std::all_of(out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii)
      out = out.substr(0, kMaxLineGraphemes) + " \u2026";
    else if (auto cut = presenter::grapheme_prefix(out, kMaxLineGraphemes))
      out = *cut + " \u2026";
  }
  return out;
}

// The entry pattern lets through five level words, in capitals, so the last return stands for
// TRACE.
LogKind kind_of(const std::string& level) {
  if (level == "ERROR") return LogKind::Error;
  if (level == "WARN") return LogKind::Warn;
  if (level == "INFO") return LogKind::Info;
  if (level == "DEBUG") return LogKind::Debug;
  return LogKind::Trace;
}

}  // namespace

Result<std::vector<std::string>> read_tail(const std::string& path, std::size_t max_lines, std::uint64_t max_bytes) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the file type test
  // below can turn it down. O_CLOEXEC keeps the descriptor out of programs started later.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(Error(errno_text(errno)).context("Could not open " + path));
  // Closes the descriptor on each return below, errors included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error(errno_text(errno)).context("Could not read " + path));
  if (!S_ISREG(st.st_mode)) return fail("Could not read " + path + ": not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A file of 1500000 bytes with the default limit of 1048576 is read from offset 451424; a
  // smaller one from 0.
  const std::uint64_t start = size >= max_bytes ? size - max_bytes : 0;
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(size - start));
  std::size_t got = 0;
  // pread may deliver less than asked, so it repeats from where it got to. The size was fixed by
  // fstat, so lines appended meanwhile are not part of this read.
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error(errno_text(errno)).context("Could not read " + path));
    if (n == 0) break;  // the file shrank
    got += static_cast<std::size_t>(n);
  }
  // Cuts off the zero bytes that resize put in and the read did not fill.
  bytes.resize(got);
  // A start in mid-file usually falls inside a line, or even inside a character, so all up to the
  // first line feed goes. Without a line feed the piece is kept as it is. This has to precede
  // utf8_lossy, which would otherwise see half a character.
  if (size > max_bytes)
    if (const auto lf = bytes.find('\n'); lf != std::string::npos) bytes.erase(0, lf + 1);
  const std::string text = utf8_lossy(bytes);
  std::vector<std::string> lines;
  std::size_t from = 0;
  // "a\n\nb\n" gives "a", "" and "b": empty lines count, but a final line feed does not open
  // another line.
  while (from <= text.size()) {
    const std::size_t lf = text.find('\n', from);
    if (lf == std::string::npos) {
      if (from < text.size()) lines.push_back(text.substr(from));
      break;
    }
    lines.push_back(text.substr(from, lf - from));
    from = lf + 1;
  }
  // Drops from the front, which keeps the newest lines.
  if (lines.size() > max_lines) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(max_lines));
  for (auto& l : lines)
    if (!l.empty() && l.back() == '\r') l.pop_back();
  return lines;
}

// Gives nullopt for a line that does not match as a whole. The views in g point into the caller's
// line, so the returned Entry makes its own strings of them.
std::optional<Entry> parse(std::string_view line) {
  re2::StringPiece pieces[9];
  if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), entry_pattern(), &pieces[0], &pieces[1],
                      &pieces[2], &pieces[3], &pieces[4], &pieces[5], &pieces[6], &pieces[7], &pieces[8]))
    return std::nullopt;
  std::string_view g[9];
  for (int i = 0; i < 9; ++i) g[i] = std::string_view(pieces[i].data(), pieces[i].size());
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0. The pattern checks digits but not ranges;
  // timegm carries any excess over, so 2025-02-30 is read as 2 March.
  tm.tm_year = to_int(g[0]) - 1900;
  tm.tm_mon = to_int(g[1]) - 1;
  tm.tm_mday = to_int(g[2]);
  tm.tm_hour = to_int(g[3]);
  tm.tm_min = to_int(g[4]);
  tm.tm_sec = to_int(g[5]);
  std::int64_t offset = 0;
  // "Z" is one character long and a missing zone is empty, so both keep the offset at 0 and the
  // stamp counts as UTC.
  if (g[6].size() >= 2) {
    std::string digits;
    for (char c : g[6].substr(1))
      if (c != ':') digits += c;
    const int hours = to_int(std::string_view(digits).substr(0, 2));
    // "+05:30" and "+0530" both become the digits 0530: 5 hours and 30 minutes, an offset of 19800
    // seconds.
    const int minutes = to_int(std::string_view(digits).substr(digits.size() >= 2 ? digits.size() - 2 : 0));
    offset = (hours * 60 + minutes) * 60;
    if (g[6][0] == '-') offset = -offset;
  }
  const std::time_t utc = timegm(&tm);
  // timegm took the fields as UTC, so the offset comes off: 10:00:00+02:00 is 08:00:00 UTC. A
  // missing message becomes an empty string.
  return Entry{static_cast<std::int64_t>(utc) - offset, std::string(g[7]), std::string(g[8])};
}

std::string local_time_of_day(std::int64_t seconds) {
  const std::tm t = local(seconds);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

std::string local_day_name(std::int64_t seconds) {
  const std::tm t = local(seconds);
  return std::string(kDays[t.tm_wday]) + " " + std::to_string(t.tm_mday) + " " + kMonths[t.tm_mon] + " " +
         std::to_string(t.tm_year + 1900);
}

std::vector<LogRow> format(const std::vector<std::string>& lines, std::int64_t today) {
  std::vector<LogRow> rows;
  const std::tm today_tm = local(today);
  // Empty until the first entry, which therefore gets a header of its own.
  std::optional<std::tm> last_day;
  bool seen_entry = false;
  LogKind last_kind = LogKind::Plain;
  for (const auto& raw : lines) {
    const std::string line = clean(raw);
    // Blank lines give no row and do not end a continuation: an untimed line after one still
    // belongs to the last entry.
    if (line.empty()) continue;
    const auto entry = parse(line);
    if (!entry) {
      // An untimed line takes the kind of the entry above it, so a stack trace under an ERROR has
      // the error colour too. Before the first entry there is nothing to continue, and the row is
      // Plain.
      rows.push_back({seen_entry ? last_kind : LogKind::Plain, std::nullopt, "", line, seen_entry});
      continue;
    }
    const std::tm day = local(entry->seconds);
    // Compares with the previous entry only, so a day that comes back after another one gets a
    // second header. The dates are local: 23:30 UTC belongs to the next day where the clock is two
    // hours ahead.
    if (!last_day || !same_local_day(*last_day, day)) {
      const std::string text =
          (same_local_day(day, today_tm) ? "Today, " : "") + local_day_name(entry->seconds);
      rows.push_back({LogKind::Day, std::nullopt, "", "\u2500\u2500 " + text + " \u2500\u2500", false});
      last_day = day;
    }
    const LogKind kind = kind_of(entry->level);
    rows.push_back({kind, local_time_of_day(entry->seconds), entry->level, entry->message, false});
    seen_entry = true;
    last_kind = kind;
  }
  return rows;
}

// Counts characters, not bytes, and leaves a longer level uncut: "INFO" gains one space, "ERROR"
// none.
std::string padded_level(const std::string& level) {
  std::string out = level;
  while (g_utf8_strlen(out.data(), static_cast<gssize>(out.size())) < 5) out += ' ';
  return out;
}

// Passes the text through format, so blank lines vanish, control characters go and entry times
// come out in local time.
std::string normalize(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (true) {
    const std::size_t lf = text.find('\n', from);
    lines.emplace_back(text.substr(from, lf == std::string_view::npos ? lf : lf - from));
    if (lf == std::string_view::npos) break;
    from = lf + 1;
  }
  // The distant past: no header carries "Today, ", and headers are dropped.
  std::string out;
  bool first = true;
  for (const LogRow& row : format(lines, std::numeric_limits<std::int32_t>::min())) {
    if (row.kind == LogKind::Day) continue;
    if (!first) out += '\n';
    first = false;
    // An entry reads "10:00:00  WARN   disk full", in the same columns that attributed lays out.
    // An untimed row is its message alone.
    out += row.time ? *row.time + "  " + padded_level(row.level) + "  " + row.message : row.message;
  }
  return out;
}

PaletteColor text_color(LogKind kind) {
  switch (kind) {
    case LogKind::Trace:
    case LogKind::Debug: return palette::mutedText;
    case LogKind::Warn: return palette::warning;
    case LogKind::Error: return palette::error;
    case LogKind::Plain:
    case LogKind::Info:
    case LogKind::Day: break;
  }
  return palette::text;
}

AttributedText attributed(const std::vector<LogRow>& rows) {
  const TextStyle& mono = text_styles::mono();
  const std::string& strong = text_styles::monoStrong().font;
  AttributedText out;
  out.line_height = mono.line_height;
  out.baseline_offset = mono.baseline_offset;
  // 17 columns come before the message: 8 for the time, 2 spaces, 5 for the level, 2 spaces. At 8
  // units a character that is 136. The tiny subtraction keeps a rounding error just above 136 from
  // being rounded up to 137.
  const double indent = std::ceil(17 * mono.width_exact("0") - 1e-9);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const LogRow& row = rows[i];
    TextParagraph p;
    if (row.kind == LogKind::Day) {
      // The first paragraph needs no distance from a row above it.
      p.space_before = i == 0 ? 0 : 8;
      p.space_after = 3;
      p.runs.push_back({row.message, palette::primary, strong});
    } else if (row.time) {
      // Only wrapped lines are indented, to start under the message; the first line begins at the
      // margin with the time.
      p.head_indent = indent;
      p.runs.push_back({*row.time + "  ", palette::mutedText, mono.font});
      TextRun level{padded_level(row.level), palette::mutedText, mono.font};
      if (row.kind == LogKind::Info) level.color = palette::success;
      // Warnings and errors change the font as well as the colour, so the run is replaced whole.
      // Trace and debug keep the muted run made above.
      if (row.kind == LogKind::Warn) level = {level.text, palette::warning, strong};
      if (row.kind == LogKind::Error) level = {level.text, palette::error, strong};
      p.runs.push_back(level);
      p.runs.push_back({"  " + row.message, text_color(row.kind), mono.font});
    } else {
      // A continuation has no time or level in front, so its first line is indented as well and
      // falls under the message of its entry.
      if (row.continuation) p.first_indent = p.head_indent = indent;
      p.runs.push_back({row.message, text_color(row.kind), mono.font});
    }
    out.paragraphs.push_back(std::move(p));
  }
  return out;
}

}  // namespace host_log
}  // namespace qs::menubar
