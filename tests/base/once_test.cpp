/*
 * Checks that the first value handed in stays: a later get({3}) returns the same object, still
 * holding {1, 2}.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/once.h"

namespace qs {
namespace {

TEST(RunOnce, FirstHandInWins) {
  FirstHandIn<std::vector<int>> cell;
  EXPECT_EQ(cell.existing(), nullptr);
  auto a = cell.get({1, 2});
  auto b = cell.get({3});
  EXPECT_EQ(a, b);
  EXPECT_EQ(cell.existing(), a);
  std::lock_guard lock(a->lock);
  EXPECT_EQ(a->value, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace qs
