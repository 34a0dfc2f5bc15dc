// Request bodies and the rules that turn service outcomes into results.
#include <gtest/gtest.h>

#include "host/account/account_api.h"
#include "host/account/removed.h"
#include "host/account/text.h"
#include "tests/support/case_name.h"

namespace qs::host::account {
namespace {

// Checks the account code's rules by direct calls, without a process or a network: preparing a
// typed pair code, the exact JSON of request bodies, the words shown for each kind of failure,
// heartbeat timing and the trimming helpers. Most tests are tables that pair an input with the
// result expected. Two small builders, rejected and of_kind, make the service failures that the
// failure and unlink tests feed in.
TEST(PairCode, PreparedOrRefused) {
  EXPECT_EQ(*prepare_pair_code(" ab12cd "), "AB12CD");
  EXPECT_EQ(*prepare_pair_code("\t\nXyZ789\r\n"), "XYZ789");
  // The no-break space and the ideographic space are trimmed like ASCII blanks.
  EXPECT_EQ(*prepare_pair_code("\u00a0abc123\u3000"), "ABC123");
}

// One typed code and the form expected after upper-casing. An empty sent can mark refusal because
// an accepted code is never empty.
struct FoldedCode {
  std::string_view description;
  std::string_view typed;
  std::string_view sent;  // empty: refused
};

std::string describe(const FoldedCode& c) { return std::string(c.description); }

class PairCodeUnicode : public testing::TestWithParam<FoldedCode> {};

// Full Unicode upper-casing turns a few non-ASCII letters into ASCII ones;
// every other non-ASCII letter still fails the rule.
TEST_P(PairCodeUnicode, UpperCasedInFull) {
  auto r = prepare_pair_code(GetParam().typed);
  // The expected text doubles as the switch between the two outcomes, so a refused row checks the
  // reason instead of a value.
  if (GetParam().sent.empty()) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason, "invalid-code");
  } else {
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, GetParam().sent);
  }
}

// Length is judged after upper-casing: four letters and a sharp s become six characters and pass,
// five and a sharp s become seven and fail. The Kelvin sign is already upper case, so it stays
// non-ASCII and is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, PairCodeUnicode,
    testing::Values(FoldedCode{"sharp s becomes SS", "abcd\u00df", "ABCDSS"},
                    FoldedCode{"fi ligature becomes FI", "ab12\ufb01", "AB12FI"},
                    FoldedCode{"dotless i becomes I", "\u0131bc123", "IBC123"},
                    FoldedCode{"long s becomes S", "\u017fbc123", "SBC123"},
                    FoldedCode{"ffi ligature becomes FFI", "abc\ufb03", "ABCFFI"},
                    FoldedCode{"e acute refused", "ab\u00e9123", ""},
                    FoldedCode{"Kelvin sign refused", "\u212abc123", ""},
                    FoldedCode{"invalid UTF-8 refused", "abc12\xff", ""},
                    FoldedCode{"sharp s making seven refused", "abcde\u00df", ""}),
    test::DescribedName{});

// Trimming works at the ends only, so the blank inside "ab 12c" remains and fails it. The last
// entry has six characters but seven bytes, and fails for its non-ASCII letter. All shapes share
// one reason and one message.
TEST(PairCode, RefusedShapes) {
  for (std::string_view bad : {"ab12c", "ab-12c", "ab12cde", "", "      ", "ab 12c", "ab12c\xc3\xa9"}) {
    auto r = prepare_pair_code(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().reason, "invalid-code");
    EXPECT_EQ(r.error().text, "Enter the six-character code from Add computer in your dashboard.");
  }
}

