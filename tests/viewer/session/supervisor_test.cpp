// The session supervisor on the virtual clock, against a scripted peer
// connection and signalling channels the test holds the other ends of: the
// re-send schedule, the answer deadline, queued candidates, the path
// report, recovery with and without an ICE restart, and every end text
// with the order in which a session ends.
#include "viewer/session/supervisor.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "base/task_handle.h"
#include "tests/support/log_capture.h"
#include "tests/support/settle.h"
#include "tests/viewer/session/supervisor_support.h"

namespace qs::viewer::session {
namespace {

using namespace std::chrono_literals;
using protocol::SignalMessage;
using State = peer::PeerConnectionState;
using namespace testing;

// The supervisor runs as a task on an `io_context` that the test steps by hand, with time taken
// from a virtual clock. `start` wires up the fakes and lets the session reach its first wait;
// after that the helpers inject one input and settle, while `run_for` moves the clock. Both ways
// end in `collect`, which drains the host ends into `sent`, stamped with virtual time, and into
// the trace shared with the sink. Tests then compare exact times, status names and event order.
// Work done at an instant needs no clock movement, so several steps can share one timestamp.
constexpr auto kQuiet = std::chrono::milliseconds(2);

// How opening signalling again goes.
enum class Reopen { Opens, Fails, Hangs };

struct Sent {
  // Stamped when the message is collected, not when it is sent, so it is as fine as the slices of
  // `run_for`.
  double at_s;  // seconds since the start
  std::string kind;
  std::string detail;
  int channel;  // 0: the first one, 1…: reopened ones
};

// A test calls `start` once before using the other helpers, which rely on the channels, the peer
// and `t0` it sets up. `default_open` is read inside `start` and so must be set before it;
// `reopen` is read at each attempt to open signalling.
class Supervision : public ::testing::Test {
 public:
  // A session still running is closed, so that it ends on the loop.
  void TearDown() override {
    // The supervisor uses the fixture's clock, sink and peer, so it has to finish before these
    // members are destroyed. A test that ended its session itself has nothing left to do here.
    if (task && !task.finished()) {
      close.send(std::monostate{});
      settle();
    }
  }

  void start(bool realtime = true, bool with_adaptation = false) {
    (void)test::log_lines();
    t0 = clock.now();
    auto [signaling, host] = signaling_pair(realtime);
    hosts.push_back(std::move(host));
    // Collecting first puts a goodbye that is already in the channel ahead of `close` in the
    // trace. Otherwise it would be found only after the close and the recorded order would be
    // wrong.
    peer = std::make_shared<FakePeer>([this] { collect(); trace.add("close"); });
    transfers = std::make_shared<FakeTransfers>();
    auto [ttx, trx] = unbounded_channel<TransferSnapshot>();
    transfers->tx = std::move(ttx);
    transfers->rx = std::move(trx);
    auto [pc_tx, pc_rx] = unbounded_channel<PcEvent>();
    pc = std::move(pc_tx);
    auto [close_tx, close_rx] = unbounded_channel<std::monostate>();
    close = std::move(close_tx);
    auto [fail_tx, fail_rx] = unbounded_channel<std::string>();
    input_failure = std::move(fail_tx);

    SupervisorInputs in;
    in.session_id = "S1";
    in.hello = protocol::signal::Hello{"viewer", "S1", {}};
    in.offer = protocol::signal::Offer{"viewer", "S1", "first-offer"};
    // Time zero for the schedules: the same instant that `seconds` counts from.
    in.first_sent = t0;
    // Session start sends the first pair before the supervisor runs.
    signaling.outgoing.send(in.hello);
    signaling.outgoing.send(in.offer);
    in.signaling = std::move(signaling);
    if (!default_open) in.open_signaling = [this](Session) -> Task<Result<Signaling>> {
      // Noted before the outcome is chosen, so failed and hanging attempts count too.
      reopen_calls.push_back(seconds());
      if (reopen == Reopen::Fails) co_return fail("could not connect to the Quillstone service");
      if (reopen == Reopen::Hangs) {
        // An hour is far beyond what the tests run for, so the supervisor's own limit has to end
        // the wait.
        co_await async_sleep_until(clock, clock.now() + 1h);
        co_return fail("never");
      }
      auto [s, host] = signaling_pair(true);
      // Appending gives the reopened channel the next index: the first reopening is channel 1.
      hosts.push_back(std::move(host));
      co_return std::move(s);
    };
    in.peer = peer;
    in.pc_events = std::move(pc_rx);
    in.sink = sink;
    if (with_adaptation) {
      // Held by the fixture so that the controller and cells last as long as the session built on
      // them.
      shared = std::make_unique<Shared>(make_shared_state({}, {.height = 1080, .bitrate_kbps = 20000, .fps = 60},
                                                          sink, nullptr));
      in.adaptation.emplace(Adaptation::for_session(shared->controller, shared->cells, 20000));
      in.rtt_tenths = shared->cells.rtt_tenths;
      in.host_frame_age_tenths = shared->cells.host_frame_age_tenths;
      in.keyframe_wanted = shared->controller.keyframe_wanted;
    }
    in.close_signal = std::move(close_rx);
    in.input_failures = std::move(fail_rx);
    in.transfers = transfers;
    in.relay_labels = std::make_shared<const std::vector<RelayLabel>>();
    in.clock = &clock;
    in.seed = 7;
    task = TaskHandle::spawn(ctx.get_executor(), supervise(std::move(in)));
    test::settle(ctx, kQuiet);
    // The clock has not moved yet, so the first hello and offer are stamped 0.
    collect();
  }

