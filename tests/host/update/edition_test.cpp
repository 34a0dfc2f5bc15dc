/*
 * Pins the edition compiled into the tests: nothing current, and "direct" as its word.
 */
#include <gtest/gtest.h>

#include "host/update/edition.h"

namespace qs::host::update {
namespace {

TEST(Edition, DirectEverywhere) {
  EXPECT_FALSE(current());
  EXPECT_EQ(word(), "direct");
}

}  // namespace
}  // namespace qs::host::update
