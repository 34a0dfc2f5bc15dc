#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "host/input/window_server.h"
#include "tests/support/log_capture.h"

namespace qs::host::input {
namespace {

std::size_t lines_with(const std::string& text) {
  const auto lines = test::log_lines().lines();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  }));
}

// This system has neither private function: both lookups say so, every time,
// and each note is logged once per process.
TEST(WindowServer, FunctionsAbsentHere) {
  test::log_lines();  // captures the log from here on
  EXPECT_FALSE(cursor_seed());
  EXPECT_FALSE(cursor_seed());
  EXPECT_FALSE(lookup());
  EXPECT_FALSE(lookup());
  EXPECT_EQ(lines_with("SLSDisableCursorObscure unavailable"), 1u);
  warn_no_pointer_flags();
  warn_no_pointer_flags();
  EXPECT_EQ(lines_with("pointer flags unavailable"), 1u);
}

}  // namespace
}  // namespace qs::host::input
