// The process-wide logger of a test program, kept in memory, and a search of
// its lines.
#pragma once

#include <memory>
#include <string>

#include "base/log.h"

namespace qs::test {

inline log::MemorySink& log_lines() {
  static auto sink = [] {
    auto s = std::make_shared<log::MemorySink>();
    (void)log::install(s, log::Filter(log::Level::debug), log::LineStyle{false, true, false, false});
    return s;
  }();
  return *sink;
}

inline bool logged(const std::string& text) {
  for (const auto& l : log_lines().lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// How many lines hold `text` so far.
inline std::size_t count_logged(const std::string& text) {
  std::size_t n = 0;
  for (const auto& l : log_lines().lines()) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace qs::test
