// The path lookup over statistics reports, the recovery record, the answer's
// candidates, and the peer-connection event handler.
#include <gtest/gtest.h>

#include <chrono>

#include "viewer/connect/ice_interfaces.h"
#include "viewer/session/path.h"
#include "viewer/session/peer_events.h"
#include "viewer/session/supervisor.h"

namespace qs::viewer::session {
namespace {

using namespace std::chrono_literals;

// Builds one candidate entry for a statistics report. The defaults suit a plain UDP candidate, so
// only rows about relays or protocol spelling pass the last two arguments; a nullopt `address`
// stands for a report that gave none.
peer::IceCandidateStats candidate(std::string id, bool remote, std::string type, std::optional<std::string> address,
                                  std::uint16_t port, std::string protocol = "udp", std::string url = "") {
  peer::IceCandidateStats c;
  c.id = std::move(id);
  c.remote = remote;
  c.candidate_type = std::move(type);
  c.address = std::move(address);
  c.port = port;
  c.protocol = std::move(protocol);
  c.url = std::move(url);
  return c;
}

// Builds an end as the lookup should return it. The protocol is written in lower case even where
// the report says "UDP" or "TCP", and for a tunnelled relay it is the label from `kLabels`
// instead.
bridge::Candidate end(std::string kind, std::string address, std::uint16_t port, std::string protocol) {
  return bridge::Candidate{std::move(kind), std::move(address), port, std::move(protocol)};
}

// The order of `entries` is part of a case, since a later entry can replace an earlier one. A
// `want` of nullopt means that no path may be reported, not even a half-filled one.
struct PathCase {
  // Also becomes the suffix of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  std::string name;
  std::vector<peer::StatsEntry> entries;
  std::optional<PathInfo> want;
  // GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw
  // bytes of the case.
  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }
};

// The first and third labels share a URL on purpose. The relay row with port 40001 expects "tls",
// so a lookup that let the later pair win would return "second" and fail.
const std::vector<RelayLabel> kLabels = {{"turn:127.0.0.1:40001?transport=udp", "tls"},
                                         {"turn:127.0.0.1:40002?transport=udp", "tcp"},
                                         {"turn:127.0.0.1:40001?transport=udp", "second"}};

class PathCandidates : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathCandidates, FindTheSelectedEnds) {
  // The ids asked for are the same in every row; only the way the report spells, orders or omits
  // them changes.
  EXPECT_EQ(path_candidates("L1", "R1", GetParam().entries, kLabels), GetParam().want);
}

