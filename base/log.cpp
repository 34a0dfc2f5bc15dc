/*
 * Filters log events, formats them as text lines and writes them to a sink. An event enters
 * through the free `emit`, which finds the process-wide logger by an atomic pointer; the logger
 * asks its filter whether the target is enabled at that level, builds the line and hands it over.
 * Until `install` has run, events are dropped. Loggers are not changed after construction here, so
 * only installing and the sinks take locks.
 */
#include "base/log.h"
#include "base/ascii.h"
#include "base/error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include <atomic>

namespace qs::log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A directive covers its own name and what lies below it at a "::" boundary: "net" covers "net"
// and "net::tls" but not "network".
bool covers(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.compare(0, directive.size(), directive) != 0) {
    return false;
  }
  return target.size() == directive.size() ||
         target.substr(directive.size()).substr(0, 2) == "::";
}

// Control characters would break the one-event-per-line form of the log.
void append_escaped(std::string& out, std::string_view s, bool quote_marks) {
  // With `quote_marks` the text will stand between quotes, so tabs, quotes and backslashes are
  // escaped too; without it they pass unchanged.
  for (char c : s) {
    // Unsigned, so that the bytes of UTF-8 text, 0x80 and above, do not count as below 0x20 and
    // pass through whole.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t' && quote_marks) {
      out += "\\t";
    } else if (quote_marks && (c == '"' || c == '\\')) {
      out += '\\';
      out += c;
    } else if ((u < 0x20 && c != '\t') || u == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", u);
    } else {
      out += c;
    }
  }
}

// Words are padded on the left to five characters so that the text after them lines up.
const char* level_word(Level l) {
  switch (l) {
    case Level::error: return "ERROR";
    case Level::warn: return " WARN";
    case Level::info: return " INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
    case Level::off: break;
  }
  return "  OFF";
}

const char* level_colour(Level l) {
  switch (l) {
    case Level::error: return "\x1b[31m";
    case Level::warn: return "\x1b[33m";
    case Level::info: return "\x1b[32m";
    case Level::debug: return "\x1b[34m";
    case Level::trace: return "\x1b[35m";
    case Level::off: break;
  }
  return "";
}

constexpr const char* kReset = "\x1b[0m";
constexpr const char* kDim = "\x1b[2m";
constexpr const char* kItalic = "\x1b[3m";

// Goes from null to a logger once and is never reset, so a pointer that was read stays valid. The
// release store in `install` pairs with the acquire loads, which makes the logger's contents
// visible along with its address.
std::atomic<Logger*> g_logger{nullptr};
std::mutex g_install_mutex;

}  // namespace

std::optional<Level> level_from_word(std::string_view word) {
  const std::string w = ascii_lowercase(word);
  if (w == "off") return Level::off;
  if (w == "error") return Level::error;
  if (w == "warn") return Level::warn;
  if (w == "info") return Level::info;
  if (w == "debug") return Level::debug;
  if (w == "trace") return Level::trace;
  return std::nullopt;
}

