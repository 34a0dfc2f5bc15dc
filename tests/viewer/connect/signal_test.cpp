// Realtime signalling against the loopback realtime stand-in (plain and
// TLS) on the virtual clock: the WebSocket address, the join, the frame
// numbering, heartbeats, what ends the channel loop, what it ignores, the
// shared sealing state of a reopened channel, and the limits on connecting
// and on message sizes.
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include <fstream>
#include <future>
#include <sstream>

#include "base/encoding.h"
#include "tests/transport/signaling/log_capture.h"
#include "tools/local-services/realtime_service.h"
#include "transport/signaling/envelope.h"
#include "viewer/connect/signal.h"

namespace qs::viewer {
namespace {

using local_services::RealtimeService;
using namespace std::chrono_literals;
using protocol::JsonValue;
using protocol::SignalMessage;
using signaling::Key;
using signaling::testing::log_sink;

// The stream is not checked, so a file that cannot be opened gives an empty string.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QS_FIXTURES) + "/realtime/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Bytes count up from 3, so the key is the same on each call. session() hands it to the viewer in
// base64, while host_signal() and sealed_seq() use it directly to play the other end.
Key test_key() {
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i + 3);
  return k;
}

// Sender "host" and session "s1" match the grant built by session(), so a channel delivers this
// message; offer() and bye() carry "viewer" as the sender, as messages going out.
SignalMessage answer(std::string sdp = "v=0") { return SignalMessage(protocol::signal::Answer{"host", "s1", std::move(sdp)}); }
SignalMessage offer() { return SignalMessage(protocol::signal::Offer{"viewer", "s1", "v=0"}); }
SignalMessage bye() { return SignalMessage(protocol::signal::Bye{"viewer", "s1"}); }

struct AddressCase {
  std::string url;
  bool secure;
  std::string target;
};

// The key "k&y" must come out as k%26y, or its ampersand would split the query in two. In the last
// case /some/path gives way to the fixed path, while x=1 stays in front of the key.
TEST(WebSocketAddress, SchemePathAndQuery) {
  const std::vector<AddressCase> cases = {
      {"http://127.0.0.1:4000", false, "/realtime/v1/websocket?apikey=k%26y&vsn=1.0.0"},
      {"https://127.0.0.1:4000", true, "/realtime/v1/websocket?apikey=k%26y&vsn=1.0.0"},
      {"ws://127.0.0.1:4000", true, "/realtime/v1/websocket?apikey=k%26y&vsn=1.0.0"},
      {"wss://127.0.0.1:4000", true, "/realtime/v1/websocket?apikey=k%26y&vsn=1.0.0"},
      {"http://localhost:4000/some/path?x=1", false, "/realtime/v1/websocket?x=1&apikey=k%26y&vsn=1.0.0"},
  };
  for (const auto& c : cases) {
    auto a = signaling::websocket_address(c.url, "k&y");
    ASSERT_TRUE(a) << c.url;
    EXPECT_EQ(a->secure, c.secure) << c.url;
    EXPECT_EQ(a->target, c.target) << c.url;
  }
}

// A plain URL to another machine and a text that is no URL get the same error, and the key passed
// in must not show up even in the longer to_string() form.
TEST(WebSocketAddress, PlainOnlyToLoopbackAndNoKeyInTheError) {
  for (std::string url : {"http://example.com", "http://10.0.0.1:80", "not a url"}) {
    auto a = signaling::websocket_address(url, "secret-key");
    ASSERT_FALSE(a) << url;
    EXPECT_EQ(a.error().text(), "invalid realtime URL");
    EXPECT_EQ(a.error().to_string().find("secret-key"), std::string::npos);
  }
}

// Each test starts the service itself, since many need options or a changed behaviour before the
// first connection. Viewer and service share one virtual clock, so timeouts and heartbeats come
// only when a test advances it.
class Realtime : public ::testing::Test {
 protected:
  // Remembers how many lines the sink already holds, so that log_lines() and count_logged() see
  // only those of this test.
  void SetUp() override { log_from_ = log_sink().lines().size(); }
  void TearDown() override {
    // Null when a test has reset the service, as ConnectFailuresNameNoAddress does.
    if (svc_) svc_->drop_all();
    rt_.stop();
  }

