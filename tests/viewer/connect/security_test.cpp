// The viewer's sealing state: the session key, what a sealed envelope
// holds, every refusal of open in the order it is checked, the replay
// window, the process-wide numbering, and the same envelopes read by the
// host agent's key state and by python3-cryptography.
#include <gtest/gtest.h>

#include <functional>

#include "base/encoding.h"
#include "host/agent/signaling.h"
#include "tools/local-services/ticket_issuer.h"
#include "tests/support/crypto_check.h"
#include "transport/signaling/ticket.h"
#include "viewer/connect/security.h"

namespace qs::viewer {
namespace {

using protocol::JsonValue;
using protocol::SignalMessage;
using signaling::Aes256Gcm;
using signaling::Key;

// This is 2^53 - 1, the largest integer up to which a double holds all whole numbers exactly. It
// is the highest sequence number that open accepts.
constexpr std::uint64_t kMaxSeq = 9'007'199'254'740'991;

// A fixed key lets envelopes built by separate helpers open under the same grant. Byte i is i * 7
// + 1, so the bytes run 1, 8, 15 up to 218 and no two are equal.
Key test_key() {
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

// The session and key must agree with the defaults of answer() and sealed_text(), and the device
// with the ticket and HostSecurity in the host agent test. A mismatch would turn accepted
// envelopes into refused ones.
Grant test_grant(const Key& key = test_key(), std::string ticket = "ticket-1") {
  Grant g;
  g.device = "device-1";
  g.name = "Desk";
  g.session = "s1";
  g.channel = "chan-1";
  g.ticket = std::move(ticket);
  g.key = base64_encode(key);
  g.realtime = {"http://127.0.0.1:1", "anon"};
  return g;
}

// Sender and session are parameters so that the refusal tests can get either one wrong while the
// rest stays acceptable.
SignalMessage answer(std::string from = "host", std::string session = "s1") {
  return SignalMessage(protocol::signal::Answer{std::move(from), std::move(session), "v=0\r\n"});
}
SignalMessage offer() { return SignalMessage(protocol::signal::Offer{"viewer", "s1", "v=0\r\n"}); }
SignalMessage hello() {
  protocol::ViewerCapabilities caps;
  caps.max_fps = 60;
  caps.max_height = 1080;
  caps.user_agent = "Quillstone test";
  return SignalMessage(protocol::signal::Hello{"viewer", "s1", caps});
}

// An envelope of session s1 whose plaintext is `text`, as the host would seal it.
JsonValue sealed_text(std::string_view text, std::string session = "s1", const Key& key = test_key()) {
  // A fresh nonce makes two envelopes with the same number differ in their bytes, so a refusal of
  // the second comes from the number and not from comparing envelopes.
  auto nonce = *signaling::random_nonce();
  auto data = Aes256Gcm(key).seal(nonce, as_bytes(text));
  return JsonValue{{"type", "secure"}, {"sessionId", std::move(session)}, {"iv", base64_encode(nonce)},
                   {"data", base64_encode(*data)}, {"ticket", nullptr}};
}
// The number lies inside the sealed text together with the message, not in the open part of the
// envelope.
JsonValue host_envelope(std::uint64_t seq, const SignalMessage& m = answer()) {
  return sealed_text(signaling::payload_text(seq, m));
}

// The returned state starts with an empty replay window of its own, while the counter for sent
// envelopes is shared by the whole process.
ViewerSecurity security(const Grant& g = test_grant()) {
  auto s = ViewerSecurity::create(g);
  EXPECT_TRUE(s) << s.error().to_string();
  return std::move(*s);
}

struct KeyCase {
  std::string name;
  std::string key;
  bool ok;
};
std::ostream& operator<<(std::ostream& os, const KeyCase& c) { return os << c.name; }
class SessionKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(SessionKey, OnlyThirtyTwoBytesOfStandardBase64) {
  Grant g = test_grant();
  g.key = GetParam().key;
  auto s = ViewerSecurity::create(g);
  EXPECT_EQ(s.has_value(), GetParam().ok);
  if (!GetParam().ok) {
    // text() gives only the outer message. The decoder's error, where there is one, appears in
    // to_string(), as the test after the table checks.
    EXPECT_EQ(s.error().text(), "invalid session key");
  }
}

// Keys of 31, 32 and 33 bytes all encode to 44 characters, so the length must be checked after
// decoding. The URL alphabet case is also 44 characters long and would give 32 bytes in that
// alphabet; only its '-' characters make it invalid here.
INSTANTIATE_TEST_SUITE_P(
    Keys, SessionKey,
    ::testing::Values(KeyCase{"ThirtyTwo", base64_encode(Bytes(32, 9)), true},
                      KeyCase{"ThirtyOne", base64_encode(Bytes(31, 9)), false},
                      KeyCase{"ThirtyThree", base64_encode(Bytes(33, 9)), false},
                      KeyCase{"NotBase64", "not base64!", false},
                      KeyCase{"UrlAlphabet", std::string(43, '-') + "=", false},
                      KeyCase{"Empty", "", false}),
    [](const auto& info) { return info.param.name; });

TEST(SessionKey, NotBase64KeepsTheDecoderErrorAsCause) {
  Grant g = test_grant();
  g.key = "ab!d";
  auto s = ViewerSecurity::create(g);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "invalid session key: " + base64_decode("ab!d").error().to_string());
}

TEST(Seal, NumbersFromTheProcessCounterAndCarriesTheTicketOnlyInHello) {
  auto s = security();
  // Other tests in the process may already have sealed envelopes, so the numbers are checked
  // relative to this value and not from zero.
  const std::uint64_t before = signal::SENT.load();
  auto h = s.seal(hello());
  auto o = s.seal(offer());
  auto b = s.seal(SignalMessage(protocol::signal::Bye{"viewer", "s1"}));
  ASSERT_TRUE(h && o && b);
  EXPECT_EQ((*h)["ticket"], "ticket-1");
  EXPECT_FALSE(o->contains("ticket"));
  EXPECT_FALSE(b->contains("ticket"));
  EXPECT_EQ((*h)["type"], "secure");
  EXPECT_EQ((*h)["sessionId"], "s1");
  EXPECT_EQ(base64_decode((*h)["iv"].get<std::string>())->size(), 12u);
  // Both envelopes use the same key, and AES-GCM must not use a nonce twice under one key.
  EXPECT_NE((*h)["iv"], (*o)["iv"]);
  // Keys print sorted: data, iv, sessionId, ticket, type.
  const std::string text = h->dump();
  EXPECT_LT(text.find("\"data\""), text.find("\"iv\""));
  EXPECT_LT(text.find("\"iv\""), text.find("\"sessionId\""));
  EXPECT_LT(text.find("\"sessionId\""), text.find("\"ticket\""));
  EXPECT_LT(text.find("\"ticket\""), text.find("\"type\""));

  // The plaintexts carry before+1, +2, +3.
  const Aes256Gcm cipher(test_key());
  // The numbers are not visible in the envelope, so the loop decrypts the three with the shared
  // key, in the order they were sealed. If the counter stood at 5, they must carry 6, 7 and 8.
  std::uint64_t expected = before + 1;
  for (auto* env : {&*h, &*o, &*b}) {
    auto read = signaling::read_envelope(*env);
    ASSERT_TRUE(read);
    auto payload = signaling::open_sealed(cipher, *read);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->seq, expected++);
  }
  // Sealing takes exactly one number per envelope, and opening the envelopes in the loop takes
  // none.
  EXPECT_EQ(signal::SENT.load(), before + 3);
}

TEST(Seal, EmptyTicketIsStillWrittenIntoHello) {
  auto s = security(test_grant(test_key(), ""));
  auto h = s.seal(hello());
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->contains("ticket"));
  EXPECT_EQ((*h)["ticket"], "");
}

