/*
 * Checks that muted_outputs_path names a file under QUILLSTONE_CONFIG_DIR and that the folder
 * exists after the call.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "host/local/muted_outputs.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_folder.h"

namespace qs::host::local {
namespace {

TEST(MuteSetup, RecordsLiveBesideTheLogInAPrivateFolder) {
  TempFolder dir;
  EnvGuard env;
  const std::string folder = dir.path("config/nested");
  env.set("QUILLSTONE_CONFIG_DIR", folder);
  auto path = config::muted_outputs_path();
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_EQ(*path, folder + "/muted-outputs-macos.json");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Mask 0077 picks the group and other bits, so 0700 passes and 0755 fails.
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

}  // namespace
}  // namespace qs::host::local