// An id matches bare or behind its own side's prefix, and the entry's `remote` flag must agree as
// well: "RTCRemoteIceCandidate_L1" and an R1 listed as local both give nullopt. The leading bool
// of `PathInfo` is true as soon as either end is a relay. In TheLastMatchCounts the prefixed L1 at
// port 5001 replaces the bare L1 at port 5000 listed before it.
INSTANTIATE_TEST_SUITE_P(
    Reports, PathCandidates,
    ::testing::Values(
        PathCase{"PlainIds",
                 {candidate("L1", false, "host", "192.0.2.1", 5000),
                  candidate("R1", true, "srflx", "198.51.100.2", 6000)},
                 PathInfo{false, end("host", "192.0.2.1", 5000, "udp"), end("srflx", "198.51.100.2", 6000, "udp")}},
        PathCase{"PrefixedIds",
                 {candidate("RTCLocalIceCandidate_L1", false, "host", "192.0.2.1", 5000),
                  candidate("RTCRemoteIceCandidate_R1", true, "host", "192.0.2.2", 6000)},
                 PathInfo{false, end("host", "192.0.2.1", 5000, "udp"), end("host", "192.0.2.2", 6000, "udp")}},
        PathCase{"PrefixOfTheOtherSideDoesNotMatch",
                 {candidate("RTCRemoteIceCandidate_L1", false, "host", "192.0.2.1", 5000),
                  candidate("R1", true, "host", "192.0.2.2", 6000)},
                 std::nullopt},
        PathCase{"HostToRelayIsRelayed",
                 {candidate("L1", false, "host", "192.0.2.1", 5000),
                  candidate("R1", true, "relay", "203.0.113.5", 7000)},
                 PathInfo{true, end("host", "192.0.2.1", 5000, "udp"), end("relay", "203.0.113.5", 7000, "udp")}},
        PathCase{"TunnelledRelayShowsItsLabelFirstPairWins",
                 {candidate("L1", false, "relay", "203.0.113.5", 7000, "udp", "turn:127.0.0.1:40001?transport=udp"),
                  candidate("R1", true, "host", "192.0.2.2", 6000, "UDP")},
                 PathInfo{true, end("relay", "203.0.113.5", 7000, "tls"), end("host", "192.0.2.2", 6000, "udp")}},
        PathCase{"NoAddressIsEmpty",
                 {candidate("L1", false, "prflx", std::nullopt, 5000, "TCP"),
                  candidate("R1", true, "host", "192.0.2.2", 6000)},
                 PathInfo{false, end("prflx", "", 5000, "tcp"), end("host", "192.0.2.2", 6000, "udp")}},
        PathCase{"TheLastMatchCounts",
                 {candidate("L1", false, "host", "192.0.2.1", 5000), candidate("R1", true, "host", "192.0.2.2", 6000),
                  candidate("RTCLocalIceCandidate_L1", false, "srflx", "198.51.100.1", 5001)},
                 PathInfo{false, end("srflx", "198.51.100.1", 5001, "udp"), end("host", "192.0.2.2", 6000, "udp")}},
        PathCase{"LocalMissing", {candidate("R1", true, "host", "192.0.2.2", 6000)}, std::nullopt},
        PathCase{"RemoteListedAsLocal",
                 {candidate("L1", false, "host", "192.0.2.1", 5000), candidate("R1", false, "host", "192.0.2.2", 6000)},
                 std::nullopt},
        PathCase{"Empty", {}, std::nullopt}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; });

// One report grows step by step, so each check fails for exactly one missing link: transport, then
// selected pair id, then the pair entry itself.
TEST(SelectedPath, FollowsTheTransportToItsPair) {
  peer::StatsReport report;
  report.entries = {candidate("L1", false, "host", "192.0.2.1", 5000), candidate("R1", true, "host", "192.0.2.2", 6000),
                    candidate("L2", false, "srflx", "198.51.100.1", 5001)};
  EXPECT_FALSE(selected_path(report, {}));  // no transport entry
  peer::TransportStats transport;
  report.entries.push_back(transport);
  EXPECT_FALSE(selected_path(report, {}));  // no selected pair
  // `push_back` stored a copy, so the id has to be set on the entry inside the report. This
  // `std::get` relies on the transport still being the last entry; the pair is appended only
  // afterwards.
  std::get<peer::TransportStats>(report.entries.back()).selected_candidate_pair_id = "P2";
  EXPECT_FALSE(selected_path(report, {}));  // the pair is not listed
  peer::CandidatePairStats pair;
  pair.id = "P2";
  // Names L2, not the first local candidate, so that a lookup which ignored the pair and took L1
  // would report "host" and fail.
  pair.local_candidate_id = "L2";
  pair.remote_candidate_id = "R1";
  report.entries.push_back(pair);
  auto path = selected_path(report, {});
  ASSERT_TRUE(path);
  EXPECT_EQ(path->local.kind, "srflx");
  EXPECT_EQ(path->remote.address, "192.0.2.2");
}