  // May be called again within a test: the new service then replaces the old one, which the loops
  // over several cases use for a fresh start each round.
  void start_service(local_services::RealtimeOptions o = {}) {
    o.clock = &clock_;
    svc_ = std::move(*RealtimeService::start(std::move(o)));
  }

  // Without a URL the service must be running, since its address is read here.
  Session session(std::optional<std::string> url = std::nullopt) {
    Grant g;
    g.device = "device-1";
    g.session = "s1";
    g.channel = "chan-1";
    g.ticket = "ticket-1";
    g.key = base64_encode(test_key());
    g.realtime = {url ? *url : svc_->base_url(), "anon-key"};
    // Made once per test and then reused, so all sessions built here share one numbering and one
    // replay window. It has to come before the return, which moves the grant away.
    if (!security_) security_ = std::make_shared<SharedSecurity>(std::move(*ViewerSecurity::create(g)));
    return Session{std::move(g), security_};
  }

  // Returns at once with a future, so a test can send frames or advance the clock while the open
  // is still under way. The completion handler holds the promise and so keeps it alive after this
  // function has returned.
  std::future<Result<Signaling>> start_open(Session s, signal::Options o = {}) {
    o.clock = &clock_;
    auto done = std::make_shared<std::promise<Result<Signaling>>>();
    auto fut = done->get_future();
    asio::co_spawn(rt_.executor(), signal::open(std::move(s), std::move(o)),
                   [done](std::exception_ptr, Result<Signaling> r) { done->set_value(std::move(r)); });
    return fut;
  }
  // Blocks until the join is done, so it suits only a service that answers joins by itself.
  Signaling open_ok(signal::Options o = {}) {
    auto r = start_open(session(), std::move(o)).get();
    EXPECT_TRUE(r) << r.error().to_string();
    return std::move(*r);
  }
  // Waits until the join (or the connection) armed its timer, then lets
  // `d` pass.
  void advance_when_armed(Duration d) {
    // A timer armed after the advance would count from the later time and, with the clock standing
    // still again, would not fire.
    ASSERT_TRUE(svc_->wait_until([&] { return clock_.pending_timers() > 0; }));
    clock_.advance(d);
  }

