/*
 * Drives a viewer window's Connection through connects, reconnects, disconnects and failures
 * without a real host. A ConnectionTest builds connections whose session start is fake_start, a
 * coroutine that records its call, sleeps on a virtual clock and then fails, throws or hands out a
 * controller. Tests alternate settle(), which lets the io_context run dry, with finish_starts(),
 * which moves the clock past the sleep, and so choose what happens while a start is under way.
 * Results are read from two sides: WindowSink holds what reached the window, FakeStart the calls
 * and the sessions' queues. Table tests at the end check how error chains become user texts.
 */
#include "viewer/session/connection.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cerrno>
#include <deque>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "tests/support/case_name.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/settle.h"
#include "tests/viewer/app/account_fixture.h"
#include "viewer/connect/security.h"
#include "viewer/connect/signal.h"

namespace qs::viewer {
namespace {

using namespace std::chrono_literals;
// Real time, handed to test::settle and test::advance, whereas kStartTime passes on the virtual
// clock only and costs the test no waiting.
constexpr auto kQuiet = 2ms;
// Shared by fake_start's sleep and finish_starts(). The two have to agree: with a shorter advance
// a start would still be asleep when its test looks for the session.
constexpr Duration kStartTime = 2s;

// The window's sink: records everything that reaches it.
class WindowSink final : public Sink {
 public:
  // Only the number of frames matters here, so the picture is dropped. The recorder takes its lock
  // in each method because the concurrent test runs the context on one thread while others call
  // connect().
  void frame(Frame) override {
    std::lock_guard lock(mu_);
    ++frames_;
  }
  void status(Status s) override {
    std::lock_guard lock(mu_);
    statuses_.push_back(std::move(s));
  }
  void control(const protocol::ControlMessage& m) override {
    std::lock_guard lock(mu_);
    controls_.push_back(m);
  }
  void connect_failed(std::string_view reason) override {
    std::lock_guard lock(mu_);
    failures_.emplace_back(reason);
  }

  int frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // Returns texts rather than Status values, so that a test can compare the whole history, in
  // order, with plain strings such as Ended("Host ended the session").
  std::vector<std::string> statuses() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& s : statuses_) out.push_back(debug_text(s));
    return out;
  }
  std::size_t control_count() const {
    std::lock_guard lock(mu_);
    return controls_.size();
  }
  std::vector<std::string> failures() const {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  mutable std::mutex mu_;
  int frames_ = 0;
  std::vector<Status> statuses_;
  std::vector<protocol::ControlMessage> controls_;
  std::vector<std::string> failures_;
};

// One call of the fake session start.
struct StartCall {
  // Grant and options are copies taken as the start was called. Comparing them with window_grant()
  // shows whether an attempt used the window's own grant or a fresh one.
  Grant grant;
  Options options;
  // The sink the connection made for this attempt, not the window itself. Tests push statuses and
  // frames into it to play the session's part, and see at the window what the connection let
  // through.
  std::shared_ptr<Sink> sink;
};

// A session start that takes kStartTime on the virtual clock, reports
// Connecting, and then either fails with the next scripted error or hands
// out a controller whose queues the test reads.
struct FakeStart {
  // A reference, so the clock has to outlive this object; the fixture declares its clock ahead of
  // `start` for that reason.
  VirtualClock& clock;
  std::vector<StartCall> calls;
  // One entry is used up per start that gets past its sleep, not per call. With {error, nullopt}
  // and two starts asleep, the first to wake fails and the second succeeds.
  std::deque<std::optional<Error>> script;  // none: succeed
  bool host_mute_supported = false;
  bool throws = false;
  // Holds the reading ends of the queues of successful starts, in the order they finished. A
  // failed or throwing start adds nothing, so an index here can differ from the one in `calls`.
  std::vector<session::Shared> sessions;
  bool instant = false;  // no start time

