// Viewers on the agent loop: admission of one at a time, replacement of a
// session that never connected, routing, bye, sessions that end by
// themselves, held signals and the offer/answer negotiation.
#include "tests/host/agent/agent_harness.h"

namespace qs::host::agent::testing {
namespace {

using protocol::signal::Answer;
using protocol::signal::Busy;
using protocol::signal::Bye;
using protocol::signal::Ice;
using protocol::signal::Offer;

// The agent loop is already running when a test begins. A test seals messages as a viewer,
// delivers them, and then looks at what the viewer received, what was logged and what the
// session's log recorded.
class ViewerAdmission : public AgentHarness {
 protected:
  void SetUp() override {
    AgentHarness::SetUp();
    // A skip in the base SetUp returns from that function only, so without this check the loop
    // would be started for a skipped test.
    if (IsSkipped()) return;
    start();
  }
  // The sender is "viewer" for a candidate delivered to the loop and "host" for one that the
  // session itself sends out.
  SignalMessage ice(const std::string& session, const std::string& line, const std::string& from = "viewer") {
    return SignalMessage(Ice{from, session, protocol::IceCandidateInit{line, "0", 0, std::nullopt}});
  }
  // Reading takes the messages away: a second call returns what arrived since the first. Messages
  // other than answers that were read along with them are dropped here.
  std::vector<std::string> answers_to(local_services::ViewerSession& v) {
    std::vector<std::string> out;
    for (auto& m : received_by(v))
      if (auto* a = std::get_if<Answer>(&m)) out.push_back(a->sdp);
    return out;
  }
  // The log outlives its session, so closed and released can still be checked after the session is
  // gone. An id for which no session was built makes at() throw.
  SessionLog& log_of(const std::string& id) { return *factory_->logs.at(id); }
};

TEST_F(ViewerAdmission, ASecondViewerGetsBusyWhileTheFirstIsConnected) {
  auto a = viewer("A");
  deliver(a.seal(a.hello()));
  // Being connected is what protects a session. In the next test the same second hello replaces A,
  // because this flag was not set there.
  factory_->connected["A"]->store(true);
  advance(2s);
  auto b = viewer("B");
  deliver(b.seal(b.hello()));
  auto got = received_by(b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], SignalMessage(Busy{"host", "B", "Another viewer is connected to this computer."}));
  // B was turned away before a session was built for it, so no capture or encoder work is spent on
  // a refused viewer.
  EXPECT_EQ(factory_->builds, std::vector<std::string>{"A"});
  EXPECT_FALSE(log_of("A").closed);
  // B's keys are gone: its next envelope without a ticket is refused.
  deliver(b.seal(b.offer("v=0")));
  EXPECT_TRUE(logged("DEBUG ignoring malformed signal"));
  advance(2s);
  // The refused viewer is not counted in the status that the agent writes.
  EXPECT_EQ(written_.back().status.viewers, 1u);
}

// A viewer that said hello and then vanished must not block the computer. A is told with a Bye and
// fully released, and B gets its session from the same hello, without having to ask again.
TEST_F(ViewerAdmission, AnUnconnectedSessionIsReplacedForANewViewer) {
  auto a = viewer("A");
  deliver(a.seal(a.hello()));
  auto b = viewer("B");
  deliver(b.seal(b.hello()));
  EXPECT_TRUE(logged("INFO replacing unconnected session for a new viewer session=\"A\""));
  EXPECT_TRUE(logged("INFO viewer hello: 60 fps, 1080p max,  session=\"B\""));
  auto got = received_by(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], SignalMessage(Bye{"host", "A"}));
  EXPECT_TRUE(log_of("A").closed);
  EXPECT_TRUE(log_of("A").released);
  EXPECT_EQ(factory_->builds, (std::vector<std::string>{"A", "B"}));
}

// The id is that of the running session, so the second hello neither builds a new one nor counts
// as a new viewer that replaces A.
TEST_F(ViewerAdmission, ARepeatedHelloOfTheCurrentSessionIsDropped) {
  auto a = viewer("A");
  deliver(a.seal(a.hello()));
  deliver(a.seal(a.hello()));
  EXPECT_EQ(factory_->builds.size(), 1u);
  EXPECT_FALSE(log_of("A").closed);
}

