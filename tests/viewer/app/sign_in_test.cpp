// Browser sign-in against the stand-in's sign-in page and token route, with a
// test "browser" that visits the page and takes the callback link it gives.
#include "viewer/app/sign_in.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/http_client.h"
#include "tests/support/env_guard.h"
#include "tests/viewer/app/account_fixture.h"

namespace qs::viewer::account {
namespace {

using namespace std::chrono_literals;

// One text covers a missing, a cancelled and an expired attempt, so a test that expects it must
// also check the pending file to tell those cases apart.
const std::string kNotStarted =
    "this sign-in was not started in this app, or it took longer than ten minutes. Choose Sign in in Quillstone "
    "again";
// Expected when a usable pending record exists but the state in the callback differs from the
// recorded one.
const std::string kOtherAttempt = "this sign-in belongs to another attempt. Choose Sign in in Quillstone again";

// Adds to the account fixture a view of the pending-attempt file and a clock the tests move by
// hand. That file links begin() to complete(): begin() writes it, a successful complete() or
// cancel() removes it, and the failures tested here leave it in place so that the user can try
// again.
class SignInTest : public AccountTest {
 protected:
  // Dereferences the optional without a check, so use it only while an app folder is configured.
  // The test without a folder calls pending_path() directly.
  std::string path() { return *pending_path(); }
  bool pending_file() { return std::filesystem::exists(path()); }