  std::optional<Error> next() {
    if (script.empty()) return std::nullopt;
    auto e = std::move(script.front());
    script.pop_front();
    return e;
  }
};

// The arguments are taken by value because the coroutine suspends at its sleep, when references
// into the caller could already dangle. The call is recorded and Connecting reported before that
// sleep, so a test can see a start that is still under way. `throws` is looked at before the
// script, so a throwing start uses up no script entry.
Task<Result<Controller>> fake_start(std::shared_ptr<FakeStart> f, Grant grant, Options options,
                                    std::shared_ptr<Sink> sink) {
  f->calls.push_back(StartCall{grant, options, sink});
  sink->status(Status::Connecting{});
  if (!f->instant) co_await sleep_for(f->clock, kStartTime);
  if (f->throws) throw std::runtime_error("start blew up");
  if (auto e = f->next()) co_return fail(std::move(*e));
  auto shared = session::make_shared_state(std::move(options), session::Start{1080, 8000, 60}, sink, nullptr);
  // Set before the controller is returned, so the value is already there when the connection hands
  // over and decides whether a mute change may be sent.
  shared.controller.quality->host_mute_supported.store(f->host_mute_supported);
  // Copied before `shared` is moved into the list. The copy points to the same `quality` object as
  // the stored one, which is how tests tell which session a connection is running.
  Controller c = shared.controller;
  f->sessions.push_back(std::move(shared));
  co_return c;
}

// The fixed session id and ticket let a test tell this grant from one the service issued. The
// ticket and key are plain words, so a test can search the log for them. The platform is a
// parameter because it decides whether gamepad input is forwarded.
Grant window_grant(std::string device = "pc-1", std::optional<HostPlatform> platform = HostPlatform::linux) {
  Grant g;
  g.device = std::move(device);
  g.name = "Desk";
  g.session = "11111111-2222-4333-8444-555555555555";
  g.channel = "channel-1";
  g.ticket = "ticket-secret";
  g.key = "key-secret";
  g.realtime = Realtime{"http://127.0.0.1:9", "anon"};
  g.platform = platform;
  return g;
}

// Looks without taking anything out. On a close_signal queue, 0 means the session was left running
// and 1 that it was told to end once.
std::size_t queued(Receiver<std::monostate>& r) { return r.size(); }

// Empties the queue as it reads: a second call returns only what was sent in between.
std::vector<protocol::ControlMessage> drain(Receiver<protocol::ControlMessage>& r) {
  std::vector<protocol::ControlMessage> out;
  while (auto m = r.try_recv()) out.push_back(std::move(*m));
  return out;
}

// A window's connection against the loopback account stand-in, with the
// fake session start on the virtual clock.
class ConnectionTest : public account::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    app->add_computer(pc("pc-1", "Desk", "linux"));
    (void)test::log_lines();
  }
  // Connections and the fake start's sessions refer to each other through
  // the attempts' sinks: closing and clearing lets them all go.
  void TearDown() override {
    for (auto& c : made) c->close();
    made.clear();
    start->sessions.clear();
    start->calls.clear();
    // Runs whatever the closing left queued on the context while the account fixture is still up;
    // its tear-down comes last.
    settle();
    AccountTest::TearDown();
  }

  std::shared_ptr<Connection> make(std::optional<Grant> grant = window_grant(),
                                   connection::GrantSource reconnect = {}) {
    // The lambda holds its own shared pointer and not the fixture, so the fake start stays alive
    // as long as a connection can still call it.
    auto f = start;
    connection::Services services;
    services.start = [f](Grant g, Options o, std::shared_ptr<Sink> s) {
      return fake_start(f, std::move(g), std::move(o), std::move(s));
    };
    services.reconnect_grant = std::move(reconnect);
    made.push_back(Connection::create(ctx.get_executor(), std::move(grant), std::move(services)));
    return made.back();
  }

  void settle() { test::settle(ctx, kQuiet); }
  // Wakes all the starts now asleep, so two overlapping ones finish in one call. Tests call
  // settle() first: a start has to have reached its sleep before the clock moves.
  void finish_starts() { test::advance(clock, ctx, kStartTime, kQuiet); }

  boost::asio::io_context ctx;
  VirtualClock clock;
  // Filled by position: clock, calls, script, host_mute_supported, throws, sessions, instant. A
  // field added in the middle of FakeStart shifts the values here.
  std::shared_ptr<FakeStart> start = std::make_shared<FakeStart>(FakeStart{clock, {}, {}, false, false, {}, false});
  std::shared_ptr<WindowSink> window = std::make_shared<WindowSink>();
  std::vector<std::shared_ptr<Connection>> made;
};

TEST_F(ConnectionTest, FirstAttemptUsesTheWindowGrantTheNextAsksTheService) {
  // Signs in, which the second attempt needs: the window's grant serves one attempt only, and the
  // next grant comes from the service.
  store_token(app->issue_token());
  auto conn = make();
  conn->connect(Options{}, window);
  settle();
  finish_starts();
  ASSERT_EQ(start->calls.size(), 1u);
  EXPECT_EQ(start->calls[0].grant, window_grant());
  auto first = conn->controller();
  ASSERT_TRUE(first);
  EXPECT_EQ(conn->attempt(), 1u);

  conn->connect(Options{}, window);
  // The running session is ended as the new attempt begins.
  EXPECT_EQ(queued(start->sessions[0].queues.close_signal), 1u);
  // Checked before settle(), so connect() itself has to empty the slot and signal the old session,
  // not some work it leaves on the context.
  EXPECT_FALSE(conn->controller());
  settle();
  finish_starts();
  ASSERT_EQ(start->calls.size(), 2u);
  EXPECT_EQ(start->calls[1].grant.device, "pc-1");
  // The device stays the same while session and ticket change, which shows a newly issued grant
  // and not the window's used again.
  EXPECT_NE(start->calls[1].grant.session, window_grant().session);
  EXPECT_NE(start->calls[1].grant.ticket, window_grant().ticket);
  EXPECT_EQ(conn->attempt(), 2u);
  ASSERT_TRUE(conn->controller());
  EXPECT_EQ(queued(start->sessions[1].queues.close_signal), 0u);
  EXPECT_TRUE(window->failures().empty());
  EXPECT_TRUE(test::logged("connecting to Desk (attempt 2)"));
  EXPECT_FALSE(test::logged("ticket-secret"));
  EXPECT_FALSE(test::logged("key-secret"));
}

