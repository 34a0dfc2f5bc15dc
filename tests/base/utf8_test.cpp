#include <gtest/gtest.h>

#include "base/utf8.h"

namespace qs {
namespace {

TEST(Utf8, Validity) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xC3\xA9\xE2\x80\xA6\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));              // cut short
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xFF"));
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xE2\x80"), "\xEF\xBF\xBD");  // one replacement for a cut sequence
  EXPECT_EQ(utf8_lossy("\xE2\x80x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(utf8_lossy("\xC3\xA9"), "\xC3\xA9");
}

// The one decoder: length and code point of a well-formed sequence; for an
// ill-formed one the maximal subpart, and whether the bytes only ran out.
TEST(Utf8, DecodeTellsWhatStartsThere) {
  struct Row {
    std::string_view bytes;
    std::size_t length;
    char32_t code_point;
    std::size_t subpart;
    bool truncated;
  };
  const Row rows[] = {
      {"A", 1, U'A', 1, false},
      {"\xC3\xA9", 2, U'\u00E9', 1, false},
      {"\xE2\x80\xA8", 3, U'\u2028', 1, false},
      {"\xF0\x9F\x98\x80", 4, U'\U0001F600', 1, false},
      {"\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF', 1, false},
      {"\xE2\x80", 0, 0, 2, true},             // the text ends inside
      {"\xE2\x80x", 0, 0, 2, false},           // a stray byte ends it
      {"\xC0\xAF", 0, 0, 1, false},            // overlong
      {"\xED\xA0\x80", 0, 0, 1, false},        // surrogate
      {"\xF4\x90\x80\x80", 0, 0, 1, false},    // above U+10FFFF
      {"\x80", 0, 0, 1, false},                // continuation byte alone
  };
  for (const auto& r : rows) {
    const Utf8Sequence s = utf8_decode(r.bytes, 0);
    EXPECT_EQ(s.length, r.length) << r.bytes;
    EXPECT_EQ(s.code_point, r.code_point) << r.bytes;
    if (r.length == 0) {
      EXPECT_EQ(s.subpart, r.subpart) << r.bytes;
    }
    EXPECT_EQ(s.truncated, r.truncated) << r.bytes;
  }
}

}  // namespace
}  // namespace qs
