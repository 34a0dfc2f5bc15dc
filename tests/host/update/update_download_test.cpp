// The streamed download against the loopback stand-in: progress pace,
// deadlines, and the files it leaves.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/update/check.h"
#include "host/update/download.h"
#include "tests/support/temp_folder.h"
#include "tools/local-services/account_service.h"
#include "tools/local-services/release_signing.h"

namespace qs::host::update {
namespace {

using local_services::AccountService;
using local_services::ScriptedReply;
using namespace std::chrono_literals;

// A test first calls offer, which saves a signed entry as the stored state and scripts the
// matching reply, and then run, which works from that state. Changes to env, such as shorter
// deadlines, must come before run.
class Download : public testing::Test {
 protected:
  void SetUp() override {
    auto started = AccountService::start();
    ASSERT_TRUE(started);
    service = std::move(*started);
    base = service->base_url();
    env.env = [this](std::string_view) { return base; };
    // Both lists grow together, so times[i] is the moment at which lines[i] was printed.
    env.print = [this](std::string_view line) {
      lines.emplace_back(std::string(line));
      times.push_back(std::chrono::steady_clock::now());
    };
    // Really sleeps, since the pace and the deadlines are measured against a real server.
    env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    env.pid = 4242;
  }

  // Version 0.1.90-macos is above the running one, so the entry counts as an update. The reply is
  // a separate argument so that a test can pace, stall or delay the same asset. The returned copy
  // gives tests the file name to look for.
  Entry offer(const std::string& asset, ScriptedReply reply) {
    auto entry = local_services::signed_asset_entry("0.1.90-macos", asset);
    EXPECT_TRUE(entry);
    State state;
    state.entry = *entry;
    state.latest = entry->version;
    EXPECT_TRUE(write_state(state, dir.root()));
    service->set_reply("GET", "/downloads/" + entry->name, std::move(reply));
    return *entry;
  }

  Result<JsonValue, account::CallFailure> run(bool json = true) {
    return download_in(dir.root(), "https://unused.example.com", json, env);
  }

  // With the error code, a missing folder yields an empty list instead of an exception, so
  // "nothing left" holds whether or not the folder was ever made. The order of the names is
  // unspecified.
  std::vector<std::string> left_in_updates() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(dir.path("updates"), ec))
      out.push_back(item.path().filename().string());
    return out;
  }

  TempFolder dir;
  std::unique_ptr<AccountService> service;
  std::string base;
  DownloadEnv env;
  std::vector<std::string> lines;
  std::vector<std::chrono::steady_clock::time_point> times;
};

TEST_F(Download, ProgressLinesAreAtLeast250msApart) {
  const std::string asset(150000, 'a');
  ScriptedReply paced = ScriptedReply::text(200, asset);
  paced.piece_size = 10000;
  paced.piece_interval = 60ms;
  const Entry entry = offer(asset, paced);
  auto answer = run();
  ASSERT_TRUE(answer) << answer.error().reason;
  ASSERT_GE(lines.size(), 3u);
  // Includes the gap before the last line: completion is no excuse to print early.
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 250ms) << i;
  EXPECT_EQ(lines.back(), "{\"progress\":{\"received\":150000,\"total\":150000}}\n");
  EXPECT_EQ((*answer)["path"], dir.path("updates/" + entry.name));
  // Only the finished file may remain, with no part file beside it.
  EXPECT_EQ(left_in_updates(), std::vector<std::string>{entry.name});
  EXPECT_EQ(mode_of(dir.path("updates/" + entry.name)), 0600u);
}

TEST_F(Download, NoLinesWithoutJson) {
  const std::string asset(1000, 'b');
  offer(asset, ScriptedReply::text(200, asset));
  auto answer = run(false);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(lines.empty());
}

// The old file has the same size as the asset, so only the digest can tell them apart. The single
// request shows that the asset was fetched anew.
TEST_F(Download, AFinalFileWithAnotherDigestIsReplaced) {
  const std::string asset(1000, 'c');
  const Entry entry = offer(asset, ScriptedReply::text(200, asset));
  std::filesystem::create_directories(dir.path("updates"));
  write_file(dir.path("updates/" + entry.name), std::string(1000, 'd'));
  ASSERT_TRUE(run());
  EXPECT_EQ(read_file(dir.path("updates/" + entry.name)), asset);
  EXPECT_EQ(service->requests_to("/downloads/" + entry.name).size(), 1u);
}

TEST_F(Download, AStallEndsAtThePieceDeadline) {
  const std::string asset(5000, 'e');
  ScriptedReply stall = ScriptedReply::text(200, asset);
  // Stops after 2000 of 5000 bytes, so there is partial data to clean up when the deadline of
  // 400ms ends the download.
  stall.stall_at = 2000;
  offer(asset, stall);
  env.piece_timeout = 400ms;
  auto answer = run();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().reason, "network");
  EXPECT_TRUE(left_in_updates().empty());
}

