// The connection path report: the line for the selected pair, and the
// search over the statistics on the virtual clock.
#include <gtest/gtest.h>

#include "host/session/path_report.h"
#include "tests/host/session/support.h"
#include "tests/support/case_name.h"
#include "tests/support/log_capture.h"

namespace qs::host::session {
namespace {

// Log lines are captured from the start of the program.
[[maybe_unused]] const bool kCapturing = (test::log_lines(), true);

using namespace std::chrono_literals;
using testing::Loop;

// Builds one candidate entry. `remote` says which side it belongs to, and the lookup checks it as
// well as the id. The protocol is "udp" unless a case tests its spelling.
peer::IceCandidateStats candidate(std::string id, bool remote, std::string type, std::optional<std::string> address,
                                  std::string protocol = "udp") {
  peer::IceCandidateStats c;
  c.id = std::move(id);
  c.remote = remote;
  c.candidate_type = std::move(type);
  c.address = std::move(address);
  c.protocol = std::move(protocol);
  return c;
}

// A report with the selected pair L1/R1 and the given candidates.
peer::StatsReport report(std::vector<peer::IceCandidateStats> candidates, std::optional<double> rtt,
                         std::string local_id = "L1", std::string remote_id = "R1") {
  // The entries are linked by id: the transport names pair P1, and the pair names its two
  // candidates. A candidate that is not passed in leaves the pair pointing at an id with no entry,
  // which is how the cases with a missing side are made.
  peer::StatsReport r;
  peer::TransportStats t;
  t.selected_candidate_pair_id = "P1";
  r.entries.push_back(t);
  peer::CandidatePairStats p;
  p.id = "P1";
  p.local_candidate_id = std::move(local_id);
  p.remote_candidate_id = std::move(remote_id);
  // In seconds, as in the WebRTC statistics: 0.0234 is printed as 23 ms. Without a value the line
  // ends in "rtt unknown".
  p.current_round_trip_time = rtt;
  r.entries.push_back(p);
  for (auto& c : candidates) r.entries.push_back(std::move(c));
  return r;
}

struct LineCase {
  const char* name;
  peer::StatsReport stats;
  bool after_reconnect;
  std::string line;
};

class PathLine : public ::testing::TestWithParam<LineCase> {};

// The record is optional, so it is asserted before use. The reconnect flag plays no part in the
// search; it goes to describe() and shows in the opening words.
TEST_P(PathLine, DescribesTheSelectedPair) {
  auto record = selected_path(GetParam().stats);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->describe(GetParam().after_reconnect), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PathLine,
    ::testing::Values(
        LineCase{"direct over the internet",
                 report({candidate("L1", false, "host", "192.168.1.20"), candidate("R1", true, "srflx", "203.0.113.9")},
                        0.0234),
                 false,
                 "connection path: direct · this computer host/udp/IPv4 · viewer srflx/udp/IPv4 internet · rtt 23 ms"},
        LineCase{"after a reconnect without rtt",
                 report({candidate("L1", false, "host", "192.168.1.20"), candidate("R1", true, "srflx", "203.0.113.9")},
                        std::nullopt),
                 true,
                 "connection path after reconnect: direct · this computer host/udp/IPv4 · viewer srflx/udp/IPv4 "
                 "internet · rtt unknown"},
        LineCase{"local relay wins",
                 report({candidate("L1", false, "relay", "198.51.100.2"), candidate("R1", true, "host", "10.0.0.2")},
                        0.0105),
                 false,
                 "connection path: relay · this computer relay/udp/IPv4 · viewer host/udp/IPv4 same network · rtt 11 ms"},
        LineCase{"remote candidate missing",
                 report({candidate("L1", false, "host", "192.168.1.20", "UDP")}, 0.002), false,
                 "connection path: direct or relay (peer-reflexive) · this computer host/udp/IPv4 · viewer "
                 "prflx/udp/IPv4 hidden · rtt 2 ms"},
        LineCase{"prefixed ids, zone and brackets",
                 report({candidate("RTCLocalIceCandidate_L1", false, "host", "fe80::2"),
                         candidate("RTCRemoteIceCandidate_R1", true, "host", "[fe80::1%en0]")},
                        0.001),
                 false,
                 "connection path: direct · this computer host/udp/IPv6 · viewer host/udp/IPv6 same network · rtt 1 ms"},
        LineCase{"carrier or VPN", report({candidate("R1", true, "srflx", "100.72.1.5")}, 0.001), false,
                 "connection path: direct · this computer unknown/udp/IPv4 · viewer srflx/udp/IPv4 carrier or VPN · "
                 "rtt 1 ms"},
        LineCase{"just past carrier space", report({candidate("R1", true, "srflx", "100.128.0.1")}, 0.001), false,
                 "connection path: direct · this computer unknown/udp/IPv4 · viewer srflx/udp/IPv4 internet · rtt 1 ms"},
        LineCase{"just past 172.16/12", report({candidate("R1", true, "host", "172.32.0.1")}, 0.001), false,
                 "connection path: direct · this computer unknown/udp/IPv4 · viewer host/udp/IPv4 internet · rtt 1 ms"},
        LineCase{"mapped IPv4 and mDNS name",
                 report({candidate("L1", false, "host", "sample.local"), candidate("R1", true, "host", "::ffff:10.1.2.3")},
                        0.0005),
                 false,
                 "connection path: direct · this computer host/udp/IPv6 · viewer host/udp/IPv4 same network · rtt 1 ms"},
        LineCase{"both candidates missing", report({}, 0.01), false,
                 "connection path: direct or relay (peer-reflexive) · this computer unknown/udp/unknown · viewer "
                 "prflx/udp/unknown hidden · rtt 10 ms"}),
    [](const auto& info) { return test::case_name(info.index, info.param.name); });

// The id matches in both lookups and only the side differs: L1 is marked remote, so asking for a
// local candidate finds nothing. Without that check the viewer's candidate could be reported as
// this computer's.
TEST(PathCandidates, AnEntryOfTheWrongSideCountsAsMissing) {
  auto r = report({candidate("L1", true, "host", "192.168.1.20")}, 0.01);
  EXPECT_EQ(path_candidates(r, "L1", false), nullptr);
  EXPECT_NE(path_candidates(r, "L1", true), nullptr);
}

// Round trips of 0 count as none: the task keeps looking every 250 ms and,
// at 5 s, logs the latest pair with "rtt unknown".
TEST(PathReportTask, LooksForFiveSecondsThenLogsTheLatestPair) {
  Loop loop;
  int asked = 0;
  // A coroutine that counts its calls through a reference, so `asked` has to outlive the task. The
  // pair is complete in each answer; only the round trip of 0 keeps the search going.
  StatsSource stats = [&]() -> Task<peer::StatsReport> {
    ++asked;
    co_return report({candidate("L1", false, "host", "192.168.1.20"), candidate("R1", true, "host", "192.168.1.77")},
                     0.0);
  };
  bool done = false;
  loop.spawn(report_connection_path("s-zero", stats, false, loop.clock), &done);
  // The spawned task does not run until the loop is polled. This starts it, so the first query
  // falls at 0 ms.
  loop.settle();
  loop.advance(4750ms);
  EXPECT_FALSE(done);
  loop.advance(250ms);
  EXPECT_TRUE(done);
  // One query at 0 ms, 19 more up to 4750 ms and the last at the 5 s limit: 1 + 5000 / 250 = 21.
  EXPECT_EQ(asked, 21);
  EXPECT_TRUE(test::logged(
      "connection path: direct · this computer host/udp/IPv4 · viewer host/udp/IPv4 same network · rtt unknown "
      "session=\"s-zero\""));
}

TEST(PathReportTask, LogsAtOnceWhenTheRoundTripIsKnown) {
  Loop loop;
  int asked = 0;
  StatsSource stats = [&]() -> Task<peer::StatsReport> {
    ++asked;
    // The answers at 0 and 250 ms hold no pair. The third, at 500 ms, has one with a round trip,
    // and the task ends there instead of using up its 5 s.
    if (asked < 3) co_return peer::StatsReport{};
    co_return report({candidate("L1", false, "host", "192.168.1.20"), candidate("R1", true, "srflx", "203.0.113.9")},
                     0.0234);
  };
  bool done = false;
  loop.spawn(report_connection_path("s-rtt", stats, true, loop.clock), &done);
  loop.settle();
  loop.advance(500ms);
  EXPECT_TRUE(done);
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(test::logged("connection path after reconnect: direct · this computer host/udp/IPv4 · viewer "
                           "srflx/udp/IPv4 internet · rtt 23 ms session=\"s-rtt\""));
}

TEST(PathReportTask, NoPairWithinFiveSecondsIsOneUnknownLine) {
  Loop loop;
  StatsSource stats = []() -> Task<peer::StatsReport> { co_return peer::StatsReport{}; };
  // Remembers where the shared log stands, so that the count below covers only lines written from
  // here on.
  const std::size_t before = test::log_lines().lines().size();
  bool done = false;
  loop.spawn(report_connection_path("s-none", stats, false, loop.clock), &done);
  loop.settle();
  loop.advance(5s);
  EXPECT_TRUE(done);
  int lines = 0;
  const auto all = test::log_lines().lines();
  // One line is wanted for the whole search; a line for each empty report would give 21.
  for (std::size_t i = before; i < all.size(); ++i)
    if (all[i].find("connection path unknown: no candidate pair selected yet session=\"s-none\"") != std::string::npos)
      ++lines;
  EXPECT_EQ(lines, 1);
}

}  // namespace
}  // namespace qs::host::session