// Both starts are asleep when the clock moves. The first wakes to the scripted error, but attempt
// 2 is current by then, so the error goes to the log and not to the window; the second start
// succeeds and fills the slot.
TEST_F(ConnectionTest, FailureOfASupersededAttemptIsOnlyLogged) {
  start->script = {Error("superseded start failed"), std::nullopt};
  auto conn = make(window_grant(), [](std::string_view) -> Result<Grant> { return window_grant(); });
  conn->connect(Options{}, window);
  settle();
  conn->connect(Options{}, window);
  settle();
  finish_starts();
  EXPECT_TRUE(test::logged("could not start the session: superseded start failed"));
  EXPECT_TRUE(window->failures().empty());
  EXPECT_TRUE(conn->controller());
}

// No token is stored, so the second attempt fails while asking for its grant. The start is not
// called again, hence still one call, and window and log carry the same text.
TEST_F(ConnectionTest, ReconnectWithoutSignInReportsTheServiceText) {
  auto conn = make();
  conn->connect(Options{}, window);
  settle();
  finish_starts();
  conn->connect(Options{}, window);
  settle();
  EXPECT_EQ(start->calls.size(), 1u);
  EXPECT_EQ(window->failures(), std::vector<std::string>{"Sign in to Quillstone again to reconnect to this computer"});
  EXPECT_TRUE(test::logged("could not start the session: Sign in to Quillstone again to reconnect to this computer"));
}

// There is no settle() between the two connects, so the first attempt is superseded before its
// start is called. That is the difference from the next test, where the first start is already
// asleep.
TEST_F(ConnectionTest, BackToBackConnectsStartOnlyTheLatest) {
  store_token(app->issue_token());
  auto conn = make();
  conn->connect(Options{}, window);
  conn->connect(Options{}, window);
  settle();
  finish_starts();
  // Only one session starts. The two attempts take their grants on the
  // blocking pool: whichever came first took the window's one-use grant and
  // the other asked the service for a fresh one.
  ASSERT_EQ(start->calls.size(), 1u);
  EXPECT_EQ(start->calls[0].grant.device, "pc-1");
  EXPECT_EQ(window->statuses(), std::vector<std::string>{"Connecting"});
  EXPECT_TRUE(conn->controller());
  EXPECT_TRUE(window->failures().empty());
}

TEST_F(ConnectionTest, SecondConnectDuringAStartSupersedesTheFirst) {
  store_token(app->issue_token());
  auto conn = make();
  conn->connect(Options{}, window);
  settle();  // the first start is under way
  ASSERT_EQ(start->calls.size(), 1u);
  conn->connect(Options{}, window);
  settle();
  ASSERT_EQ(start->calls.size(), 2u);
  // Connecting shows twice because each attempt was the current one when its start reported it.
  EXPECT_EQ(window->statuses(), (std::vector<std::string>{"Connecting", "Connecting"}));

  // One advance wakes both starts. The first session arrives for an attempt that is no longer
  // current and is told to end; the second goes into the slot.
  finish_starts();
  ASSERT_EQ(start->sessions.size(), 2u);
  EXPECT_EQ(queued(start->sessions[0].queues.close_signal), 1u);  // ended at once
  EXPECT_EQ(queued(start->sessions[1].queues.close_signal), 0u);
  auto running = conn->controller();
  ASSERT_TRUE(running);
  EXPECT_EQ(running->quality, start->sessions[1].controller.quality);
  // The superseded session's output never reaches the window.
  start->calls[0].sink->frame(Frame{});
  start->calls[0].sink->status(Status::Connected{});
  start->calls[0].sink->status(Status::Ended{"Host ended the session"});
  start->calls[0].sink->control(protocol::ControlMessage{protocol::control::HostMute{true}});
  start->calls[1].sink->frame(Frame{});
  start->calls[1].sink->control(protocol::ControlMessage{protocol::control::HostMute{true}});
  EXPECT_EQ(window->frames(), 1);
  EXPECT_EQ(window->control_count(), 1u);
  EXPECT_EQ(window->statuses(), (std::vector<std::string>{"Connecting", "Connecting"}));
  EXPECT_TRUE(window->failures().empty());
}

