/*
 * Feeds whole JSON texts to limits_from_text and checks how many entries come back: two for an
 * accepted text, zero for a refused one. Each parameter carries a text and its expected count, and
 * describe turns it into the readable form used when a case is printed. Because just the size is
 * compared, a refusal and an accepted empty list look alike here.
 */
#include <gtest/gtest.h>

#include "host/local/encoder_limits.h"
#include "tests/host/local/limits_entries.h"
#include "tests/support/case_name.h"

namespace qs::host::local {
namespace {

using testing::kEntries;

struct Case {
  std::string text;
  std::size_t entries;
};

// An empty text is spelled out, so the last case reads "0 entries from empty".
std::string describe(const Case& c) {
  return std::to_string(c.entries) + " entries from " + (c.text.empty() ? std::string("empty") : c.text);
}
void PrintTo(const Case& c, std::ostream* os) { *os << describe(c); }

class LimitsText : public ::testing::TestWithParam<Case> {};

TEST_P(LimitsText, Table) {
  EXPECT_EQ(limits_from_text(GetParam().text).size(), GetParam().entries) << GetParam().text;
}

// 4294967298 is 2^32 + 2: a reader that cut the version to 32 bits would see 2 and return two
// entries instead of none.
INSTANTIATE_TEST_SUITE_P(
    EncoderLimits, LimitsText,
    ::testing::Values(Case{"{\"version\":2,\"limits\":" + kEntries + "}", 2},
                      Case{" \t\n{\"limits\":" + kEntries + ",\"version\":2}\r\n", 2},
                      Case{"{\"version\":2,\"extra\":{\"a\":[1]},\"limits\":" + kEntries + "}", 2},
                      Case{"[2," + kEntries + "]", 2},
                      Case{"{\"version\":1,\"limits\":" + kEntries + "}", 0},
                      Case{"{\"version\":2}", 0},
                      Case{"{\"limits\":" + kEntries + "}", 0},
                      Case{"[2]", 0},
                      Case{"{\"version\":2,\"version\":2,\"limits\":" + kEntries + "}", 0},
                      Case{"{\"version\":2,\"limits\":" + kEntries + "} x", 0},
                      Case{"{\"version\":-2,\"limits\":[]}", 0},
                      Case{"{\"version\":4294967298,\"limits\":" + kEntries + "}", 0},
                      Case{"{\"version\":2,\"limits\":[{\"hevc\":true,\"pixels\":1}]}", 0},
                      Case{"[2," + kEntries + ",3]", 0},
                      Case{"", 0}),
    test::DescribedName());

}  // namespace
}  // namespace qs::host::local
