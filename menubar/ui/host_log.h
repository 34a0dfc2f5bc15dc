// The host agent's log as the menu-bar app shows it: the tail of the log
// file, each line read as an entry (UTC stamp, level, message) or as an
// untimed line that continues the entry before it, display rows in local
// time with a header wherever the local date changes, their plain form, and
// their coloured, aligned rendering. Stateless apart from two patterns
// compiled once.
//
// Dates use localtime_r and timegm with fixed English day and month names,
// so the local time zone is whatever TZ says, with no locale involved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "menubar/ui/drawing.h"

namespace qs::menubar {

enum class LogKind { Plain, Trace, Debug, Info, Warn, Error, Day };

struct LogRow {
  LogKind kind = LogKind::Plain;
  std::optional<std::string> time;  // "HH:mm:ss" local, entries only
  std::string level;
  std::string message;
  bool continuation = false;
  bool operator==(const LogRow&) const = default;
};

// One run of a rendered paragraph.
struct TextRun {
  std::string text;
  PaletteColor color;
  std::string font;
};

struct TextParagraph {
  std::vector<TextRun> runs;
  double first_indent = 0;  // of the first line
  double head_indent = 0;   // of the lines after the first
  double space_before = 0;
  double space_after = 0;
};

// Rich text for a read-only text view: paragraphs of runs with one line
// height and baseline offset.
struct AttributedText {
  std::vector<TextParagraph> paragraphs;
  double line_height = 0;
  double baseline_offset = 0;
  // The text without attributes, paragraphs joined with line feeds.
  std::string plain() const;
  // Plain text in one style and colour, a paragraph per line.
  static AttributedText from_plain(std::string_view text, const TextStyle& style, PaletteColor color);
};

namespace host_log {

inline constexpr std::size_t kTailLines = 400;
inline constexpr std::uint64_t kTailBytes = 1048576;
inline constexpr std::size_t kMaxLineGraphemes = 2000;

struct Entry {
  std::int64_t seconds = 0;  // since 1970, UTC
  std::string level;
  std::string message;
};

// The last `max_lines` lines of at most the last `max_bytes` of the file;
// the file must be a regular file (a FIFO or device cannot hang the read).
Result<std::vector<std::string>> read_tail(const std::string& path, std::size_t max_lines = kTailLines,
                                           std::uint64_t max_bytes = kTailBytes);
std::optional<Entry> parse(std::string_view line);
// `today`: seconds since 1970 of any moment of the day whose header gets
// "Today, ".
std::vector<LogRow> format(const std::vector<std::string>& lines, std::int64_t today);
std::string normalize(std::string_view text);
AttributedText attributed(const std::vector<LogRow>& rows);
PaletteColor text_color(LogKind kind);

// The level padded on the right to 5 characters.
std::string padded_level(const std::string& level);
// "HH:mm:ss" and "Monday 3 March 2025" of a moment in local time.
std::string local_time_of_day(std::int64_t seconds);
std::string local_day_name(std::int64_t seconds);

}  // namespace host_log
}  // namespace qs::menubar