  // Passed to begin(), read_pending() and complete(), so the ten-minute limit is crossed by
  // advance() with no real waiting. It starts at 1,700,000,000 seconds, the value the whole
  // sign-in test expects in the record.
  VirtualClock clock;
};

// The argument counts random bytes, not characters. Unpadded base64url carries 6 bits a character,
// so 24 bytes (192 bits) give 32 characters and 32 bytes (256 bits) need 43. The characters `=`,
// `+` and `/` must not appear, because the text goes into link queries.
TEST(RandomText, LengthsAndAlphabet) {
  for (int i = 0; i < 50; ++i) {
    const std::string a = random_text(24);
    const std::string b = random_text(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(b.size(), 43u);
    for (const auto& t : {a, b}) EXPECT_EQ(t.find_first_of("=+/"), std::string::npos) << t;
  }
  EXPECT_NE(random_text(32), random_text(32));
}

TEST(Challenge, IsTheS256TransformOfTheVerifier) {
  // RFC 7636, appendix B.
  EXPECT_EQ(challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST_F(SignInTest, AWholeSignIn) {
  // From here the test follows one attempt through its steps in order: begin() writes the record,
  // the browser visit yields a callback, and complete() trades the code for a token.
  auto page = begin(computer_name(), clock);
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_TRUE(page->starts_with(service->base_url() + "/app/sign-in?challenge="));
  EXPECT_EQ(mode_of(path()), 0600u);
  auto pending = read_pending(clock);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->state.size(), 32u);
  EXPECT_EQ(pending->verifier.size(), 43u);
  EXPECT_EQ(pending->at, 1'700'000'000u);
  // Compares the whole text, so the member order, the absence of spaces and the unquoted number
  // are all fixed here.
  EXPECT_EQ(read_file(path()), R"({"state":")" + pending->state + R"(","verifier":")" + pending->verifier +
                                   R"(","at":1700000000})");

  const std::string callback = browse(*page);
  auto visits = app->sign_in_visits();
  ASSERT_EQ(visits.size(), 1u);
  // The page receives only the challenge, a hash of the verifier. The verifier itself first leaves
  // the app in the token request checked further down.
  EXPECT_EQ(visits[0].challenge, challenge(pending->verifier));
  EXPECT_EQ(visits[0].state, pending->state);
  EXPECT_EQ(visits[0].name, "Ann's Desk");
  EXPECT_EQ(visits[0].platform, "macos");

  // One second short of the 600-second limit, so the callback must still be accepted.
  clock.advance(599s);
  auto email = complete(callback, clock);
  ASSERT_TRUE(email) << email.error().to_string();
  EXPECT_EQ(*email, "someone@example.test");
  ASSERT_TRUE(stored());
  EXPECT_TRUE(stored()->starts_with("qsapp_"));
  EXPECT_EQ(token(), stored());
  EXPECT_FALSE(pending_file());
  auto sent = service->requests_to("/api/app/token");
  ASSERT_EQ(sent.size(), 1u);
  // No token exists yet at this point, so the exchange rests on the code and verifier in the body
  // alone.
  EXPECT_FALSE(sent[0].header("authorization"));
  EXPECT_TRUE(sent[0].body.starts_with(R"({"code":")"));
  EXPECT_NE(sent[0].body.find(R"(","verifier":")" + pending->verifier + "\"}"), std::string::npos);
  // The token works on the service.
  EXPECT_TRUE(overview(*stored()));
}

// A missing address is not a failure: the result holds an empty string, and the attempt is
// finished and its record removed as usual.
TEST_F(SignInTest, WithoutAnEmailTheResultIsEmpty) {
  app->omit_email(true);
  auto page = begin("x", clock);
  ASSERT_TRUE(page);
  auto email = complete(browse(*page), clock);
  ASSERT_TRUE(email) << email.error().to_string();
  EXPECT_EQ(*email, "");
  EXPECT_FALSE(pending_file());
}

TEST_F(SignInTest, AfterCancelTheCallbackIsRefused) {
  auto page = begin("x", clock);
  ASSERT_TRUE(page);
  // The callback is taken before cancel(), so the link itself is genuine and the refusal can come
  // only from the removed record.
  const std::string callback = browse(*page);
  cancel();
  EXPECT_FALSE(pending_file());
  cancel();  // nothing to cancel: fine
  auto done = complete(callback, clock);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(), kNotStarted);
  EXPECT_FALSE(stored());
}

TEST_F(SignInTest, TenMinutesIsTheLimit) {
  auto page = begin("x", clock);
  ASSERT_TRUE(page);
  const std::string callback = browse(*page);
  clock.advance(601s);
  auto late = complete(callback, clock);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), kNotStarted);
  EXPECT_TRUE(pending_file());  // time alone leaves the file
  EXPECT_FALSE(stored());
  // The age is checked before any request goes out, so a late callback does not reach the token
  // route.
  EXPECT_TRUE(service->requests_to("/api/app/token").empty());
}

TEST_F(SignInTest, AgeRule) {
  const std::uint64_t now = 1'700'000'000;
  auto write_at = [&](std::uint64_t at) {
    std::filesystem::create_directories(folder.path("Quillstone"));
    write_file(path(), R"({"state":"s","verifier":"v","at":)" + std::to_string(at) + "}");
  };
  // The limit is inclusive: an age of exactly 600 seconds passes and 601 fails.
  write_at(now - 600);
  EXPECT_TRUE(read_pending(clock));
  write_at(now - 601);
  EXPECT_FALSE(read_pending(clock));
  // A record dated ahead of the clock is still taken, so setting the clock back during a sign-in
  // does not end the attempt.
  write_at(now + 5000);
  EXPECT_TRUE(read_pending(clock));
  write_at(0);
  clock.set_wall(WallTime(-1s));
  EXPECT_TRUE(read_pending(clock));  // a clock before 1970 takes any record
}

// There is one pending record, and the second begin() replaces it. The first callback then carries
// a state that no longer matches. Refusing it must not remove the record, or a stale browser tab
// could end the attempt that is under way.
TEST_F(SignInTest, AnEarlierAttemptIsRefusedAndTheCurrentOneStays) {
  auto first = begin("x", clock);
  ASSERT_TRUE(first);
  const std::string first_callback = browse(*first);
  auto second = begin("x", clock);
  ASSERT_TRUE(second);
  const std::string second_callback = browse(*second);
  auto old = complete(first_callback, clock);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().to_string(), kOtherAttempt);
  EXPECT_TRUE(read_pending(clock));
  EXPECT_TRUE(complete(second_callback, clock));
  EXPECT_TRUE(stored());
}

