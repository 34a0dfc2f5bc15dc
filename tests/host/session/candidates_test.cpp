// Candidate lines on their way to the viewer: the host-candidate priority
// rewrite and the extra server-reflexive candidate.
#include <gtest/gtest.h>

#include "host/session/candidates.h"
#include "tests/support/case_name.h"

namespace qs::host::session {
namespace {

using transport::IpAddr;
using transport::SocketAddr;

// One row of the rewrite table. Rows that must stay untouched repeat the same text in both fields,
// so a rewrite applied too widely fails just as a missing one does.
struct RewriteCase {
  const char* name;
  std::string line;
  std::string expected;
};

class PriorityRewrite : public ::testing::TestWithParam<RewriteCase> {};

// The new priority keeps the type in the top byte and the component term at the bottom, and puts 1
// into the local preference between them: 126 * 16777216 + 1 * 256 + (256 - 1) = 2113929727.
// Component 2 makes the last term 254 and the sum 2113929726. For component 300 the term is 0
// rather than negative, which leaves 2113929472.
TEST_P(PriorityRewrite, KeepsTheTypeAndLowersTheLocalPreference) {
  // The whole line is compared, not just the number, so the remaining fields and their order are
  // pinned as well. In the component 2 row the doubled space collapses while the trailing
  // `generation 0` survives.
  EXPECT_EQ(rewrite_host_priority(GetParam().line), GetParam().expected);
}

// 2130706431 = type 126, local 65535, component 1; 2113929727 = type 126,
// local 1, component term 255.
INSTANTIATE_TEST_SUITE_P(
    Table, PriorityRewrite,
    ::testing::Values(
        RewriteCase{"carrier-grade NAT host", "candidate:1 1 udp 2130706431 100.100.1.2 5000 typ host",
                    "candidate:1 1 udp 2113929727 100.100.1.2 5000 typ host"},
        RewriteCase{"private host unchanged", "candidate:1 1 udp 2130706431 192.168.1.2 5000 typ host",
                    "candidate:1 1 udp 2130706431 192.168.1.2 5000 typ host"},
        RewriteCase{"srflx on 100.64/10 unchanged",
                    "candidate:1 1 udp 1694498815 100.100.1.2 5000 typ srflx raddr 0.0.0.0 rport 0",
                    "candidate:1 1 udp 1694498815 100.100.1.2 5000 typ srflx raddr 0.0.0.0 rport 0"},
        RewriteCase{"vpn IPv6 host, component 2, extra spaces joined",
                    "candidate:7  2 udp 2130706430 fd7a:115c:a1e0::5 5000 typ host generation 0",
                    "candidate:7 2 udp 2113929726 fd7a:115c:a1e0::5 5000 typ host generation 0"},
        RewriteCase{"other IPv6 unchanged", "candidate:7 1 udp 2130706431 fd7a:115c:a1e1::5 5000 typ host",
                    "candidate:7 1 udp 2130706431 fd7a:115c:a1e1::5 5000 typ host"},
        RewriteCase{"component above 256 drops the term", "candidate:1 300 udp 2130706431 100.64.0.1 5000 typ host",
                    "candidate:1 300 udp 2113929472 100.64.0.1 5000 typ host"},
        RewriteCase{"edge of 100.64/10 unchanged", "candidate:1 1 udp 2130706431 100.128.0.1 5000 typ host",
                    "candidate:1 1 udp 2130706431 100.128.0.1 5000 typ host"},
        RewriteCase{"priority not a number unchanged", "candidate:1 1 udp -5 100.100.1.2 5000 typ host",
                    "candidate:1 1 udp -5 100.100.1.2 5000 typ host"},
        RewriteCase{"too few fields unchanged", "candidate:1 1 udp 5", "candidate:1 1 udp 5"}),
    [](const auto& info) { return test::case_name(info.index, info.param.name); });

// One call seen from outside: the `announced` flag before it, the candidate line, and the flag
// after it. A sequence of candidates is covered by rows that start from either value of the flag.
struct ExtraCase {
  const char* name;
  bool mapped;           // hints carry the router mapping 203.0.113.7:47821
  bool forward_allowed;  // without a mapping
  bool announced_before;
  std::string line;
  std::string expected;  // "" for none
  bool announced_after;
};

class ExtraCandidateTable : public ::testing::TestWithParam<ExtraCase> {};

TEST_P(ExtraCandidateTable, DerivesAtMostOneLine) {
  const auto& c = GetParam();
  RouterHints h;
  // A host line has to match both this address and this port before the mapping is used. An srflx
  // line is tied to the same address through its raddr.
  h.local_address = IpAddr::v4(192, 168, 1, 20);
  h.local_port = 47821;
  if (c.mapped) h.mapped = SocketAddr(IpAddr::v4(203, 0, 113, 7), 47821);
  // Independent of the mapping: the first row has this false and still gets its line, because a
  // mapped port is announced without it.
  h.forward_allowed = c.forward_allowed;
  h.announced = c.announced_before;
  auto extra = extra_candidate(h, c.line);
  // No extra candidate is folded into the empty string, so one field of the row covers both
  // outcomes.
  EXPECT_EQ(extra ? extra->line : std::string(), c.expected);
  // The flag is checked in every row because it can change without a line coming out: an srflx
  // whose port was kept, or whose address is private, turns it from false to true.
  EXPECT_EQ(h.announced, c.announced_after);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExtraCandidateTable,
    ::testing::Values(
        ExtraCase{"host on the claimed address with a mapping", true, false, false,
                  "candidate:1 1 UDP 2130706431 192.168.1.20 47821 typ host",
                  "candidate:quillstonepm 1 udp 1694498815 203.0.113.7 47821 typ srflx raddr 192.168.1.20 rport 47821",
                  true},
        ExtraCase{"host on another address", true, false, false,
                  "candidate:1 1 udp 2130706431 192.168.1.21 47821 typ host", "", false},
        ExtraCase{"host on another port", true, false, false, "candidate:1 1 udp 2130706431 192.168.1.20 5000 typ host",
                  "", false},
        ExtraCase{"host without a mapping resets announced", false, true, true,
                  "candidate:1 1 udp 2130706431 192.168.1.20 47821 typ host", "", false},
        ExtraCase{"srflx with a rewritten port and a public address", false, true, false,
                  "candidate:2 1 udp 1694498815 198.51.99.4 61000 typ srflx raddr 192.168.1.20 rport 47821",
                  "candidate:quillstonefw 1 udp 1694498815 198.51.99.4 47821 typ srflx raddr 192.168.1.20 rport 47821",
                  true},
        ExtraCase{"srflx with the port kept announces nothing", false, true, false,
                  "candidate:2 1 udp 1694498815 198.51.99.4 47821 typ srflx raddr 192.168.1.20 rport 47821", "", true},
        ExtraCase{"srflx after one was announced", false, true, true,
                  "candidate:2 1 udp 1694498815 198.51.99.4 61000 typ srflx raddr 192.168.1.20 rport 47821", "", true},
        ExtraCase{"srflx with a private address", false, true, false,
                  "candidate:2 1 udp 1694498815 10.1.2.3 61000 typ srflx raddr 192.168.1.20 rport 47821", "", true},
        ExtraCase{"srflx when forwards may not be announced", false, false, false,
                  "candidate:2 1 udp 1694498815 198.51.99.4 61000 typ srflx raddr 192.168.1.20 rport 47821", "",
                  false},
        ExtraCase{"srflx of another local address", false, true, false,
                  "candidate:2 1 udp 1694498815 198.51.99.4 61000 typ srflx raddr 192.168.1.99 rport 47821", "",
                  false},
        ExtraCase{"tcp candidate", true, false, false, "candidate:1 1 tcp 2130706431 192.168.1.20 47821 typ host", "",
                  false},
        ExtraCase{"too short", true, false, false, "candidate:1 1 udp 2130706431 192.168.1.20 47821 typ", "", false}),
    [](const auto& info) { return test::case_name(info.index, info.param.name); });

}  // namespace
}  // namespace qs::host::session