// Connects from several threads while sessions finish starting on the
// runtime's thread: whatever the interleaving, exactly one session is left
// running, the one in the slot, and every other one was ended.
TEST_F(ConnectionTest, ConcurrentConnectsLeaveOneRunningSession) {
  // The context runs on a thread of its own here and nothing moves the virtual clock, so a
  // sleeping start would never finish.
  start->instant = true;
  auto conn = make(window_grant(), [](std::string_view) -> Result<Grant> { return window_grant(); });
  // Keeps ctx.run() from returning while no connect has queued work yet. It is released only after
  // the callers have joined; run() then works off what is left and returns. The sessions list has
  // no lock, so it is read only once that thread has joined.
  auto guard = boost::asio::make_work_guard(ctx);
  std::thread runtime([this] { ctx.run(); });
  constexpr int kThreads = 4;
  constexpr int kEach = 40;
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t)
    callers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) conn->connect(Options{}, window);
    });
  for (auto& c : callers) c.join();
  guard.reset();
  runtime.join();
  settle();

  // Each connect counts, also one that was superseded before its start: 4 threads times 40
  // connects make 160. The number of sessions may be smaller.
  EXPECT_EQ(conn->attempt(), static_cast<std::uint64_t>(kThreads * kEach));
  auto running = conn->controller();
  ASSERT_TRUE(running);  // the last attempt's session
  std::size_t still_running = 0;
  for (auto& s : start->sessions) {
    if (queued(s.queues.close_signal) == 0) {
      ++still_running;
      EXPECT_EQ(running->quality, s.controller.quality);
    }
  }
  EXPECT_EQ(still_running, 1u);
  EXPECT_TRUE(window->failures().empty());
}

// close() comes while the start is asleep, so the session arrives at a closed connection. It must
// still be told to end, or it would run on with nobody holding it, and the window hears of no
// failure.
TEST_F(ConnectionTest, CloseDuringStartEndsTheLateSessionSilently) {
  auto conn = make();
  conn->connect(Options{}, window);
  settle();
  conn->close();
  finish_starts();
  ASSERT_EQ(start->sessions.size(), 1u);
  EXPECT_EQ(queued(start->sessions[0].queues.close_signal), 1u);
  EXPECT_FALSE(conn->controller());
  EXPECT_TRUE(window->failures().empty());
  // Final: a later connect does nothing.
  conn->connect(Options{}, window);
  settle();
  finish_starts();
  EXPECT_EQ(start->calls.size(), 1u);
}

TEST_F(ConnectionTest, CloseEndsTheRunningSession) {
  auto conn = make();
  conn->connect(Options{}, window);
  settle();
  finish_starts();
  conn->close();
  EXPECT_EQ(queued(start->sessions[0].queues.close_signal), 1u);
  EXPECT_FALSE(conn->controller());
}

// Without a grant connect() does not even count as an attempt: the number stays 0 and the window
// is told nothing. With no platform known, gamepads are forwarded.
TEST_F(ConnectionTest, WithoutGrantNothingStarts) {
  auto conn = make(std::nullopt);
  EXPECT_TRUE(conn->forward_gamepads());
  conn->connect(Options{}, window);
  settle();
  finish_starts();
  EXPECT_TRUE(start->calls.empty());
  EXPECT_EQ(conn->attempt(), 0u);
  EXPECT_TRUE(window->failures().empty());
}

// What the user changes while a session starts, and what the new session is
// then told.
struct HandOverCase {
  // The cases below fill these fields by position, so their order matters.
  std::string name;
  bool change_preferences = false;
  bool change_codec = false;
  bool change_mute = false;
  // Whether the host has announced mute support by the time of the hand-over. If not, a changed
  // mute wish is stored in the session's quality state but no message is queued.
  bool host_mute_supported = false;
  std::vector<std::string> expected;  // kinds of the queued control messages
};
// GoogleTest finds this by argument type and prints the case's name in a failure instead of the
// object's bytes.
void PrintTo(const HandOverCase& c, std::ostream* os) { *os << c.name; }


class HandOverTest : public ConnectionTest, public ::testing::WithParamInterface<HandOverCase> {};

// Codec and mute messages carry their value in the text, so a message of the right kind with the
// wrong content fails as well. Kinds not expected here become "other" and fail the comparison
// instead of being passed over.
std::string kind_of(const protocol::ControlMessage& m) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, protocol::control::Quality>) return "quality";
        if constexpr (std::is_same_v<T, protocol::control::VideoCodec>) return "video-codec:" + v.codec;
        if constexpr (std::is_same_v<T, protocol::control::HostMute>) return v.on ? "host-mute:on" : "host-mute:off";
        return "other";
      },
      static_cast<const protocol::ControlMessage::variant&>(m));
}

// The settle() after connect puts the start to sleep with the first options; what changes next is
// unknown to the session being started. At the hand-over the connection has to notice the
// difference and queue one message for each changed setting.
TEST_P(HandOverTest, AppliesWhatChangedDuringTheStart) {
  const auto& c = GetParam();
  start->host_mute_supported = c.host_mute_supported;
  auto conn = make();
  Options options;
  options.hevc = true;
  // Starts as true so that set_mute_host(false) below is a real change.
  options.preferences.mute_host = true;
  conn->connect(options, window);
  settle();
  Preferences wanted = options.preferences;
  if (c.change_preferences) {
    wanted.fps = 30;
    conn->set_preferences(wanted);
  }
  if (c.change_codec) conn->set_prefer_h264(true);
  if (c.change_mute) conn->set_mute_host(false);
  finish_starts();

  ASSERT_EQ(start->sessions.size(), 1u);
  auto& s = start->sessions[0];
  std::vector<std::string> kinds;
  for (const auto& m : drain(s.queues.control_queue)) kinds.push_back(kind_of(m));
  EXPECT_EQ(kinds, c.expected);
  EXPECT_EQ(s.controller.quality->preferences_now(), wanted);
  // True at the start, so false exactly in the cases that change it, also where the host announced
  // no support and nothing was queued.
  EXPECT_EQ(s.controller.quality->mute_host.load(), !c.change_mute);
  auto running = conn->controller();
  ASSERT_TRUE(running);
  EXPECT_EQ(running->quality, s.controller.quality);
}