TEST_F(Download, ALateHeadEndsAtTheHeadDeadline) {
  const std::string asset(10, 'f');
  ScriptedReply late = ScriptedReply::text(200, asset);
  // Far longer than the 300ms head deadline, so the run ends before a head arrives and no file may
  // be left.
  late.delay = 3s;
  offer(asset, late);
  env.head_timeout = 300ms;
  auto answer = run();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().reason, "network");
  EXPECT_TRUE(left_in_updates().empty());
}

TEST_F(Download, AnImplausibleEntryIsNotRequested) {
  const std::string asset(10, 'g');
  Entry entry = offer(asset, ScriptedReply::text(200, asset));
  State state = *read_state(dir.root());
  // Uppercase hex names the same digest, but the entry is held to a strict form and is refused
  // before a request is made. The cast is needed because toupper is undefined for negative char
  // values.
  for (auto& ch : state.entry->sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(write_state(state, dir.root()));
  auto answer = run();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().reason, "verification");
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(Download, ARelativeFolderGivesAnAbsolutePath) {
  const std::string asset(100, 'h');
  const Entry entry = offer(asset, ScriptedReply::text(200, asset));
  const auto before = std::filesystem::current_path();
  // From the parent folder, the bare folder name is a valid relative path to the temporary folder.
  std::filesystem::current_path(std::filesystem::path(dir.root()).parent_path());
  auto answer = download_in(std::filesystem::path(dir.root()).filename().string(), "https://unused.example.com",
                            false, env);
  // The working directory belongs to the whole process, so it is restored before the assertion,
  // which could leave the test early.
  std::filesystem::current_path(before);
  ASSERT_TRUE(answer) << answer.error().reason;
  EXPECT_EQ((*answer)["path"], dir.path("updates/" + entry.name));
}

TEST_F(Download, NotNewerIsUpToDate) {
  State state;
  // The same version as the running host: equal is not newer, so the answer is "none" even though
  // a signed entry is stored.
  state.entry = *local_services::signed_asset_entry("0.1.87-macos", "x");
  state.latest = "0.1.87-macos";
  ASSERT_TRUE(write_state(state, dir.root()));
  auto answer = run();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().reason, "none");
  EXPECT_EQ(answer.error().text, "Quillstone is up to date.");
}

// NotFound is kept for a missing path. "hellO" has the right size but another digest, and the link
// is refused although the file it points to matches, so only a regular file at the path itself can
// give Yes.
TEST(FileMatchesEntry, Table) {
  TempFolder dir;
  auto entry = *local_services::signed_asset_entry("0.1.90-macos", "hello");
  EXPECT_EQ(file_matches_entry(dir.path("none"), entry), FileMatch::NotFound);
  write_file(dir.path("good"), "hello");
  EXPECT_EQ(file_matches_entry(dir.path("good"), entry), FileMatch::Yes);
  write_file(dir.path("same size"), "hellO");
  EXPECT_EQ(file_matches_entry(dir.path("same size"), entry), FileMatch::No);
  std::filesystem::create_symlink(dir.path("good"), dir.path("link"));
  EXPECT_EQ(file_matches_entry(dir.path("link"), entry), FileMatch::No);
  std::filesystem::create_directories(dir.path("folder"));
  EXPECT_EQ(file_matches_entry(dir.path("folder"), entry), FileMatch::No);
}

TEST_F(Download, PartFilesOfDownloadsThatDiedGoLiveOnesStay) {
  const std::string asset(3000, 'b');
  const Entry entry = offer(asset, ScriptedReply::text(200, asset));
  // A process id that has ended, and one that runs (ours).
  pid_t dead = ::fork();
  // Uses _exit so that the child does not run the parent's exit handlers or flush its copied
  // output buffers.
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  // An ended child keeps its process id until it is waited for; without this, the id would still
  // look alive.
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  std::filesystem::create_directories(dir.path("updates"));
  // Part files carry the entry's name and the id of the process writing them, which is how a
  // leftover can be told from a download still running.
  const std::string dead_part = entry.name + "." + std::to_string(dead) + ".part";
  const std::string live_part = entry.name + "." + std::to_string(::getpid()) + ".part";
  for (const auto& name : {dead_part, live_part, std::string("other.1.part")})
    std::ofstream(dir.path("updates/" + name)) << "x";
  ASSERT_TRUE(run());
  auto left = left_in_updates();
  // Directory order is unspecified, so both lists are sorted before they are compared.
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected{entry.name, live_part, "other.1.part"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

}  // namespace
}  // namespace qs::host::update
