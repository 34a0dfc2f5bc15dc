// Log lines of the SCTP layer. Messages are formatted only when their level is
// enabled; the owner of the process installs the sink (none by default, so the
// layer is silent in tests and fuzzing unless asked).
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string_view>

namespace qs::sctp::log {

enum class Level { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

using Sink = std::function<void(Level, std::string_view)>;

// Installs the sink and the most verbose level passed to it.
void set_sink(Sink sink, Level max_level);
void clear_sink();

namespace detail {
extern int g_max_level;  // -1 when no sink is installed
void emit(Level level, std::string_view text);
}  // namespace detail

inline bool enabled(Level level) { return int(level) <= detail::g_max_level; }

}  // namespace qs::sctp::log

#define QS_SCTP_LOG(level, ...)                                                     \
  do {                                                                              \
    if (::qs::sctp::log::enabled(::qs::sctp::log::Level::level))                    \
      ::qs::sctp::log::detail::emit(::qs::sctp::log::Level::level, fmt::format(__VA_ARGS__)); \
  } while (0)