  double seconds() const { return std::chrono::duration<double>(clock.now() - t0).count(); }

  // Takes what the viewer sent on every channel so far.
  void collect() {
    // Channels are drained one after the other, so messages on different channels within one pass
    // are recorded by channel, not by the moment of sending.
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      while (auto m = hosts[i].from_viewer.try_recv()) {
        std::string detail;
        if (auto* o = std::get_if<protocol::signal::Offer>(&*m)) detail = o->sdp;
        if (auto* c = std::get_if<protocol::signal::Ice>(&*m)) detail = c->candidate.candidate;
        sent.push_back(Sent{seconds(), kind_of(*m), detail, static_cast<int>(i)});
        trace.add(kind_of(*m));
      }
    }
  }
  // Moves in slices of at most 100 ms and collects after each, so a message due at 2.0 s is
  // stamped 2.0 and not with the end of the run. The last slice is cut to fit: 250 ms runs as 100,
  // 100 and 50.
  void run_for(Duration d) {
    const Instant end = clock.now() + d;
    while (clock.now() < end) {
      test::advance(clock, ctx, std::min<Duration>(100ms, end - clock.now()), kQuiet);
      collect();
    }
  }
  // Runs the work that is ready without moving the clock.
  void settle() {
    test::settle(ctx, kQuiet);
    collect();
  }
  // `channel` must already exist, as the index is not checked. After a reopening the host answers
  // on channel 1, not on the default 0.
  void from_host(SignalMessage m, std::size_t channel = 0) {
    hosts[channel].to_viewer.send(std::move(m));
    settle();
  }
  // Settles before returning, so the caller can check the effects on the next line.
  void event(PcEvent e) {
    pc.send(std::move(e));
    settle();
  }
  void state(State s) { event(PcEvent::State{s}); }
  void answer(std::string sdp = "v=0\r\n", std::size_t channel = 0) {
    from_host(protocol::signal::Answer{"host", "S1", std::move(sdp)}, channel);
  }
  void ice(std::string candidate) {
    from_host(protocol::signal::Ice{"host", "S1", protocol::IceCandidateInit{std::move(candidate), "0", 0, {}}});
  }
  // The times (s) at which messages of `kind` went out on `channel`.
  std::vector<double> times(const std::string& kind, int channel = 0) {
    std::vector<double> out;
    for (const auto& s : sent)
      if (s.kind == kind && s.channel == channel) out.push_back(s.at_s);
    return out;
  }
  std::size_t count(const std::vector<std::string>& names, const std::string& name) {
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
  }

