// The relay plan: which grant URLs the ICE agent uses over UDP and which
// relays go through a TCP or TLS tunnel.
#include "viewer/session/relay_plan.h"

#include <gtest/gtest.h>

#include "tests/support/case_name.h"

namespace qs::viewer::session {
namespace {

// The default user and credential are the ones the expected tunnels below carry, so a row passes
// them only when they matter to it.
IceServer server(std::vector<std::string> urls, std::string user = "u", std::string credential = "c") {
  return {std::move(urls), std::move(user), std::move(credential)};
}

// Names here are free text with spaces and commas, which GoogleTest does not accept in test names;
// `test::case_name` makes the usable name from the index and this text.
struct Case {
  const char* name;
  std::vector<IceServer> servers;
  std::vector<std::vector<std::string>> udp;  // the UDP entries' URLs
  std::vector<TunneledServer> tunneled;
};

class RelayPlanTable : public ::testing::TestWithParam<Case> {};

TEST_P(RelayPlanTable, Plans) {
  const Case& c = GetParam();
  const RelayPlan plan = relay_plan(c.servers);
  std::vector<std::vector<std::string>> udp;
  // Only the URLs of UDP entries are compared, one list per entry, while tunnels are compared as
  // whole values.
  for (const auto& e : plan.udp) udp.push_back(e.urls);
  EXPECT_EQ(udp, c.udp);
  EXPECT_EQ(plan.tunneled, c.tunneled);
}

// The last field says whether the tunnel uses TLS.
const TunneledServer tcp3478{"relay.test", 3478, "u", "c", false};
const TunneledServer tls443{"relay.test", 443, "u", "c", true};

// Each server gives at most one TCP and one TLS tunnel. TLS takes port 443 wherever it stands in
// the list; TCP takes port 80 if offered, otherwise the first URL, so 3478 beats 3479. A TCP URL
// without a port gets 3478. Three servers with both kinds would make six tunnels, but the plan
// stops at four, after b.test, while c.test still keeps its UDP entry. Tunnels follow server
// order, with TCP before TLS within a server even when the TLS URL is listed first. Of the six
// mixed URLs only the bracketed IPv6 one survives, exactly as written.
INSTANTIATE_TEST_SUITE_P(
    Table, RelayPlanTable,
    ::testing::Values(
        Case{"tls prefers 443", {server({"turns:relay.test:5349?transport=tcp", "turns:relay.test:443?transport=tcp"})}, {}, {tls443}},
        Case{"tls 443 first", {server({"turns:relay.test:443?transport=tcp", "turns:relay.test:5349?transport=tcp"})}, {}, {tls443}},
        Case{"tcp keeps the first without port 80",
             {server({"turn:relay.test:3478?transport=tcp", "turn:relay.test:3479?transport=tcp"})}, {}, {tcp3478}},
        Case{"tcp prefers 80",
             {server({"turn:relay.test:3478?transport=tcp", "turn:relay.test:80?transport=tcp"})},
             {},
             {{"relay.test", 80, "u", "c", false}}},
        Case{"port 53 and no credential give nothing",
             {server({"turn:relay.test:53?transport=udp"}), server({"turn:relay.test:3478"}, "u", "")},
             {},
             {}},
        Case{"udp, tcp and tls: TCP first",
             {server({"turns:relay.test:443?transport=tcp", "turn:relay.test:3478?transport=tcp", "turn:relay.test:3478"})},
             {{"turn:relay.test:3478"}},
             {tcp3478, tls443}},
        Case{"four tunnels at most, every UDP entry",
             {server({"turn:a.test", "turn:a.test?transport=tcp", "turns:a.test:443?transport=tcp"}),
              server({"turn:b.test", "turn:b.test?transport=tcp", "turns:b.test:443?transport=tcp"}),
              server({"turn:c.test", "turn:c.test?transport=tcp", "turns:c.test:443?transport=tcp"})},
             {{"turn:a.test"}, {"turn:b.test"}, {"turn:c.test"}},
             {{"a.test", 3478, "u", "c", false},
              {"a.test", 443, "u", "c", true},
              {"b.test", 3478, "u", "c", false},
              {"b.test", 443, "u", "c", true}}},
        Case{"other schemes, bad URLs and turns over UDP skipped",
             {server({"stun:relay.test", "turns:relay.test?transport=udp", "bogus", "turn:", "http://x",
                      "turn:[::1]:3478?transport=udp"})},
             {{"turn:[::1]:3478?transport=udp"}},
             {}},
        Case{"no servers", {}, {}, {}}),
    [](const auto& info) { return test::case_name(info.index, info.param.name); });

}  // namespace
}  // namespace qs::viewer::session
