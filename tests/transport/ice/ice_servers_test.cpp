// ICE server URLs into the agent's STUN and relay servers.
#include "transport/ice/ice_servers.h"

#include <gtest/gtest.h>

namespace qs::ice {
namespace {

using transport::IpAddr;
using transport::SocketAddr;

// Numeric hosts keep the test independent of name lookup, so unresolved must stay empty. One entry
// may mix usable and unusable URLs: of the three TURN URLs, only the one over UDP becomes a relay,
// and it takes the entry's user name and password.
TEST(IceServers, StunAndTurnOverUdpAreUsedAndTheOthersListedApart) {
  auto set = resolve_ice_servers({
      {{"stun:127.0.0.1:19302", "stun:[::1]:3478"}, "", ""},
      {{"turn:127.0.0.1:5000?transport=udp", "turns:127.0.0.1:5349", "turn:127.0.0.1:5001?transport=tcp"},
       "alice",
       "secret"},
      {{"stuns:127.0.0.1"}, "", ""},
  });
  ASSERT_TRUE(set.has_value()) << set.error().to_string();
  ASSERT_EQ(set->stun.size(), 2u);
  EXPECT_EQ(set->stun[0].address, SocketAddr(IpAddr::v4_loopback(), 19302));
  EXPECT_EQ(set->stun[0].url, "stun:127.0.0.1:19302");
  EXPECT_EQ(set->stun[1].address, SocketAddr(IpAddr::v6_loopback(), 3478));
  ASSERT_EQ(set->relays.size(), 1u);
  EXPECT_EQ(set->relays[0].address, SocketAddr(IpAddr::v4_loopback(), 5000));
  EXPECT_EQ(set->relays[0].url, "turn:127.0.0.1:5000?transport=udp");
  EXPECT_EQ(set->relays[0].username, "alice");
  EXPECT_EQ(set->relays[0].password, "secret");
  // URLs that are understood but not usable are not errors. They are listed unchanged, in input
  // order across all entries.
  EXPECT_EQ(set->unsupported, (std::vector<std::string>{"turns:127.0.0.1:5349", "turn:127.0.0.1:5001?transport=tcp",
                                                         "stuns:127.0.0.1"}));
  EXPECT_TRUE(set->unresolved.empty());
}

struct Bad {
  const char* name;
  IceServer server;
  error::Kind kind;
};

class IceServersBad : public ::testing::TestWithParam<Bad> {};

TEST_P(IceServersBad, FailTheWholeSet) {
  // The good first entry shows that one bad entry discards the whole set and not just itself.
  auto set = resolve_ice_servers({{{"stun:127.0.0.1"}, "", ""}, GetParam().server});
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().kind(), GetParam().kind) << set.error().to_string();
}

// An empty user name or password is refused for TURN, while the STUN entries above leave both
// empty. The last two rows differ in that one has no scheme at all and the other has one that is
// not an ICE scheme.
INSTANTIATE_TEST_SUITE_P(
    Urls, IceServersBad,
    ::testing::Values(Bad{"turn_without_user", {{"turn:127.0.0.1:5000"}, "", "x"}, error::Kind::ErrUsernameEmpty},
                      Bad{"turn_without_credential", {{"turn:127.0.0.1:5000"}, "u", ""}, error::Kind::ErrPasswordEmpty},
                      Bad{"no_scheme", {{"127.0.0.1"}, "", ""}, error::Kind::ErrMissingProtocolScheme},
                      Bad{"other_scheme", {{"http:127.0.0.1"}, "", ""}, error::Kind::ErrSchemeType}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qs::ice