// The prefix `qsapp_` is checked before anything is stored. A reply without it counts as no
// sign-in, even though the exchange itself went through.
TEST_F(SignInTest, AnUnprefixedTokenIsNotStored) {
  app->issue_unprefixed(true);
  auto page = begin("x", clock);
  ASSERT_TRUE(page);
  auto done = complete(browse(*page), clock);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(), "the website did not send a sign-in");
  EXPECT_FALSE(stored());
  EXPECT_TRUE(pending_file());
}

TEST_F(SignInTest, ARefusedCodeGivesTheServiceText) {
  auto page = begin("x", clock);
  ASSERT_TRUE(page);
  const std::string state = read_pending(clock)->state;
  // Twenty letters satisfy the link rules and the state is the recorded one, so this link passes
  // the local checks and the refusal comes from the service, whose own text is passed on.
  auto done = complete("quillstone://signed-in?code=" + std::string(20, 'A') + "&state=" + state, clock);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(), "This sign-in code is not valid");
  EXPECT_TRUE(pending_file());
}

TEST_F(SignInTest, CredentialStoreFailuresLeaveTheAttempt) {
  auto page = begin("x", clock);
  ASSERT_TRUE(page);
  // The two failures are separate: first the store cannot be opened, then it opens but refuses the
  // write. The same page is browsed again each time, which works because the record with its state
  // and verifier survives both.
  store->fail_open(true);
  auto locked = complete(browse(*page), clock);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().text(), "credential store");
  EXPECT_EQ(locked.error().causes().size(), 1u);
  EXPECT_TRUE(pending_file());
  store->fail_open(false);
  store->fail_write(true);
  auto unwritable = complete(browse(*page), clock);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().text(), "could not save the sign-in in the system's credential store");
  EXPECT_TRUE(pending_file());
  store->fail_write(false);
  EXPECT_TRUE(complete(browse(*page), clock));
}

TEST_F(SignInTest, TheLinuxStoreKeepsTheTokenInAPrivateFile) {
  EnvGuard env;
  // HOME has to be set before default_setup() is called, so that the credential folder lands
  // inside the test's own folder.
  env.set("HOME", folder.path("home"));
  env.unset("QUILLSTONE_API");
  account::Setup s = default_setup();
  s.service = service->base_url();
  s.app_folder = setup().app_folder;
  configure(s);
  auto page = begin("x", clock);
  ASSERT_TRUE(page);
  ASSERT_TRUE(complete(browse(*page), clock));
  const std::string file = folder.path("home/.local/share/quillstone/credentials/com.quillstone.app-sign-in@account");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(folder.path("home/.local/share/quillstone/credentials")), 0700u);
  ASSERT_TRUE(token());
  // The file holds the bare token, with no newline or wrapping around it.
  EXPECT_EQ(read_file(file), *token());
  sign_out();
  EXPECT_FALSE(token());
  EXPECT_FALSE(std::filesystem::exists(file));
}

struct CallbackCase {
  std::string link;
  std::string error;
};

