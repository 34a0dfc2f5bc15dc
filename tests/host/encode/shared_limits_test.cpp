#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "base/files.h"
#include "host/encode/limits.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_folder.h"

namespace qs {
namespace {

const std::string kEntries =
    "[{\"hevc\":true,\"pixels\":8294400,\"fps\":60,\"recorded\":1700000000},"
    "{\"hevc\":false,\"pixels\":2073600,\"fps\":120,\"recorded\":0}]";

TEST(EncoderLimits, LoadsFromTheConfigurationFolder) {
  TempFolder dir;
  EnvGuard env;
  env.unset("QUILLSTONE_SYNTHETIC");
  env.set("QUILLSTONE_CONFIG_DIR", dir.root());
  auto loaded = encode::load_limits();
  EXPECT_EQ(loaded.path, dir.path("encoder-limits.json"));
  EXPECT_TRUE(loaded.limits->value.limits.empty());
  EXPECT_EQ(loaded.limits->value.version, 2u);

  write_file(dir.path("encoder-limits.json"), "{\"version\":2,\"limits\":" + kEntries + "}");
  loaded = encode::load_limits();
  ASSERT_EQ(loaded.limits->value.limits.size(), 2u);
  EXPECT_TRUE(loaded.limits->value.limits[0].hevc);
  EXPECT_EQ(loaded.limits->value.limits[0].pixels, 8294400u);
  EXPECT_EQ(loaded.limits->value.limits[1].fps, 120u);

  // The synthetic mode reads nothing and saves nowhere.
  env.set("QUILLSTONE_SYNTHETIC", "");
  loaded = encode::load_limits();
  EXPECT_FALSE(loaded.path);
  EXPECT_TRUE(loaded.limits->value.limits.empty());
}

TEST(EncoderLimits, OneSharedValuePerProcess) {
  const auto a = encode::shared_limits();
  const auto b = encode::shared_limits();
  EXPECT_EQ(a.limits.get(), b.limits.get());
  {
    std::lock_guard lock(a.limits->lock);
    a.limits->value.limits.push_back(encode::Limit{false, 30, 100, 0});
  }
  std::lock_guard lock(b.limits->lock);
  EXPECT_EQ(b.limits->value.limits.back().fps, 30u);
}

}  // namespace
}  // namespace qs
