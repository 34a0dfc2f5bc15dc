// The logging core: levels, target filters with directives, the text line
// format, sinks, and the one process-wide logger that every module writes to.
//
// A line is: the UTC time in RFC 3339 form with six fractional digits and
// "Z", a space, the level in capitals right-aligned in five characters, a
// space, [the target and ": ",] the message, and " name=value" per field.
// Parts of the line can be switched off per sink; colour uses ANSI escapes.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qs::log {

// From the most to the least severe; `off` lets nothing through.
enum class Level : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// "off", "error", "warn", "info", "debug", "trace", in any letter case.
std::optional<Level> level_from_word(std::string_view word);

// Which events pass: a level for everything plus levels for targets. A
// target directive covers the target and its sub-modules ("a::b" covers
// "a::b::c"); the longest matching target wins.
class Filter {
 public:
  explicit Filter(Level everything = Level::off) : everything_(everything) {}

  // A comma-separated list of directives: a level word, or "target=level",
  // or a bare target (every level of it). Empty items are skipped. Nothing
  // when a directive does not parse, or when there is no directive at all.
  static std::optional<Filter> parse(std::string_view directives);

  Filter& set(std::string target, Level level);
  Level level_for(std::string_view target) const;
  bool enabled(std::string_view target, Level level) const {
    return level != Level::off && level <= level_for(target);
  }
  // The least severe level any target can pass.
  Level max_level() const;

 private:
  Level everything_;
  std::vector<std::pair<std::string, Level>> targets_;
};

struct Field {
  std::string name;
  std::string value;
  bool quoted = false;  // text values are written quoted and escaped
};
inline Field field(std::string name, std::string_view text) {
  return Field{std::move(name), std::string(text), true};
}
template <class T>
  requires std::is_arithmetic_v<T>
Field field(std::string name, T v) {
  return Field{std::move(name), fmt::format("{}", v), false};
}

struct LineStyle {
  bool time = true;
  bool level = true;
  bool target = false;
  bool colour = false;
};

// "2025-03-04T05:06:07.123456Z".
std::string rfc3339_micros(std::chrono::system_clock::time_point t);

// One whole line, newline included.
std::string format_line(const LineStyle& style, std::chrono::system_clock::time_point now,
                        Level level, std::string_view target, std::string_view message,
                        std::span<const Field> fields);

// Where lines go. `write` gets one whole line and writes it whole.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view line) = 0;
};

// Writes each line with as few write calls as the descriptor allows, under a
// lock, so that lines of concurrent threads never interleave. A failed write
// is reported on standard error and the line is lost. Owns the descriptor
// when `owned`.
class FdSink : public Sink {
 public:
  FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdSink() override;
  void write(std::string_view line) override;

 private:
  std::mutex mutex_;
  int fd_;
  bool owned_;
};

// Keeps the lines in memory (tests).
class MemorySink : public Sink {
 public:
  void write(std::string_view line) override;
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  Logger(std::shared_ptr<Sink> sink, Filter filter, LineStyle style, Clock clock = {});

  bool enabled(std::string_view target, Level level) const {
    return level <= max_ && filter_.enabled(target, level);
  }
  void emit(Level level, std::string_view target, std::string_view message,
            std::span<const Field> fields = {}) const;

 private:
  std::shared_ptr<Sink> sink_;
  Filter filter_;
  LineStyle style_;
  Clock clock_;
  Level max_;
};

// The process-wide logger: installed once, never replaced. Fails when one is
// already installed.
Result<void> install(std::shared_ptr<Sink> sink, Filter filter, LineStyle style);
bool installed();
// Before installation nothing is enabled.
bool enabled(std::string_view target, Level level);
void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields = {});

}  // namespace qs::log

// QS_LOG(level, target, format, args...): formats only when the event passes.
#define QS_LOG(level, target, ...)                                                   \
  do {                                                                               \
    if (::qs::log::enabled((target), (level)))                                       \
      ::qs::log::emit((level), (target), ::fmt::format(__VA_ARGS__));                \
  } while (0)
#define QS_ERROR(target, ...) QS_LOG(::qs::log::Level::error, target, __VA_ARGS__)
#define QS_WARN(target, ...) QS_LOG(::qs::log::Level::warn, target, __VA_ARGS__)
#define QS_INFO(target, ...) QS_LOG(::qs::log::Level::info, target, __VA_ARGS__)
#define QS_DEBUG(target, ...) QS_LOG(::qs::log::Level::debug, target, __VA_ARGS__)
#define QS_TRACE(target, ...) QS_LOG(::qs::log::Level::trace, target, __VA_ARGS__)