TEST(Recovery, LostTwiceKeepsTheFirstLoss) {
  const Instant t0 = Instant(100s);
  Recovery r;
  EXPECT_FALSE(r.running());
  EXPECT_FALSE(r.deadline());
  r.lost(t0);
  // A second loss must not restart the clock: if it did, the grace period would end at t0 + 8s
  // instead of t0 + 5s.
  r.lost(t0 + 3s);
  EXPECT_EQ(r.phase, Recovery::Phase::Grace);
  EXPECT_EQ(r.lost_at, t0);
  EXPECT_EQ(r.at, t0 + 5s);
  EXPECT_EQ(r.deadline(), t0 + 5s);
  // `at` is the phase's own time and `want` the deadline that follows from it.
  struct Case {
    Recovery::Phase phase;
    Instant at;
    Instant want;
  };
  // Each deadline is capped at 18 s after the first loss. Grace uses `at` itself, so t0 + 20s is
  // cut to t0 + 18s. Restarting adds 2 s: t0 + 9s gives t0 + 11s, while t0 + 17s would give t0 +
  // 19s and is cut to t0 + 18s. Reopening and Answered have only the cap, whatever `at` says.
  for (const auto& c : {Case{Recovery::Phase::Grace, t0 + 20s, t0 + 18s},
                        Case{Recovery::Phase::Restarting, t0 + 9s, t0 + 11s},
                        Case{Recovery::Phase::Restarting, t0 + 17s, t0 + 18s},
                        Case{Recovery::Phase::Reopening, t0 + 1s, t0 + 18s},
                        Case{Recovery::Phase::Answered, t0 + 1s, t0 + 18s}}) {
    // Only the phase and its time are overwritten; `lost_at` stays t0 from the first loss, which
    // keeps the cap at t0 + 18s in every row.
    r.phase = c.phase;
    r.at = c.at;
    EXPECT_EQ(r.deadline(), c.want) << to_string(c.phase);
  }
  r.clear();
  EXPECT_FALSE(r.deadline());
  // After `clear` the next loss counts as a first one again, so `lost_at` moves here although it
  // ignored the repeated loss above.
  r.lost(t0 + 30s);
  EXPECT_EQ(r.lost_at, t0 + 30s);
}

// `want_sdp` is the answer with its candidate lines taken out, and `want` lists those candidates
// in order of first appearance.
struct AnswerCase {
  std::string name;
  std::string sdp;
  std::string want_sdp;
  std::vector<protocol::IceCandidateInit> want;
  friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
};

class AnswerSplit : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerSplit, LiftsTheCandidatesOut) {
  const AnswerCandidates got = answer_candidates(GetParam().sdp);
  EXPECT_EQ(got.sdp, GetParam().want_sdp);
  EXPECT_EQ(got.candidates, GetParam().want);
}

// `index` counts the m= sections from 0. No row expects a value in the fourth field.
protocol::IceCandidateInit init(std::string c, std::optional<std::string> mid, std::optional<std::uint16_t> index) {
  return protocol::IceCandidateInit{std::move(c), std::move(mid), index, std::nullopt};
}