// Compares whole strings, so a change in field order or spacing fails here even when the JSON
// would mean the same.
TEST(RequestBodies, ExactBytes) {
  EXPECT_EQ(pair_request_body("AB12CD", {1920, 1080}),
            R"({"code":"AB12CD","agentVersion":"0.1.87-macos","resolution":"1920x1080","platform":"macos"})");
  // Quote, backslash and newline must be escaped inside the values.
  EXPECT_EQ(link_request_body("c\"1", "v\\2\n", {3024, 1964}),
            R"({"code":"c\"1","verifier":"v\\2\n","agentVersion":"0.1.87-macos","resolution":"3024x1964","platform":"macos"})");
  EXPECT_EQ(unlink_request_body("d1"), R"({"deviceId":"d1"})");
  EXPECT_EQ(unlink_request_body("d\x01/\xc3\xa9\x7f"), "{\"deviceId\":\"d\\u0001/\xc3\xa9\x7f\"}");

  HeartbeatRequest beat;
  beat.device_id = "d1";
  // The initial state has nothing measured yet, which the body shows as nulls and not as missing
  // fields.
  beat.reachability = local::reachability::Reachability::initial();
  beat.ask_account = true;
  const std::string with_question =
      R"({"deviceId":"d1","agentVersion":"0.1.87-macos","reachability":{"state":"unknown","method":null,)"
      R"("publicAddress":null,"port":47821,"ipv6":false,"doubleNat":null,"checkedAtMs":0},"maxNextInSeconds":60,"account":true})";
  EXPECT_EQ(heartbeat_request_body(beat), with_question);
  // With the question off, the account field is left out altogether rather than sent as false.
  beat.ask_account = false;
  EXPECT_EQ(heartbeat_request_body(beat),
            R"({"deviceId":"d1","agentVersion":"0.1.87-macos","reachability":{"state":"unknown","method":null,)"
            R"("publicAddress":null,"port":47821,"ipv6":false,"doubleNat":null,"checkedAtMs":0},"maxNextInSeconds":60})");
}

// Builds a failure for an HTTP status. The optionals keep an absent field apart from an empty one,
// and the table below tests both.
ServiceFailure rejected(long status, std::optional<std::string> reason, std::optional<std::string> error) {
  ServiceFailure f;
  f.kind = ServiceFailure::Kind::Rejected;
  f.status = status;
  f.body = {std::move(reason), std::move(error)};
  return f;
}

// For failures with no reply to describe; status and body keep their defaults.
ServiceFailure of_kind(ServiceFailure::Kind kind) {
  ServiceFailure f;
  f.kind = kind;
  return f;
}

TEST(FailureWords, PairAndLink) {
  const CallFailure network{"network", "Quillstone could not be reached. Check your internet connection and try again."};
  const CallFailure server{"server", "Could not link this computer right now. Please try again in a moment."};
  const CallFailure unknown{"unknown-code",
                            "This code is unknown or was already used. Create a new one with Add computer in your dashboard."};
  // One service failure with the result expected from each of the two mappings, since pairing and
  // linking treat the same reply differently.
  struct Case {
    ServiceFailure failure;
    CallFailure pair;
    CallFailure link;
  };
  // Pairing ignores the service's words and looks at the status: 404 gives unknown-code, other
  // rejections give server. Linking passes on the service's reason and error, trimmed, but only
  // when both are present and not blank; otherwise it falls back to server.
  const Case cases[] = {
      {of_kind(ServiceFailure::Kind::Unreachable), network, network},
      {of_kind(ServiceFailure::Kind::Unreadable), server, server},
      {rejected(404, std::nullopt, std::nullopt), unknown, server},
      {rejected(404, "gone", "The code expired."), unknown, {"gone", "The code expired."}},
      {rejected(409, "  already-linked \n", "\tThis computer is linked already.  "), server,
       {"already-linked", "This computer is linked already."}},
      {rejected(400, "", "Some text."), server, server},
      {rejected(400, " ", "Some text."), server, server},
      {rejected(400, "bad", std::nullopt), server, server},
      {rejected(400, "bad", " \u00a0"), server, server},
      {rejected(500, std::nullopt, std::nullopt), server, server},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pair_failure(c.failure), c.pair) << c.failure.status;
    EXPECT_EQ(link_failure(c.failure), c.link) << c.failure.status;
  }
  // The message joins the error chain from the outermost text inward, separated by colons.
  EXPECT_EQ(save_failure(Error("disk full", Error("no space"))),
            (CallFailure{"save", "Could not save the link on this computer: disk full: no space."}));
}

// Besides success, only a 403 counts as removed in these cases. A 404, an unreachable service or
// an unreadable reply does not.
TEST(Unlink, WhatCountsAsRemoved) {
  EXPECT_TRUE(counts_as_removed(ServiceResult<void>()));
  EXPECT_TRUE(counts_as_removed(unexpected(rejected(403, std::nullopt, std::nullopt))));
  EXPECT_FALSE(counts_as_removed(unexpected(rejected(404, std::nullopt, std::nullopt))));
  EXPECT_FALSE(counts_as_removed(unexpected(of_kind(ServiceFailure::Kind::Unreachable))));
  EXPECT_FALSE(counts_as_removed(unexpected(of_kind(ServiceFailure::Kind::Unreadable))));
}