  std::vector<std::string> log_lines() const {
    auto all = log_sink().lines();
    // The min keeps the start inside the list should the sink hold fewer lines than at SetUp.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(log_from_, all.size())), all.end()};
  }
  // Counts lines, not occurrences: a line holding the text twice adds one.
  std::size_t count_logged(const std::string& text) const {
    std::size_t n = 0;
    for (auto& l : log_lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  bool wait(const std::function<bool()>& f) { return svc_->wait_until(f); }
  // Frames of all sockets land in one list, the join included, so after one join and one signal
  // the count is 2 and the signal has index 1.
  bool wait_frames(std::size_t n) { return wait([&] { return svc_->frames().size() >= n; }); }
  // at() throws for a frame that has not come yet, so call wait_frames(i + 1) first.
  std::string frame(std::size_t i) { return svc_->frames().at(i).text; }
  JsonValue frame_value(std::size_t i) { return *protocol::parse_value(frame(i)); }
  // The number inside the envelope of a recorded signal frame.
  std::uint64_t sealed_seq(std::size_t i) {
    // The outer payload belongs to the frame, the inner one to the broadcast. Opening with the
    // bare key leaves the replay window in security_ untouched.
    auto env = signaling::read_envelope(frame_value(i)["payload"]["payload"]);
    EXPECT_TRUE(env);
    auto p = signaling::open_sealed(signaling::Aes256Gcm(test_key()), *env);
    EXPECT_TRUE(p);
    return p ? p->seq : 0;
  }

  // The caller picks the number, so a test can repeat one to make a replay.
  std::string host_signal(std::uint64_t seq, const SignalMessage& m = answer()) {
    auto env = signaling::seal_envelope(signaling::Aes256Gcm(test_key()), "s1", seq, m);
    return signaling::service_frame("realtime:chan-1", "broadcast",
                                    {{"type", "broadcast"}, {"event", "signal"}, {"payload", *env}}, nullptr);
  }

  std::optional<SignalMessage> recv(Signaling& s) {
    // The closure is a temporary that lives until block_on() has returned, so the coroutine's
    // captured reference stays valid. An empty result means that incoming has ended.
    return rt_.block_on([&]() -> Task<std::optional<SignalMessage>> { co_return co_await s.incoming.recv(); }());
  }

  // Declared first and so destroyed last: the service and the opened channels hold its address.
  VirtualClock clock_;
  Runtime rt_{2};
  std::unique_ptr<RealtimeService> svc_;
  std::shared_ptr<SharedSecurity> security_;
  std::size_t log_from_ = 0;
};

// Signals and heartbeats draw on one counter: the offer sent at 24.999 s takes "3", the heartbeat
// at 25 s takes "4" and the one at 50 s takes "5".
TEST_F(Realtime, JoinsWithRefOneThenNumbersFromThreeWithHeartbeatsEvery25Seconds) {
  start_service();
  auto sig = open_ok();
  ASSERT_TRUE(wait_frames(1));
  EXPECT_EQ(frame(0),
            R"({"event":"phx_join","payload":{"access_token":"anon-key","config":{"broadcast":{"ack":false,"self":false},)"
            R"("postgres_changes":[],"presence":{"key":""}}},"ref":"1","topic":"realtime:chan-1"})");
  EXPECT_EQ(svc_->targets().at(0), "/realtime/v1/websocket?apikey=anon-key&vsn=1.0.0");
  EXPECT_EQ(count_logged("signaling joined realtime:chan-1"), 1u);

  // The heartbeat timer must be armed before the clock moves, or its 25 seconds would start late.
  ASSERT_TRUE(wait([&] { return clock_.pending_timers() > 0; }));
  clock_.advance(25s - 1ms);
  ASSERT_TRUE(sig.outgoing.send(offer()));
  ASSERT_TRUE(wait_frames(2));
  EXPECT_EQ(frame_value(1)["ref"], "3");
  EXPECT_EQ(frame_value(1)["event"], "broadcast");
  EXPECT_EQ(frame_value(1)["payload"]["event"], "signal");
  EXPECT_EQ(frame_value(1)["payload"]["type"], "broadcast");
  // The grant holds a ticket, but the envelope of an offer must not carry one.
  EXPECT_FALSE(frame_value(1)["payload"]["payload"].contains("ticket"));
  EXPECT_EQ(svc_->frames().size(), 2u);  // no heartbeat within 25 s
  clock_.advance(1ms);
  ASSERT_TRUE(wait_frames(3));
  EXPECT_EQ(frame(2), R"({"event":"heartbeat","payload":{},"ref":"4","topic":"phoenix"})");
  clock_.advance(25s);
  ASSERT_TRUE(wait_frames(4));
  EXPECT_EQ(frame_value(3)["ref"], "5");
}

// Only the query of the given URL survives: region=eu leads the key pairs, while /base/path is
// replaced by the fixed path.
TEST_F(Realtime, OwnPathAndQueryKeptBeforeTheKeyPairs) {
  start_service();
  auto r = start_open(session(svc_->base_url() + "/base/path?region=eu")).get();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(svc_->targets().at(0), "/realtime/v1/websocket?region=eu&apikey=anon-key&vsn=1.0.0");
}

// Frames are handled in order, so once "second" has arrived all the earlier ones have been dealt
// with and the log can be counted without waiting. The signal from the wrong sender bears number 1
// and yet "first", also number 1, is delivered: a signal refused for its sender does not use up
// its number.
TEST_F(Realtime, DeliversTheHostsSignalsAndIgnoresEverythingElse) {
  start_service();
  auto sig = open_ok();
  svc_->send_text("not json");
  svc_->send_text(signaling::service_frame("realtime:chan-1", "broadcast",
                                           {{"type", "broadcast"}, {"event", "other"}, {"payload", 1}}, nullptr));
  svc_->send_text(R"({"event":"mystery\n\u001b[31m","topic":"x","payload":{},"ref":null})");
  svc_->send_text(host_signal(1, SignalMessage(protocol::signal::Answer{"viewer", "s1", "x"})));  // not from the host
  svc_->send_text(R"({"event":"presence_state","topic":"realtime:chan-1","payload":{},"ref":null})");
  svc_->send_text(host_signal(1, answer("first")));
  svc_->send_text(host_signal(1, answer("first")));  // a replay
  svc_->send_text(host_signal(2, answer("second")));
  auto a = recv(sig);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, answer("first"));
  auto b = recv(sig);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, answer("second"));
  EXPECT_GE(count_logged("ignoring a signal that is not for this session"), 2u);
  // The newline and the escape character in the event name are logged in escaped form, so a name
  // sent by the service cannot break the line or colour a terminal.
  EXPECT_EQ(count_logged("ignoring realtime event mystery\\n\\x1b[31m"), 1u);
  EXPECT_EQ(count_logged("WARN"), 0u);
}

TEST_F(Realtime, PingAnsweredWithItsData) {
  start_service();
  auto sig = open_ok();
  svc_->send_ping("abc");
  EXPECT_TRUE(wait([&] { return svc_->pongs() == std::vector<std::string>{"abc"}; }));
}

// The frame with ref "3" shows that the bye went out before the loop ended; after that the socket
// closes, sends fail and no warning is logged.
TEST_F(Realtime, ByeIsWrittenThenIncomingEnds) {
  start_service();
  auto sig = open_ok();
  ASSERT_TRUE(sig.outgoing.send(bye()));
  EXPECT_FALSE(recv(sig));
  ASSERT_TRUE(wait_frames(2));
  EXPECT_EQ(frame_value(1)["ref"], "3");
  EXPECT_TRUE(wait([&] { return svc_->open_sockets() == 0; }));
  EXPECT_FALSE(sig.outgoing.send(offer()));
  EXPECT_EQ(count_logged("signaling ended"), 0u);
}

TEST_F(Realtime, DroppingTheHandleEndsTheLoopQuietly) {
  start_service();
  {
    auto sig = open_ok();
    // Seeing one open socket first makes the later count of zero proof of a close.
    ASSERT_TRUE(wait([&] { return svc_->open_sockets() == 1; }));
  }
  EXPECT_TRUE(wait([&] { return svc_->open_sockets() == 0; }));
  EXPECT_EQ(count_logged("signaling ended"), 0u);
}

TEST_F(Realtime, ServiceClosingTheChannelEndsItWithAWarning) {
  for (std::string event : {"phx_close", "phx_error"}) {
    start_service();
    auto sig = open_ok();
    // The second round still sees the warning of the first, so each round compares with the count
    // taken before its own event.
    const std::size_t before = count_logged("WARN signaling ended: channel closed by server");
    svc_->send_text(signaling::service_frame("realtime:chan-1", event, JsonValue::object(), nullptr));
    EXPECT_FALSE(recv(sig)) << event;
    EXPECT_EQ(count_logged("WARN signaling ended: channel closed by server"), before + 1) << event;
    EXPECT_FALSE(sig.outgoing.send(offer()));
  }
}

// The service stays up after close_all(), so the second channel opens on it and is then ended by
// drop_all().
TEST_F(Realtime, SocketEndAndCloseEndTheLoopQuietly) {
  start_service();
  auto a = open_ok();
  svc_->close_all();
  EXPECT_FALSE(recv(a));
  auto b = open_ok();
  svc_->drop_all();
  EXPECT_FALSE(recv(b));
  EXPECT_EQ(count_logged("signaling ended"), 0u);
}

TEST_F(Realtime, AnOversizeMessageEndsTheChannelBeforeItIsParsed) {
  start_service();
  auto sig = open_ok();
  // Blanks alone are no JSON, and such text within the limit is merely ignored, so the end of the
  // channel shows that the size is judged first.
  svc_->send_text(std::string(signaling::kMaxFrameTextBytes + 1, ' '));
  EXPECT_FALSE(recv(sig));
  EXPECT_EQ(count_logged("WARN signaling ended: "), 1u);
}

TEST_F(Realtime, AFrameAtTheLimitIsRead) {
  start_service();
  auto sig = open_ok();
  const std::string f = host_signal(1);
  // Trailing blanks are valid after a JSON value, so they bring the frame to exactly the limit
  // without changing its meaning.
  svc_->send_text(f + std::string(signaling::kMaxFrameTextBytes - f.size(), ' '));
  auto m = recv(sig);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, answer());
}

struct RejectCase {
  std::string status;
  JsonValue response;
  std::string expected;
};

// Both "error" and "wait" count as a refusal, and a missing response prints as null. The newline
// and U+2028 in the last case must come out as escapes, which keeps the error on one line.
TEST_F(Realtime, RejectedJoinReportsTheResponseAsJson) {
  const std::vector<RejectCase> cases = {
      {"error", JsonValue{{"reason", "unmatched topic"}}, R"(channel join rejected: {"reason":"unmatched topic"})"},
      {"error", nullptr, "channel join rejected: null"},
      {"wait", JsonValue{{"r", "a\nb\u2028"}}, R"(channel join rejected: {"r":"a\nb\u2028"})"},
  };
  for (const auto& c : cases) {
    start_service();
    // Set before the open, because the service answers as soon as the join arrives.
    svc_->set_join_reply(c.status, c.response);
    auto r = start_open(session()).get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.expected);
  }
}

