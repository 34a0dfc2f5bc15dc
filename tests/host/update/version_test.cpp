/*
 * Checks how version texts are compared, split and shortened for display. The table calls is_newer
 * with two texts and expects Yes, No or Unreadable, the last when a side is not plain dotted
 * digits before its first dash. The other two tests check the split into number pieces and the
 * text before that dash. They share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "host/update/version.h"
#include "tests/support/case_name.h"

namespace qs::host::update {
namespace {

struct CompareCase {
  std::string_view a;
  std::string_view b;
  // No covers both older and equal; two texts are equal when both directions give No, as with
  // "1.2" and "1.2.0".
  Newer expected;
};

class VersionCompare : public testing::TestWithParam<CompareCase> {};

TEST_P(VersionCompare, IsNewer) {
  const auto& c = GetParam();
  EXPECT_EQ(is_newer(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

const std::string k40Digits(40, '9');

// Pieces compare as numbers, so "0.10" is above "0.9", and missing pieces count as zero. The rows
// with 20 and 40 digits exceed 64 bits, so converting pieces to integers would break them. The
// last row starts with a non-ASCII digit, which is not accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionCompare,
    testing::Values(CompareCase{"0.1.90-macos", "0.1.87-macos", Newer::Yes},
                    CompareCase{"0.1.87-macos", "0.1.90-macos", Newer::No},
                    CompareCase{"0.1.87-macos", "0.1.87", Newer::No},
                    CompareCase{"0.1.87", "0.1.87-zzz", Newer::No},
                    CompareCase{"0.10", "0.9", Newer::Yes},
                    CompareCase{"0.9", "0.10", Newer::No},
                    CompareCase{"1.2", "1.2.0", Newer::No},
                    CompareCase{"1.2.0", "1.2", Newer::No},
                    CompareCase{"01.2", "1.2", Newer::No},
                    CompareCase{"1.2.0.1", "1.2", Newer::Yes},
                    CompareCase{"1.2", "1.2.0.1", Newer::No},
                    CompareCase{"00.0", "0", Newer::No},
                    CompareCase{"1234567890123456789012345678901234567890", "99999999999999999999", Newer::Yes},
                    CompareCase{"99999999999999999999", "1234567890123456789012345678901234567890", Newer::No},
                    CompareCase{"1.1234567890123456789012345678901234567891",
                                "1.1234567890123456789012345678901234567890", Newer::Yes},
                    CompareCase{"", "1.0", Newer::Unreadable},
                    CompareCase{"1.0", "", Newer::Unreadable},
                    CompareCase{"-macos", "1", Newer::Unreadable},
                    CompareCase{"rc1.2", "1", Newer::Unreadable},
                    CompareCase{"1..2", "1", Newer::Unreadable},
                    CompareCase{"1.2.", "1", Newer::Unreadable},
                    CompareCase{".1", "1", Newer::Unreadable},
                    CompareCase{"1.2.3+build", "1", Newer::Unreadable},
                    CompareCase{"1.2 ", "1", Newer::Unreadable},
                    CompareCase{"1.2a", "1", Newer::Unreadable},
                    CompareCase{"\xd9\xa1.2", "1", Newer::Unreadable}),
    [](const testing::TestParamInfo<CompareCase>& info) {
      return test::case_name(info.index, std::string(info.param.a) + " vs " + std::string(info.param.b));
    });

TEST(ParseVersion, DropsLeadingZerosAndSuffix) {
  // The suffix goes before the split, or the dot in "-beta.2" would add a piece. "000" becomes
  // "0", not an empty text.
  auto pieces = parse_version("007.000.10-beta.2");
  ASSERT_TRUE(pieces);
  EXPECT_EQ(*pieces, (std::vector<std::string>{"7", "0", "10"}));
}

TEST(DisplayVersion, TextBeforeFirstDash) {
  EXPECT_EQ(display_version("0.1.87-macos"), "0.1.87");
  // Two dashes show that the cut is at the first, not the last.
  EXPECT_EQ(display_version("0.1.90-beta-2"), "0.1.90");
  EXPECT_EQ(display_version("0.1.87"), "0.1.87");
}

}  // namespace
}  // namespace qs::host::update