// The error has two layers. The viewer is shown the outer text, "no encoder", while the log gets
// the whole chain with the cause behind it.
TEST_F(ViewerAdmission, AFailedBuildAnswersBusyWithTheErrorsOwnText) {
  factory_->script.build_error = Error("no encoder", Error("VideoToolbox refused"));
  auto a = viewer("A");
  deliver(a.seal(a.hello()));
  auto got = received_by(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], SignalMessage(Busy{"host", "A", "Host error: no encoder"}));
  EXPECT_TRUE(logged("WARN could not create session: no encoder: VideoToolbox refused"));
  // Building would work again from here on, so the refusal that follows comes from the missing
  // keys and not from the script.
  factory_->script.build_error.reset();
  deliver(a.seal(a.offer("v=0")));
  EXPECT_TRUE(logged("DEBUG ignoring malformed signal"));  // keys forgotten
}

TEST_F(ViewerAdmission, ByeOfTheCurrentSessionClosesItSilently) {
  auto a = viewer("A");
  deliver(a.seal(a.hello()));
  deliver(a.seal(a.bye()));
  EXPECT_TRUE(logged("INFO viewer left session=\"A\""));
  EXPECT_TRUE(log_of("A").closed);
  // The viewer left by its own choice, so it gets no Bye in return.
  EXPECT_TRUE(received_by(a).empty());
}

// A session reports its end by sending its id through the ended channel. The id matters: a late
// report from a session that was already replaced must not close the current one.
TEST_F(ViewerAdmission, ASessionThatEndsByItselfIsClosedWithoutBye) {
  auto a = viewer("A");
  deliver(a.seal(a.hello()));
  auto& ended = factory_->starts.at(0).ended;
  ASSERT_EQ(ended.try_send(std::string("other")), SendResult::Sent);
  // Sending only queues the id; the loop acts on it when it is driven.
  drive();
  EXPECT_FALSE(log_of("A").closed);
  ASSERT_EQ(ended.try_send(std::string("A")), SendResult::Sent);
  drive();
  EXPECT_TRUE(logged("INFO session ended session=\"A\""));
  EXPECT_TRUE(log_of("A").closed);
  EXPECT_TRUE(received_by(a).empty());
}

// The session puts plain messages into its channel, and the loop seals them for the viewer.
// Candidate 2 in the third place shows that the order is kept.
TEST_F(ViewerAdmission, MessagesOfASessionAreSealedAndSentInOrder) {
  auto a = viewer("A");
  deliver(a.seal(a.hello()));
  auto& signals = factory_->starts.at(0).signals;
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(signals.try_send(ice("A", "candidate:" + std::to_string(i), "host")), SendResult::Sent);
  drive();
  auto got = received_by(a);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::get<Ice>(got[2]).candidate.candidate, "candidate:2");
}

// --- held signals --------------------------------------------------------------

class HeldOrder : public AgentHarness {};

TEST_F(HeldOrder, SignalsOfASessionThatIsNotCurrentAreHandedOverInArrivalOrder) {
  // B's first hello was opened but never reached the loop (lost between the
  // two); its next messages are held until B says hello again.
  auto b = viewer("B");
  ASSERT_TRUE(agent::open(security_before_start(), b.seal(b.hello()), kWallStart));
  // Starting after the hello was opened gives a loop that has B's keys but no session for B, which
  // is the state this test needs.
  start();
  deliver(b.seal(SignalMessage(Ice{"viewer", "B", protocol::IceCandidateInit{"candidate:early", "0", 0, std::nullopt}})));
  deliver(b.seal(b.offer("offer-1")));
  // Neither message may build a session, since only a hello does that; they wait for one.
  EXPECT_TRUE(factory_->builds.empty());
  deliver(b.seal(b.hello()));
  auto& log = *factory_->logs.at("B");
  ASSERT_GE(log.calls.size(), 1u);
  // Once the hello arrives the held messages go to the new session without being sent again. The
  // candidate came first, yet the offer is the first thing the peer connection sees, because
  // candidates wait for it there.
  EXPECT_EQ(log.calls[0], "parse offer-1");
  // The early candidate waited for the offer, then was applied.
  ASSERT_EQ(log.candidates.size(), 1u);
  EXPECT_EQ(log.candidates[0].candidate, "candidate:early");
}