// The reply on another topic is skipped although its ref is "1", like the join's, and the later
// one on the right topic completes the join although its ref is "9": the topic decides, not the
// ref.
TEST_F(Realtime, OtherRepliesAndEarlyBroadcastsAreSkippedWithinTheTenSeconds) {
  start_service();
  svc_->set_answer_joins(false);
  auto fut = start_open(session());
  ASSERT_TRUE(wait_frames(1));
  svc_->send_text(R"({"event":"phx_reply","topic":"realtime:other","payload":{"status":"ok"},"ref":"1"})");
  svc_->send_text(host_signal(1));
  advance_when_armed(10s - 1ms);
  // These 50 ms are real time. They give the loop a chance to finish wrongly at 9.999 virtual
  // seconds.
  EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
  svc_->send_text(R"({"event":"phx_reply","topic":"realtime:chan-1","payload":{"status":"ok"},"ref":"9"})");
  auto r = fut.get();
  ASSERT_TRUE(r) << r.error().to_string();
}

TEST_F(Realtime, NoReplyInTenSeconds) {
  start_service();
  svc_->set_answer_joins(false);
  auto fut = start_open(session());
  // With the join already written, the ten seconds run against the reply and not against
  // connecting, which fails with a different text.
  ASSERT_TRUE(wait_frames(1));
  advance_when_armed(10s);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "the Quillstone service did not respond");
}