// The order of the expected kinds is part of the check. In "all", fps goes to 30, H.264 becomes
// preferred and mute goes off on a host that supports it, giving quality, then video-codec:h264,
// then host-mute:off.
INSTANTIATE_TEST_SUITE_P(
    Changes, HandOverTest,
    ::testing::Values(HandOverCase{"nothing changed", false, false, false, false, {}},
                      HandOverCase{"preferences", true, false, false, false, {"quality"}},
                      HandOverCase{"codec", false, true, false, false, {"video-codec:h264"}},
                      HandOverCase{"mute before the host announced it", false, false, true, false, {}},
                      HandOverCase{"mute after the host announced it", false, false, true, true, {"host-mute:off"}},
                      HandOverCase{"all", true, true, true, true, {"quality", "video-codec:h264", "host-mute:off"}}),
    [](const auto& info) { return test::case_name(info.index, info.param.name); });

// The two settings travel in opposite directions. The codec choice belongs to the connection and
// overrides the options: true there and false in the options starts with true. Mute and the other
// preferences are taken from the options: mute goes from true to false and fps becomes 45.
TEST_F(ConnectionTest, ConnectCopiesTheCodecChoiceAndTakesTheMuteWish) {
  auto conn = make();
  conn->set_prefer_h264(true);
  conn->set_mute_host(true);
  Options options;
  options.prefer_h264 = false;
  options.preferences.mute_host = false;
  options.preferences.fps = 45;
  conn->connect(options, window);
  settle();
  ASSERT_EQ(start->calls.size(), 1u);
  EXPECT_TRUE(start->calls[0].options.prefer_h264);
  EXPECT_FALSE(conn->mute_host());
  EXPECT_EQ(conn->preferences().fps, 45u);
}

TEST_F(ConnectionTest, HandOverEndsALeftoverSession) {
  auto conn = make();
  conn->connect(Options{}, window);
  settle();
  finish_starts();
  ASSERT_EQ(start->sessions.size(), 1u);
  auto other = session::make_shared_state(Options{}, session::Start{}, window, nullptr);
  // Called directly, for the current attempt, while its slot is still taken. The newcomer replaces
  // the old session, which is told to end. StartedWith repeats the connection's present settings,
  // so there is no change to pass on.
  conn->hand_over(other.controller, StartedWith{conn->preferences(), conn->prefer_h264(), conn->mute_host()},
                  conn->attempt());
  EXPECT_EQ(queued(start->sessions[0].queues.close_signal), 1u);
  EXPECT_EQ(queued(other.queues.close_signal), 0u);
  // A hand-over for an attempt that is no longer current ends its session.
  auto late = session::make_shared_state(Options{}, session::Start{}, window, nullptr);
  // The attempt is 1 here, so this hand-over names attempt 0. It is the newcomer that ends this
  // time, and the session in the slot is left alone.
  conn->hand_over(late.controller, StartedWith{}, conn->attempt() - 1);
  EXPECT_EQ(queued(late.queues.close_signal), 1u);
  EXPECT_EQ(queued(other.queues.close_signal), 0u);
}

TEST_F(ConnectionTest, EndBeforeConnectedIsAConnectFailure) {
  auto conn = make();
  conn->connect(Options{}, window);
  settle();
  finish_starts();
  auto sink = start->calls[0].sink;
  // Before Connected, an end means the connection was never made: the window gets connect_failed
  // with the reason, and its status list stays at Connecting.
  sink->status(Status::Ended{"The host did not answer in time"});
  EXPECT_EQ(window->failures(), std::vector<std::string>{"The host did not answer in time"});
  EXPECT_EQ(window->statuses(), std::vector<std::string>{"Connecting"});

  // After Connected, an end is passed on as a status.
  sink->status(Status::Connected{});
  EXPECT_TRUE(conn->connected());
  sink->status(Status::Ended{"Host ended the session"});
  EXPECT_EQ(window->failures().size(), 1u);
  EXPECT_EQ(window->statuses(),
            (std::vector<std::string>{"Connecting", "Connected", "Ended(\"Host ended the session\")"}));
  // The session's own connect_failed is not passed on.
  sink->connect_failed("anything");
  EXPECT_EQ(window->failures().size(), 1u);
  // A new attempt clears `connected`.
  conn->connect(Options{}, window);
  // No settle() before this check: connect() clears the flag itself, so the window does not see
  // the old session's state during a new start.
  EXPECT_FALSE(conn->connected());
}

// Start failures as the window sees them: reduced by error_text, redacted.
struct FailureCase {
  std::string name;
  Error error;
  std::string expected;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }


class StartFailureTest : public ConnectionTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartFailureTest, ReportsTheReducedRedactedText) {
  const auto& c = GetParam();
  start->script.push_back(c.error);
  auto conn = make();
  conn->connect(Options{}, window);
  settle();
  finish_starts();
  EXPECT_EQ(window->failures(), std::vector<std::string>{c.expected});
  // The log gets the same reduced text as the window, so the raw error with its address must not
  // be logged on the way either.
  EXPECT_TRUE(test::logged("could not start the session: " + c.expected));
  EXPECT_FALSE(test::logged("apikey=secret-access"));
  EXPECT_FALSE(conn->controller());
}

// In "refused" the last link is already quoted at the end of the second, so it is not repeated,
// and the system's wording becomes the viewer's. In the other case the two query values give way
// to their count and names; the colon joining the next link directly follows the address and goes
// with them, leaving only a space.
INSTANTIATE_TEST_SUITE_P(
    Chains, StartFailureTest,
    ::testing::Values(
        FailureCase{"refused",
                    Error("could not connect to the Quillstone service",
                          Error("io error: Connection refused (os error 111)",
                                Error("Connection refused (os error 111)"))),
                    "could not connect to the Quillstone service: io error: connection refused (os error 111)"},
        FailureCase{"address in the text",
                    Error("could not open wss://rt.example.test/socket?apikey=secret-access&vsn=1.0.0",
                          Error("timed out")),
                    "could not open wss://rt.example.test/socket?<2 values redacted: apikey,vsn> timed out"}),
    [](const auto& info) { return test::case_name(info.index, info.param.name); });

// Two places can throw. The first connect uses the window's grant and never calls `dies`; the
// second does, and gets the prefix for a failed grant request. The other connection has its own
// grant, so it reaches the start, which throws after its sleep and gets the prefix for a failed
// start.
TEST_F(ConnectionTest, ExceptionsBecomeErrorTexts) {
  auto dies = [](std::string_view) -> Result<Grant> { throw std::runtime_error("pool job died"); };
  auto conn = make(window_grant(), dies);
  conn->connect(Options{}, window);
  settle();
  finish_starts();
  conn->connect(Options{}, window);
  settle();
  EXPECT_EQ(window->failures(), std::vector<std::string>{"Could not request a new session: pool job died"});

  auto other = make();
  start->throws = true;
  other->connect(Options{}, window);
  settle();
  finish_starts();
  EXPECT_EQ(window->failures().back(), "session start failed: start blew up");
}

TEST_F(ConnectionTest, WithoutStarterEveryAttemptFails) {
  // Made without make(), which would always supply a starter. The failure needs no clock advance,
  // because no start goes to sleep.
  auto conn = Connection::create(ctx.get_executor(), window_grant());
  conn->connect(Options{}, window);
  settle();
  EXPECT_EQ(window->failures(), std::vector<std::string>{"session start is not available"});
}

// The first steps of a real session start: the sealing state and the
// realtime connection; a failure comes back as the start's error.
Task<Result<Controller>> open_realtime(Grant grant, Options, std::shared_ptr<Sink>) {
  // Reads the grant before it is moved into the session below; the two steps cannot change places.
  auto security = ViewerSecurity::create(grant);
  if (!security) co_return fail(security.error());
  Session session{std::move(grant), std::make_shared<SharedSecurity>(std::move(*security))};
  auto opening = signal::open(std::move(session));
  auto opened = co_await std::move(opening);
  if (!opened) co_return fail(opened.error());
  // Even a successful join ends as an error, so the test would show this text in place of the
  // expected refusal.
  co_return fail("the realtime service joined unexpectedly");
}