// A section's mid applies to all its candidates, even one listed before the a=mid line, as in the
// video section of the first row. Ahead of any m= line there is neither mid nor index, so "early"
// is not used. Repeated candidates are kept once. The remaining lines come out ending in CRLF,
// including a last line that had no line end, and blank lines survive.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerSplit,
    ::testing::Values(
        AnswerCase{"MidsOfTheirSections",
                   "v=0\r\nm=video 9 X 102\r\na=candidate:1 1 udp 9 192.0.2.1 5000 typ host\r\na=mid:v\r\n"
                   "m=audio 9 X 111\r\na=mid:a\r\na=candidate:2 1 udp 9 192.0.2.1 5001 typ host\r\n",
                   "v=0\r\nm=video 9 X 102\r\na=mid:v\r\nm=audio 9 X 111\r\na=mid:a\r\n",
                   {init("candidate:1 1 udp 9 192.0.2.1 5000 typ host", "v", 0),
                    init("candidate:2 1 udp 9 192.0.2.1 5001 typ host", "a", 1)}},
        AnswerCase{"SectionWithoutMid", "m=video 9 X 102\r\na=candidate:1 x\r\n", "m=video 9 X 102\r\n",
                   {init("candidate:1 x", std::nullopt, 0)}},
        AnswerCase{"DuplicatesOnce", "m=video 9 X 102\r\na=candidate:1 x\r\na=candidate:1 x\r\na=candidate:2 y\r\n",
                   "m=video 9 X 102\r\n",
                   {init("candidate:1 x", std::nullopt, 0), init("candidate:2 y", std::nullopt, 0)}},
        AnswerCase{"LineFeedsOnlyBecomeCrlf", "v=0\nm=video 9 X 102\na=mid:0\n\na=candidate:1 x\nt=0 0",
                   "v=0\r\nm=video 9 X 102\r\na=mid:0\r\n\r\nt=0 0\r\n", {init("candidate:1 x", "0", 0)}},
        AnswerCase{"NoMediaNoIndex", "v=0\r\na=mid:early\r\na=candidate:1 x\r\n", "v=0\r\na=mid:early\r\n",
                   {init("candidate:1 x", std::nullopt, std::nullopt)}},
        AnswerCase{"BareCandidateTakenShorterLineCopied", "a=candidate:\r\na=candidat\r\n", "a=candidat\r\n",
                   {init("candidate:", std::nullopt, std::nullopt)}},
        AnswerCase{"Empty", "", "", {}}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

TEST(Handler, QueuesTheEventsTheSessionActsOnAndDropsTheRest) {
  auto [tx, rx] = unbounded_channel<PcEvent>();
  auto handler = std::make_shared<Handler>(tx);
  // Drops the test's own sender; the events below still arrive because the handler holds one
  // itself.
  tx.reset();
  const std::string cgnat = "candidate:1 1 udp 2130706431 100.64.1.2 5000 typ host";
  const std::string srflx = "candidate:2 1 udp 1694498815 198.51.100.2 6000 typ srflx raddr 0.0.0.0 rport 0";
  handler->on_ice_candidate(peer::IceCandidateInit{cgnat, "0", 0, "ufrag"});
  handler->on_ice_candidate(peer::IceCandidateInit{srflx, "0", 0, "ufrag"});
  // Queues nothing: the event after the two candidates is already the connection state.
  handler->on_data_channel(nullptr);
  handler->on_connection_state(peer::PeerConnectionState::Connected);
  auto [ptx, prx] = unbounded_channel<rtp::Packet>();
  handler->on_track(std::make_shared<peer::TrackRemote>(peer::TrackRemote::Info{}, std::move(prx)));

  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  const auto& c1 = std::get<PcEvent::Candidate>(*first).candidate;
  EXPECT_EQ(c1.candidate, ice_interfaces::prefer_direct(cgnat));
  // Keeps the check above from passing trivially, as it would if `prefer_direct` returned its
  // input.
  EXPECT_NE(c1.candidate, cgnat);
  EXPECT_EQ(c1.sdp_mid, "0");
  EXPECT_EQ(c1.username_fragment, "ufrag");
  auto second = rx.try_recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<PcEvent::Candidate>(*second).candidate.candidate, srflx);
  auto third = rx.try_recv();
  ASSERT_TRUE(third);
  EXPECT_EQ(std::get<PcEvent::State>(*third).state, peer::PeerConnectionState::Connected);
  auto fourth = rx.try_recv();
  ASSERT_TRUE(fourth);
  EXPECT_TRUE(std::holds_alternative<PcEvent::Track>(*fourth));
  // Five callbacks, four events: the data channel left no trace at the end of the queue either.
  EXPECT_FALSE(rx.try_recv());

  // Once the supervisor is gone, late callbacks do nothing.
  { auto gone = std::move(rx); }
  // The receiver was destroyed at the end of the block above, so these sends have nowhere to go.
  // There is nothing to expect here but that the calls return normally.
  handler->on_connection_state(peer::PeerConnectionState::Closed);
  handler->on_ice_candidate(peer::IceCandidateInit{srflx, "0", 0, std::nullopt});
}

}  // namespace
}  // namespace qs::viewer::session