TEST(Seal, ASecondSessionGoesOnCounting) {
  auto first = security();
  auto second = security(test_grant(test_key(), "t2"));
  const std::uint64_t before = signal::SENT.load();
  // Both states draw on one counter: with before at 5, the first seal takes 6 and the second 7,
  // and neither session starts again at 1.
  ASSERT_TRUE(first.seal(offer()));
  ASSERT_TRUE(second.seal(offer()));
  EXPECT_EQ(signal::SENT.load(), before + 2);
}

struct OpenCase {
  std::string name;
  // A function, so that the envelope is sealed when its case runs and not while the table is
  // built.
  std::function<JsonValue()> make;
};
std::ostream& operator<<(std::ostream& os, const OpenCase& c) { return os << c.name; }
class OpenRefused : public ::testing::TestWithParam<OpenCase> {};

// A refusal must leave no trace. If a bad envelope moved the window, it could block a genuine
// message that carries the same number later.
TEST_P(OpenRefused, YieldsNothingAndLeavesTheWindow) {
  auto s = security();
  EXPECT_FALSE(s.open(GetParam().make()));
  EXPECT_EQ(s.window().highest, 0u);
  EXPECT_EQ(s.window().seen, 0u);
}

JsonValue with(JsonValue v, const std::string& key, JsonValue value) {
  v[key] = std::move(value);
  return v;
}
// Flips one bit of the ciphertext and encodes it again. The base64 stays valid and the length
// stays the same, so only the GCM authentication can notice the change.
JsonValue flip_data_byte(JsonValue v) {
  auto data = *base64_decode(v["data"].get<std::string>());
  data[3] ^= 0x01;
  v["data"] = base64_encode(data);
  return v;
}

