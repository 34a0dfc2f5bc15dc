/*
 * Checks the file account.json, which ties an email to a device id, and how storing a pairing
 * reply changes it along with the saved config. Functions ending in _in take the folder as an
 * argument; the others find it through the environment, which the StoreReply fixture points into a
 * temporary folder. A read gives an email only when the whole file is well formed and names the
 * device asked for. A store that fails must leave the earlier account file as it was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/clock.h"
#include "host/account/account_file.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_folder.h"
#include "tests/support/case_name.h"
#include "tests/support/unprivileged.h"

namespace qs::host::account {
namespace {

// One row of the read table: text is the raw file content, device the id asked for, and email the
// expected answer, empty when the file must not be used.
struct FileCase {
  std::string description;
  std::string text;
  std::string device;
  std::optional<std::string> email;
};

class AccountFileRead : public testing::TestWithParam<FileCase> {};

TEST_P(AccountFileRead, Table) {
  TempFolder dir;
  write_file(dir.path("account.json"), GetParam().text);
  EXPECT_EQ(account_email_in(dir.root(), GetParam().device), GetParam().email);
}

// The reader insists on updatedAtMs although it does not return it, and refuses a repeated key
// instead of choosing between "e" and "f". Unknown keys do no harm.
INSTANTIATE_TEST_SUITE_P(
    Table, AccountFileRead,
    testing::Values(
        FileCase{"same device", R"({"deviceId":"A","email":"a@example.com","updatedAtMs":1})", "A", "a@example.com"},
        FileCase{"other device", R"({"deviceId":"A","email":"a@example.com","updatedAtMs":1})", "B", std::nullopt},
        FileCase{"device compared byte for byte", R"({"deviceId":"A","email":"a@example.com","updatedAtMs":1})", "a",
                 std::nullopt},
        FileCase{"extra key ignored", R"({"deviceId":"A","x":[1],"email":"e","updatedAtMs":1})", "A", "e"},
        FileCase{"no updatedAtMs", R"({"deviceId":"A","email":"a@example.com"})", "A", std::nullopt},
        FileCase{"empty email", R"({"deviceId":"A","email":"","updatedAtMs":1})", "A", std::nullopt},
        FileCase{"key twice", R"({"deviceId":"A","email":"e","email":"f","updatedAtMs":1})", "A", std::nullopt},
        FileCase{"not JSON", "{", "A", std::nullopt},
        FileCase{"trailing text", R"({"deviceId":"A","email":"e","updatedAtMs":1} x)", "A", std::nullopt}),
    [](const testing::TestParamInfo<FileCase>& info) { return test::case_name(info.index, info.param.description); });

TEST(AccountFile, MissingFileIsNone) {
  TempFolder dir;
  EXPECT_EQ(account_email_in(dir.root(), "A"), std::nullopt);
}

TEST(AccountFile, WrittenCompactPrivateInFieldOrder) {
  TempFolder dir;
  VirtualClock clock(WallTime(std::chrono::milliseconds(1'700'000'000'123)));
  // The folder cfg has not been made beforehand, so saving has to create it.
  ASSERT_TRUE(save_account_in(dir.path("cfg"), "dev-1", "me@example.com", clock));
  EXPECT_EQ(read_file(dir.path("cfg/account.json")),
            R"({"deviceId":"dev-1","email":"me@example.com","updatedAtMs":1700000000123})");
  struct stat st {};
  ASSERT_EQ(::stat(dir.path("cfg/account.json").c_str(), &st), 0);
  // The mask leaves the permission bits only, without the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AccountFile, UpdatedAtIsZeroBefore1970) {
  TempFolder dir;
  // One day before the epoch would be -86400000 ms; the file gets 0 instead of a negative number.
  VirtualClock before(WallTime(std::chrono::seconds(-86400)));
  ASSERT_TRUE(save_account_in(dir.root(), "A", "e", before));
  EXPECT_EQ(read_file(dir.path("account.json")), R"({"deviceId":"A","email":"e","updatedAtMs":0})");
  VirtualClock after(WallTime(std::chrono::milliseconds(1500)));
  // The second save replaces the whole file, and its time of 1500 ms is written unchanged.
  ASSERT_TRUE(save_account_in(dir.root(), "A", "e", after));
  EXPECT_EQ(read_file(dir.path("account.json")), R"({"deviceId":"A","email":"e","updatedAtMs":1500})");
}

// Members are destroyed in reverse order, so env ends before dir removes the folder that the
// variable names.
class StoreReply : public testing::Test {
 protected:
  // Keeps these tests away from the user's real settings. The subfolder config appears only with
  // the first save.
  void SetUp() override { env.set("QUILLSTONE_CONFIG_DIR", dir.path("config")); }
  PairResponse reply(std::optional<std::string> email) {
    PairResponse r;
    r.device_id = "dev-2";
    r.device_name = "Studio";
    r.agent_token = "tok";
    r.signaling_channel = "chan";
    r.account_email = std::move(email);
    return r;
  }
  TempFolder dir;
  EnvGuard env;
  VirtualClock clock;
};

TEST_F(StoreReply, SavesPairingAndEmail) {
  local::Config config = local::Config::defaults();
  // These two settings have nothing to do with the reply; they are set to show that storing the
  // pairing keeps them.
  config.link_confirmation_pending = true;
  config.api_base = "http://127.0.0.1:1";
  ASSERT_TRUE(store_account_email(config, reply("me@example.com"), clock));
  auto loaded = local::Config::load();
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->pairing);
  EXPECT_EQ(loaded->pairing->device_id, "dev-2");
  EXPECT_TRUE(loaded->link_confirmation_pending);
  EXPECT_EQ(loaded->api_base, "http://127.0.0.1:1");
  // The caller's config object is updated as well as the file, so both must agree.
  EXPECT_EQ(config, *loaded);
  EXPECT_EQ(account_email("dev-2"), "me@example.com");
}

TEST_F(StoreReply, NoEmailRemovesTheOldFile) {
  // The old record is for dev-1 and the reply is for dev-2, so without an email in the reply the
  // stale file has to go.
  ASSERT_TRUE(save_account("dev-1", "old@example.com", clock));
  local::Config config = local::Config::defaults();
  ASSERT_TRUE(store_account_email(config, reply(std::nullopt), clock));
  EXPECT_FALSE(std::filesystem::exists(dir.path("config/account.json")));
  ASSERT_TRUE(local::Config::load()->pairing);
}

TEST_F(StoreReply, UnwritableFolderFailsAtConfigAndLeavesAccountFile) {
  ASSERT_TRUE(save_account("dev-1", "old@example.com", clock));
  const std::string before = read_file(dir.path("config/account.json"));
  ASSERT_EQ(::chmod(dir.path("config").c_str(), 0500), 0);
  // The folder's mode does not stop root, so the store runs as an ordinary user. An empty text
  // means it failed as expected, other text is the complaint, and no value means the switch of
  // user did not work.
  const auto failure = test::unprivileged(dir.root(), [&]() -> std::string {
    local::Config config = local::Config::defaults();
    return store_account_email(config, reply("new@example.com"), clock)
               ? "storing into a read-only folder was reported as done"
               : "";
  });
  ::chmod(dir.path("config").c_str(), 0700);
  // The mode is restored before this early way out, so the folder can be cleaned up after a skip
  // too.
  if (!failure) GTEST_SKIP() << "could not run as an ordinary user";
  EXPECT_EQ(*failure, "");
  EXPECT_EQ(read_file(dir.path("config/account.json")), before);
}

}  // namespace
}  // namespace qs::host::account
