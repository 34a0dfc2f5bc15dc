/*
 * Takes a link attempt from the returned address to a stored and confirmed pairing. finish reads
 * the address, compares it with the attempt in link.json, exchanges code and verifier for a
 * pairing, and saves configuration and account email before the attempt disappears. Depending on
 * where it stops, the outcome is linked, ignored or failed, and the tests check what is left on
 * disk in each case. confirm later clears the pending flag that finish set, and progress turns the
 * attempt file into JSON for display. Clock, folder, error output and service call are replaced by
 * the fixture, so time and replies are under the test's control.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/clock.h"
#include "host/account/account_file.h"
#include "host/account/link_begin.h"
#include "host/account/link_finish.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_folder.h"
#include "tests/support/case_name.h"

namespace qs::host::account {
namespace {

using namespace std::chrono_literals;

// Milliseconds since the epoch, the unit of the attempt's start time and of the clock in these
// tests.
constexpr std::uint64_t kStart = 1'700'000'000'000;

// 43 equal characters have the shape of a real token, and the letter tells in a failed comparison
// which token it was.
std::string tok(char c) { return std::string(43, c); }
std::string address(const std::string& state) {
  return "quillstone-host://link?code=qslink_" + tok('c') + "&state=" + state;
}

// The attempt on file has state s and verifier v, and the address carries code c. A test sets
// reply for success or failure for a refusal, moves the clock with at(), and then calls finish.
class Finish : public testing::Test {
 protected:
  void SetUp() override {
    // The variable and fenv.folder have to name the same folder: finish is handed the folder
    // through fenv, while Config::load() in the tests is given none.
    env.set("QUILLSTONE_CONFIG_DIR", dir.path("config"));
    std::filesystem::create_directories(folder());
    // Differs from the host of the attempt's page on purpose, so that a test can tell which of the
    // two addresses finish called and saved.
    config.api_base = "https://service.test";
    fenv.clock = &clock;
    fenv.folder = [this]() -> Result<std::string> { return folder(); };
    fenv.err = [this](std::string_view t) { err += t; };
    fenv.link_call = [this](std::string_view base, std::string_view code,
                            std::string_view verifier) -> Result<PairResponse, CallFailure> {
      calls.push_back({std::string(base), std::string(code), std::string(verifier)});
      // Runs after the call is recorded and before the answer, which is the moment when another
      // process could change link.json.
      if (during_call) during_call();
      if (reply) return *reply;
      // Without a reply the call fails, so a test that forgets to set one gets the default
      // "server" failure and not a pairing.
      return unexpected(failure);
    };
  }
  std::string folder() const { return dir.path("config"); }
  // A failed ASSERT here leaves this helper only; the test that called it goes on.
  void attempt(std::uint64_t started, std::string url = "https://page.test/app/link?challenge=x") {
    ASSERT_TRUE(write_attempt(folder(), local::Waiting{tok('s'), tok('v'), std::move(url), started}));
  }
  void at(std::uint64_t ms) { clock.set_wall(WallTime(std::chrono::milliseconds(ms))); }
  std::string link_file() { return read_file(dir.path("config/link.json")); }

  static PairResponse pairing(std::optional<std::string> email) {
    PairResponse r;
    r.device_id = "dev-1";
    r.device_name = "Studio";
    r.agent_token = "tok";
    r.signaling_channel = "ch";
    r.account_email = std::move(email);
    return r;
  }

  struct Call {
    std::string base, code, verifier;
  };
  TempFolder dir;
  EnvGuard env;
  VirtualClock clock{WallTime(std::chrono::milliseconds(kStart))};
  local::Config config = local::Config::defaults();
  FinishEnv fenv;
  std::string err;
  std::vector<Call> calls;
  std::optional<PairResponse> reply;
  CallFailure failure{"server", "x"};
  std::function<void()> during_call;
};

TEST_F(Finish, LinkedStoresPairingAndRemovesTheAttempt) {
  attempt(kStart);
  reply = pairing("  ann@example.com ");
  // The limit is inclusive: 600,000 ms still links, and the expiry test below uses 600,001.
  at(kStart + 600'000);  // exactly ten minutes still proceeds
  LinkOutcome o = finish(config, "  " + address(tok('s')) + "\n", fenv);
  ASSERT_EQ(o.kind, LinkOutcome::Kind::linked) << o.error;
  EXPECT_EQ(o.device_name, "Studio");
  // The email is kept with its spaces, both in the outcome and in the account file; trimming
  // serves to decide whether it is blank.
  EXPECT_EQ(o.account_email, "  ann@example.com ");
  ASSERT_EQ(calls.size(), 1u);
  // The request goes to the service whose page started the attempt.
  EXPECT_EQ(calls[0].base, "https://page.test");
  EXPECT_EQ(calls[0].code, "qslink_" + tok('c'));
  EXPECT_EQ(calls[0].verifier, tok('v'));
  EXPECT_FALSE(read_attempt_in(folder()));
  // Loaded afresh from disk, because the config object passed to finish could be right without
  // having been saved.
  auto loaded = local::Config::load();
  ASSERT_TRUE(loaded && loaded->pairing);
  // Linking leaves the pairing unconfirmed until confirm is called with the device id.
  EXPECT_TRUE(loaded->link_confirmation_pending);
  EXPECT_EQ(loaded->api_base, "https://page.test");
  EXPECT_EQ(account_email_in(folder(), "dev-1"), "  ann@example.com ");
  EXPECT_TRUE(err.empty());
}

// An address of spaces counts as none. The older email was stored for the same device id, so
// leaving the file would show an outdated account.
TEST_F(Finish, BlankEmailRemovesTheAccountFile) {
  ASSERT_TRUE(save_account_in(folder(), "dev-1", "old@example.com"));
  attempt(kStart);
  reply = pairing("   ");
  LinkOutcome o = finish(config, address(tok('s')), fenv);
  ASSERT_EQ(o.kind, LinkOutcome::Kind::linked);
  EXPECT_FALSE(o.account_email);
  EXPECT_FALSE(std::filesystem::exists(dir.path("config/account.json")));
}

// Ignored means that the call changes nothing: link.json keeps its bytes, the service is not
// asked, and the only trace is the message in said.
struct IgnoredCase {
  std::string description;
  std::string line;
  std::string on_file;  // "waiting", "failed" or "none"
  std::string said;
};

class FinishIgnored : public Finish, public testing::WithParamInterface<IgnoredCase> {};

TEST_P(FinishIgnored, Table) {
  const auto& c = GetParam();
  if (c.on_file == "waiting") attempt(kStart);
  if (c.on_file == "failed") {
    ASSERT_TRUE(write_attempt(folder(), local::Failed{1, "server", "x"}));
  }
  const std::string before = link_file();
  LinkOutcome o = finish(config, c.line, fenv);
  EXPECT_EQ(o.kind, LinkOutcome::Kind::ignored);
  EXPECT_EQ(err, c.said);
  EXPECT_EQ(link_file(), before);
  EXPECT_TRUE(calls.empty());
}

// The first three rows fail while the address is read, so the waiting attempt is not what decides.
// The other three have a good address but no waiting attempt with its state. A failed attempt does
// not count as waiting, even though its file is there.
INSTANTIATE_TEST_SUITE_P(
    Table, FinishIgnored,
    testing::Values(
        IgnoredCase{"not a link", "hello", "waiting", std::string(kNotALink)},
        IgnoredCase{"fragment", address(tok('s')) + "#f", "waiting", std::string(kNotALink)},
        IgnoredCase{"second state", address(tok('s')) + "&state=" + tok('s'), "waiting", std::string(kNotALink)},
        IgnoredCase{"no attempt", address(tok('s')), "none", std::string(kNotOurs)},
        IgnoredCase{"failed attempt", address(tok('s')), "failed", std::string(kNotOurs)},
        IgnoredCase{"other state", address(tok('t')), "waiting", std::string(kNotOurs)}),
    [](const auto& info) { return test::case_name(info.index, info.param.description); });

// The state does not match, which would normally be ignored as not ours. Failure here shows that
// the age is checked before the state.
TEST_F(Finish, ExpiredEvenWithAnotherStateIsMarkedFailed) {
  attempt(kStart);
  at(kStart + 600'001);
  LinkOutcome o = finish(config, address(tok('t')), fenv);
  EXPECT_EQ(o.kind, LinkOutcome::Kind::failed);
  EXPECT_EQ(o.reason, "expired-here");
  EXPECT_EQ(o.error, kExpiredHereText);
  EXPECT_TRUE(calls.empty());
  auto now_on_file = read_attempt_in(folder());
  ASSERT_TRUE(now_on_file);
  // The failure is stamped with the clock's time at the moment of finishing, not with the time the
  // attempt started.
  EXPECT_EQ(std::get<local::Failed>(*now_on_file), (local::Failed{kStart + 600'001, "expired-here", std::string(kExpiredHereText)}));
}

TEST_F(Finish, ServiceRefusalIsPassedOnAndMarked) {
  attempt(kStart);
  failure = {"code-used", "Used."};
  LinkOutcome o = finish(config, address(tok('s')), fenv);
  EXPECT_EQ(o.kind, LinkOutcome::Kind::failed);
  EXPECT_EQ(o.reason, "code-used");
  auto on_file = read_attempt_in(folder());
  ASSERT_TRUE(on_file);
  // The service's reason is stored unchanged, so progress can report it later.
  EXPECT_EQ(std::get<local::Failed>(*on_file).reason, "code-used");
  EXPECT_FALSE(local::Config::load()->pairing);
}

// The failure belongs to the attempt with state s. By the time it arrives the file holds state n,
// so finish has to read the file again and compare before marking; otherwise it would destroy the
// newer attempt.
TEST_F(Finish, OnlyTheSameAttemptIsMarkedFailed) {
  attempt(kStart);
  failure = {"network", "offline"};
  // A new `link begin` runs while the call waits.
  during_call = [this] {
    ASSERT_TRUE(write_attempt(folder(), local::Waiting{tok('n'), tok('w'), "https://page.test/app/link", kStart + 5}));
  };
  LinkOutcome o = finish(config, address(tok('s')), fenv);
  EXPECT_EQ(o.kind, LinkOutcome::Kind::failed);
  auto on_file = read_attempt_in(folder());
  ASSERT_TRUE(on_file);
  EXPECT_EQ(std::get<local::Waiting>(*on_file).state, tok('n'));
}

TEST_F(Finish, NoFolderFailsWithSaveAndLeavesLinkFile) {
  attempt(kStart);
  // Replaces the fixture's folder with one that cannot be found, while the attempt stays in the
  // real folder.
  fenv.folder = []() -> Result<std::string> { return fail("could not determine a config directory for this user"); };
  LinkOutcome o = finish(config, address(tok('s')), fenv);
  EXPECT_EQ(o.kind, LinkOutcome::Kind::failed);
  EXPECT_EQ(o.reason, "save");
  // The cause is wrapped in a sentence for the user, which supplies the final full stop itself.
  EXPECT_EQ(o.error, "Could not save the link on this computer: could not determine a config directory for this user.");
  EXPECT_TRUE(std::holds_alternative<local::Waiting>(*read_attempt_in(folder())));
}

struct ServiceCase {
  std::string url;
  std::optional<std::string> service;
};

TEST(LinkService, FromTheAttemptsPage) {
  for (const auto& c : std::vector<ServiceCase>{
           {"https://a.test/app/link?challenge=1", "https://a.test"},
           {"http://127.0.0.1:9/x/app/link", "http://127.0.0.1:9/x"},
           {"https://a.test/app/linked?x", std::nullopt},
           {"ftp://a.test/app/link", std::nullopt},
           {"https://a.test/other?u=/app/link", std::nullopt},
       }) {
    EXPECT_EQ(service_of_attempt(c.url), c.service) << c.url;
  }
}

TEST(LinkService, SameTokenComparesWholeTexts) {
  EXPECT_TRUE(same_token(tok('a'), tok('a')));
  // 43 characters against 44 with the same beginning: a comparison over the shorter length would
  // wrongly say yes.
  EXPECT_FALSE(same_token(tok('a'), tok('a') + "a"));
  EXPECT_FALSE(same_token(tok('a'), tok('b')));
}

struct ConfirmCase {
  std::string description;
  bool pending;
  bool paired;
  std::string line;
  bool email_on_file;
  std::string error;  // empty: confirmed
};

class Confirm : public testing::TestWithParam<ConfirmCase> {};

// The configuration is saved first and loaded again afterwards, so the checks see what confirm
// left on disk. A refusal has to leave the pending flag as it was, which allows another try.
TEST_P(Confirm, Table) {
  const auto& c = GetParam();
  TempFolder dir;
  EnvGuard env;
  env.set("QUILLSTONE_CONFIG_DIR", dir.path("config"));
  std::filesystem::create_directories(dir.path("config"));
  local::Config config = local::Config::defaults();
  config.link_confirmation_pending = c.pending;
  if (c.paired) config.pairing = local::Pairing{"dev-1", "Studio", "tok", "ch", std::nullopt};
  ASSERT_TRUE(local::Config::save(config));
  if (c.email_on_file) {
    ASSERT_TRUE(save_account_in(dir.path("config"), "dev-1", "a@example.com"));
  }
  auto r = confirm(config, c.line, [&]() -> Result<std::string> { return dir.path("config"); });
  if (c.error.empty()) {
    EXPECT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(local::Config::load()->link_confirmation_pending);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(local::Config::load()->link_confirmation_pending, c.pending);
  }
}

// Each refused row breaks one condition and meets the others, so its message can come from that
// check alone. The confirmed row also shows that a line break after the device id is trimmed.
INSTANTIATE_TEST_SUITE_P(
    Table, Confirm,
    testing::Values(ConfirmCase{"confirmed with line break", true, true, "dev-1\n", true, ""},
                    ConfirmCase{"nothing pending", false, true, "dev-1", true, "no link is awaiting confirmation"},
                    ConfirmCase{"not paired", true, false, "dev-1", true, "no linked computer"},
                    ConfirmCase{"other device", true, true, "dev-2", true, "the linked computer changed"},
                    ConfirmCase{"no email", true, true, "dev-1", false, "the linked account's email is unavailable"}),
    [](const auto& info) { return test::case_name(info.index, info.param.description); });

// Reads one attempt at several times. With no file, or with one that lacks the error text, there
// is nothing to report. The verifier and the state token do not appear as fields of their own in
// the output.
TEST(LinkProgress, Table) {
  TempFolder dir;
  EXPECT_FALSE(progress(dir.root(), kStart));
  ASSERT_TRUE(write_attempt(dir.root(), local::Waiting{tok('s'), tok('v'), "https://a.test/app/link?state=s", kStart}));
  EXPECT_EQ(progress(dir.root(), kStart + 600'000)->dump(),
            R"({"startedAtMs":1700000000000,"state":"waiting","url":"https://a.test/app/link?state=s"})");
  // The clock was set back, so the attempt seems to start 5 ms in the future. It still waits; a
  // plain unsigned subtraction would wrap to a huge age and make it expired.
  EXPECT_EQ(progress(dir.root(), kStart - 5)->dump(),
            R"({"startedAtMs":1700000000000,"state":"waiting","url":"https://a.test/app/link?state=s"})");
  // One millisecond past the limit, and the address is dropped so that an outdated page is no
  // longer offered.
  EXPECT_EQ(progress(dir.root(), kStart + 600'001)->dump(), R"({"state":"expired"})");
  ASSERT_TRUE(write_attempt(dir.root(), local::Failed{1, "server", "Try again."}));
  EXPECT_EQ(progress(dir.root(), kStart)->dump(), R"({"error":"Try again.","reason":"server","state":"failed"})");
  write_file(dir.path("link.json"), R"({"failedAtMs":1,"reason":"server"})");
  EXPECT_FALSE(progress(dir.root(), kStart));
}

}  // namespace
}  // namespace qs::host::account
