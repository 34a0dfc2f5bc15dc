// The signal key state: every failure of opening an envelope and checking
// its ticket, in the order they are checked; sealing; the used-ticket table.
#include <gtest/gtest.h>

#include <functional>

#include "base/encoding.h"
#include "host/agent/signaling.h"
#include "tools/local-services/ticket_issuer.h"
#include "tools/local-services/viewer_simulator.h"
#include "transport/signaling/ticket.h"

namespace qs::host::agent {
namespace {

using namespace qs::signaling;
using local_services::TicketFields;
using local_services::ViewerSession;
using protocol::JsonValue;
using protocol::SignalMessage;

// The token from which both the host and the ticket issuer derive the ticket key, so a ticket
// issued with it decrypts at the host. A case below changes its last character to get a ticket the
// host can't open.
constexpr std::string_view kToken = "agent-token-7f3a";
// This name is part of the signed ticket text, so its length also counts in the column that the
// VersionOutOfRange case expects.
constexpr std::string_view kDevice = "device-1";
// A fixed clock handed to open() as the current time in seconds, so expiry limits can be tested to
// the exact second without waiting.
constexpr std::uint64_t kNow = 1'700'000'000;

// Takes the expected text from the decoder itself, so the cases check that its error is passed on
// unchanged and don't depend on its wording. The text must be one that fails to decode, because
// the error is read without a check.
std::string decoder_error(std::string_view text) { return base64_decode(text).error().to_string(); }

// A host and the means to make tickets it accepts, or tickets wrong in one chosen place. The same
// random session key goes into the tickets and the viewers, which is why the host can open what a
// viewer seals once it has read the ticket. Each test makes its own, so no sessions or used
// tickets carry over.
struct Fixture {
  HostSecurity host{as_bytes(kToken), std::string(kDevice)};
  Key key = local_services::random_session_key();
  Aes256Gcm ticket_cipher = local_services::ticket_cipher_for(kToken);

