/*
 * Covers the start of linking, from the random tokens to the saved attempt. begin_in takes the
 * backend address, a computer name and the clock's time, builds the page address and writes a
 * waiting attempt to link.json. The page address carries the state and a challenge computed from
 * the verifier, while the verifier itself stays in the file. The smaller tests pin the pieces that
 * begin_in puts together: token shape, challenge, computer name, address encoding and the attempt
 * file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/clock.h"
#include "host/account/handover.h"
#include "host/account/link_begin.h"
#include "tests/support/temp_folder.h"
#include "tests/support/case_name.h"

namespace qs::host::account {
namespace {

// Takes the system's name out of the picture, so that begin_in falls back to "Mac" on whichever
// machine runs the test.
std::optional<std::string> no_system_name() { return std::nullopt; }

TEST(LinkTokens, ShapeAndChallenge) {
  auto state = random_token();
  auto verifier = random_token();
  ASSERT_TRUE(state && verifier);
  EXPECT_TRUE(is_link_token(*state));
  EXPECT_TRUE(is_link_token(*verifier));
  // Two draws have to differ, since one becomes public in the page address and the other stays
  // secret.
  EXPECT_NE(*state, *verifier);
  // Computed independently: printf %s VERIFIER | openssl dgst -sha256 -binary | base64url.
  EXPECT_EQ(challenge_of("dBjftJeZ4CVP-mJ92K1cqQx71gIA1fnR-EatIfIeD2E"), "3lFg6VNWCg_Vt0uH0ah0DkmBphSF9JnCT-c0L5gtyC8");
  // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character that makes 43 characters
  // without padding.
  EXPECT_EQ(challenge_of(*verifier).size(), 43u);
}

struct NameCase {
  std::string description;
  std::optional<std::string> given;
  std::optional<std::string> system;
  std::string expected;
};

class ComputerName : public testing::TestWithParam<NameCase> {};

TEST_P(ComputerName, Table) {
  const auto system = GetParam().system;
  EXPECT_EQ(computer_name(GetParam().given, [&] { return system; }), GetParam().expected);
}

// A name that is blank after trimming counts as missing: the given name comes first, then the
// system's, then "Mac". The limit of 60 counts Unicode scalars, not bytes. 61 two-byte letters are
// cut to 60 letters, which is 120 bytes. In the row with stray bytes each lone C3 turns into
// U+FFFD, three bytes long, so 30 letters and 40 replacements are cut to 30 and 30.
INSTANTIATE_TEST_SUITE_P(
    Table, ComputerName,
    testing::Values(NameCase{"given trimmed", std::string("  Studio  "), std::string("Sys"), "Studio"},
                    NameCase{"spaces only uses the system", std::string("   "), std::string(" Sys\n"), "Sys"},
                    NameCase{"nothing at all", std::nullopt, std::nullopt, "Mac"},
                    NameCase{"system blank", std::nullopt, std::string(" \n"), "Mac"},
                    NameCase{"cut at 60", std::string(70, 'n'), std::nullopt, std::string(60, 'n')},
                    NameCase{"cut at 60 scalars", std::string(30, 'a') + std::string(40, '\xc3') , std::nullopt,
                             std::string(30, 'a') + [] {
                               std::string s;
                               for (int i = 0; i < 30; ++i) s += "\xef\xbf\xbd";
                               return s;
                             }()},
                    NameCase{"two byte letters", [] {
                               std::string s;
                               for (int i = 0; i < 61; ++i) s += "\xc3\xa9";
                               return s;
                             }(), std::nullopt, [] {
                               std::string s;
                               for (int i = 0; i < 60; ++i) s += "\xc3\xa9";
                               return s;
                             }()}),
    [](const testing::TestParamInfo<NameCase>& info) { return test::case_name(info.index, info.param.description); });

TEST(PageAddress, TrailingSlashesAndEncoding) {
  auto a = page_address("https://svc.example///", "CH", "ST", "My Mac & co");
  ASSERT_TRUE(a);
  // The three trailing slashes are gone before the path is added, and the name is form-encoded: a
  // space becomes a plus and the ampersand %26, so it cannot start a new parameter.
  EXPECT_EQ(*a, "https://svc.example/app/link?challenge=CH&state=ST&name=My+Mac+%26+co&platform=macos");
  EXPECT_EQ(*page_address("https://svc.example", "CH", "ST", "n"), *page_address("https://svc.example/", "CH", "ST", "n"));
  auto bad = page_address("not a url", "CH", "ST", "n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "the backend address is not a valid URL");
}

TEST(LinkBegin, WritesWaitingAttemptPrivately) {
  TempFolder dir;
  VirtualClock clock(WallTime(std::chrono::milliseconds(1'700'000'000'000)));
  auto url = begin_in(dir.path("cfg"), "http://127.0.0.1:9/", std::nullopt, clock, no_system_name);
  ASSERT_TRUE(url) << url.error().to_string();
  EXPECT_EQ(url->rfind("http://127.0.0.1:9/app/link?challenge=", 0), 0u);
  EXPECT_NE(url->find("&name=Mac&platform=macos"), std::string::npos);
  auto attempt = read_attempt_in(dir.path("cfg"));
  ASSERT_TRUE(attempt);
  auto* waiting = std::get_if<local::Waiting>(&*attempt);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->url, *url);
  EXPECT_EQ(waiting->started_at_ms, 1'700'000'000'000u);
  EXPECT_TRUE(is_link_token(waiting->state));
  EXPECT_NE(url->find("&state=" + waiting->state + "&"), std::string::npos);
  EXPECT_NE(url->find("challenge=" + challenge_of(waiting->verifier) + "&"), std::string::npos);
  // The page gets the challenge only; a verifier in the address would make the challenge
  // pointless.
  EXPECT_EQ(url->find(waiting->verifier), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(dir.path("cfg/link.json").c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read or write the file, because it holds
  // the verifier.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Position 0 pins the order of the keys at the start of the file as well as their values.
  EXPECT_EQ(read_file(dir.path("cfg/link.json")).find("{\"state\":\"" + waiting->state + "\",\"verifier\":\""), 0u);
}

TEST(LinkBegin, UnusableAddressLeavesEarlierAttempt) {
  TempFolder dir;
  VirtualClock clock;
  ASSERT_TRUE(write_attempt(dir.root(), local::Failed{5, "server", "text"}));
  const std::string before = read_file(dir.path("link.json"));
  EXPECT_EQ(before, R"({"failedAtMs":5,"reason":"server","error":"text"})");
  // The address has to be rejected before anything is written, or the earlier failure would be
  // lost.
  EXPECT_FALSE(begin_in(dir.root(), "::nope", std::nullopt, clock, no_system_name));
  EXPECT_EQ(read_file(dir.path("link.json")), before);
}

TEST(LinkAttemptFile, MalformedReadsAsNoneAndRemoveIgnoresMissing) {
  TempFolder dir;
  // The "error" key is missing, which makes the whole record unreadable rather than a failure with
  // an empty text.
  write_file(dir.path("link.json"), R"({"failedAtMs":1,"reason":"x"})");
  EXPECT_FALSE(read_attempt_in(dir.root()));
  remove_attempt(dir.root());
  // The first call deleted the malformed file, so this one finds nothing to delete and still has
  // to return quietly.
  remove_attempt(dir.root());
  EXPECT_FALSE(std::filesystem::exists(dir.path("link.json")));
}

}  // namespace
}  // namespace qs::host::account