TEST(HeartbeatRules, WaitIsBoundedTo5To60Seconds) {
  struct Case {
    std::uint64_t next;
    long seconds;
  };
  // 2 is raised to 5 and 3600 lowered to 60, while both bounds stay as they are. UINT64_MAX guards
  // the order of steps: converted to a signed 64-bit number before bounding, it would become -1
  // and end up as 5.
  for (auto c : {Case{20, 20}, Case{2, 5}, Case{0, 5}, Case{5, 5}, Case{60, 60}, Case{3600, 60},
                 Case{UINT64_MAX, 60}}) {
    HeartbeatResponse reply;
    reply.ok = true;
    reply.next_in_seconds = c.next;
    EXPECT_EQ(next_beat_after(reply).count(), c.seconds) << c.next;
  }
}

// An absent, empty or blank address is not saved, and neither is one equal to the stored address.
// An empty result thus means there is nothing to write.
TEST(HeartbeatRules, AccountEmailToSave) {
  HeartbeatResponse reply;
  reply.ok = true;
  EXPECT_FALSE(account_email_to_save(reply, std::nullopt));
  reply.account_email = " \t";
  EXPECT_FALSE(account_email_to_save(reply, std::nullopt));
  reply.account_email = "";
  EXPECT_FALSE(account_email_to_save(reply, std::nullopt));
  reply.account_email = "a@example.com";
  EXPECT_EQ(account_email_to_save(reply, std::nullopt), "a@example.com");
  EXPECT_FALSE(account_email_to_save(reply, std::string("a@example.com")));
  EXPECT_EQ(account_email_to_save(reply, std::string("b@example.com")), "a@example.com");
  reply.account_email = " a@example.com ";  // saved as received
  // The comparison is made on the raw text too, so added blanks count as a change.
  EXPECT_EQ(account_email_to_save(reply, std::string("a@example.com")), " a@example.com ");
}

TEST(HeartbeatRules, AccountQuestion) {
  AccountQuestion q;
  EXPECT_TRUE(q.ask());  // the first beat asks
  q.after_accepted_reply(true);
  EXPECT_FALSE(q.ask());
  // The answer is not final: an accepted reply with false turns the question on again for the next
  // beat.
  q.after_accepted_reply(false);
  EXPECT_TRUE(q.ask());
}

// Every slash at the end goes, so a route that starts with a slash can be appended without
// doubling it. Slashes inside stay, and a base of slashes alone becomes empty.
TEST(Base, TrailingSlashesGo) {
  EXPECT_EQ(trim_base("https://x.example/"), "https://x.example");
  EXPECT_EQ(trim_base("https://x.example///"), "https://x.example");
  EXPECT_EQ(trim_base("https://x.example/api"), "https://x.example/api");
  EXPECT_EQ(trim_base("///"), "");
}

TEST(Removed, FoundAnywhereInTheChain) {
  Error removed = removed_error();
  EXPECT_EQ(removed.to_string(), "this computer was removed from the account; link it again in the Quillstone app");
  EXPECT_TRUE(holds_removed(removed));
  // Context added on the way up must not hide the marker, here two layers deep.
  EXPECT_TRUE(holds_removed(removed.context("heartbeat failed").context("run ended")));
  // An ordinary error, even one about HTTP status 401, is not taken for removal.
  EXPECT_FALSE(holds_removed(Error("the account service answered with HTTP status 401")));
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
  // The blank between x and y stays; only the ends are trimmed, across ASCII and wider Unicode
  // blanks alike.
  EXPECT_EQ(account::trim_white_space(" \t\r\n\v\f x y \u2003\u3000"), "x y");
  EXPECT_EQ(account::trim_white_space("\u200bx"), "\u200bx");  // zero-width space is not white space
  EXPECT_EQ(account::trim_white_space("\xc2"), "\xc2");        // a cut sequence stays
  // U+0085 and U+00A0 both count as white space, so a text of nothing else is blank.
  EXPECT_TRUE(account::is_blank("\u0085\u00a0"));
  // Bytes that are not UTF-8 are never white space, also when a lax decoder
  // would read a blank out of them: overlong forms of U+0020, U+0085 and
  // U+3000, and a surrogate.
  for (std::string_view kept : {"\xc0\xa0x\xc0\xa0", "\xe0\x80\xa0x", "\xe0\x82\x85x", "\xf0\x83\x80\x80x",
                                "x\xed\xa0\x80"})
    EXPECT_EQ(account::trim_white_space(kept), kept) << kept;
  // The real blanks at both ends go, and trimming stops at the malformed bytes without dropping
  // them.
  EXPECT_EQ(account::trim_white_space(" \xc0\xa0x "), "\xc0\xa0x");
  // A typed pair code cannot borrow white space from such bytes.
  EXPECT_FALSE(prepare_pair_code("\xc0\xa0" "AB12CD"));
}

}  // namespace
}  // namespace qs::host::account
