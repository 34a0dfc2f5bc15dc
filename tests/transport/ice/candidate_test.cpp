// Candidate lines: what we write reads back the same; lines from other
// agents parse; malformed lines fail with the error that names the field.
#include "transport/ice/candidate.h"

#include <gtest/gtest.h>

namespace qs::ice {
namespace {

using transport::IpAddr;
using transport::SocketAddr;

// The type preference fills the top 8 bits, the local preference the next 16, and 256 minus the
// component the last 8. For a host this gives 126 * 2^24 + 65535 * 2^8 + 255 = 2130706431; a relay
// with local preference 0 has only the 255 left.
TEST(Candidate, PriorityFormula) {
  EXPECT_EQ(candidate_priority(CandidateType::Host, 65535, 1), 2130706431u);
  EXPECT_EQ(candidate_priority(CandidateType::Relayed, 0, 1), 255u);
  // A pair's priority is 2^32 times the smaller value, plus twice the larger, plus 1 if the first
  // argument is the larger. Swapping 10 and 20 therefore changes only the last bit, 40 against 41,
  // which keeps the two orders distinct.
  EXPECT_EQ(pair_priority(10, 20), (std::uint64_t{10} << 32) + 40);
  EXPECT_EQ(pair_priority(20, 10), (std::uint64_t{10} << 32) + 41);
}

TEST(Candidate, WrittenLinesReadBack) {
  // Component and transport are left at their defaults, which the expected line shows to be 1 and
  // udp.
  Candidate c;
  c.foundation = "1467250027";
  c.priority = 1686052607;
  c.address = SocketAddr(IpAddr::v4(203, 0, 113, 1), 61000);
  c.type = CandidateType::ServerReflexive;
  c.related = SocketAddr(IpAddr::v4(10, 0, 0, 1), 50000);
  c.ufrag = "Ea3X";
  const std::string line = c.to_line();
  // The exact text is compared before parsing, because a round trip alone would also pass if
  // writer and parser shared the same mistake. It pins the field order too: raddr and rport come
  // straight after the type, and ufrag follows them.
  EXPECT_EQ(line,
            "candidate:1467250027 1 udp 1686052607 203.0.113.1 61000 typ srflx raddr 10.0.0.1 rport 50000 "
            "ufrag Ea3X");
  auto back = Candidate::parse(line);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, c);
}

struct Good {
  const char* name;
  const char* line;
  CandidateType type;
  // Holds either an IP address in its printed form or a .local name, depending on which of the two
  // the line carries.
  const char* address;
  std::uint16_t port;
};

class CandidateGood : public ::testing::TestWithParam<Good> {};

TEST_P(CandidateGood, Parses) {
  auto c = Candidate::parse(GetParam().line);
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  EXPECT_EQ(c->type, GetParam().type);
  // A .local name is kept in hostname and an IP address in address, so the comparison picks
  // whichever was filled. The port is read from address in both cases, so a named candidate must
  // still store its port there.
  EXPECT_EQ(c->hostname.empty() ? c->address.ip().to_string() : c->hostname, GetParam().address);
  EXPECT_EQ(c->address.port(), GetParam().port);
}

// Beyond the plain form, these lines fix what the parser tolerates: an "a=" prefix, no
// "candidate:" prefix at all, an upper-case transport, a trailing CRLF, a zero related address,
// and extension pairs such as "network-cost 999". The name of each row becomes part of the test's
// name, so it must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Lines, CandidateGood,
    ::testing::Values(
        Good{"browser_host", "candidate:842163049 1 udp 1677729535 192.168.1.20 51234 typ host generation 0 ufrag a1B2 network-cost 999",
             CandidateType::Host, "192.168.1.20", 51234},
        Good{"with_a_prefix", "a=candidate:1 1 UDP 2130706431 10.0.0.1 9 typ host\r\n", CandidateType::Host, "10.0.0.1", 9},
        Good{"no_prefix", "1 1 udp 2130706431 10.0.0.1 9 typ host", CandidateType::Host, "10.0.0.1", 9},
        Good{"ipv6_relay", "candidate:3 1 udp 16777215 2001:db8::7 3478 typ relay raddr 0.0.0.0 rport 0",
             CandidateType::Relayed, "2001:db8::7", 3478},
        Good{"mdns", "candidate:4 1 udp 2122260223 1f5c8e5a-2b7e-4b6a-9c1a-3d2e1f0a9b8c.local 56789 typ host",
             CandidateType::Host, "1f5c8e5a-2b7e-4b6a-9c1a-3d2e1f0a9b8c.local", 56789},
        Good{"tcp", "candidate:5 1 tcp 1518280447 192.0.2.5 9 typ host tcptype active", CandidateType::Host,
             "192.0.2.5", 9},
        Good{"prflx", "candidate:6 1 udp 1853824767 192.0.2.9 4000 typ prflx raddr 10.0.0.9 rport 4000",
             CandidateType::PeerReflexive, "192.0.2.9", 4000}),
    [](const auto& info) { return std::string(info.param.name); });