// B has keys but no session, so its bye has nothing to close and the log line for a departing
// viewer must not appear. It still clears the held offer and the keys.
TEST_F(HeldOrder, ByeOfASessionThatIsNotCurrentDiscardsItsHeldSignalsQuietly) {
  auto b = viewer("B");
  ASSERT_TRUE(agent::open(security_before_start(), b.seal(b.hello()), kWallStart));
  start();
  deliver(b.seal(b.offer("offer-1")));
  deliver(b.seal(b.bye()));
  EXPECT_FALSE(logged("viewer left"));
  // B's keys are gone and nothing of it is held.
  deliver(b.seal(b.hello()));
  EXPECT_TRUE(logged("DEBUG ignoring malformed signal"));
  EXPECT_TRUE(factory_->builds.empty());
}

// A full list turns the newcomer away and keeps what it has: at 9 s all 128 entries are younger
// than ten seconds, so "late" is lost. hold_signal drops old entries before it looks at the size,
// which is how "T" finds room at 10 s.
TEST(HeldSignals, AtMost128AndNoneOlderThanTenSeconds) {
  std::vector<HeldSignal> held;
  const Instant t0{};
  auto msg = [](const std::string& s) { return SignalMessage(Offer{"viewer", s, "v=0"}); };
  for (int i = 0; i < 128; ++i) hold_signal(held, t0 + std::chrono::milliseconds(i), msg("S"));
  hold_signal(held, t0 + 9s, msg("late"));
  EXPECT_EQ(held.size(), 128u);
  EXPECT_TRUE(take_held(held, "late").empty());
  // At 10 s the first entry is exactly 10 s old and goes; the rest are younger.
  hold_signal(held, t0 + 10s, msg("T"));
  EXPECT_EQ(held.size(), 128u);
  EXPECT_EQ(take_held(held, "T").size(), 1u);
}

// take_held gets no time, so it cannot judge age; pruning is left to hold_signal.
TEST(HeldSignals, NineNineSecondsSurvivesAndTakingDoesNotPrune) {
  std::vector<HeldSignal> held;
  const Instant t0{};
  auto msg = [](const std::string& s, const std::string& sdp) { return SignalMessage(Offer{"viewer", s, sdp}); };
  hold_signal(held, t0, msg("S", "1"));
  hold_signal(held, t0 + 1ms, msg("T", "2"));
  hold_signal(held, t0 + 2ms, msg("S", "3"));
  // At 9.901 s the oldest entry is still under the limit, so all four are kept.
  hold_signal(held, t0 + 9900ms + 1ms, msg("U", "4"));
  EXPECT_EQ(held.size(), 4u);
  auto s = take_held(held, "S");
  // Only the entries of the session asked for are removed, in order of arrival; T and U stay.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(std::get<Offer>(s[0]).sdp, "1");
  EXPECT_EQ(std::get<Offer>(s[1]).sdp, "3");
  EXPECT_EQ(held.size(), 2u);
  EXPECT_TRUE(take_held(held, "none").empty());
  EXPECT_EQ(held.size(), 2u);
  // Thirty seconds later, with no hold since, T is still there.
  EXPECT_EQ(take_held(held, "T").size(), 1u);
}

// --- negotiation ---------------------------------------------------------------

TEST(FecGroup, IsRewrittenOnlyWhereASpaceFollows) {
  // The space belongs to the match because FEC-FR starts with the same text: replacing the bare
  // name would turn FEC-FR into FEC-FR-FR. The lines that are FEC-FR already come out unchanged.
  EXPECT_EQ(rewrite_fec_group("a=ssrc-group:FEC 1 2\r\na=ssrc-group:FEC-FR 3 4\r\na=ssrc-group:FEC 5 6\r\n"),
            "a=ssrc-group:FEC-FR 1 2\r\na=ssrc-group:FEC-FR 3 4\r\na=ssrc-group:FEC-FR 5 6\r\n");
  // Nothing follows the name here, so even this near match is left alone.
  EXPECT_EQ(rewrite_fec_group("a=ssrc-group:FEC"), "a=ssrc-group:FEC");
  EXPECT_EQ(rewrite_fec_group(""), "");
}