TEST_F(Realtime, ClosedBeforeTheReply) {
  start_service();
  svc_->set_answer_joins(false);
  auto fut = start_open(session());
  ASSERT_TRUE(wait_frames(1));
  // The join has arrived but is unanswered, so losing the socket must fail the open at once,
  // without the clock moving.
  svc_->drop_all();
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "signaling closed before the join completed");
}

TEST_F(Realtime, ASilentServerAtConnectTimesOut) {
  start_service();
  svc_->set_handshake(RealtimeService::Handshake::silent);
  auto fut = start_open(session());
  // No frame can be awaited here, since the WebSocket handshake is never answered; the recorded
  // connection is the only sign that the viewer got this far.
  ASSERT_TRUE(wait([&] { return svc_->connect_times().size() == 1; }));
  advance_when_armed(10s);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "could not connect to the Quillstone service: timed out");
}

TEST_F(Realtime, ConnectFailuresNameNoAddress) {
  start_service();
  // The address is kept before the service goes away. Its port then has no listener, so connecting
  // is refused at once; 111 is the Linux number for that.
  const std::string url = "http://127.0.0.1:" + std::to_string(svc_->port());
  svc_.reset();
  auto r = start_open(session(url)).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "could not connect to the Quillstone service: Connection refused (os error 111)");
  EXPECT_EQ(r.error().to_string().find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(r.error().to_string().find("anon-key"), std::string::npos);
}