TEST_F(ConnectionTest, RefusedRealtimeConnectionReadsAsTheUser) {
  std::uint16_t closed_port = 0;
  {
    // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, so
    // nothing listens on the noted port and a connection to it is refused.
    boost::asio::ip::tcp::acceptor probe(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  Grant g = window_grant();
  // This start builds the real ViewerSecurity from the grant, so the key is 32 bytes in base64 and
  // not window_grant()'s plain word.
  std::array<std::uint8_t, 32> key{};
  g.key = base64_encode(key);
  g.realtime.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/realtime?apikey=realtime-secret";
  connection::Services services;
  services.start = [](Grant grant, Options options, std::shared_ptr<Sink> sink) {
    return open_realtime(std::move(grant), std::move(options), std::move(sink));
  };
  // Built by hand because make() would install the fake start; kept in `made` so that TearDown
  // closes it like the others.
  made.push_back(Connection::create(ctx.get_executor(), g, std::move(services)));
  made.back()->connect(Options{}, window);
  // The refusal comes back through the realtime client's own work, which a
  // slow machine can finish after a quiet round of this context.
  ASSERT_TRUE(test::eventually([&] {
    settle();
    return !window->failures().empty();
  }));
  EXPECT_EQ(window->failures(),
            std::vector<std::string>{"could not connect to the Quillstone service: connection refused (os error 111)"});
  EXPECT_FALSE(test::logged("realtime-secret"));
}

// Default contents are enough: the forwarding rule looks at the kind of message, and the test
// counts only what reaches the queue.
protocol::InputMessage pad() { return protocol::InputMessage{protocol::input::Gamepad{}}; }
protocol::InputMessage key() { return protocol::InputMessage{protocol::input::KeyDown{}}; }

TEST_F(ConnectionTest, GamepadInputFollowsThePlatformRuleAndStreamConfig) {
  auto mac = make(window_grant("pc-1", HostPlatform::macos));
  mac->input(key());  // no session: dropped
  mac->connect(Options{}, window);
  settle();
  finish_starts();
  // Refers into the sessions vector, so it holds only until another start adds a session. The
  // second half of the test takes a new reference for that reason.
  auto& q = start->sessions[0].queues.input_queue;
  mac->input(pad());
  mac->input(key());
  // Of the two messages only the key got through, as a macOS host gets no gamepad input by
  // default. After the stream config says true, the next gamepad message makes it 2; a config
  // without a value brings the platform's rule back.
  EXPECT_EQ(q.size(), 1u);
  mac->apply_stream_config(true);
  mac->input(pad());
  EXPECT_EQ(q.size(), 2u);
  mac->apply_stream_config(std::nullopt);
  EXPECT_FALSE(mac->forward_gamepads());
  // Every connect applies the platform rule again.
  mac->apply_stream_config(true);
  mac->close();
  mac->input(key());  // after close: dropped

  auto unknown = make(window_grant("pc-1", std::nullopt));
  EXPECT_TRUE(unknown->forward_gamepads());
  unknown->connect(Options{}, window);
  settle();
  finish_starts();
  // Index 1 although this is the other connection's first session: both connections use the
  // fixture's one fake start.
  auto& q2 = start->sessions[1].queues.input_queue;
  unknown->input(pad());
  EXPECT_EQ(q2.size(), 1u);
  // A closed input queue drops the message.
  q2.close();
  unknown->input(pad());
  EXPECT_EQ(q2.size(), 1u);
}

// The user's disconnect ends the running session and hides a start still
// under way, but leaves the connection open: a later connect starts again.
TEST_F(ConnectionTest, DisconnectEndsTheSessionAndKeepsTheConnectionOpen) {
  store_token(app->issue_token());
  auto conn = make();
  // Nothing is running, so nothing is returned, but the attempt number still moves from 0 to 1.
  // The connect makes it 2 and the next disconnect 3.
  EXPECT_FALSE(conn->disconnect());
  conn->connect(Options{}, window);
  settle();
  finish_starts();
  auto sink = start->calls[0].sink;
  sink->status(Status::Connected{});
  ASSERT_TRUE(conn->connected());
  const auto ended = conn->disconnect();
  ASSERT_TRUE(ended);
  EXPECT_EQ(queued(start->sessions[0].queues.close_signal), 1u);
  EXPECT_FALSE(conn->controller());
  EXPECT_FALSE(conn->connected());
  EXPECT_FALSE(conn->closed());
  // Both disconnects moved the attempt number on, the first without a session.
  EXPECT_EQ(conn->attempt(), 3u);
  sink->status(Status::Ended{"Host ended the session"});
  // The late end belongs to an attempt that is no longer current. Passed on, it would tell the
  // user of an end they asked for themselves.
  EXPECT_EQ(window->statuses(), (std::vector<std::string>{"Connecting", "Connected"}));

  // A start under way when the user disconnects is discarded when it arrives.
  conn->connect(Options{}, window);
  settle();
  // Empty because the slot holds no session while one is still starting. The raised attempt number
  // is what makes the hand-over end that session when it arrives.
  EXPECT_FALSE(conn->disconnect());
  finish_starts();
  ASSERT_EQ(start->sessions.size(), 2u);
  EXPECT_EQ(queued(start->sessions[1].queues.close_signal), 1u);
  EXPECT_FALSE(conn->controller());

  conn->connect(Options{}, window);
  settle();
  finish_starts();
  EXPECT_EQ(start->calls.size(), 3u);
  EXPECT_TRUE(conn->controller());
}

TEST_F(ConnectionTest, SupersedeHidesTheRunningAttempt) {
  auto conn = make();
  conn->connect(Options{}, window);
  settle();
  finish_starts();
  auto sink = start->calls[0].sink;
  sink->status(Status::Connected{});
  // Attempt 1 becomes 2 without a new start. Since connected() is now false, the end below could
  // be taken for a failed connect; the empty failure list shows that the outdated attempt is
  // ignored altogether.
  EXPECT_EQ(conn->supersede(), 2u);
  EXPECT_FALSE(conn->connected());
  sink->status(Status::Ended{"Host ended the session"});
  EXPECT_EQ(window->statuses(), (std::vector<std::string>{"Connecting", "Connected"}));
  EXPECT_TRUE(window->failures().empty());
}

// ---- user texts ----

struct IoCase {
  std::string name;
  error::OsError error;
  std::string expected;
};
void PrintTo(const IoCase& c, std::ostream* os) { *os << c.name; }


class IoTextTest : public ::testing::TestWithParam<IoCase> {};

TEST_P(IoTextTest, Text) { EXPECT_EQ(connection::io_text(GetParam().error), GetParam().expected); }

// The rules by example: a known errno gets a fixed phrase plus its number, so ECONNREFUSED reads
// "connection refused (os error 111)"; another errno keeps the system's text. Without a code, a
// known kind gets its phrase with no number, and other kinds keep the message they came with. The
// numbers are Linux errno values, so this table holds on Linux only.
INSTANTIATE_TEST_SUITE_P(
    Kinds, IoTextTest,
    ::testing::Values(
        IoCase{"refused", error::OsError::from_errno(ECONNREFUSED), "connection refused (os error 111)"},
        IoCase{"reset", error::OsError::from_errno(ECONNRESET), "connection reset (os error 104)"},
        IoCase{"aborted", error::OsError::from_errno(ECONNABORTED), "connection aborted (os error 103)"},
        IoCase{"timed out", error::OsError::from_errno(ETIMEDOUT), "timed out (os error 110)"},
        IoCase{"net unreachable", error::OsError::from_errno(ENETUNREACH), "network unreachable (os error 101)"},
        IoCase{"host unreachable", error::OsError::from_errno(EHOSTUNREACH), "host unreachable (os error 113)"},
        IoCase{"net down", error::OsError::from_errno(ENETDOWN), "network is down (os error 100)"},
        IoCase{"addr not available", error::OsError::from_errno(EADDRNOTAVAIL), "address not available (os error 99)"},
        IoCase{"EACCES", error::OsError::from_errno(EACCES), "access denied (a firewall?) (os error 13)"},
        IoCase{"EPERM", error::OsError::from_errno(EPERM), "access denied (a firewall?) (os error 1)"},
        IoCase{"other code", error::OsError::from_errno(ENOENT), "No such file or directory (os error 2)"},
        IoCase{"macOS refused code is another errno here", error::OsError::from_errno(61),
               "No data available (os error 61)"},
        IoCase{"time-out without code", error::OsError(error::IoErrorKind::TimedOut, "deadline has elapsed"),
               "timed out"},
        IoCase{"early end", error::OsError(error::IoErrorKind::UnexpectedEof, "failed to fill whole buffer"),
               "connection closed unexpectedly"},
        IoCase{"other kind without code",
               error::OsError(error::IoErrorKind::InvalidData, "stream did not contain UTF-8"),
               "stream did not contain UTF-8"}),
    [](const auto& info) { return test::case_name(info.index, info.param.name); });

struct ChainCase {
  std::string name;
  Error error;
  std::string expected;
};
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }


class ErrorTextTest : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ErrorTextTest, Text) { EXPECT_EQ(connection::error_text(GetParam().error), GetParam().expected); }

