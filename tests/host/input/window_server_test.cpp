#include <gtest/gtest.h>

#include "host/input/window_server.h"

namespace qs {
namespace {

// This system has neither private function: both lookups say so, every time.
TEST(WindowServer, FunctionsAbsentHere) {
  EXPECT_FALSE(window_server::cursor_seed());
  EXPECT_FALSE(window_server::cursor_seed());
  EXPECT_FALSE(typing_hide::lookup());
  EXPECT_FALSE(typing_hide::lookup());
  window_server::warn_no_pointer_flags();
  window_server::warn_no_pointer_flags();
}

}  // namespace
}  // namespace qs