struct Bad {
  const char* name;
  const char* line;
  error::Kind kind;
};

class CandidateBad : public ::testing::TestWithParam<Bad> {};

TEST_P(CandidateBad, IsRejected) {
  auto c = Candidate::parse(GetParam().line);
  // Stops here on an unexpected success, since error() may only be read when there is no value.
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind(), GetParam().kind) << c.error().to_string();
}

// Each row breaks one thing in an otherwise acceptable line, so the error kind can be tied to that
// field. The numbers sit just past their limits: 4294967296 is 2^32, one more than a 32-bit
// priority holds, and 65536 is one more than a port holds. "too_short" has seven fields where the
// shortest good line has eight. A line break inside the line is refused, although a trailing CRLF
// is accepted above.
INSTANTIATE_TEST_SUITE_P(
    Lines, CandidateBad,
    ::testing::Values(
        Bad{"too_short", "candidate:1 1 udp 1 10.0.0.1 9 typ", error::Kind::ErrAttributeTooShortIceCandidate},
        Bad{"component_zero", "candidate:1 0 udp 1 10.0.0.1 9 typ host", error::Kind::ErrParseComponent},
        Bad{"component_text", "candidate:1 x udp 1 10.0.0.1 9 typ host", error::Kind::ErrParseComponent},
        Bad{"transport", "candidate:1 1 sctp 1 10.0.0.1 9 typ host", error::Kind::ErrProtoType},
        Bad{"priority_overflow", "candidate:1 1 udp 4294967296 10.0.0.1 9 typ host", error::Kind::ErrParsePriority},
        Bad{"port_overflow", "candidate:1 1 udp 1 10.0.0.1 65536 typ host", error::Kind::ErrParsePort},
        Bad{"address", "candidate:1 1 udp 1 example.com 9 typ host", error::Kind::ErrAddressParseFailed},
        Bad{"mdns_empty_label", "candidate:1 1 udp 1 a..local 9 typ host", error::Kind::ErrAddressParseFailed},
        Bad{"mdns_final_dot", "candidate:1 1 udp 1 a.local. 9 typ host", error::Kind::ErrAddressParseFailed},
        Bad{"mdns_underscore", "candidate:1 1 udp 1 a_b.local 9 typ host", error::Kind::ErrAddressParseFailed},
        Bad{"no_typ", "candidate:1 1 udp 1 10.0.0.1 9 type host", error::Kind::ErrParseType},
        Bad{"unknown_type", "candidate:1 1 udp 1 10.0.0.1 9 typ magic", error::Kind::ErrUnknownCandidateType},
        Bad{"raddr_without_rport", "candidate:1 1 udp 1 10.0.0.1 9 typ srflx raddr 10.0.0.2",
            error::Kind::ErrParseRelatedAddr},
        Bad{"extension_without_value", "candidate:1 1 udp 1 10.0.0.1 9 typ host generation",
            error::Kind::OtherIceErr},
        Bad{"raddr_only", "candidate:1 1 udp 1 10.0.0.1 9 typ srflx raddr 10.0.0.2 generation 0",
            error::Kind::ErrParseRelatedAddr},
        Bad{"bad_raddr", "candidate:1 1 udp 1 10.0.0.1 9 typ srflx raddr x rport 1", error::Kind::ErrParseRelatedAddr},
        Bad{"foundation_chars", "candidate:a-b 1 udp 1 10.0.0.1 9 typ host", error::Kind::OtherIceErr},
        Bad{"control_character", "candidate:1 1 udp 1 10.0.0.1 9 typ host ufrag \n x", error::Kind::OtherIceErr},
        Bad{"ufrag_chars", "candidate:1 1 udp 1 10.0.0.1 9 typ host ufrag a:b", error::Kind::OtherIceErr},
        Bad{"tcptype", "candidate:1 1 tcp 1 10.0.0.1 9 typ host tcptype sideways", error::Kind::OtherIceErr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qs::ice