TEST_F(SignInTest, CallbackLinkRules) {
  const std::string ok(16, 'a');
  // A code has 16 to 128 characters: 15 and 129 fail, while 16 and 128 pass. Values are checked
  // after percent-decoding, so `%2B` fails as a plus sign, and a bad first code is not rescued by
  // a good second one. No attempt is begun in this test, so the one well-formed link gets as far
  // as the pending record and fails there.
  const CallbackCase cases[] = {
      {"not a link", "invalid link"},
      {"quillstone://connect?code=" + ok + "&state=" + ok, "not a sign-in link"},
      {"https://signed-in?code=" + ok + "&state=" + ok, "not a sign-in link"},
      {"quillstone://signed-in?code=" + std::string(15, 'a') + "&state=" + ok, "the sign-in link has no valid `code`"},
      {"quillstone://signed-in?code=" + std::string(129, 'a') + "&state=" + ok, "the sign-in link has no valid `code`"},
      {"quillstone://signed-in?code=" + ok + ".&state=" + ok, "the sign-in link has no valid `code`"},
      {"quillstone://signed-in?code=" + ok + "%2B&state=" + ok, "the sign-in link has no valid `code`"},
      {"quillstone://signed-in?state=" + ok, "the sign-in link has no valid `code`"},
      {"quillstone://signed-in?code=" + ok + "!&code=" + ok + "&state=" + ok, "the sign-in link has no valid `code`"},
      {"quillstone://signed-in?code=" + ok, "the sign-in link has no valid `state`"},
      {"quillstone://signed-in?code=" + ok + "&state=" + ok + "%20", "the sign-in link has no valid `state`"},
      {"quillstone://signed-in?code=" + std::string(128, 'a') + "&state=A-_z09" + ok, kNotStarted},
  };
  for (const auto& c : cases) {
    auto done = complete(c.link, clock);
    ASSERT_FALSE(done) << c.link;
    EXPECT_EQ(done.error().text(), c.error) << c.link;
  }
}

struct PendingCase {
  std::string text;
  bool readable;
};

TEST(PendingRecord, FileForms) {
  // Members may come in any order and unknown ones are skipped, but a repeated or missing member
  // fails. The list form needs exactly three items, in the order state, verifier, time. The time
  // must be an unsigned whole number, not text, and nothing but white space may follow the value.
  const PendingCase cases[] = {
      {R"({"state":"s","verifier":"v","at":1})", true},
      {R"( {"at":1,"verifier":"v","state":"s","other":[1]} )", true},
      {R"(["s","v",1])", true},
      {R"({"state":"s","verifier":"v"})", false},
      {R"({"state":"s","verifier":"v","at":1,"state":"t"})", false},
      {R"({"state":"s","verifier":"v","at":1} x)", false},
      {R"({"state":"s","verifier":"v","at":-1})", false},
      {R"({"state":"s","verifier":"v","at":"1"})", false},
      {R"(["s","v"])", false},
      {R"(["s","v",1,2])", false},
      {R"({"state":"s","verifier":"v","at":1)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_pending_text(c.text).has_value(), c.readable) << c.text;
}

// With nowhere to keep the verifier, begin() fails at once instead of opening a page whose
// callback could not be completed. Reading and cancelling must still cope with the absent path.
TEST_F(SignInTest, WithoutAnAppFolderThereIsNoAttempt) {
  account::Setup s = setup();
  s.app_folder = {};
  configure(s);
  EXPECT_FALSE(pending_path());
  auto page = begin("x", clock);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().to_string(), "no app data folder");
  EXPECT_FALSE(read_pending(clock));
  cancel();
}

TEST_F(SignInTest, ComputerNameFallsBackToMac) {
  EXPECT_EQ(computer_name(), "Ann's Desk");
  // The first value stands for a system that gives no name, the second for a name that is empty
  // once trimmed.
  for (std::optional<std::string> n : {std::optional<std::string>(), std::optional<std::string>(" \t\n")}) {
    account::Setup s = setup();
    s.computer_name = std::make_shared<platform::fake::FixedComputerName>(n);
    configure(s);
    EXPECT_EQ(computer_name(), "Mac");
  }
  account::Setup s = setup();
  s.computer_name = std::make_shared<platform::fake::FixedComputerName>(std::string("  Studio  "));
  configure(s);
  EXPECT_EQ(computer_name(), "Studio");
  // The provider itself may be absent, which falls back the same way as a provider without a name.
  s.computer_name = nullptr;
  configure(s);
  EXPECT_EQ(computer_name(), "Mac");
}

}  // namespace
}  // namespace qs::viewer::account