// Reads a comma-separated list. "info,net=debug,db" gives info in general, debug for net and trace
// for db. Blank items are skipped, but one bad item, or a list with no items, rejects the whole
// text.
std::optional<Filter> Filter::parse(std::string_view directives) {
  // Starts from off, so "net=debug" alone silences the other targets.
  Filter f(Level::off);
  bool any = false;
  while (true) {
    const auto comma = directives.find(',');
    const std::string_view item = trim(directives.substr(0, comma));
    if (!item.empty()) {
      any = true;
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        // Level words are tried first: a target named like a level can only be given in the form
        // with "=".
        if (auto l = level_from_word(item)) {
          f.everything_ = *l;
        } else if (valid_target(item)) {
          f.set(std::string(item), Level::trace);
        } else {
          return std::nullopt;
        }
      } else {
        const std::string_view target = trim(item.substr(0, eq));
        const auto level = level_from_word(trim(item.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        f.set(std::string(target), *level);
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return f;
}

Filter& Filter::set(std::string target, Level level) {
  // Replaces the level of a known target, so the last directive wins and no target is listed
  // twice.
  for (auto& t : targets_) {
    if (t.first == target) {
      t.second = level;
      return *this;
    }
  }
  targets_.emplace_back(std::move(target), level);
  return *this;
}

// The longest covering directive decides, whatever the order. With net=warn and net::tls=trace,
// "net::tls::x" gets trace, "net::dns" gets warn and "db" falls back to the general level.
Level Filter::level_for(std::string_view target) const {
  std::size_t best = 0;
  Level level = everything_;
  for (const auto& [t, l] : targets_) {
    if (t.size() >= best && covers(t, target)) {
      best = t.size();
      level = l;
    }
  }
  return level;
}

Level Filter::max_level() const {
  Level m = everything_;
  for (const auto& t : targets_) m = std::max(m, t.second);
  return m;
}

std::string rfc3339_micros(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  std::int64_t secs = us / 1000000;
  std::int64_t frac = us % 1000000;
  // Division rounds towards zero, so times before 1970 leave a negative fraction. One microsecond
  // before the epoch gives 0 and -1, corrected to second -1 and fraction 999999.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // The reentrant form, because threads may format lines at the same time and `gmtime` shares one
  // buffer.
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string format_line(const LineStyle& style, std::chrono::system_clock::time_point now,
                        Level level, std::string_view target, std::string_view message,
                        std::span<const Field> fields) {
  // With all parts on and no colour a line reads: TIME  INFO net: connected port=443 host="a b".
  std::string out;
  out.reserve(64 + message.size());
  if (style.time) {
    if (style.colour) out += kDim;
    out += rfc3339_micros(now);
    if (style.colour) out += kReset;
    out += ' ';
  }
  if (style.level) {
    const char* word = level_word(level);
    if (style.colour) {
      // Keep the alignment outside the colour.
      while (*word == ' ') {
        out += ' ';
        ++word;
      }
      out += level_colour(level);
      out += word;
      out += kReset;
    } else {
      out += word;
    }
    out += ' ';
  }
  if (style.target) {
    if (style.colour) out += kDim;
    out += target;
    out += ':';
    if (style.colour) out += kReset;
    out += ' ';
  }
  append_escaped(out, message, false);
  for (const auto& f : fields) {
    out += ' ';
    if (style.colour) out += kItalic;
    out += f.name;
    if (style.colour) out += kReset;
    out += '=';
    if (f.quoted) {
      out += '"';
      append_escaped(out, f.value, true);
      out += '"';
    } else {
      append_escaped(out, f.value, false);
    }
  }
  out += '\n';
  return out;
}

FdSink::~FdSink() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

void FdSink::write(std::string_view line) {
  // Held for the whole line, so that the parts of a line written in several steps are not mixed
  // with another thread's line through this sink.
  std::lock_guard lock(mutex_);
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no `errno`, so an I/O error is reported in its place. The value is
      // saved before formatting can change it.
      const int e = n < 0 ? errno : EIO;
      std::string msg = fmt::format("could not write a log line: {}\n", errno_text(e));
      // The failure is told on standard error unless that is the very descriptor that failed. The
      // rest of the line is dropped and the caller is not informed.
      if (fd_ != STDERR_FILENO) {
        [[maybe_unused]] auto ignored = ::write(STDERR_FILENO, msg.data(), msg.size());
      }
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

void MemorySink::write(std::string_view line) {
  std::lock_guard lock(mutex_);
  // Stores a copy, since the view points into a line that `Logger::emit` frees after the call.
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::lines() const {
  // Returns a copy made under the lock, so the caller can go through it while other threads keep
  // logging.
  std::lock_guard lock(mutex_);
  return lines_;
}

// An empty `clock` means the system clock; another can be passed to fix the time. `max_` is taken
// from the member `filter_`, as the parameter has been moved from by then, so `filter_` must stay
// declared before `max_`.
Logger::Logger(std::shared_ptr<Sink> sink, Filter filter, LineStyle style, Clock clock)
    : sink_(std::move(sink)),
      filter_(std::move(filter)),
      style_(style),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      max_(filter_.max_level()) {}

void Logger::emit(Level level, std::string_view target, std::string_view message,
                  std::span<const Field> fields) const {
  // Tested before formatting, so a disabled event costs neither a clock reading nor a string.
  if (!enabled(target, level)) return;
  sink_->write(format_line(style_, clock_(), level, target, message, fields));
}

Result<void> install(std::shared_ptr<Sink> sink, Filter filter, LineStyle style) {
  // The lock makes the test and the store one step: of two threads installing at once, one
  // succeeds and the other gets the error.
  std::lock_guard lock(g_install_mutex);
  if (g_logger.load(std::memory_order_acquire)) return fail("a logger is already installed");
  // Lives for the rest of the process: threads may log until exit.
  g_logger.store(new Logger(std::move(sink), std::move(filter), style), std::memory_order_release);
  return {};
}

bool installed() { return g_logger.load(std::memory_order_acquire) != nullptr; }

// False for every target and level until a logger is installed.
bool enabled(std::string_view target, Level level) {
  const Logger* l = g_logger.load(std::memory_order_acquire);
  return l && l->enabled(target, level);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields) {
  if (const Logger* l = g_logger.load(std::memory_order_acquire)) {
    l->emit(level, target, message, fields);
  }
}

}  // namespace qs::log
