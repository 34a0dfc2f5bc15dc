/*
 * Tests the reading of encoder limits at three levels. A table of texts goes through
 * limits_from_text, where the number of entries is compared; load_limits then runs against a
 * temporary configuration folder, first without and then with a file; last, two calls of
 * shared_limits must lead to one object. The text in kEntries feeds both the table and the file on
 * disk. The last test leaves its added entry in the shared value, so a later user in the same
 * process would see it.
 */
#include <gtest/gtest.h>

#include "host/cli/encoder_limits.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_folder.h"
#include "tests/support/case_name.h"

namespace qs {
namespace {

const std::string kEntries =
    "[{\"hevc\":true,\"pixels\":8294400,\"fps\":60,\"recorded\":1700000000},"
    "{\"hevc\":false,\"pixels\":2073600,\"fps\":120,\"recorded\":0}]";

struct Case {
  std::string text;
  // Zero covers a refused text as well as a list without entries, as only the count is compared.
  std::size_t entries;
};

std::string describe(const Case& c) {
  return std::to_string(c.entries) + " entries from " + (c.text.empty() ? std::string("empty") : c.text);
}
// googletest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
void PrintTo(const Case& c, std::ostream* os) { *os << describe(c); }

class LimitsText : public ::testing::TestWithParam<Case> {};

TEST_P(LimitsText, Table) {
  EXPECT_EQ(encoder_load::limits_from_text(GetParam().text).size(), GetParam().entries) << GetParam().text;
}

// Accepted are an object with its keys in either order, unknown keys and white space around it,
// and the array form [version, entries]. A repeated key, trailing text or an entry lacking fields
// gives no entries at all. The version 4294967298 is 2^32 + 2 and would pass as 2 if it were cut
// to 32 bits.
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

TEST(EncoderLimits, LoadsFromTheConfigurationFolder) {
  TempFolder dir;
  EnvGuard env;
  // The variable counts as set even when empty, as the end of this test shows, so it has to be
  // removed for a load from the folder.
  env.unset("QUILLSTONE_SYNTHETIC");
  env.set("QUILLSTONE_CONFIG_DIR", dir.root());
  auto loaded = encoder_load::load_limits();
  EXPECT_EQ(loaded.path, dir.path("encoder-limits.json"));
  // Without a file the load still gives the path, version 2 and an empty list.
  EXPECT_TRUE(loaded.limits->value.limits.empty());
  EXPECT_EQ(loaded.limits->value.version, 2u);

  write_file(dir.path("encoder-limits.json"), "{\"version\":2,\"limits\":" + kEntries + "}");
  loaded = encoder_load::load_limits();
  ASSERT_EQ(loaded.limits->value.limits.size(), 2u);
  EXPECT_TRUE(loaded.limits->value.limits[0].hevc);
  EXPECT_EQ(loaded.limits->value.limits[0].pixels, 8294400u);
  EXPECT_EQ(loaded.limits->value.limits[1].fps, 120u);

  // The synthetic mode reads nothing and saves nowhere.
  env.set("QUILLSTONE_SYNTHETIC", "");
  loaded = encoder_load::load_limits();
  EXPECT_FALSE(loaded.path);
  EXPECT_TRUE(loaded.limits->value.limits.empty());
}

TEST(EncoderLimits, OneSharedValuePerProcess) {
  const auto a = encoder_load::shared_limits();
  const auto b = encoder_load::shared_limits();
  EXPECT_EQ(a.limits.get(), b.limits.get());
  {
    // This guard must end with its block: a and b share one object, so the guard below takes the
    // same lock, and a plain mutex may not be locked twice by one thread.
    std::lock_guard lock(a.limits->lock);
    a.limits->value.limits.push_back(encoder::Limit{false, 30, 100, 0});
  }
  std::lock_guard lock(b.limits->lock);
  EXPECT_EQ(b.limits->value.limits.back().fps, 30u);
}

}  // namespace
}  // namespace qs
