// The manifest's entry, update.json, the clean-up of `updates`, the snooze
// and `status`'s update object.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "base/clock.h"
#include "host/update/check.h"
#include "tests/support/temp_folder.h"
#include "tests/support/case_name.h"
#include "tests/support/unprivileged.h"
#include "tools/local-services/account_service.h"
#include "tools/local-services/release_signing.h"

namespace qs::host::update {
namespace {

using local_services::manifest_text;
using local_services::signed_asset_entry;

// Uses EXPECT because ASSERT works only in functions that return void.
Entry signed_entry(const std::string& version, const std::string& asset = "asset") {
  auto e = signed_asset_entry(version, asset);
  EXPECT_TRUE(e);
  return *e;
}

// Borrows the signature of another version: it is well formed, but made for a different text.
Entry with_bad_signature(Entry e) {
  e.signature = signed_entry("0.1.99-macos").signature;
  return e;
}

struct PickCase {
  std::string description;
  std::string body;
  // Otherwise the expected failure reason; `newer` is compared only when an entry was picked.
  std::string failure;  // empty: picked
  bool newer = false;
};

class PickEntry : public testing::TestWithParam<PickCase> {};

TEST_P(PickEntry, Table) {
  const auto& c = GetParam();
  auto picked = pick_entry(c.body);
  if (c.failure.empty()) {
    ASSERT_TRUE(picked) << picked.error().reason;
    EXPECT_EQ(picked->newer, c.newer);
  } else {
    ASSERT_FALSE(picked);
    EXPECT_EQ(picked.error().reason, c.failure);
  }
}

// Its version is higher than any macos one signed here, so picking it by mistake would show.
const std::string kWindows = R"({"platform":"windows","version":"9.0"})";

// The running version is 0.1.87, and a suffix such as "-macos" does not make an entry newer. The
// signature matters only for a newer entry: at the same version a wrong one is kept. Likewise a
// macos element that cannot be decoded is a "signature" failure when its version is newer and a
// "manifest" failure when it is old. In "others skipped", substr(29) cuts the opening
// {"version":"0.1.90","files":[ from the generated manifest, so its element and closing brackets
// complete the hand-written list.
INSTANTIATE_TEST_SUITE_P(
    Table, PickEntry,
    testing::Values(
        PickCase{"newer and signed", manifest_text("0.1.90", {signed_entry("0.1.90-macos")}), "", true},
        PickCase{"same version with a wrong signature is kept",
                 manifest_text("0.1.87", {with_bad_signature(signed_entry("0.1.87-macos"))}), "", false},
        PickCase{"same version without suffix", manifest_text("0.1.87", {with_bad_signature(signed_entry("0.1.87"))}),
                 "", false},
        PickCase{"newer with a wrong signature", manifest_text("0.1.90", {with_bad_signature(signed_entry("0.1.90"))}),
                 "signature"},
        PickCase{"two macos elements",
                 manifest_text("0.1.90", {signed_entry("0.1.90-macos"), signed_entry("0.1.90-macos")}), "manifest"},
        PickCase{"others skipped",
                 R"({"version":"1","files":[1,"x",{"platform":3},)" + kWindows + "," +
                     manifest_text("0.1.90", {signed_entry("0.1.90-macos")}).substr(29),
                 "", true},
        PickCase{"no macos element", R"({"version":"1","files":[)" + kWindows + "]}", "manifest"},
        PickCase{"files not an array", R"({"version":"1","files":{}})", "manifest"},
        PickCase{"top version unreadable", R"({"version":"rc1","files":[]})", "manifest"},
        PickCase{"top version missing", R"({"files":[]})", "manifest"},
        PickCase{"element version not text", R"({"version":"1","files":[{"platform":"macos","version":2}]})",
                 "manifest"},
        PickCase{"element version unreadable", R"({"version":"1","files":[{"platform":"macos","version":"1..2"}]})",
                 "manifest"},
        PickCase{"newer element not an entry",
                 R"({"version":"1","files":[{"platform":"macos","version":"9.0","size":"big"}]})", "signature"},
        PickCase{"old element not an entry",
                 R"({"version":"1","files":[{"platform":"macos","version":"0.1","size":"big"}]})", "manifest"},
        PickCase{"old element without a name",
                 R"({"version":"1","files":[{"platform":"macos","version":"0.1","sha256":"","size":1,"signature":""}]})",
                 "manifest"},
        PickCase{"two values", "{} {}", "manifest"},
        PickCase{"not json", "<html>", "manifest"}),
    [](const auto& info) { return test::case_name(info.index, info.param.description); });

// GoogleTest builds a new fixture for each test, so no test sees another's update.json or
// `updates`.
class UpdateState : public testing::Test {
 protected:
  std::string folder() { return dir.root(); }
  TempFolder dir;
};

TEST_F(UpdateState, CheckInAFreshFolderWritesTheState) {
  auto service = local_services::AccountService::start();
  ASSERT_TRUE(service);
  const Entry entry = signed_entry("0.1.90-macos");
  (*service)->set_reply("GET", "/api/app/release",
                        local_services::ScriptedReply::json(200, manifest_text("0.1.90", {entry})));
  // A fixed time with odd milliseconds, so that checkedAtMs below can be compared exactly and lost
  // precision would show.
  VirtualClock clock(WallTime(std::chrono::milliseconds(1'700'000'000'123)));
  UpdateEnv env;
  env.clock = &clock;
  const std::string base = (*service)->base_url();
  // Answers every variable name with the loopback address, which has to win over the address
  // passed to check_in. The lambda holds `base` by reference, so `base` must outlive the call.
  env.env = [&](std::string_view) { return base; };
  auto answer = check_in(folder(), "https://unused.example.com", env);
  ASSERT_TRUE(answer) << answer.error().reason;
  // The answer shows the version without its suffix, "0.1.90", while the file below keeps
  // "0.1.90-macos".
  EXPECT_EQ(answer->dump(), R"({"available":true,"current":"0.1.87","latest":"0.1.90","ok":true,"snoozed":false})");
  std::string entry_text;
  protocol::write_compact(entry_text, entry);
  // Compares the whole file, so key order and spacing count too. A state never snoozed holds null
  // and 0.
  EXPECT_EQ(read_file(dir.path("update.json")), R"({"entry":)" + entry_text +
                                                    R"(,"latest":"0.1.90-macos","checkedAtMs":1700000000123,)"
                                                    R"("snoozedVersion":null,"snoozedUntilMs":0})");
  // Only the owner may read or write the state file.
  EXPECT_EQ(mode_of(dir.path("update.json")), 0600u);
}

TEST_F(UpdateState, SnoozeAndStatus) {
  VirtualClock clock(WallTime(std::chrono::milliseconds(1'000)));
  UpdateEnv env;
  env.clock = &clock;
  // With no stored state there is nothing to snooze: the call still answers ok, but must not
  // create a file, and status has no object to give.
  auto none = snooze_in(folder(), env);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dump(), R"({"ok":true})");
  EXPECT_FALSE(std::filesystem::exists(dir.path("update.json")));
  EXPECT_FALSE(status(folder(), 0));

  State state;
  state.entry = signed_entry("0.1.90-macos");
  state.latest = "0.1.90-macos";
  state.checked_at_ms = 5;
  ASSERT_TRUE(write_state(state, folder()));
  // Snoozing takes the version from the stored `latest` and sets the end to the clock's 1000 ms
  // plus kSnoozeMs.
  ASSERT_TRUE(snooze_in(folder(), env));
  auto read = read_state(folder());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->snoozed_version, "0.1.90-macos");
  EXPECT_EQ(read->snoozed_until_ms, 1'000 + kSnoozeMs);
  EXPECT_EQ(status(folder(), 1'000)->dump(),
            R"({"available":true,"checkedAtMs":5,"current":"0.1.87","latest":"0.1.90","snoozed":true})");
  // The end is exclusive: at exactly 1000 + kSnoozeMs the snooze is already over.
  EXPECT_EQ((*status(folder(), 1'000 + kSnoozeMs))["snoozed"], false);

  // A stored entry whose signature no longer verifies: not available.
  state.entry->size += 1;
  // The local `state` never received the snooze, so this write also clears it from the file. The
  // size is part of the signed text, so adding 1 breaks the signature.
  ASSERT_TRUE(write_state(state, folder()));
  EXPECT_EQ((*status(folder(), 0))["available"], false);
  // Unreadable latest: no object.
  state.latest = "";
  ASSERT_TRUE(write_state(state, folder()));
  EXPECT_FALSE(status(folder(), 0));
  // Text that is present but cannot be read as a version gets the same answer as the empty one.
  write_file(dir.path("update.json"), R"({"latest":"rc2","checkedAtMs":1})");
  EXPECT_FALSE(status(folder(), 0));
}

// Sets access and modification time to `by` before now, in whole seconds. It uses the real clock
// because the clean-up tests pass the real time as well.
void age(const std::string& path, std::chrono::seconds by) {
  const auto when = std::chrono::system_clock::now() - by;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  struct utimbuf times {static_cast<time_t>(secs), static_cast<time_t>(secs)};
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

// A file goes when it is old enough, is not the named asset and is not a folder. The age limit
// lies between the 30 minutes of recent.dmg, which stays, and the 2 hours of old.dmg, which goes.
TEST_F(UpdateState, CleanUpKeepsRecentFilesTheAssetAndFolders) {
  std::filesystem::create_directories(dir.path("updates/sub"));
  for (const char* name : {"old.dmg", "recent.dmg", "Quillstone-0.1.90-macos.dmg", "x.dmg.77.part"})
    write_file(dir.path(std::string("updates/") + name), "x");
  age(dir.path("updates/old.dmg"), std::chrono::hours(2));
  // A leftover partial download is treated by age like any other file.
  age(dir.path("updates/x.dmg.77.part"), std::chrono::hours(2));
  age(dir.path("updates/recent.dmg"), std::chrono::minutes(30));
  // Far older than the files that go, so just its name can save it.
  age(dir.path("updates/Quillstone-0.1.90-macos.dmg"), std::chrono::hours(30));
  // As old as the removed files, so it stays because it is a folder.
  age(dir.path("updates/sub"), std::chrono::hours(2));
  // The second argument names the asset to keep.
  ASSERT_TRUE(clean_updates(folder(), std::string("Quillstone-0.1.90-macos.dmg"), std::chrono::system_clock::now()));
  EXPECT_FALSE(std::filesystem::exists(dir.path("updates/old.dmg")));
  EXPECT_FALSE(std::filesystem::exists(dir.path("updates/x.dmg.77.part")));
  EXPECT_TRUE(std::filesystem::exists(dir.path("updates/recent.dmg")));
  EXPECT_TRUE(std::filesystem::exists(dir.path("updates/Quillstone-0.1.90-macos.dmg")));
  EXPECT_TRUE(std::filesystem::exists(dir.path("updates/sub")));
  // Without an available update the asset goes too.
  ASSERT_TRUE(clean_updates(folder(), std::nullopt, std::chrono::system_clock::now()));
  EXPECT_FALSE(std::filesystem::exists(dir.path("updates/Quillstone-0.1.90-macos.dmg")));
  // No folder: nothing to do.
  TempFolder empty;
  EXPECT_TRUE(clean_updates(empty.root(), std::nullopt, std::chrono::system_clock::now()));
}

// Removing a file needs write permission on its folder, so mode 0500 lets the clean-up list
// old.dmg but not delete it.
TEST_F(UpdateState, CleanUpFailureFailsTheCheckAndKeepsTheState) {
  std::filesystem::create_directories(dir.path("updates"));
  write_file(dir.path("updates/old.dmg"), "x");
  age(dir.path("updates/old.dmg"), std::chrono::hours(2));
  ::chmod(dir.path("updates").c_str(), 0500);
  // Root would ignore the folder's mode, so the call runs as an ordinary user. The lambda reports
  // by text: empty means that the clean-up failed as expected.
  const auto failure = test::unprivileged(dir.root(), [&]() -> std::string {
    return clean_updates(folder(), std::nullopt, std::chrono::system_clock::now())
               ? "the clean-up of a read-only folder was reported as done"
               : "";
  });
  ::chmod(dir.path("updates").c_str(), 0700);
  // No value means the switch of user was not possible, which says nothing about the clean-up. The
  // mode is restored before this point, since a skip leaves the test and a folder at 0500 would
  // not let its files be removed.
  if (!failure) GTEST_SKIP() << "could not run as an ordinary user";
  EXPECT_EQ(*failure, "");
  EXPECT_TRUE(std::filesystem::exists(dir.path("updates/old.dmg")));
}

}  // namespace
}  // namespace qs::host::update
