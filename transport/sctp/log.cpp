/*
 * Holds one log sink and its level threshold as shared state; set_sink and clear_sink change both
 * together, and emit forwards text to the sink.
 */
#include "transport/sctp/log.h"

#include <utility>

namespace qs::sctp::log {
namespace detail {
int g_max_level = -1;
namespace {
Sink& sink() {
  static Sink s;
  return s;
}
}  // namespace
void emit(Level level, std::string_view text) {
  if (sink()) sink()(level, text);
}
}  // namespace detail

void set_sink(Sink s, Level max_level) {
  detail::sink() = std::move(s);
  // An empty sink forces the threshold to -1, whatever max_level says.
  detail::g_max_level = detail::sink() ? int(max_level) : -1;
}

void clear_sink() {
  detail::sink() = nullptr;
  detail::g_max_level = -1;
}

}  // namespace qs::sctp::log
