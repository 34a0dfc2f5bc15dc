/*
 * Checks that encoder limits load from a file in the configuration folder, and that
 * shared_limits() hands every caller the same locked value.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "base/files.h"
#include "host/encode/limits.h"
#include "tests/host/local/limits_entries.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_folder.h"

namespace qs::host::encode {
namespace {

using local::testing::kEntries;

// A missing file is no error: it gives an empty list at version 2, with the path still set.
TEST(EncoderLimits, LoadsFromTheConfigurationFolder) {
  TempFolder dir;
  EnvGuard env;
  // Has to be cleared first, since synthetic mode would leave the path empty.
  env.unset("QUILLSTONE_SYNTHETIC");
  env.set("QUILLSTONE_CONFIG_DIR", dir.root());
  auto loaded = load_limits();
  EXPECT_EQ(loaded.path, dir.path("encoder-limits.json"));
  EXPECT_TRUE(loaded.limits->value.limits.empty());
  EXPECT_EQ(loaded.limits->value.version, 2u);

  write_file(dir.path("encoder-limits.json"), "{\"version\":2,\"limits\":" + kEntries + "}");
  loaded = load_limits();
  ASSERT_EQ(loaded.limits->value.limits.size(), 2u);
  EXPECT_TRUE(loaded.limits->value.limits[0].hevc);
  EXPECT_EQ(loaded.limits->value.limits[0].pixels, 8294400u);
  EXPECT_EQ(loaded.limits->value.limits[1].fps, 120u);

  // The synthetic mode reads nothing and saves nowhere.
  env.set("QUILLSTONE_SYNTHETIC", "");
  loaded = load_limits();
  EXPECT_FALSE(loaded.path);
  EXPECT_TRUE(loaded.limits->value.limits.empty());
}

TEST(EncoderLimits, OneSharedValuePerProcess) {
  const auto a = shared_limits();
  const auto b = shared_limits();
  EXPECT_EQ(a.limits.get(), b.limits.get());
  {
    // The scope ends the lock before the next one is taken: a and b hold the same object, so this
    // is the same mutex. The entry added here stays for the rest of the process.
    std::lock_guard lock(a.limits->lock);
    a.limits->value.limits.push_back(local::Limit{false, 30, 100, 0});
  }
  std::lock_guard lock(b.limits->lock);
  EXPECT_EQ(b.limits->value.limits.back().fps, 30u);
}

}  // namespace
}  // namespace qs::host::encode