// Links are joined with ": ", empty ones are skipped, and one whose text the link before already
// ends with is left out: "could not start", "" and "gone" give "could not start: gone". A system
// text is reworded only if its number is the one this platform uses for it, so "Connection
// refused" with 61 stays as it is.
INSTANTIATE_TEST_SUITE_P(
    Chains, ErrorTextTest,
    ::testing::Values(
        ChainCase{"context over an os error", Error("could not connect", Error("Connection refused (os error 111)")),
                  "could not connect: connection refused (os error 111)"},
        ChainCase{"tail replaced", Error("io error: Connection reset by peer (os error 104)",
                                         Error("Connection reset by peer (os error 104)")),
                  "io error: connection reset (os error 104)"},
        ChainCase{"cause already quoted", Error("read failed: bad frame", Error("bad frame")),
                  "read failed: bad frame"},
        ChainCase{"empty links skipped", Error("could not start", Error("", Error("gone"))), "could not start: gone"},
        ChainCase{"os text for another code kept", Error("x", Error("Connection refused (os error 61)")),
                  "x: Connection refused (os error 61)"},
        ChainCase{"other os error keeps the system text",
                  Error("open", Error("No such file or directory (os error 2)")),
                  "open: No such file or directory (os error 2)"},
        ChainCase{"single link", Error("Sign in to Quillstone again"), "Sign in to Quillstone again"}),
    [](const auto& info) { return test::case_name(info.index, info.param.name); });

// The same reduction for typed errors instead of plain text links. The I/O error adds its "io
// error: " prefix, the nested foreign error is not repeated because the outer text already quotes
// it, and the names "Outer" and "Inner" do not appear. A bare OS error works as a chain of one.
TEST(ErrorTextChainTest, ReadsTypedChains) {
  const error::IoError reset(error::OsError::from_errno(ECONNRESET));
  EXPECT_EQ(connection::error_text(reset), "io error: connection reset (os error 104)");
  const error::IoError eof(error::OsError(error::IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  EXPECT_EQ(connection::error_text(eof), "io error: connection closed unexpectedly");
  const error::ForeignError nested("Outer", "handshake failed: bad record", error::ForeignError("Inner", "bad record"));
  EXPECT_EQ(connection::error_text(nested), "handshake failed: bad record");
  EXPECT_EQ(connection::error_text(error::OsError::from_errno(ETIMEDOUT)), "timed out (os error 110)");
}

}  // namespace
}  // namespace qs::viewer