  boost::asio::io_context ctx;
  VirtualClock clock;
  Instant t0;
  Trace trace;
  std::shared_ptr<TracingSink> sink = std::make_shared<TracingSink>(trace);
  std::shared_ptr<FakePeer> peer;
  std::shared_ptr<FakeTransfers> transfers;
  // A deque keeps references to earlier ends valid when a reopening appends another.
  std::deque<HostEnd> hosts;
  // Resetting this sender plays the peer connection's events ending, which differs from a `Closed`
  // state event.
  UnboundedSender<PcEvent> pc;
  UnboundedSender<std::monostate> close;
  UnboundedSender<std::string> input_failure;
  std::unique_ptr<Shared> shared;
  Reopen reopen = Reopen::Opens;
  // Opening signalling again goes to the realtime client itself.
  bool default_open = false;
  std::vector<double> reopen_calls;
  std::vector<Sent> sent;
  // Declared last and so destroyed first, while the context, clock, sink and channels still exist.
  TaskHandle task;
};

// Stopping at 24.9 s and then adding 0.1 s pins the deadline from both sides: still running just
// before 25 s, ended at it.
TEST_F(Supervision, HelloAndOfferGoOutAtZeroTwoFourSixEightThenTheSessionEndsAt25) {
  start();
  run_for(24900ms);
  EXPECT_EQ(times("hello"), (std::vector<double>{0, 2, 4, 6, 8}));
  EXPECT_EQ(times("offer"), (std::vector<double>{0, 2, 4, 6, 8}));
  EXPECT_FALSE(sink->ended());
  run_for(100ms);
  EXPECT_EQ(sink->ended(), "The host did not answer in time");
  EXPECT_NEAR(times("bye").at(0), 25.0, 1e-9);
  // The first pair is sent by `start`, so the re-sends at 2, 4, 6 and 8 s are numbered 1 to 4.
  EXPECT_TRUE(test::logged("no answer yet: hello and offer again (4)"));
}

// The answer at 3 s falls between the re-sends at 2 and 4 s, so just the first of them goes out.
// The deadline still counts from the start: 3 + 21.9 + 0.1 = 25 s.
TEST_F(Supervision, AnAnswerStopsTheResendsButNotTheDeadline) {
  start();
  run_for(3s);
  answer();
  run_for(21900ms);
  EXPECT_EQ(times("hello"), (std::vector<double>{0, 2}));
  EXPECT_EQ(sink->names(), (std::vector<std::string>{"Answered"}));
  EXPECT_FALSE(sink->ended());
  run_for(100ms);
  EXPECT_EQ(sink->ended(), "The host did not answer in time");
}

TEST_F(Supervision, ConnectingCancelsTheDeadline) {
  start();
  answer();
  state(State::Connected);
  // Well past the 25 s at which an unconnected session would end.
  run_for(40s);
  EXPECT_FALSE(sink->ended());
  EXPECT_EQ(times("hello"), std::vector<double>{0});
}

// Sends one candidate more than the queue holds. Numbers 0 to 255 are kept and 256 is dropped;
// with the one inside the answer that makes the 257 expected below.
TEST_F(Supervision, CandidatesBeforeTheAnswerWaitUpTo256AndFollowIt) {
  start();
  for (int i = 0; i < 257; ++i)
    ice("candidate:" + std::to_string(i) + " 1 udp 1 192.0.2.1 " + std::to_string(i + 1000) + " typ host");
  EXPECT_TRUE(peer->added.empty());
  answer("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\na=candidate:in-answer 1 udp 1 192.0.2.9 9 typ host\r\n");
  ASSERT_EQ(peer->added.size(), 257u);
  // The candidate taken out of the answer is added ahead of the queued ones, which keep their
  // order of arrival.
  EXPECT_EQ(peer->added.front(), "candidate:in-answer 1 udp 1 192.0.2.9 9 typ host");
  EXPECT_EQ(peer->added[1], "candidate:0 1 udp 1 192.0.2.1 1000 typ host");
  EXPECT_EQ(peer->added.back(), "candidate:255 1 udp 1 192.0.2.1 1255 typ host");
  // The answer itself was set without its candidate line.
  EXPECT_EQ(peer->remote_descriptions.at(0), "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\n");
  // After the answer a candidate is added at once; one that fails is dropped.
  peer->refused_candidate = "candidate:bad";
  ice("candidate:bad");
  // Follows the refused one to show that a failed candidate does not stop those after it.
  ice("candidate:late 1 udp 1 192.0.2.1 7 typ host");
  EXPECT_EQ(peer->added.back(), "candidate:late 1 udp 1 192.0.2.1 7 typ host");
  EXPECT_TRUE(test::logged("ignoring ICE candidate: unusable candidate"));
  EXPECT_FALSE(sink->ended());
}

TEST_F(Supervision, LocalCandidatesGoToTheHost) {
  start();
  event(PcEvent::Candidate{protocol::IceCandidateInit{"candidate:1 1 udp 5 192.0.2.4 5000 typ host", "0", 0, "u"}});
  ASSERT_EQ(times("ice").size(), 1u);
  EXPECT_EQ(sent.back().detail, "candidate:1 1 udp 5 192.0.2.4 5000 typ host");
}

TEST_F(Supervision, ThePathIsReportedWhenFirstKnownAndWhenItChanges) {
  start();
  answer();
  peer::TransportStats transport;
  // The report is linked by ids: the transport names pair P1, and the pair names L1 and R1. A
  // broken link would leave no path to report.
  transport.selected_candidate_pair_id = "P1";
  peer::CandidatePairStats pair;
  pair.id = "P1";
  pair.local_candidate_id = "L1";
  pair.remote_candidate_id = "R1";
  peer::IceCandidateStats local;
  local.id = "L1";
  local.candidate_type = "host";
  local.address = "192.0.2.1";
  local.port = 5000;
  // Copied from the local entry, so the fields not set below, such as address and port, are the
  // same on both sides.
  peer::IceCandidateStats remote = local;
  remote.id = "R1";
  remote.remote = true;
  remote.candidate_type = "srflx";
  // The order matters to this test, which later edits the remote candidate as entry 3.
  peer->report.entries = {transport, pair, local, remote};
  state(State::Connected);
  run_for(5s);
  // Statistics are polled at least once a second here, yet the unchanged path appears once in the
  // statuses.
  EXPECT_GE(peer->stats_asked, 5);
  EXPECT_EQ(sink->names(), (std::vector<std::string>{"Answered", "Connected", "Path"}));
  EXPECT_TRUE(test::logged("direct connection (host to srflx, udp)"));
  // A relay on the remote side alone is enough for the path to count as relayed, and the next poll
  // within a second picks it up.
  std::get<peer::IceCandidateStats>(peer->report.entries[3]).candidate_type = "relay";
  run_for(1s);
  const auto all = sink->all();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_TRUE(std::get<status::Path>(all[3]).info.relayed);
  EXPECT_TRUE(test::logged("relayed (no direct path) connection (host to relay, udp)"));
}

TEST_F(Supervision, BackWithinFiveSecondsNeedsNoRestart) {
  start();
  answer();
  state(State::Connected);
  state(State::Disconnected);
  run_for(3s);
  state(State::Connected);
  // Runs far past the 5 s grace, which shows that returning cancelled the pending restart and did
  // not merely delay it.
  run_for(20s);
  EXPECT_EQ(sink->names(), (std::vector<std::string>{"Answered", "Connected", "Reconnecting", "Connected"}));
  EXPECT_TRUE(reopen_calls.empty());
  EXPECT_EQ(peer->restarts, 0);
  EXPECT_TRUE(test::logged("network path restored"));
}

// The path is lost at 1 s and the grace lasts 5 s, so signalling reopens at 6.0 s: nothing yet at
// 5.9, one call at 6.0. The restart's offer goes out on the new channel at the same instant.
TEST_F(Supervision, ALongDisconnectionOpensSignalingAgainAfterTheGrace) {
  start();
  answer();
  state(State::Connected);
  run_for(1s);
  state(State::Disconnected);
  run_for(4900ms);
  EXPECT_TRUE(reopen_calls.empty());
  run_for(100ms);
  ASSERT_EQ(reopen_calls.size(), 1u);
  EXPECT_NEAR(reopen_calls[0], 6.0, 1e-9);
  EXPECT_EQ(times("offer", 1), std::vector<double>{6.0});
  EXPECT_EQ(peer->restarts, 1);
  // The restart is answered on the new channel and the path comes back.
  answer("v=0\r\n", 1);
  state(State::Connected);
  run_for(30s);
  // Once the restart is answered its offer is no longer repeated.
  EXPECT_EQ(times("offer", 1), std::vector<double>{6.0});
  // One description from the first answer and one from the restart's; the second is applied
  // without a second `Answered` status.
  EXPECT_EQ(peer->remote_descriptions.size(), 2u);
  EXPECT_FALSE(sink->ended());
  EXPECT_EQ(count(sink->names(), "Answered"), 1u);
}

// Failure at 2 s gets no grace, so signalling reopens at once. Offers follow every 2 s from 2 to
// 18 s, nine in all, and the session ends at 2 + 18 = 20 s, when no further offer is sent.
TEST_F(Supervision, AFailedPathRestartsEveryTwoSecondsAndEndsEighteenSecondsAfterTheLoss) {
  start();
  answer();
  state(State::Connected);
  run_for(2s);
  state(State::Failed);
  EXPECT_EQ(reopen_calls, std::vector<double>{2.0});
  run_for(17900ms);
  EXPECT_EQ(times("offer", 1), (std::vector<double>{2, 4, 6, 8, 10, 12, 14, 16, 18}));
  EXPECT_FALSE(sink->ended());
  run_for(100ms);
  EXPECT_EQ(sink->ended(), "No network path to the host");
  // The goodbye goes out on the reopened channel, the one in use at the end.
  EXPECT_NEAR(times("bye", 1).at(0), 20.0, 1e-9);
  EXPECT_EQ(count(sink->names(), "Reconnecting"), 1u);
  EXPECT_TRUE(test::logged("no answer to the ICE restart yet: the offer again"));
}

// The attempt at 0 s is given up at 5 and retried at 7; that one is given up at 12 and retried at
// 14. The third is still waiting when the 18 s limit ends the session.
TEST_F(Supervision, AReopenThatHangsIsGivenUpAfterFiveSecondsAndRetriedTwoSecondsLater) {
  reopen = Reopen::Hangs;
  start();
  answer();
  state(State::Connected);
  state(State::Failed);
  run_for(18s);
  EXPECT_EQ(reopen_calls, (std::vector<double>{0, 7, 14}));
  EXPECT_EQ(sink->ended(), "No network path to the host");
  EXPECT_TRUE(test::logged("signaling for the ICE restart did not open: timed out"));
}

// A failure comes back at once, so the 2 s pause alone spaces the attempts: 0, 2 and 4 s within
// the 5 s run.
TEST_F(Supervision, AReopenThatFailsIsRetriedTwoSecondsLater) {
  reopen = Reopen::Fails;
  start();
  answer();
  state(State::Connected);
  state(State::Failed);
  run_for(5s);
  EXPECT_EQ(reopen_calls, (std::vector<double>{0, 2, 4}));
  EXPECT_TRUE(
      test::logged("signaling for the ICE restart did not open: could not connect to the Quillstone service"));
}

TEST_F(Supervision, WithoutAnOpenerTheRealtimeClientIsAsked) {
  // Has to be set before `start`, which then leaves `open_signaling` unset. The default `Session`
  // has no valid URL, so the client's refusal shows in the log that it was the one asked.
  default_open = true;
  start();
  answer();
  state(State::Connected);
  state(State::Failed);
  EXPECT_TRUE(test::logged("signaling for the ICE restart did not open: invalid realtime URL"));
  // Failing to open signalling is not final by itself; the session stays in recovery.
  EXPECT_FALSE(sink->ended());
}

// Unlike signalling that fails to open, a restart the peer connection refuses is not retried: the
// session ends without the clock moving.
TEST_F(Supervision, AFailedRestartEndsTheSession) {
  start();
  answer();
  state(State::Connected);
  peer->fail_restart = true;
  state(State::Failed);
  EXPECT_EQ(sink->ended(), "No network path to the host");
  EXPECT_TRUE(test::logged("ICE restart: agent closed"));
}

TEST_F(Supervision, OverTheStandardStreamsAFailedPathEndsAtOnce) {
  // Signalling without a `Session` cannot be opened again, so there is no recovery to wait for.
  start(/*realtime=*/false);
  answer();
  state(State::Connected);
  state(State::Failed);
  EXPECT_EQ(sink->ended(), "No network path to the host");
  EXPECT_TRUE(reopen_calls.empty());
}

TEST_F(Supervision, SignalingClosedAfterTheConnectionLeavesTheSessionRunning) {
  start();
  answer();
  state(State::Connected);
  // The same loss before the connection ends the session, as the `SignalingClosedEarly` case
  // shows.
  hosts[0].to_viewer.reset();
  settle();
  run_for(30s);
  EXPECT_FALSE(sink->ended());
  EXPECT_TRUE(test::logged("signaling closed; the session goes on over its own connection"));
}

TEST_F(Supervision, EndingShutsTheExchangeSaysByeClosesThenReportsTheEnd) {
  start();
  answer();
  state(State::Connected);
  // Produces the first of the two `Transfer` statuses counted below; the second comes from
  // `finish` while the session ends.
  transfers->tx.send(TransferSnapshot{});
  settle();
  close.send(std::monostate{});
  settle();
  EXPECT_EQ(sink->ended(), "Closed");
  EXPECT_TRUE(transfers->finished);
  EXPECT_EQ(peer->closed, 1);
  auto events = trace.all();
  // Takes the last four events, leaving out the opening messages and earlier statuses.
  const auto tail = std::vector<std::string>(events.end() - 4, events.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"Transfer", "bye", "close", "Ended"}));
  EXPECT_EQ(count(events, "Transfer"), 2u);
  const auto all = sink->all();
  // The status just before `Ended` carries the snapshot that `finish` returned, recognised by its
  // revision.
  EXPECT_EQ(std::get<status::Transfer>(all[all.size() - 2]).snapshot->revision, 99u);
  EXPECT_TRUE(test::logged("session ended: Closed"));
  EXPECT_TRUE(task.finished());
}

