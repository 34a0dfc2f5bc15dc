// The process-wide logger of the test program, keeping lines in memory
// (time left out) so that tests can look for the lines they expect.
#pragma once

#include <memory>
#include <string>

#include "base/log.h"

namespace qs::signaling::testing {

inline log::MemorySink& log_sink() {
  static std::shared_ptr<log::MemorySink> sink = [] {
    auto s = std::make_shared<log::MemorySink>();
    (void)log::install(s, log::Filter(log::Level::debug), log::LineStyle{false, true, false, false});
    return s;
  }();
  return *sink;
}

inline std::size_t count_logged(const std::string& text, std::size_t from = 0) {
  auto lines = log_sink().lines();
  std::size_t n = 0;
  for (std::size_t i = from; i < lines.size(); ++i) n += lines[i].find(text) != std::string::npos;
  return n;
}

}  // namespace qs::signaling::testing