// Most cases spoil one thing in an envelope that would otherwise open. The bad iv has 16
// characters, the right length for 12 bytes, so the space in it is what fails. A repeated seq is
// refused outright, where a parser that keeps the last value would accept 2. Numbers run from 1 to
// 2^53 - 1, so 0 and 2^53 fall just outside.
INSTANTIATE_TEST_SUITE_P(
    Envelope, OpenRefused,
    ::testing::Values(
        OpenCase{"NotAnObject", [] { return JsonValue("secure"); }},
        OpenCase{"TypeNotSecure", [] { return with(host_envelope(1), "type", "Secure"); }},
        OpenCase{"TypeNotText", [] { return with(host_envelope(1), "type", 1); }},
        OpenCase{"AnotherSession", [] { return with(host_envelope(1), "sessionId", "s2"); }},
        OpenCase{"DataOneByteTooLong", [] { return with(host_envelope(1), "data", std::string(128'001, 'A')); }},
        OpenCase{"IvOfSixteenBytes", [] { return with(host_envelope(1), "iv", base64_encode(Bytes(16, 1))); }},
        OpenCase{"IvNotBase64", [] { return with(host_envelope(1), "iv", "AAAA AAAAAAAAAAA"); }},
        OpenCase{"DataNotBase64", [] { return with(host_envelope(1), "data", "!!!!"); }},
        OpenCase{"ChangedDataByte", [] { return flip_data_byte(host_envelope(1)); }},
        OpenCase{"AnotherKey",
                 [] {
                   // The key differs in a single bit: its first byte goes from 1 to 0.
                   Key other = test_key();
                   other[0] ^= 1;
                   return sealed_text(signaling::payload_text(1, answer()), "s1", other);
                 }},
        OpenCase{"PayloadNotJson", [] { return sealed_text("not json"); }},
        OpenCase{"PayloadWithoutSeq", [] { return sealed_text("{\"message\":{\"type\":\"bye\",\"from\":\"host\",\"sessionId\":\"s1\"}}"); }},
        OpenCase{"SeqRepeated",
                 [] { return sealed_text("{\"seq\":1,\"seq\":2,\"message\":{\"type\":\"bye\",\"from\":\"host\",\"sessionId\":\"s1\"}}"); }},
        OpenCase{"SeqNegative",
                 [] { return sealed_text("{\"seq\":-1,\"message\":{\"type\":\"bye\",\"from\":\"host\",\"sessionId\":\"s1\"}}"); }},
        OpenCase{"SeqZero", [] { return host_envelope(0); }},
        OpenCase{"SeqTwoToThe53", [] { return host_envelope(kMaxSeq + 1); }},
        OpenCase{"FromViewer", [] { return host_envelope(1, answer("viewer")); }},
        OpenCase{"MessageOfAnotherSession", [] { return host_envelope(1, answer("host", "s2")); }}),
    [](const auto& info) { return info.param.name; });

TEST(Open, AcceptsTheLargestNumberUnknownKeysAndTheArrayForm) {
  auto s = security();
  EXPECT_TRUE(s.open(host_envelope(kMaxSeq)));
  // A second state is needed, because after the largest number the small ones below would lie far
  // behind the window.
  auto t = security();
  EXPECT_TRUE(t.open(sealed_text(
      "{\"extra\":[1],\"message\":{\"type\":\"bye\",\"from\":\"host\",\"sessionId\":\"s1\"},\"seq\":4}")));
  // In the array form the fields go by position: the number first, then the message.
  EXPECT_TRUE(t.open(sealed_text("[5,{\"type\":\"bye\",\"from\":\"host\",\"sessionId\":\"s1\"}]")));
  // Any key order of the envelope, and ticket absent.
  JsonValue e = host_envelope(6);
  e.erase("ticket");
  EXPECT_TRUE(t.open(e));
}

TEST(Open, WindowOfSixtyFourBehindTheHighest) {
  auto s = security();
  // With 100 as the highest, the window reaches down to 37, which is 63 behind. 36 is 64 behind
  // and is refused even though it was never seen.
  ASSERT_TRUE(s.open(host_envelope(100)));
  EXPECT_FALSE(s.open(host_envelope(100)));
  EXPECT_FALSE(s.open(host_envelope(36)));
  // Late numbers inside the window are accepted in any order, but only once: 99 and 37 fail on the
  // second try. They mark their place without moving the highest number.
  for (std::uint64_t seq : {99u, 37u, 60u, 38u}) EXPECT_TRUE(s.open(host_envelope(seq))) << seq;
  for (std::uint64_t seq : {99u, 37u}) EXPECT_FALSE(s.open(host_envelope(seq))) << seq;
  EXPECT_EQ(s.window().highest, 100u);
}

TEST(Open, TheSameEnvelopeTwiceOpensOnce) {
  auto s = security();
  auto e = host_envelope(7);
  auto m = s.open(e);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, answer());
  // The envelope still decrypts correctly the second time; it is the window that refuses number 7.
  EXPECT_FALSE(s.open(e));
}

TEST(Open, OwnEnvelopesNeverOpen) {
  auto s = security();
  // Both directions use the same key, so the viewer can decrypt its own envelope. The sender
  // inside, "viewer" and not "host", is what gets it refused.
  auto mine = s.seal(SignalMessage(protocol::signal::Answer{"viewer", "s1", "v=0"}));
  ASSERT_TRUE(mine);
  EXPECT_FALSE(s.open(*mine));
}

TEST(Open, ARefusedMessageDoesNotUseUpItsNumber) {
  auto s = security();
  // Sender and session are checked before the number is marked as seen, so number 3 is still free
  // for the valid message at the end.
  EXPECT_FALSE(s.open(host_envelope(3, answer("host", "s2"))));
  EXPECT_FALSE(s.open(host_envelope(3, answer("viewer"))));
  EXPECT_TRUE(s.open(host_envelope(3)));
}

// The host agent's key state opens the viewer's hello (with a ticket from
// the development issuer) and offer; the viewer opens the host's answers.
TEST(HostAgent, OpensTheViewersEnvelopesAndSealsOnesTheViewerOpens) {
  // The ticket below comes from the development issuer, which the host side accepts only in a
  // build with those keys.
  if (!signaling::development_keys()) GTEST_SKIP() << "needs a build with QS_DEVELOPMENT_KEYS";
  constexpr std::string_view kToken = "agent-token-7f3a";
  constexpr std::uint64_t kNow = 1'700'000'000;
  const Key key = local_services::random_session_key();
  const std::string ticket =
      local_services::issue_ticket(kToken, local_services::TicketFields{1, "device-1", "s1", kNow + 60, key});
  auto s = security(test_grant(key, ticket));
  // The host state knows only the agent token and the device. It gets the session key from the
  // ticket in the hello, so the hello must be opened before the offer, which carries no ticket.
  host::agent::HostSecurity host(as_bytes(kToken), "device-1");

  auto h = s.seal(hello());
  ASSERT_TRUE(h);
  auto opened = host::agent::open(host, *h, kNow);
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(*opened, hello());
  auto o = s.seal(offer());
  ASSERT_TRUE(o);
  auto opened_offer = host::agent::open(host, *o, kNow);
  ASSERT_TRUE(opened_offer) << opened_offer.error().to_string();
  EXPECT_EQ(*opened_offer, offer());
  // A replayed offer is refused by the host too.
  EXPECT_FALSE(host::agent::open(host, *o, kNow));

  for (int i = 0; i < 3; ++i) {
    auto a = host::agent::seal(host, answer());
    ASSERT_TRUE(a);
    auto m = s.open(*a);
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(*m, answer());
  }
  // The host's three answers carried the numbers 1 to 3. The viewer's own seals above left this
  // window alone, since it tracks received numbers only.
  EXPECT_EQ(s.window().highest, 3u);
}

JsonValue run_check(const std::string& mode, const JsonValue& request) {
  return qs::test::run_crypto_check(QS_SOURCE_DIR, mode, request);
}

// python3-cryptography opens the viewer's envelopes, and seals one (number
// 1, a message from the host) that the viewer opens.
TEST(PythonCryptography, OpensOursAndSealsOneWeOpen) {
  const Key key = test_key();
  auto s = security();
  for (const SignalMessage& m : {hello(), offer()}) {
    // The next number is read before sealing, so that the exact plaintext can be rebuilt for the
    // comparison below.
    const std::uint64_t seq = signal::SENT.load() + 1;
    auto env = s.seal(m);
    ASSERT_TRUE(env);
    JsonValue back = run_check("open", {{"sessionKey", base64_encode(key)}, {"envelope", *env}});
    ASSERT_TRUE(back.is_object());
    EXPECT_EQ(back["plaintext"].get<std::string>(), signaling::payload_text(seq, m));
  }

  // The ü and the line breaks check that text outside plain ASCII survives, however the script
  // writes it as JSON.
  const SignalMessage from_host(protocol::signal::Answer{"host", "s1", "v=0\r\na=x:ü\r\n"});
  JsonValue message;
  from_host.serialize(message);
  // The script's sealing mode also issues a ticket; its fields are filler.
  JsonValue req = {{"agentToken", "t"},
                   {"context", std::string(signaling::ticket_key_context())},
                   {"issuerSeed", std::string(local_services::kDevelopmentIssuerSeed)},
                   {"deviceId", "d"},
                   {"sessionId", "s1"},
                   {"expiresAt", 1},
                   {"sessionKey", base64_encode(key)},
                   {"message", message}};
  // Despite the name of the mode, the message inside comes from the host, which is why the viewer
  // can accept it.
  JsonValue issued = run_check("viewer-hello", req);
  ASSERT_TRUE(issued.is_object());
  // The script's number 1 is still free: this state has sealed two envelopes but opened none.
  auto opened = s.open(issued["envelope"]);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, from_host);
}

}  // namespace
}  // namespace qs::viewer