// 129 candidates before the offer: the first 128 wait and are applied in
// order after it, the 129th is dropped.
TEST_F(ViewerAdmission, AtMost128CandidatesWaitForTheOffer) {
  auto a = viewer("A");
  deliver(a.seal(a.hello()));
  for (int i = 0; i < 129; ++i) deliver(a.seal(ice("A", "candidate:" + std::to_string(i))));
  EXPECT_TRUE(log_of("A").candidates.empty());
  deliver(a.seal(a.offer("offer-1")));
  // The candidates were applied by the offer itself; no further message was needed to release
  // them.
  const auto& applied = log_of("A").candidates;
  ASSERT_EQ(applied.size(), 128u);
  EXPECT_EQ(applied.front().candidate, "candidate:0");
  EXPECT_EQ(applied.back().candidate, "candidate:127");
}

// Follows one session through an offer, its repetition and a new offer. The text sent to the
// viewer differs from the one given to the peer connection, and only the sent one has its group
// rewritten.
TEST_F(ViewerAdmission, TheAnswerCarriesTheRewrittenGroupAndARepeatIsAnsweredIdentically) {
  auto a = viewer("A");
  deliver(a.seal(a.hello()));
  deliver(a.seal(ice("A", "candidate:before")));
  EXPECT_TRUE(log_of("A").candidates.empty());  // waits for the offer
  deliver(a.seal(a.offer("offer-1")));
  auto first = answers_to(a);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], "v=0\r\na=ssrc-group:FEC-FR 11 22\r\na=ssrc-group:FEC-FR 33 44\r\n");
  // The peer connection keeps the answer as it was made.
  EXPECT_EQ(log_of("A").calls.back(), "local v=0\r\na=ssrc-group:FEC 11 22\r\na=ssrc-group:FEC-FR 33 44\r\n");
  EXPECT_EQ(log_of("A").events_started, 1);
  ASSERT_EQ(log_of("A").candidates.size(), 1u);
  deliver(a.seal(ice("A", "candidate:after")));
  // After the offer a candidate is applied at once and no longer waits.
  EXPECT_EQ(log_of("A").candidates.size(), 2u);

  // An unchanged count shows that the repeated offer was answered from the stored pair without
  // touching the peer connection, which would otherwise negotiate again.
  const auto calls = log_of("A").calls.size();
  deliver(a.seal(a.offer("offer-1")));
  EXPECT_EQ(answers_to(a), first);
  EXPECT_EQ(log_of("A").calls.size(), calls);
  // The 7 bytes are the length of "offer-1".
  EXPECT_TRUE(logged("DEBUG repeated offer; answering again bytes=7"));

  deliver(a.seal(a.offer("offer-2")));  // an ICE restart
  EXPECT_EQ(answers_to(a).size(), 1u);
  // A new offer text is negotiated in full, but the session's events are already running and must
  // not be started a second time.
  EXPECT_EQ(log_of("A").events_started, 1);
}

// Each case breaks one step of the negotiation through the script and names the warning that the
// step should log. The same cases serve two tests, because a failure has different results on the
// first offer and on a later one.
struct FirstOfferFailure {
  std::string name;
  std::function<void(SessionScript&)> arrange;
  std::string warning;
};
class FirstOfferFailures : public ViewerAdmission, public ::testing::WithParamInterface<FirstOfferFailure> {};

