/*
 * Checks how settings looked up by name override the fields of a Network. The helper gives a
 * Network known starting values, applies a map that plays the environment, and hands back the
 * result together with the reported problems. An unset name keeps the starting value, while a
 * value that cannot be read switches its kind of traffic off and reports one problem.
 */
#include <gtest/gtest.h>

#include <map>

#include "host/port_mapping/attempt.h"

namespace qs::host::port_mapping {
namespace {

Network with(const std::map<std::string, std::string>& env, std::vector<std::string>* problems = nullptr) {
  Network n;
  n.stun_servers = {"stun.example:3478"};
  n.default_gateway = [] { return std::optional<IpAddr>(IpAddr::v4(192, 0, 2, 1)); };
  // An absent name gives nullopt and a name set to nothing gives an empty string. The STUN list
  // depends on that difference: the first keeps the servers, the second removes them.
  auto p = apply_network_settings(n, [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  if (problems) *problems = p;
  return n;
}

TEST(NetworkSettings, UnsetLeavesTheSystemValues) {
  std::vector<std::string> problems;
  Network n = with({}, &problems);
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(n.stun_servers, std::vector<std::string>{"stun.example:3478"});
  EXPECT_EQ(n.default_gateway(), IpAddr::v4(192, 0, 2, 1));
  EXPECT_EQ(n.gateway_port, kGatewayPort);
  EXPECT_TRUE(n.upnp.search_enabled);
  EXPECT_EQ(n.upnp.destination.to_string(), "239.255.255.250:1900");
}

TEST(NetworkSettings, StunServersAreAListAndEmptyMeansNone) {
  // Spaces around an entry are trimmed, and the empty entry between the two commas is dropped.
  EXPECT_EQ(with({{"QUILLSTONE_REACHABILITY_STUN", " 127.0.0.1:3478 ,,127.0.0.2:3479"}}).stun_servers,
            (std::vector<std::string>{"127.0.0.1:3478", "127.0.0.2:3479"}));
  EXPECT_TRUE(with({{"QUILLSTONE_REACHABILITY_STUN", ""}}).stun_servers.empty());
}

TEST(NetworkSettings, GatewayWithOrWithoutPort) {
  Network bare = with({{"QUILLSTONE_GATEWAY", "127.0.0.1"}});
  EXPECT_EQ(bare.default_gateway(), IpAddr::v4_loopback());
  EXPECT_EQ(bare.gateway_port, kGatewayPort);
  Network ported = with({{"QUILLSTONE_GATEWAY", "127.0.0.1:15351"}});
  EXPECT_EQ(ported.default_gateway(), IpAddr::v4_loopback());
  EXPECT_EQ(ported.gateway_port, 15351);
  EXPECT_EQ(with({{"QUILLSTONE_SSDP_ADDRESS", "127.0.0.1:11900"}}).upnp.destination.to_string(), "127.0.0.1:11900");
}

// A value that cannot be read never sends traffic to the real network.
TEST(NetworkSettings, UnreadableValuesTurnTheirTrafficOff) {
  // A host name, IPv6 without and with a port, port 0, and an octet above 255.
  for (const char* bad : {"router", "::1", "[::1]:5351", "127.0.0.1:0", "300.1.1.1"}) {
    std::vector<std::string> problems;
    Network n = with({{"QUILLSTONE_GATEWAY", bad}}, &problems);
    EXPECT_EQ(n.default_gateway(), std::nullopt) << bad;
    ASSERT_EQ(problems.size(), 1u) << bad;
    EXPECT_NE(problems[0].find("QUILLSTONE_GATEWAY"), std::string::npos);
  }
  // Unlike the gateway, this address has no default port, so leaving the port out is an error.
  for (const char* bad : {"239.255.255.250", "nowhere:1900", "[::1]:1900"}) {
    std::vector<std::string> problems;
    Network n = with({{"QUILLSTONE_SSDP_ADDRESS", bad}}, &problems);
    EXPECT_FALSE(n.upnp.search_enabled) << bad;
    EXPECT_EQ(problems.size(), 1u) << bad;
  }
}

}  // namespace
}  // namespace qs::host::port_mapping
