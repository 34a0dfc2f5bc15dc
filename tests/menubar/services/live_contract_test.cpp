// The app's reading of the real host agent's answers: `quillstone-host`
// run through the app's own runner against the loopback account-service
// stand-in, its output read by `HostOutput` and the records. Update
// manifests are signed with the development release key.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "menubar/services/runner.h"
#include "menubar/services/texts.h"
#include "tests/support/temp_folder.h"
#include "tools/local-services/account_service.h"
#include "tools/local-services/release_signing.h"

namespace qs::menubar {
namespace {

using local_services::AccountService;
using local_services::ScriptedReply;

// Runs the real host program once per command and checks that the app's own readers understand
// what it prints. SetUp starts the account service and points the environment at it and at a
// temporary folder, so it has to finish before the first run(). A test scripts the service's
// replies, runs a command through run(), then often asks status() in a second run whether the
// result shows there too.
class LiveContract : public testing::Test {
 protected:
  void SetUp() override {
    set_app_texts();
    auto started = AccountService::start();
    // A fatal failure here keeps the test body from running, so no test reaches an empty service_.
    ASSERT_TRUE(started) << started.error().to_string();
    service_ = std::move(*started);
    // The runner hands the app's environment on: the host agent finds its
    // configuration and the stand-in through it.
    ::setenv("QUILLSTONE_CONFIG_DIR", dir_.path("config").c_str(), 1);
    ::setenv("HOME", dir_.path("home").c_str(), 1);
    ::setenv("QUILLSTONE_API", service_->base_url().c_str(), 1);
    ::setenv("QUILLSTONE_UPDATE_BASE", service_->base_url().c_str(), 1);
    ::unsetenv("QUILLSTONE_LOG");
  }
  void TearDown() override {
    for (const char* name : {"QUILLSTONE_CONFIG_DIR", "QUILLSTONE_API", "QUILLSTONE_UPDATE_BASE"}) ::unsetenv(name);
  }

  // Returns a value, so it can't use ASSERT: when the program can't be run, the test is marked
  // failed and goes on with an empty HostOutput. The exit code is left to the caller, since some
  // tests want a failure.
  HostOutput run(std::vector<std::string> words, std::optional<std::string> input = std::nullopt) {
    auto out = run_host_now(QS_HOST_PROGRAM, HostCommand{std::move(words), std::move(input)});
    EXPECT_TRUE(out) << out.error().to_string();
    return out ? *out : HostOutput{};
  }

  HostStatus status() {
    const HostOutput out = run({"status", "--json"});
    EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
    auto decoded = read_host_status(out.stdout_text);
    EXPECT_TRUE(decoded) << out.stdout_text;
    return decoded ? *decoded : HostStatus{};
  }

