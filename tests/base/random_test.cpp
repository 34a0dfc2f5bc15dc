/*
 * Checks the length, letters and spread of random_text, and the sizes of the alphabets it is used
 * with.
 */
#include "base/random.h"

#include <gtest/gtest.h>

#include <map>

namespace qs {
namespace {

TEST(RandomText, LengthAlphabetAndSpread) {
  // No length or no letters gives an empty text, not an error.
  EXPECT_EQ(random_text(0, kLetters), "");
  EXPECT_EQ(random_text(5, ""), "");
  EXPECT_EQ(random_text(4, "x"), "xxxx");

  const std::string ufrag = random_text(16, kLetters);
  ASSERT_EQ(ufrag.size(), 16u);
  for (char c : ufrag) EXPECT_NE(kLetters.find(c), std::string_view::npos);

  const std::string_view candidate_alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/+";
  const std::string id = random_text(32, candidate_alphabet);
  ASSERT_EQ(id.size(), 32u);
  for (char c : id) EXPECT_NE(candidate_alphabet.find(c), std::string_view::npos);
  // Two equal texts by chance have odds of one in 64^32, so a match means the generator repeats
  // itself.
  EXPECT_NE(random_text(32, candidate_alphabet), id);

  // Three letters, 30000 draws: each within a wide margin of a third.
  std::map<char, int> counts;
  // The expected count is 10000 with a standard deviation near 82, so the margin of 1000 is about
  // twelve deviations and chance failures are negligible.
  for (char c : random_text(30000, "abc")) ++counts[c];
  ASSERT_EQ(counts.size(), 3u);
  for (const auto& [c, n] : counts) {
    EXPECT_GT(n, 9000) << c;
    EXPECT_LT(n, 11000) << c;
  }
}

TEST(RandomText, AlphabetsOfTheirUses) {
  EXPECT_EQ(kLetters.size(), 52u);
  EXPECT_EQ(kLettersAndDigits.size(), 62u);
  EXPECT_EQ(kIceCharacters.size(), 64u);
  for (char c : random_text(200, kIceCharacters)) {
    const bool ice_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                          c == '/';
    EXPECT_TRUE(ice_char) << c;
  }
}

}  // namespace
}  // namespace qs
