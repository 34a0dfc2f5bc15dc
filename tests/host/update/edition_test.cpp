#include <gtest/gtest.h>

#include "host/update/edition.h"

namespace qs {
namespace {

TEST(Edition, DirectEverywhere) {
  EXPECT_FALSE(edition::current());
  EXPECT_EQ(edition::word(), "direct");
}

}  // namespace
}  // namespace qs