  TempFolder dir_;
  std::unique_ptr<AccountService> service_;
};

TEST_F(LiveContract, AFreshHostsStatusReadsAsUnlinked) {
  const HostStatus s = status();
  EXPECT_FALSE(s.paired);
  EXPECT_FALSE(s.signaling_configured);
  EXPECT_EQ(s.api_base, service_->base_url());
  EXPECT_FALSE(s.version.empty());
  EXPECT_FALSE(s.log_path.empty());
  EXPECT_FALSE(s.link);
  EXPECT_FALSE(s.device_id);
}

TEST_F(LiveContract, LinkBeginGivesThePageAndTheStatusShowsTheWait) {
  const HostOutput out = run({"link", "begin", "--json", "--name", "Test Mac"});
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  auto reply = out.reply();
  ASSERT_TRUE(reply) << out.stdout_text;
  // The link has to be there before the next line dereferences it.
  ASSERT_TRUE(reply->url);
  EXPECT_TRUE(reply->url->starts_with(service_->base_url() + "/app/link?")) << *reply->url;
  const HostStatus s = status();
  ASSERT_TRUE(s.link);
  EXPECT_EQ(s.link->state, "waiting");
  EXPECT_EQ(s.link->url, reply->url);
  EXPECT_FALSE(s.paired);
}

TEST_F(LiveContract, ARefusedPairingCodeIsAFailureWithTheHostsText) {
  service_->set_reply("POST", "/api/agent/pair",
                      ScriptedReply::json(404, R"({"error":"That pairing code is not valid."})"));
  const HostOutput out = run({"pair", "ZZ99ZZ", "--json"});
  EXPECT_NE(out.exit_code, 0);
  auto reply = out.reply();
  // Even with a failing exit code the host must print a readable reply, because the text shown to
  // the user is taken from it.
  ASSERT_TRUE(reply) << out.stdout_text;
  EXPECT_EQ(reply->ok, false);
  const std::string shown = out.failure();
  EXPECT_FALSE(shown.empty());
  // The app's own no_answer text here would mean that the host's reply had not been used.
  EXPECT_NE(shown, app_texts().no_answer);
  EXPECT_EQ(reply->error, shown);
  EXPECT_FALSE(status().paired);
}

TEST_F(LiveContract, ASignedUpdateIsOfferedAndDownloadedWithProgress) {
  std::string asset(150000, '\0');
  // 13 is odd, so the bytes run through all 256 values, zero and line feed among them, before
  // repeating. A piece of 50000 bytes isn't a multiple of 256, so the three pieces start at
  // different values (50000 leaves 80) and a swapped piece would show.
  for (std::size_t i = 0; i < asset.size(); ++i) asset[i] = static_cast<char>(i * 13);
  auto entry = local_services::signed_asset_entry("0.1.90-macos", asset);
  ASSERT_TRUE(entry) << entry.error().to_string();
  service_->set_reply("GET", "/api/app/release",
                      ScriptedReply::json(200, local_services::manifest_text("0.1.90-macos", {*entry})));
  ScriptedReply paced = ScriptedReply::text(200, asset);
  paced.piece_size = 50000;
  service_->set_reply("GET", "/downloads/" + entry->name, paced);

  const HostOutput check = run({"update", "check", "--json"});
  ASSERT_EQ(check.exit_code, 0) << check.stderr_text;
  auto offer = check.update_check();
  ASSERT_TRUE(offer) << check.stdout_text;
  EXPECT_TRUE(offer->available);
  // The release is published as 0.1.90-macos, but the offer names the bare version.
  EXPECT_EQ(offer->latest, "0.1.90");
  EXPECT_FALSE(offer->snoozed);
  // The status carries the same offer.
  const HostStatus s = status();
  ASSERT_TRUE(s.update);
  EXPECT_EQ(s.update->latest, offer->latest);
  EXPECT_TRUE(s.update->available);

  const HostOutput got = run({"update", "download", "--json"});
  ASSERT_EQ(got.exit_code, 0) << got.stderr_text << got.stdout_text;
  // Every line but the answer is a progress line; the last one is whole.
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < got.stdout_text.size();) {
    const auto end = got.stdout_text.find('\n', at);
    // For a last line without a line feed, end is npos; substr then stops at the end of the text,
    // and the next line ends the loop. A closing line feed adds no empty line.
    lines.push_back(got.stdout_text.substr(at, end - at));
    at = end == std::string::npos ? got.stdout_text.size() : end + 1;
  }
  // One progress line and the answer at the least, so the loop below runs and last_percent gets a
  // value.
  ASSERT_GE(lines.size(), 2u);
  std::optional<int> last_percent;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    auto line = read_update_line(lines[i]);
    ASSERT_TRUE(line && line->progress) << lines[i];
    last_percent = line->progress->percent();
  }
  EXPECT_EQ(last_percent, 100);
  auto reply = got.reply();
  ASSERT_TRUE(reply && reply->path) << got.stdout_text;
  EXPECT_EQ(reply->version, "0.1.90");
  // Compares the file on disk byte for byte with what the service sent in pieces.
  EXPECT_EQ(read_file(*reply->path), asset);
}

}  // namespace
}  // namespace qs::menubar