  // Valid by default: version 1, this host's device, and an expiry 60 seconds ahead, inside the
  // 120 seconds the host allows. Cases change one field of the result before issuing it.
  TicketFields fields(const std::string& session = "s1") { return TicketFields{1, std::string(kDevice), session, kNow + 60, key}; }
  std::string ticket(const TicketFields& s) { return local_services::issue_ticket(kToken, s); }
  // A ticket whose signed text and signature are given.
  std::string ticket_signed(std::string_view text, std::string_view sig) {
    return local_services::seal_ticket(ticket_cipher, text, sig);
  }
  // Signs with the development issuer's seed, returning the signature as base64. Only a host built
  // with the development keys accepts it, hence the skips in the tests below.
  std::string good_sig(std::string_view text) {
    return local_services::ed25519_sign(*base64_decode(local_services::kDevelopmentIssuerSeed), text);
  }
  ViewerSession viewer(const std::string& session = "s1") { return ViewerSession(session, key, ticket(fields(session))); }
  // Takes session id and key from the fields, so the viewer and its ticket agree even when a test
  // has changed the expiry.
  ViewerSession viewer_with(const TicketFields& s) { return ViewerSession(s.session_id, s.session_key, ticket(s)); }
  // A hello envelope of session s1 carrying `ticket_text`.
  JsonValue hello_with_ticket(const std::string& ticket_text) {
    // The session and key are right whatever the ticket text is, so a failure comes from the
    // ticket and not from the envelope around it.
    ViewerSession v("s1", key, ticket_text);
    return v.seal(v.hello());
  }
  // An envelope of s1 whose plaintext is `text`.
  JsonValue sealed_text(std::string_view text, const std::string& ticket_text) {
    // Seals directly, without ViewerSession, so the plaintext can be something a viewer would not
    // produce. The nonce can be all zeros because it travels in the envelope as the iv, and the
    // host opens with what it finds there.
    Nonce n{};
    auto data = Aes256Gcm(key).seal(n, as_bytes(text));
    return JsonValue{{"type", "secure"}, {"sessionId", "s1"}, {"iv", base64_encode(n)},
                     {"data", base64_encode(*data)}, {"ticket", ticket_text}};
  }
};

// One way to spoil a first envelope: how to build it from a fresh fixture, and the exact error
// text it must give.
struct OpenCase {
  std::string name;
  std::function<JsonValue(Fixture&)> make;
  std::string expected;
};

// Lets GoogleTest print a case by its name in failure messages instead of dumping the bytes of the
// struct.
std::ostream& operator<<(std::ostream& os, const OpenCase& c) { return os << c.name; }

// A skip in SetUp keeps the test body from running, so builds that lack the development keys
// report these cases as skipped, not failed.
class OpenFailure : public ::testing::TestWithParam<OpenCase> {
 protected:
  void SetUp() override {
    if (!development_keys()) GTEST_SKIP() << "needs a build with QS_DEVELOPMENT_KEYS";
  }
};

// Beyond the error text, this checks that a refused envelope leaves no trace. That matters most
// for the late failures, such as a bad sequence number, where the ticket itself was already found
// valid: neither a session nor a used ticket may be recorded.
TEST_P(OpenFailure, FailsWithItsTextAndAdmitsNothing) {
  Fixture f;
  JsonValue env = GetParam().make(f);
  auto r = open(f.host, env, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), GetParam().expected);
  EXPECT_EQ(f.host.session_count(), 0u);
  EXPECT_EQ(f.host.used_ticket_count(), 0u);
}

// Works on its own copy, so the envelope passed in stays as it was. The key is added if it is not
// there yet.
JsonValue with(JsonValue v, const std::string& key, JsonValue value) {
  v[key] = std::move(value);
  return v;
}

// Each case keeps right what is checked before the part it spoils, since an earlier failure would
// hide the one meant. Cases with two faults show which is reported first. The name of a case
// becomes part of the test name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Envelope, OpenFailure,
    ::testing::Values(
        OpenCase{"NotAnObject", [](Fixture&) { return JsonValue("hello"); },
                 "invalid type: string \"hello\", expected struct Envelope"},
        OpenCase{"MissingSessionId",
                 [](Fixture& f) {
                   // The envelope is complete and correctly sealed before the field is taken out,
                   // so only the missing field can be the reason.
                   auto v = f.viewer();
                   auto e = v.seal(v.hello());
                   e.erase("sessionId");
                   return e;
                 },
                 "missing field `sessionId`"},
        OpenCase{"TypeNotSecure", [](Fixture& f) { auto v = f.viewer(); return with(v.seal(v.hello()), "type", "Secure"); },
                 "invalid signal envelope"},
        OpenCase{"DataOneByteTooLong",
                 [](Fixture& f) { auto v = f.viewer(); return with(v.seal(v.hello()), "data", std::string(128'001, 'A')); },
                 "invalid signal envelope"},
        OpenCase{"SessionIdOneByteTooLong",
                 [](Fixture& f) { auto v = f.viewer(std::string(65, 's')); return v.seal(v.hello()); },
                 "invalid signal envelope"},
        OpenCase{"NoTicket",
                 [](Fixture& f) { auto v = f.viewer(); auto e = v.seal(v.hello()); e.erase("ticket"); return e; },
                 "session ticket required"},
        OpenCase{"NullTicket", [](Fixture& f) { auto v = f.viewer(); return with(v.seal(v.hello()), "ticket", nullptr); },
                 "session ticket required"},
        OpenCase{"TicketOneByteTooLarge", [](Fixture& f) { return f.hello_with_ticket(std::string(4096, 'A')); },
                 "ticket too large"},
        OpenCase{"TicketAtLimitIsDecoded", [](Fixture& f) { return f.hello_with_ticket(std::string(4092, 'A')); },
                 "ticket authentication failed"},
        OpenCase{"TicketNotBase64", [](Fixture& f) { return f.hello_with_ticket("ab!d"); }, decoder_error("ab!d")},
        OpenCase{"Ticket28Bytes", [](Fixture& f) { return f.hello_with_ticket(base64_encode(Bytes(28, 1))); },
                 "invalid ticket"},
        OpenCase{"Ticket29Bytes", [](Fixture& f) { return f.hello_with_ticket(base64_encode(Bytes(29, 1))); },
                 "ticket authentication failed"},
        OpenCase{"TicketOfAnotherAgentToken",
                 [](Fixture& f) { return f.hello_with_ticket(local_services::issue_ticket("agent-token-7f3b", f.fields())); },
                 "ticket authentication failed"},
        OpenCase{"TicketKeyFromUppercaseDigest",
                 [](Fixture& f) {
                   // The ticket key is the SHA-256 of a context string followed by the token
                   // digest in lowercase hex. Uppercase digits are the same digest but other
                   // bytes, so they give another key, and a ticket that is otherwise correct fails
                   // to decrypt.
                   std::string hex = hex_encode(sha256(as_bytes(kToken)));
                   for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                   Aes256Gcm upper(sha256(as_bytes(std::string(ticket_key_context()) + hex)));
                   auto text = local_services::ticket_signed_text(f.fields());
                   return f.hello_with_ticket(local_services::seal_ticket(upper, text, f.good_sig(text)));
                 },
                 "ticket authentication failed"},
        OpenCase{"SignedTicketNotJson",
                 [](Fixture& f) { return f.hello_with_ticket(local_services::seal_ticket_text(f.ticket_cipher, "{\"signed\":")); },
                 "EOF while parsing a value at line 1 column 10"},
        OpenCase{"SignedTicketTrailingText",
                 [](Fixture& f) {
                   // The object is 27 characters long and a space follows, so the stray x stands
                   // at column 29.
                   return f.hello_with_ticket(
                       local_services::seal_ticket_text(f.ticket_cipher, R"({"signed":"x","sig":"AAAA"} x)"));
                 },
                 "trailing characters at line 1 column 29"},
        OpenCase{"SigNotBase64", [](Fixture& f) { return f.hello_with_ticket(f.ticket_signed("{}", "AAA")); },
                 decoder_error("AAA")},
        OpenCase{"SigOfAnotherKey",
                 [](Fixture& f) {
                   // Correct text, signed with a key made from another seed. The ticket still
                   // decrypts, so this reaches the signature check.
                   auto text = local_services::ticket_signed_text(f.fields());
                   return f.hello_with_ticket(f.ticket_signed(text, local_services::ed25519_sign(Bytes(32, 9), text)));
                 },
                 "ticket signature invalid"},
        OpenCase{"Sig63Bytes",
                 [](Fixture& f) {
                   // A genuine signature with its last byte removed, encoded again. It is valid
                   // base64 but 63 bytes instead of the 64 of Ed25519, and is reported like a
                   // wrong signature.
                   auto text = local_services::ticket_signed_text(f.fields());
                   auto sig = *base64_decode(f.good_sig(text));
                   sig.pop_back();
                   return f.hello_with_ticket(f.ticket_signed(text, base64_encode(sig)));
                 },
                 "ticket signature invalid"},
        OpenCase{"SignedTextChangedByWhiteSpace",
                 [](Fixture& f) {
                   // The signature is made over the text without the space. It covers the exact
                   // bytes, so a change that means nothing in JSON still breaks it.
                   auto text = local_services::ticket_signed_text(f.fields());
                   return f.hello_with_ticket(f.ticket_signed(text + " ", f.good_sig(text)));
                 },
                 "ticket signature invalid"},
        OpenCase{"VersionOutOfRange",
                 [](Fixture& f) {
                   // 256 is one more than a u8 can hold, so reading the ticket fails before its
                   // version is compared. The column counts through the signed text up to the
                   // number, so other lengths of the device name or session id would move it.
                   auto s = f.fields();
                   s.v = 256;
                   return f.hello_with_ticket(f.ticket(s));
                 },
                 "invalid value: integer `256`, expected u8 at line 1 column 123"},
        OpenCase{"Version2",
                 [](Fixture& f) {
                   // Fits a u8, so unlike 256 it is read without error and then refused, with the
                   // same text as a wrong device or session.
                   auto s = f.fields();
                   s.v = 2;
                   return f.hello_with_ticket(f.ticket(s));
                 },
                 "ticket target mismatch"},
        OpenCase{"AnotherDevice",
                 [](Fixture& f) {
                   auto s = f.fields();
                   s.device_id = "device-2";
                   return f.hello_with_ticket(f.ticket(s));
                 },
                 "ticket target mismatch"},
        OpenCase{"AnotherSession", [](Fixture& f) { return f.hello_with_ticket(f.ticket(f.fields("s2"))); },
                 "ticket target mismatch"},
        OpenCase{"ExpiredOneSecondAgo",
                 [](Fixture& f) {
                   // One second past the last accepted moment: an expiry equal to the current time
                   // still passes, as ExpiryBoundsAreInclusive shows.
                   auto s = f.fields();
                   s.expires_at = kNow - 1;
                   return f.hello_with_ticket(f.ticket(s));
                 },
                 "ticket expired"},
        OpenCase{"ValidForTooLong",
                 [](Fixture& f) {
                   // One second over the longest validity of 120 seconds. Both ends of the range
                   // share one error text.
                   auto s = f.fields();
                   s.expires_at = kNow + 121;
                   return f.hello_with_ticket(f.ticket(s));
                 },
                 "ticket expired"},
        OpenCase{"SessionKeyNot32Bytes",
                 [](Fixture& f) {
                   // The changed text is signed again. With the old signature the case would stop
                   // at the signature check and never reach the 16-byte key.
                   auto text = local_services::ticket_signed_text(f.fields());
                   auto t = *protocol::parse_value(text);
                   t["key"] = base64_encode(Bytes(16, 3));
                   text = t.dump();
                   return f.hello_with_ticket(f.ticket_signed(text, f.good_sig(text)));
                 },
                 "invalid session key"},
        OpenCase{"SessionKeyNotBase64",
                 [](Fixture& f) {
                   // Signed again for the same reason as above, so the error is the decoder's own
                   // for the key.
                   auto text = local_services::ticket_signed_text(f.fields());
                   auto t = *protocol::parse_value(text);
                   t["key"] = "A";
                   text = t.dump();
                   return f.hello_with_ticket(f.ticket_signed(text, f.good_sig(text)));
                 },
                 decoder_error("A")},
        OpenCase{"IvNotBase64", [](Fixture& f) { auto v = f.viewer(); return with(v.seal(v.hello()), "iv", "***"); },
                 decoder_error("***")},
        OpenCase{"Iv16BytesBeforeBadData",
                 [](Fixture& f) {
                   // Both the iv and the data are wrong. The nonce error shows that the length of
                   // the iv is checked before the data is decoded.
                   auto v = f.viewer();
                   auto e = with(v.seal(v.hello()), "iv", base64_encode(Bytes(16, 0)));
                   return with(e, "data", "***");
                 },
                 "invalid nonce"},
        OpenCase{"DataNotBase64", [](Fixture& f) { auto v = f.viewer(); return with(v.seal(v.hello()), "data", "A==="); },
                 decoder_error("A===")},
        OpenCase{"DataShorterThanTag",
                 [](Fixture& f) { auto v = f.viewer(); return with(v.seal(v.hello()), "data", base64_encode(Bytes(15, 0))); },
                 "signal authentication failed"},
        OpenCase{"DataTampered",
                 [](Fixture& f) {
                   // Flips one bit of the decoded bytes and encodes them again, so the data stays
                   // valid base64 of the same length and only authentication can fail.
                   auto v = f.viewer();
                   auto e = v.seal(v.hello());
                   auto data = *base64_decode(e["data"].get<std::string>());
                   data[0] ^= 1;
                   return with(e, "data", base64_encode(data));
                 },
                 "signal authentication failed"},
        OpenCase{"PlaintextNotPayload",
                 [](Fixture& f) { return f.sealed_text(R"({"seq":1})", f.ticket(f.fields())); },
                 "missing field `message` at line 1 column 9"},
        OpenCase{"EchoOfTheHost",
                 [](Fixture& f) {
                   // Sealed with the right key and a valid ticket, but the message names the host
                   // as its sender. This keeps the host from accepting its own kind of message
                   // sent back to it.
                   auto v = f.viewer();
                   return v.seal_numbered(1, SignalMessage(protocol::signal::Hello{"host", "s1", {}}), true);
                 },
                 "signal identity mismatch"},
        OpenCase{"MessageOfAnotherSession",
                 [](Fixture& f) {
                   // The envelope and the ticket say s1 while the sealed message says s2, so the
                   // id inside must match the one outside.
                   auto v = f.viewer();
                   return v.seal_numbered(1, SignalMessage(protocol::signal::Hello{"viewer", "s2", {}}), true);
                 },
                 "signal identity mismatch"},
        OpenCase{"OfferFirst", [](Fixture& f) { auto v = f.viewer(); return v.seal_numbered(1, v.offer("v=0"), true); },
                 "hello required"},
        OpenCase{"SeqZero", [](Fixture& f) { auto v = f.viewer(); return v.seal_numbered(0, v.hello(), true); },
                 "signal replay"},
        OpenCase{"SeqAboveLimit",
                 [](Fixture& f) { auto v = f.viewer(); return v.seal_numbered(kMaxSeq + 1, v.hello(), true); },
                 "signal replay"}),
    [](const auto& info) { return info.param.name; });

// For tests that send several envelopes to one host, where what an earlier one left behind decides
// the outcome.
class Admission : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!development_keys()) GTEST_SKIP() << "needs a build with QS_DEVELOPMENT_KEYS";
  }
  // Built with the test object, before SetUp can skip, so its construction must also work in
  // builds without the development keys.
  Fixture f;
};