TEST_P(FirstOfferFailures, EndTheSessionWithBye) {
  auto a = viewer("A");
  deliver(a.seal(a.hello()));
  // The script is changed after the session was built and still takes effect, since the steps
  // consult it when they run.
  GetParam().arrange(factory_->script);
  deliver(a.seal(a.offer("offer-1")));
  EXPECT_TRUE(logged("WARN offer handling failed: " + GetParam().warning));
  auto got = received_by(a);
  // One message in all: the Bye takes the place of an answer, so the viewer does not wait for one.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], SignalMessage(Bye{"host", "A"}));
  EXPECT_TRUE(log_of("A").closed);
  // The slot is empty: a new viewer is admitted without a replacement.
  auto b = viewer("B");
  deliver(b.seal(b.hello()));
  // The missing log line tells an empty slot from one whose dead session had to be pushed out.
  EXPECT_FALSE(logged("replacing unconnected session"));
}

// With one answer already given, the viewer may have a working connection, so a failed restart is
// logged and nothing else happens: no Bye, no answer and no closing.
TEST_P(FirstOfferFailures, KeepTheSessionForAReOffer) {
  auto a = viewer("A");
  deliver(a.seal(a.hello()));
  deliver(a.seal(a.offer("offer-1")));
  ASSERT_EQ(answers_to(a).size(), 1u);
  GetParam().arrange(factory_->script);
  deliver(a.seal(a.offer("offer-2")));
  EXPECT_TRUE(logged("WARN re-offer (ICE restart) failed, keeping the session: " + GetParam().warning));
  EXPECT_TRUE(received_by(a).empty());
  EXPECT_FALSE(log_of("A").closed);
  // The stored pair is the previous one.
  deliver(a.seal(a.offer("offer-1")));
  // The script still makes the step fail, so this answer can only come from the stored pair. It
  // also shows that the failed offer-2 did not overwrite that pair.
  EXPECT_EQ(answers_to(a).size(), 1u);
}

// The rows follow the order of the negotiation: parse, remote offer, create answer, local answer.
// From the second step on the warning names the step before the cause. The name becomes part of
// the test's name, so it has to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Steps, FirstOfferFailures,
    ::testing::Values(FirstOfferFailure{"parse", [](SessionScript& s) { s.fail_parse = true; }, "bad sdp line 1"},
                      FirstOfferFailure{"remote", [](SessionScript& s) { s.fail_remote = true; },
                                        "set remote offer: remote refused"},
                      FirstOfferFailure{"answer", [](SessionScript& s) { s.fail_answer = true; },
                                        "create answer: no codecs"},
                      FirstOfferFailure{"local", [](SessionScript& s) { s.fail_local = true; },
                                        "set local answer: local refused"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ViewerAdmission, AnOfferWithoutACurrentSessionLeavesNoTrace) {
  auto a = viewer("A");
  deliver(a.seal(a.hello()));
  deliver(a.seal(a.bye()));
  EXPECT_TRUE(factory_->logs.size() == 1);
  EXPECT_TRUE(received_by(a).empty());
}

TEST_F(ViewerAdmission, AnAnswerNeverWaitsForTheLoopWhenTheQueueIsFull) {
  auto a = viewer("A");
  deliver(a.seal(a.hello()));
  auto& signals = factory_->starts.at(0).signals;
  // The loop is busy for as long as the offer is handled: fill the queue
  // behind its back from inside the session's answer step.
  factory_->script.answer = "v=answer";
  // The loop is not driven while this runs, so nothing is taken out and the sends go on until the
  // queue refuses one. The counter then equals the number of accepted candidates.
  std::size_t queued = 0;
  while (signals.try_send(ice("A", "candidate:" + std::to_string(queued), "host")) == SendResult::Sent) ++queued;
  // One is held by the loop's taker, 64 wait in the queue.
  EXPECT_EQ(queued, kSessionSignalRoom + 1);
  deliver(a.seal(a.offer("offer-1")));
  auto got = received_by(a);
  // With room for 64 that makes 65 candidates and one answer, 66 messages. None is lost, and the
  // answer comes last, behind everything the session had sent before. Waiting for room would never
  // end here, since the loop that handles the offer is also the one that empties the queue.
  ASSERT_EQ(got.size(), queued + 1);
  for (std::size_t i = 0; i < queued; ++i) EXPECT_TRUE(std::holds_alternative<Ice>(got[i])) << i;
  EXPECT_EQ(got.back(), SignalMessage(Answer{"host", "A", "v=answer"}));
}

}  // namespace
}  // namespace qs::host::agent::testing
