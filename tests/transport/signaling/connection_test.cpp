// The realtime connection task against the loopback stand-in, on the
// virtual clock: join, heartbeats, dispatch, back-off, TLS, silence, and the
// two queues full at once.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <fstream>
#include <sstream>

#include "base/log.h"
#include "transport/signaling/connection.h"
#include "tests/transport/signaling/log_capture.h"
#include "tools/local-services/realtime_service.h"
#include "transport/signaling/frames.h"

namespace qs::signaling {
namespace {

using local_services::RealtimeService;
using namespace std::chrono_literals;
using protocol::JsonValue;

using testing::log_sink;

// Reads from the realtime folder of the fixtures. A file that can't be opened gives an empty
// string.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QS_FIXTURES) + "/realtime/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs one connection task between a loopback service and two queues, with the test playing the
// agent at their other ends. Protocol time moves only through clock_, while sockets and the
// runtime's threads work in real time. So a test waits for the effect of one step before it takes
// the next; advancing the clock too early would let a timer start from a later moment.
class Connection : public ::testing::Test {
 protected:
  // The log sink outlives a single test, so the count taken here marks where this test's lines
  // begin.
  void SetUp() override { log_from_ = log_sink().lines().size(); }
  // The order matters: first the queue ends go, then the open connections, then the clock moves
  // until the task has ended, and only then the runtime stops.
  void TearDown() override {
    out_tx_.reset();
    in_rx_ = {};
    // Let the task see its queues gone and end before the clock goes.
    if (svc_) svc_->drop_all();
    // At most 40 rounds, about 200 ms of real time. Each moves the clock 30 s, the longest
    // back-off, so a waiting task wakes in the first round it can; the short sleep gives its
    // threads time to run.
    for (int i = 0; i < 40 && !task_ended_->load(); ++i) {
      clock_.advance(30s);
      std::this_thread::sleep_for(5ms);
    }
    rt_.stop();
  }

  // Overwrites any clock in the options, so that the service and the task share one time. Settings
  // such as set_handshake have to follow this call and come before start_task.
  void start_service(local_services::RealtimeOptions o = {}) {
    o.clock = &clock_;
    svc_ = std::move(*RealtimeService::start(std::move(o)));
  }

  // Call start_service first even when a url is given: value_or evaluates its argument either way,
  // so svc_->base_url() is read in both cases.
  void start_task(ConnectionOptions opts = {}, std::optional<std::string> url = std::nullopt) {
    opts.clock = &clock_;
    // Each queue is split: the task gets the receiving end of the outgoing one and the sending end
    // of the incoming one, and the test keeps the others.
    auto [otx, orx] = channel<JsonValue>(kQueueRoom);
    auto [itx, irx] = channel<JsonValue>(kQueueRoom);
    out_tx_ = std::move(otx);
    in_rx_ = std::move(irx);
    ConnectionLink link{"realtime:chan-1", {url.value_or(svc_->base_url()), "anon-key"}, std::move(orx),
                        std::move(itx), ready_, std::move(opts), std::nullopt};
    // The handler holds its own reference to the flag instead of this, so it stays valid whenever
    // the task ends.
    auto ended = task_ended_;
    // The runtime has two threads; the strand keeps the steps of this task from running at the
    // same time. The handler sets the flag after an exception as well as after a normal end.
    asio::co_spawn(asio::make_strand(rt_.executor()), run(std::move(link)),
                   [ended](std::exception_ptr) { ended->store(true); });
  }