TEST_F(Realtime, TlsWithTheTestRootJoinsAndAnUnknownRootIsRefused) {
  start_service({local_services::TlsIdentity{fixture("server.pem"), fixture("server.key")}});
  signal::Options good;
  good.roots.extra_pem = fixture("ca.pem");
  auto ok = start_open(session(), good).get();
  ASSERT_TRUE(ok) << ok.error().to_string();
  ASSERT_TRUE(ok->outgoing.send(offer()));
  ASSERT_TRUE(wait_frames(2));

  signal::Options bad;
  bad.roots.extra_pem = fixture("other-ca.pem");
  auto refused = start_open(session(), bad).get();
  ASSERT_FALSE(refused);
  // Compares text() alone, without the cause that to_string() can add.
  EXPECT_EQ(refused.error().text(), "could not connect to the Quillstone service");
}

// A reopened channel of the same session seals with the same state: its
// numbers go on, and a host envelope delivered on both channels opens once.
TEST_F(Realtime, AReopenedChannelSharesNumberingAndReplayWindow) {
  start_service();
  auto first = open_ok();
  ASSERT_TRUE(first.outgoing.send(offer()));
  ASSERT_TRUE(wait_frames(2));
  // Copying the session copies its pointer to the shared sealing state, which is what makes the
  // numbers go on.
  auto again = start_open(Session(*first.session)).get();
  ASSERT_TRUE(again) << again.error().to_string();
  ASSERT_TRUE(again->outgoing.send(offer()));
  // In order of arrival: join and offer of the first channel, then join and offer of the second.
  // The two offers are therefore frames 1 and 3.
  ASSERT_TRUE(wait_frames(4));
  EXPECT_EQ(sealed_seq(3), sealed_seq(1) + 1);
  EXPECT_EQ(frame_value(3)["ref"], "3");  // each loop numbers its own frames

  svc_->send_text(host_signal(1));  // reaches both sockets
  svc_->send_text(host_signal(2));
  // Both copies of each reached the loops; each number opened once in all.
  auto window_full = [&] {
    // The channel loops change the window on the runtime's threads, hence the lock.
    std::lock_guard lock(security_->mu);
    return security_->security.window().highest == 2 && security_->security.window().seen == 0b11u;
  };
  // Both numbers must have been opened before the senders are dropped, since dropping them ends
  // the loops and could leave an envelope unread.
  ASSERT_TRUE(wait(window_full));
  // Without senders the loops end, so each recv() below comes to an empty result once its queue is
  // drained.
  first.outgoing.reset();
  again->outgoing.reset();
  std::vector<SignalMessage> got;
  // Which channel opens which number depends on timing, so both are drained and only the total is
  // checked.
  for (auto* s : {&first, &*again})
    while (auto m = recv(*s)) got.push_back(*m);
  EXPECT_EQ(got.size(), 2u);
}

}  // namespace
}  // namespace qs::viewer