// Each way a session ends, with the text it ends with.
struct EndCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  std::string name;
  // Need not settle: the test does so after calling it, which the cases that only send or drop a
  // sender rely on.
  std::function<void(Supervision&)> act;
  std::string text;
  // GoogleTest finds this by argument lookup and prints the name in place of the object's raw
  // bytes.
  friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
};

class SupervisionEnds : public Supervision, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SupervisionEnds, WithItsText) {
  start();
  GetParam().act(*this);
  settle();
  EXPECT_EQ(sink->ended(), GetParam().text);
  // Nothing may be reported after the end, and the end itself is reported exactly once.
  EXPECT_EQ(sink->names().back(), "Ended");
  EXPECT_EQ(count(sink->names(), "Ended"), 1u);
}

// These run straight after `start`, with no connection made. A failed path therefore ends the
// session at once here, where a connected one would try to recover.
INSTANTIATE_TEST_SUITE_P(
    Texts, SupervisionEnds,
    ::testing::Values(
        EndCase{"Busy", [](Supervision& s) { s.from_host(protocol::signal::Busy{"host", "S1", "in a session"}); },
                "Host busy: in a session"},
        EndCase{"Bye", [](Supervision& s) { s.from_host(protocol::signal::Bye{"host", "S1"}); },
                "The host ended the session"},
        EndCase{"SignalingClosedEarly", [](Supervision& s) { s.hosts[0].to_viewer.reset(); }, "Signaling closed"},
        EndCase{"AnswerRejected",
                [](Supervision& s) {
                  // Set before the answer is delivered, as the fake checks it while applying the
                  // description.
                  s.peer->reject_answer = "no common codec";
                  s.answer();
                },
                "Answer rejected: no common codec"},
        EndCase{"FailedBeforeConnected", [](Supervision& s) { s.state(State::Failed); },
                "No network path to the host"},
        EndCase{"PeerClosed", [](Supervision& s) { s.state(State::Closed); }, "Connection closed"},
        EndCase{"PeerEventsEnded", [](Supervision& s) { s.pc.reset(); }, "Connection closed"},
        EndCase{"CloseRequest", [](Supervision& s) { s.close.send(std::monostate{}); }, "Closed"},
        EndCase{"ControllerGone", [](Supervision& s) { s.close.reset(); }, "Closed"},
        EndCase{"InputFailed", [](Supervision& s) { s.input_failure.send("input channel closed"); },
                "input channel closed"},
        EndCase{"InputEnded", [](Supervision& s) { s.input_failure.reset(); }, "Connection closed: input stopped"}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

// A busy host's text ends the session as it came but is logged escaped: the
// terminal's control introducer and a line separator would pass the logger.
TEST_F(Supervision, TheHostsTextIsShownAsItCameAndLoggedEscaped) {
  // The literals are split because a hex escape takes in all the hex digits that follow: joined,
  // the `2` of `2J` and the `f` of `forged` would become part of the escapes before them. The
  // bytes are the UTF-8 forms of U+009B and U+2028.
  const std::string text = "in a session\xC2\x9B" "2J\xE2\x80\xA8" "forged";
  start();
  from_host(protocol::signal::Busy{"host", "S1", text});
  settle();
  EXPECT_EQ(sink->ended(), "Host busy: " + text);
  EXPECT_TRUE(test::logged("session ended: Host busy: in a session\\u{009b}2J\\u{2028}forged"));
  // The raw bytes must appear nowhere in the log, not merely be accompanied by their escaped form.
  EXPECT_FALSE(test::logged("\xC2\x9B"));
}

TEST_F(Supervision, OnlyTheFirstVideoTrackStartsTheVideoTask) {
  start(true, /*with_adaptation=*/true);
  // Builds a track of the given kind. Its packet sender is dropped on return, which does no harm
  // because `FakePeer` supplies an `EmptyTrack` and looks at the kind alone.
  auto track = [](peer::MediaKind kind) {
    auto [tx, rx] = unbounded_channel<rtp::Packet>();
    peer::TrackRemote::Info info;
    info.kind = kind;
    return std::make_shared<peer::TrackRemote>(info, std::move(rx));
  };
  event(PcEvent::Track{track(peer::MediaKind::Video)});
  event(PcEvent::Track{track(peer::MediaKind::Audio)});
  // The second video track is ignored without ending the session, so the count below stays at 1.
  event(PcEvent::Track{track(peer::MediaKind::Video)});
  EXPECT_EQ(peer->video_tracks, 1);
  EXPECT_EQ(peer->audio_tracks, 1);
  EXPECT_FALSE(sink->ended());
}

// A channel with nothing to say, open until the test ends.
class QuietChannel final : public ExchangeChannel {
 public:
  Task<Result<void>> send_text(std::string) override { co_return Result<void>{}; }
  Task<Result<void>> send_binary(std::vector<std::uint8_t>) override { co_return Result<void>{}; }
  Task<Result<std::uint64_t>> buffered_amount() override { co_return std::uint64_t{0}; }
  Task<std::optional<ChannelEvent>> next_event() override {
    auto receiving = events.recv();
    co_return co_await std::move(receiving);
  }
  // While this sender lives, `next_event` waits; dropping it would end the channel.
  UnboundedSender<ChannelEvent> keep_open;
  Receiver<ChannelEvent> events;
};

TEST(ExchangeTransfers, SnapshotsUntilFinishedThenNone) {
  boost::asio::io_context ctx;
  VirtualClock clock;
  auto channel = std::make_shared<QuietChannel>();
  auto [tx, rx] = unbounded_channel<ChannelEvent>();
  channel->keep_open = std::move(tx);
  channel->events = std::move(rx);
  auto [changes, changes_rx] = unbounded_channel<ClipboardChange>();
  ExchangeServices services;
  services.clock = &clock;
  auto exchange = Exchange::start(ctx.get_executor(), channel, changes, services);
  ExchangeTransfers transfers(exchange);

  std::vector<std::optional<TransferSnapshot>> got;
  // The coroutine reaches `got` and `transfers` through the lambda's captures, so `take` is a
  // named local that outlives the tasks started from it.
  auto take = [&]() -> Task<void> { got.push_back(co_await transfers.next()); };
  TaskHandle::spawn(ctx.get_executor(), take()).detach();
  test::settle(ctx, kQuiet);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].has_value());
  // The first call yields a snapshot without any transfer having happened; the channel has
  // reported nothing, so the exchange is not yet available.
  EXPECT_FALSE(got[0]->available);

  // Closes the exchange, after which `next` returns an empty optional instead of waiting for a
  // change that cannot come.
  transfers.finish();
  EXPECT_TRUE(exchange->is_closed());
  TaskHandle::spawn(ctx.get_executor(), take()).detach();
  test::settle(ctx, kQuiet);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[1].has_value());
}

}  // namespace
}  // namespace qs::viewer::session