TEST_F(Admission, HelloAdmitsTheSessionAndUsesItsTicket) {
  auto v = f.viewer();
  auto r = open(f.host, v.seal(v.hello()), kNow);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->tag(), "hello");
  EXPECT_EQ(f.host.session_count(), 1u);
  EXPECT_EQ(f.host.used_ticket_count(), 1u);
  // Later envelopes of the known session need no ticket, and a re-sent hello
  // with the same ticket is not checked again.
  EXPECT_TRUE(open(f.host, v.seal(v.offer("v=0")), kNow));
  // The ticket expired at kNow + 60, so passing here shows that expiry bounds the admission and
  // not the length of the session.
  EXPECT_TRUE(open(f.host, v.seal(v.hello()), kNow + 1000));
}

// The counterpart of the cases one byte over the limits: 64 bytes of session id are admitted, and
// 128,000 characters of data get as far as decryption. The failure there is expected, as the data
// is only filler; what counts is that it is not "invalid signal envelope".
TEST_F(Admission, LimitsOfSizesPassAtTheirEdge) {
  auto v = f.viewer(std::string(64, 's'));
  ASSERT_TRUE(open(f.host, v.seal(v.hello()), kNow));
  auto e = v.seal(v.offer("v=0"));
  e["data"] = std::string(128'000, 'A');
  EXPECT_EQ(open(f.host, e, kNow).error().to_string(), "signal authentication failed");
}

TEST_F(Admission, ExpiryBoundsAreInclusive) {
  // The earliest and the latest expiry accepted at kNow. A second either way is refused in the
  // cases above. Each ticket gets its own session id, as both go to the same host.
  for (std::uint64_t exp : {kNow, kNow + 120}) {
    auto s = f.fields("s-" + std::to_string(exp));
    s.expires_at = exp;
    auto v = f.viewer_with(s);
    EXPECT_TRUE(open(f.host, v.seal(v.hello()), kNow)) << exp;
  }
}

// With the clock at 0 a real expiry lies far more than 120 seconds ahead, so the upper limit
// refuses it, with the same text as an old ticket.
TEST_F(Admission, ClockBefore1970RefusesRealTickets) {
  auto v = f.viewer();
  EXPECT_EQ(open(f.host, v.seal(v.hello()), 0).error().to_string(), "ticket expired");
}

TEST_F(Admission, ReusedTicketUnderAnotherSessionReportsUsedBeforeTarget) {
  auto v = f.viewer();
  ASSERT_TRUE(open(f.host, v.seal(v.hello()), kNow));
  // The ticket was issued for s1 and is already used, so two checks could refuse it under s2. The
  // text shows that the used-ticket table is asked first.
  ViewerSession thief("s2", f.key, v.ticket());
  EXPECT_EQ(open(f.host, thief.seal(thief.hello()), kNow).error().to_string(), "session ticket already used");
  // Forgetting the session does not release its ticket.
  f.host.forget("s1");
  ViewerSession again("s1", f.key, v.ticket());
  EXPECT_EQ(open(f.host, again.seal(again.hello()), kNow).error().to_string(), "session ticket already used");
  // Once expired it is purged (and then refused as expired).
  EXPECT_EQ(open(f.host, again.seal(again.hello()), kNow + 61).error().to_string(), "ticket expired");
  EXPECT_EQ(f.host.used_ticket_count(), 0u);
}

// A ticket counts as used only when its envelope is accepted as a whole. Otherwise one damaged or
// misplaced message would lock a viewer out of its own session.
TEST_F(Admission, FailedFirstEnvelopeLeavesTheTicketUnused) {
  auto v = f.viewer();
  EXPECT_EQ(open(f.host, v.seal_numbered(1, v.offer("v=0"), true), kNow).error().to_string(), "hello required");
  auto bad = v.seal_numbered(2, v.hello(), true);
  // 40 bytes are longer than the 16-byte tag, so this fails as forged data, not for its length.
  bad["data"] = base64_encode(Bytes(40, 0));
  EXPECT_EQ(open(f.host, bad, kNow).error().to_string(), "signal authentication failed");
  EXPECT_TRUE(open(f.host, v.seal_numbered(3, v.hello(), true), kNow));
}

TEST_F(Admission, TooManyLiveTicketsRefuseUntilTheyExpire) {
  for (int i = 0; i < 256; ++i) {
    auto v = f.viewer("s" + std::to_string(i));
    ASSERT_TRUE(open(f.host, v.seal(v.hello()), kNow)) << i;
    // Drops the session but not its ticket, so that the limit reached below is the one on tickets
    // and not the one on sessions.
    f.host.forget(v.session_id());
  }
  auto late = f.fields("late");
  // Has to outlast the other tickets: at kNow + 61 the 256 with an expiry of kNow + 60 are purged,
  // while this one is still valid. Its earlier refusal did not use it up, so the second try
  // succeeds and it is the only one left in the table.
  late.expires_at = kNow + 100;
  auto v = f.viewer_with(late);
  EXPECT_EQ(open(f.host, v.seal(v.hello()), kNow).error().to_string(), "too many session admissions");
  EXPECT_TRUE(open(f.host, v.seal(v.hello()), kNow + 61));
  EXPECT_EQ(f.host.used_ticket_count(), 1u);
}

TEST_F(Admission, TooManySessionsRefuse) {
  for (int i = 0; i < 256; ++i) {
    auto s = f.fields("s" + std::to_string(i));
    auto v = f.viewer_with(s);
    ASSERT_TRUE(open(f.host, v.seal(v.hello()), kNow)) << i;
  }
  auto v = f.viewer("one-more");
  // The 256 tickets expired at kNow + 60 and no longer count, so it is the 256 sessions still held
  // that refuse. The new ticket has expired by then too, yet the session limit is reported, so it
  // is checked before expiry.
  EXPECT_EQ(open(f.host, v.seal(v.hello()), kNow + 100).error().to_string(), "too many session admissions");
}

// A history of sequence numbers and one more to try. "ok" says whether that last number must be
// accepted.
struct ReplayCase {
  std::string name;
  std::vector<std::uint64_t> accepted;  // opened in this order first
  std::uint64_t next;
  bool ok;
};
std::ostream& operator<<(std::ostream& os, const ReplayCase& c) { return os << c.name; }

class Replay : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(Replay, WindowOfTheSession) {
  if (!development_keys()) GTEST_SKIP();
  Fixture f;
  auto v = f.viewer();
  const auto& c = GetParam();
  // Only the first envelope is a hello with a ticket, whatever its number, because a session can't
  // begin with anything else. The rest are offers without a ticket.
  bool first = true;
  for (auto seq : c.accepted) {
    auto msg = first ? v.hello() : v.offer("v=0");
    ASSERT_TRUE(open(f.host, v.seal_numbered(seq, msg, first), kNow)) << seq;
    first = false;
  }
  auto env = v.seal_numbered(c.next, v.offer("v=0"), false);
  auto r = open(f.host, env, kNow);
  EXPECT_EQ(r.has_value(), c.ok);
  if (!c.ok) {
    // Read only for a refused case, since an accepted one holds no error.
    EXPECT_EQ(r.error().to_string(), "signal replay");
  }
}

// The window covers the highest number seen and the 63 below it. After 70, number 7 is 63 behind
// and passes once, while 6 is 64 behind and is refused although it was never seen. Jumping ahead
// has no limit up to kMaxSeq, and a session that starts at 5 still takes an unseen 3.
INSTANTIATE_TEST_SUITE_P(
    Seq, Replay,
    ::testing::Values(ReplayCase{"InOrder", {1, 2}, 3, true}, ReplayCase{"OutOfOrder", {1, 3}, 2, true},
                      ReplayCase{"Duplicate", {1, 3, 2}, 2, false}, ReplayCase{"FirstMayStartAt5", {5}, 3, true},
                      ReplayCase{"SixtyFourBehind", {1, 70}, 6, false},
                      ReplayCase{"SixtyThreeBehind", {1, 70}, 7, true},
                      ReplayCase{"SixtyThreeBehindTwice", {1, 70, 7}, 7, false},
                      ReplayCase{"LargestNumber", {1}, kMaxSeq, true}),
    [](const auto& info) { return info.param.name; });

// Two sessions on one host show that the count of sent messages is kept per session: two answers
// to a and one to b leave the counts at 2 and 1.
TEST(Seal, NumbersPerSessionWithFreshNoncesAndNullTicket) {
  if (!development_keys()) GTEST_SKIP();
  Fixture f;
  auto a = f.viewer("a");
  auto b = f.viewer("b");
  ASSERT_TRUE(open(f.host, a.seal(a.hello()), kNow));
  ASSERT_TRUE(open(f.host, b.seal(b.hello()), kNow));
  auto answer = [](const std::string& s) { return SignalMessage(protocol::signal::Answer{"host", s, "v=0"}); };
  auto e1 = *seal(f.host, answer("a"));
  auto e2 = *seal(f.host, answer("a"));
  auto e3 = *seal(f.host, answer("b"));
  EXPECT_NE(e1["iv"], e2["iv"]);
  // The ticket field must be present and null, not left out.
  EXPECT_TRUE(e1.contains("ticket") && e1["ticket"].is_null());
  // Fixes the start of the serialized text, where "data" comes as the first key.
  EXPECT_EQ(e1.dump().substr(0, 9), "{\"data\":\"");
  EXPECT_EQ(f.host.session("a")->sent, 2u);
  EXPECT_EQ(f.host.session("b")->sent, 1u);
  // The viewer opens them in order (its window refuses a replay).
  EXPECT_TRUE(a.open(e1));
  EXPECT_TRUE(a.open(e2));
  EXPECT_FALSE(a.open(e2));
  EXPECT_TRUE(b.open(e3));
}

// The first check needs no admitted session and so also runs without the development keys. That is
// why the test returns early there instead of skipping as a whole.
TEST(Seal, RefusesUnknownSessionAndViewerSender) {
  Fixture f;
  EXPECT_EQ(seal(f.host, SignalMessage(protocol::signal::Bye{"host", "nobody"})).error().to_string(),
            "unknown session");
  if (!development_keys()) return;
  auto v = f.viewer();
  ASSERT_TRUE(open(f.host, v.seal(v.hello()), kNow));
  EXPECT_EQ(seal(f.host, SignalMessage(protocol::signal::Bye{"viewer", "s1"})).error().to_string(),
            "invalid sender");
  // A refused message must not use up a number in the session's count.
  EXPECT_EQ(f.host.session("s1")->sent, 0u);
  // Forgetting an id the host doesn't know must leave the rest working; the known session is then
  // dropped and none remain.
  f.host.forget("nobody");
  f.host.forget("s1");
  EXPECT_EQ(f.host.session_count(), 0u);
}

TEST(TicketKey, DerivesFromTheLowercaseHexOfTheTokenDigest) {
  const Key k = derive_ticket_key("quillstone-ticket-key:", as_bytes("abc"));
  // sha256("abc") = ba7816bf…; the key is sha256 of the context and those digits.
  const std::string text = "quillstone-ticket-key:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(k, sha256(as_bytes(text)));
  // A newline after the token gives another key, so the bytes are hashed as given and not trimmed.
  // Whoever reads a token from a file has to remove the line end first.
  EXPECT_NE(derive_ticket_key("quillstone-ticket-key:", as_bytes("abc\n")), k);
}

}  // namespace
}  // namespace qs::host::agent