  std::vector<std::string> log_lines() const {
    auto all = log_sink().lines();
    // The min keeps the start within the list: should the sink hold fewer lines than were counted
    // in SetUp, the result is empty.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(log_from_, all.size())), all.end()};
  }
  bool logged(const std::string& text) const {
    for (auto& l : log_lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Counts lines, not occurrences: a line that has the text twice adds one.
  std::size_t count_logged(const std::string& text) const {
    std::size_t n = 0;
    for (auto& l : log_lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  bool wait(const std::function<bool()>& f) { return svc_->wait_until(f); }
  bool wait_logged(const std::string& text) { return wait([&] { return logged(text); }); }
  bool wait_frames(std::size_t n) { return wait([&] { return svc_->frames().size() >= n; }); }
  bool wait_ready() { return wait([&] { return ready_->load(); }); }
  // The reconnect loop logs before it starts its wait: advancing the clock
  // in between would move the wait's deadline along.
  bool wait_backoff(Duration d) {
    // The deadline must match exactly: with the clock at T, wait_backoff(4s) holds once the
    // nearest timer is due at T + 4 s. An earlier timer of any kind would keep it false.
    return wait([&] { return clock_.pending_timers() > 0 && clock_.next_deadline() == clock_.now() + d; });
  }
  // at() throws when the frame has not arrived, so wait_frames(i + 1) belongs before it.
  std::string frame(std::size_t i) { return svc_->frames().at(i).text; }
  JsonValue frame_value(std::size_t i) { return *protocol::parse_value(frame(i)); }

  std::optional<JsonValue> recv_incoming() {
    // Blocks the test thread until the queue answers, so call it only when a message is due. The
    // closure owns what the coroutine uses and lives to the end of this expression, which is after
    // block_on has returned.
    return rt_.block_on([this]() -> Task<std::optional<JsonValue>> { co_return co_await in_rx_.recv(); }());
  }
  void send_outgoing(JsonValue v) {
    // v is moved into the closure, and mutable lets the coroutine move it on into the queue. With
    // the queue full this blocks until the task takes something out.
    rt_.block_on([this, v = std::move(v)]() mutable -> Task<bool> { co_return co_await out_tx_.send(std::move(v)); }());
  }

  // Declared first and so destroyed last: the service and the task are given its address.
  VirtualClock clock_;
  Runtime rt_{2};
  std::unique_ptr<RealtimeService> svc_;
  Sender<JsonValue> out_tx_;
  Receiver<JsonValue> in_rx_;
  // Written by the task on a runtime thread and read by the test, hence atomic; shared so that the
  // task's copy stays valid on its own.
  std::shared_ptr<std::atomic<bool>> ready_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> task_ended_ = std::make_shared<std::atomic<bool>>(false);
  std::size_t log_from_ = 0;
};

// n tells messages apart, so tests can check order and loss.
JsonValue envelope(int n) { return JsonValue{{"type", "secure"}, {"n", n}}; }

TEST_F(Connection, JoinsAndBeatsEvery25SecondsWithRisingRefs) {
  start_service();
  start_task();
  ASSERT_TRUE(wait_frames(1));
  EXPECT_EQ(frame(0), join_frame("realtime:chan-1", "anon-key", 1));
  EXPECT_EQ(svc_->targets().at(0), "/realtime/v1/websocket?apikey=anon-key&vsn=1.0.0");
  ASSERT_TRUE(wait_ready());
  EXPECT_TRUE(wait_logged("INFO signaling channel joined: realtime:chan-1"));

  // One millisecond before the first beat. The next frame has to be the signal, which shows that
  // no heartbeat went early, and the beat still comes at 25 s, so sending does not put it off.
  clock_.advance(25s - 1ms);
  send_outgoing(envelope(1));
  ASSERT_TRUE(wait_frames(2));
  EXPECT_EQ(frame(1), broadcast_frame("realtime:chan-1", envelope(1), 2));
  clock_.advance(1ms);
  ASSERT_TRUE(wait_frames(3));
  // All kinds of frame draw on one counter: join 1, broadcast 2, heartbeats 3 and 4.
  EXPECT_EQ(frame(2), heartbeat_frame(3));
  clock_.advance(25s);
  ASSERT_TRUE(wait_frames(4));
  EXPECT_EQ(frame(3), heartbeat_frame(4));
  EXPECT_EQ(svc_->frames().size(), 4u);
}

TEST_F(Connection, SignalsTakenBeforeTheJoinReplyAreDroppedWithAWarning) {
  start_service();
  svc_->set_answer_joins(false);
  start_task();
  send_outgoing(envelope(1));
  send_outgoing(envelope(2));
  // The task empties the queue even before it has joined, so the agent never stalls on it; the
  // signals are dropped and not held for later.
  ASSERT_TRUE(wait([&] { return count_logged("WARN dropping signal sent before the channel was joined") == 2; }));
  clock_.advance(25s);
  ASSERT_TRUE(wait_frames(2));
  // Ref 2 follows the join's 1, so the dropped signals used up no refs. Heartbeats run without a
  // join reply.
  EXPECT_EQ(frame(1), heartbeat_frame(2));  // nothing was written for the dropped signals
  EXPECT_FALSE(ready_->load());
}

TEST_F(Connection, FramesOverTheLimitAreIgnoredEvenAsAValidReply) {
  start_service();
  svc_->set_answer_joins(false);
  start_task();
  ASSERT_TRUE(wait_frames(1));
  std::string reply = R"({"event":"phx_reply","topic":"realtime:chan-1","payload":{"status":"ok"},"ref":"1"})";
  // JSON allows spaces after the value, so the reply stays valid and only its length, one byte
  // over the limit, can make it fail.
  svc_->send_text(reply + std::string(kMaxFrameTextBytes + 1 - reply.size(), ' '));
  svc_->send_text("not json");
  svc_->send_text(R"({"event":"phx_reply","topic":"phoenix","payload":{"status":"ok"}})");
  svc_->send_text(R"({"event":"mystery\n","topic":"x"})");
  // Frames arrive in order, so this line in the log means the ones before it were dealt with, and
  // the check on ready_ below can't pass too early. The newline in the event name is logged as a
  // backslash and an n.
  ASSERT_TRUE(wait_logged("DEBUG unhandled realtime event mystery\\n"));
  EXPECT_FALSE(ready_->load());
  // The same reply padded to exactly the limit is accepted.
  svc_->send_text(reply + std::string(kMaxFrameTextBytes - reply.size(), ' '));
  EXPECT_TRUE(wait_ready());
}

TEST_F(Connection, ForwardsSignalBroadcastsAndAnswersPings) {
  start_service();
  start_task();
  ASSERT_TRUE(wait_ready());
  // Of the three broadcasts, the one with event "other" is skipped. The second passes although its
  // topic is foreign, so the topic is not compared, and the third has no payload and arrives as
  // null.
  svc_->send_text(service_frame("realtime:chan-1", "broadcast",
                                {{"type", "broadcast"}, {"event", "other"}, {"payload", envelope(0)}}, nullptr));
  svc_->send_text(service_frame("elsewhere", "broadcast",
                                {{"type", "broadcast"}, {"event", "signal"}, {"payload", envelope(1)}}, nullptr));
  svc_->send_text(service_frame("realtime:chan-1", "broadcast", {{"type", "broadcast"}, {"event", "signal"}}, nullptr));
  svc_->send_ping("abc");
  EXPECT_EQ(recv_incoming(), envelope(1));
  EXPECT_EQ(recv_incoming(), JsonValue());
  EXPECT_TRUE(wait([&] { return svc_->pongs() == std::vector<std::string>{"abc"}; }));
  EXPECT_EQ(in_rx_.size(), 0u);
}

TEST_F(Connection, BackOffDoublesToThirtySecondsAcrossFailedAttempts) {
  start_service();
  svc_->set_handshake(RealtimeService::Handshake::refuse);
  start_task();
  // Doubling would give 32 after 16, so the wait is held at 30 from there on.
  const int delays[] = {1, 2, 4, 8, 16, 30, 30, 30, 30};
  for (std::size_t k = 0; k < std::size(delays); ++k) {
    const std::string line = fmt::format("; retrying in {}s", delays[k]);
    ASSERT_TRUE(wait([&] { return count_logged("WARN signaling error: websocket connect failed: ") == k + 1; })) << k;
    EXPECT_TRUE(logged(line)) << k;
    ASSERT_TRUE(wait_backoff(std::chrono::seconds(delays[k]))) << k;
    clock_.advance(std::chrono::seconds(delays[k]) - 1ms);
    // Real time for a premature attempt to show up; without it the check below could pass before
    // the task had run.
    std::this_thread::sleep_for(20ms);
    // Attempt k + 1 has failed, and the next may start only when the last millisecond has passed.
    EXPECT_EQ(svc_->connect_times().size(), k + 1) << k;
    clock_.advance(1ms);
    ASSERT_TRUE(wait([&] { return svc_->connect_times().size() == k + 2; })) << k;
  }
  EXPECT_FALSE(ready_->load());
}

TEST_F(Connection, ServerClosesAndErrorsReconnectWithBackOffResetOnlyByACleanEnd) {
  start_service();
  start_task();
  ASSERT_TRUE(wait_ready());
  svc_->send_text(R"({"event":"phx_close","topic":"anything","payload":{"why":"x"}})");
  ASSERT_TRUE(wait_logged(R"(WARN signaling error: channel closed by server: {"why":"x"}; retrying in 1s)"));
  EXPECT_FALSE(ready_->load());
  ASSERT_TRUE(wait_backoff(1s));
  clock_.advance(1s);
  ASSERT_TRUE(wait_ready());
  EXPECT_EQ(svc_->connect_times().size(), 2u);
  // A join reply after the join is ignored, also a rejecting one.
  svc_->send_text(R"({"event":"phx_reply","topic":"realtime:chan-1","payload":{"status":"error"}})");
  svc_->send_text(R"({"event":"phx_error","topic":"realtime:chan-1"})");
  // The wait is 2 s although a join succeeded in between: joining does not reset the back-off. The
  // frame had no payload, which is logged as null.
  ASSERT_TRUE(wait_logged("WARN signaling error: channel closed by server: null; retrying in 2s"));
  ASSERT_TRUE(wait_backoff(2s));
  clock_.advance(2s);
  ASSERT_TRUE(wait_ready());
  svc_->close_all();
  ASSERT_TRUE(wait_logged("INFO signaling connection closed; reconnecting"));
  // A normal close by the server does reset it: 1 s again after the 2 s before.
  ASSERT_TRUE(wait_backoff(1s));
  clock_.advance(1s);
  ASSERT_TRUE(wait([&] { return svc_->connect_times().size() == 4; }));
}

TEST_F(Connection, RejectedJoinFailsTheConnection) {
  start_service();
  svc_->set_join_reply("error", JsonValue{{"reason", "no\nway"}});
  start_task();
  // The newline is escaped twice, once as \n when the payload is written as JSON and again when
  // the log escapes that backslash. The raw string therefore shows two backslashes.
  ASSERT_TRUE(wait_logged(R"(WARN signaling error: channel join rejected: {"reason":"no\\nway"}; retrying in 1s)"));
  EXPECT_FALSE(ready_->load());
}

TEST_F(Connection, DroppedTcpIsAReadFailure) {
  start_service();
  start_task();
  ASSERT_TRUE(wait_ready());
  svc_->drop_all();
  // A dropped connection may show up as a read error or as a plain end, so either message is
  // accepted.
  ASSERT_TRUE(wait([&] {
    return logged("WARN signaling error: websocket read failed") || logged("signaling connection closed");
  }));
  EXPECT_FALSE(ready_->load());
}

TEST_F(Connection, SilentHandshakeTimesOut) {
  start_service();
  svc_->set_handshake(RealtimeService::Handshake::silent);
  start_task();
  // The clock may move only when the attempt is under way, or the 30 s would pass before the
  // time-out had begun.
  ASSERT_TRUE(wait([&] { return svc_->connect_times().size() == 1; }));
  clock_.advance(30s);
  ASSERT_TRUE(wait_logged("WARN signaling error: websocket connect failed: timed out; retrying in 1s"));
}

TEST_F(Connection, SilentServerAfterJoinIsTreatedAsLost) {
  start_service();
  svc_->set_reply_heartbeats(false);
  start_task();
  ASSERT_TRUE(wait_ready());
  // The join reply at 0 s is the last thing received. Beats go out at 25 s and 50 s unanswered,
  // and at 75 s the connection counts as lost. Waiting for each beat lets the task set its next
  // timer before the clock moves on.
  for (std::size_t beat = 1; beat <= 2; ++beat) {
    clock_.advance(25s);
    ASSERT_TRUE(wait_frames(1 + beat));
  }
  EXPECT_TRUE(ready_->load());
  clock_.advance(25s);
  ASSERT_TRUE(wait_logged("WARN signaling error: websocket read failed: nothing received for 75s; retrying in 1s"));
  EXPECT_FALSE(ready_->load());
}

TEST_F(Connection, TlsWithTheTestRootJoins) {
  // The service presents this certificate, and the client can verify it only through the test root
  // passed in extra_pem.
  start_service({local_services::TlsIdentity{fixture("server.pem"), fixture("server.key")}});
  ConnectionOptions opts;
  opts.roots.extra_pem = fixture("ca.pem");
  start_task(opts);
  EXPECT_TRUE(wait_ready());
}

TEST_F(Connection, TlsWithAnUnknownRootIsRefused) {
  start_service({local_services::TlsIdentity{fixture("server.pem"), fixture("server.key")}});
  ConnectionOptions opts;
  // Same service, but the extra root did not sign its certificate, so the handshake must fail
  // before any join.
  opts.roots.extra_pem = fixture("other-ca.pem");
  start_task(opts);
  ASSERT_TRUE(wait_logged("WARN signaling error: websocket connect failed: certificate verify failed"));
  EXPECT_GT(builtin_root_count(), 100);
}

TEST_F(Connection, PlainWebSocketToARemoteHostIsRefusedWithoutTheKey) {
  start_service();
  start_task({}, "http://realtime.example.com");
  ASSERT_TRUE(wait_logged(
      "WARN signaling error: invalid realtime URL: plain ws is allowed only to a loopback host; retrying in 1s"));
  // The key travels in the query of the WebSocket address, so an error that quoted the address
  // would put it in the log.
  EXPECT_FALSE(logged("anon-key"));
}

// The agent side waits for room in the outgoing queue while the service
// floods the incoming one: neither wait may block the other.
TEST_F(Connection, BothQueuesFullDoNotWaitOnEachOther) {
  start_service();
  start_task();
  ASSERT_TRUE(wait_ready());
  constexpr int kCount = 100;
  for (int i = 0; i < kCount; ++i)
    svc_->send_text(service_frame("realtime:chan-1", "broadcast",
                                  {{"type", "broadcast"}, {"event", "signal"}, {"payload", envelope(i)}}, nullptr));
  // The agent reads nothing yet, so the queue fills up and the task is left holding a message it
  // can't deliver. This needs kQueueRoom to be no larger than kCount.
  ASSERT_TRUE(wait([&] { return in_rx_.size() == kQueueRoom; }));
  // If the task waited only for room in the incoming queue, these sends would fill the outgoing
  // one and block here for good.
  for (int i = 0; i < kCount; ++i) send_outgoing(envelope(1000 + i));
  ASSERT_TRUE(wait_frames(1 + kCount));
  // Frame 0 is the join, so the signals start at 1. The clock stands still, so no heartbeat falls
  // between them.
  for (int i = 0; i < kCount; ++i)
    EXPECT_EQ(frame_value(1 + i)["payload"]["payload"], envelope(1000 + i)) << i;
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(recv_incoming(), envelope(i)) << i;
}

TEST_F(Connection, EndsOnceTheAgentSideIsGone) {
  start_service();
  start_task();
  ASSERT_TRUE(wait_ready());
  // Only the receiving end goes; the task finds out when it tries to hand over the next signal,
  // which is why one is sent below.
  in_rx_ = {};
  svc_->send_text(service_frame("realtime:chan-1", "broadcast",
                                {{"type", "broadcast"}, {"event", "signal"}, {"payload", envelope(1)}}, nullptr));
  ASSERT_TRUE(wait([&] { return task_ended_->load(); }));
  // The log line is the one for any clean end, but no second connection follows it.
  EXPECT_TRUE(logged("INFO signaling connection closed; reconnecting"));
  EXPECT_EQ(svc_->connect_times().size(), 1u);
}

}  // namespace
}  // namespace qs::signaling
