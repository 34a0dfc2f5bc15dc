// Session start: the starting quality, the host platform, the relays and
// their start line, the bind addresses, the `hello` and the offer; then
// `start_with` against an answering peer connection of ours on loopback
// (the data channels the host side sees, a connected peer connection), and
// the ways a start fails.
#include "viewer/session/start.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/encoding.h"
#include "platform/fake/pasteboard.h"
#include "tests/support/case_name.h"
#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"
#include "tests/transport/peer/peers.h"
#include "tests/viewer/session/loopback_settings.h"
#include "tests/viewer/session/task_support.h"
#include "viewer/connect/ice_interfaces.h"

namespace qs::viewer::session {
namespace {

using namespace std::chrono_literals;
using protocol::SignalMessage;
using testing::RecordingSink;

// ---------------------------------------------------------------------------
// The starting quality.

struct QualityCase {
  const char* name;
  // Applied to a default Options before the call, so a row states just what differs from the
  // defaults noted in the test body.
  std::function<void(Options&)> change;
  // In order: lines, frames a second, the target rate and the rate to start at, both rates in
  // kbit/s.
  StartQuality expected;
};

class StartingQualityTable : public ::testing::TestWithParam<QualityCase> {};

TEST_P(StartingQualityTable, Works) {
  Options o;  // 2160 lines at 120 frames a second, 100,000 kbit/s at most
  GetParam().change(o);
  EXPECT_EQ(starting_quality(o), GetParam().expected);
}

// Sets the viewer's own bandwidth preference, which is separate from the `max_bitrate_kbps`
// ceiling that the `options_ceiling` row lowers.
void cap(Options& o, std::uint32_t kbps) { o.preferences.bandwidth = kbps; }

// In these rows the start is at most the target and at most 25,000: a target of 5,000 starts at
// 5,000, while 60,000 starts at 25,000. A cap below 500 is raised, so 400 gives 500 for both
// figures. A lone ceiling of 8,000 acts like a cap, because it is below what the ladder would
// give.
INSTANTIATE_TEST_SUITE_P(
    Table, StartingQualityTable,
    ::testing::Values(
        QualityCase{"target_30000_starts_at_20000", [](Options& o) { cap(o, 30000); }, {2160, 120, 30000, 20000}},
        QualityCase{"target_5000_starts_at_5000", [](Options& o) { cap(o, 5000); }, {2160, 120, 5000, 5000}},
        QualityCase{"target_60000_starts_at_25000", [](Options& o) { cap(o, 60000); }, {2160, 120, 60000, 25000}},
        QualityCase{"target_12000_starts_at_10000", [](Options& o) { cap(o, 12000); }, {2160, 120, 12000, 10000}},
        QualityCase{"cap_400_becomes_500", [](Options& o) { cap(o, 400); }, {2160, 120, 500, 500}},
        QualityCase{"options_ceiling", [](Options& o) { o.max_bitrate_kbps = 8000; }, {2160, 120, 8000, 8000}},
        // No cap: the ladder's 80,000 at 2160 lines, 1.5 times above 90 fps,
        // at most 100,000.
        QualityCase{"ladder_without_cap", [](Options&) {}, {2160, 120, 100000, 25000}},
        QualityCase{"ladder_at_720p30",
                    [](Options& o) {
                      // A fixed height with no cap reads the ladder at 720 lines. At 30 frames a
                      // second the 1.5 factor does not apply, so the target is 6,000, low enough
                      // to be the starting rate as well.
                      o.preferences.resolution = {Resolution::Kind::Height, 720};
                      o.preferences.fps = 30;
                    },
                    {720, 30, 6000, 6000}},
        QualityCase{"native_takes_the_larger_height",
                    [](Options& o) {
                      // Native uses the larger of the two heights, here 1440. The ladder's 40,000
                      // for it times 1.5 at 120 frames a second gives the 60,000 target.
                      o.auto_height = 1080;
                      o.max_height = 1440;
                      o.preferences.resolution = {Resolution::Kind::Native, 0};
                    },
                    {1440, 120, 60000, 25000}},
        QualityCase{"automatic_takes_the_automatic_height",
                    [](Options& o) {
                      // The same heights as the native row, but without a resolution preference
                      // the automatic 1080 is used even though 1440 is allowed: 20,000 times 1.5
                      // is 30,000.
                      o.auto_height = 1080;
                      o.max_height = 1440;
                    },
                    {1080, 120, 30000, 20000}},
        QualityCase{"fixed_height_at_most_the_larger",
                    [](Options& o) {
                      // The requested 4000 lines are cut to the larger of 720 and 1080. The limit
                      // is the maximum of both heights, not the automatic one alone.
                      o.auto_height = 720;
                      o.max_height = 1080;
                      o.preferences.resolution = {Resolution::Kind::Height, 4000};
                    },
                    {1080, 120, 30000, 20000}},
        QualityCase{"no_fps_preference_takes_the_options", [](Options& o) { o.max_fps = 60; }, {2160, 60, 80000, 25000}},
        QualityCase{"fps_0_becomes_1",
                    [](Options& o) {
                      // Zero frames a second is raised to 1, so the session has a usable rate. The
                      // cap of 1,000 fixes both bitrates, which keeps the row about the frame
                      // rate.
                      o.preferences.fps = 0;
                      cap(o, 1000);
                    },
                    {2160, 1, 1000, 1000}}),
    [](const auto& info) { return test::case_name(info.index, info.param.name); });

// ---------------------------------------------------------------------------
// The host platform.

struct PlatformCase {
  const char* name;
  // Empty when the grant names no known platform; the table expects that to count as not a Mac, so
  // only an explicit `macos` gives false.
  std::optional<HostPlatform> platform;
  bool non_mac;
};

class NonMacHostTable : public ::testing::TestWithParam<PlatformCase> {};

TEST_P(NonMacHostTable, Works) {
  Grant g;
  g.platform = GetParam().platform;
  EXPECT_EQ(non_mac_host(g), GetParam().non_mac);
}

INSTANTIATE_TEST_SUITE_P(Table, NonMacHostTable,
                         ::testing::Values(PlatformCase{"macos", HostPlatform::macos, false},
                                           PlatformCase{"windows", HostPlatform::windows, true},
                                           PlatformCase{"linux", HostPlatform::linux, true},
                                           // any other word reads as no platform
                                           PlatformCase{"none", std::nullopt, true}),
                         [](const auto& info) { return test::case_name(info.index, info.param.name); });

// ---------------------------------------------------------------------------
// `hello` and the display on the start line.

TEST(Hello, CarriesTheCapabilities) {
  // The automatic height is set above the maximum on purpose: the hello has to announce the larger
  // of the two, 1440, and a version that simply copied `max_height` would give 1080.
  Options o;
  o.max_fps = 60;
  o.auto_height = 1440;
  o.max_height = 1080;
  o.display = protocol::ViewerDisplay{1512, 982, 2.0, 120};
  o.window = protocol::ViewerWindow{};
  for (const bool hevc : {false, true}) {
    o.hevc = hevc;
    const auto h = make_hello(o, "session-1");
    EXPECT_EQ(h.from, "viewer");
    EXPECT_EQ(h.session_id, "session-1");
    EXPECT_EQ(h.caps.max_fps, 60u);
    EXPECT_EQ(h.caps.max_height, 1440u);
    // H.264 is offered in both rounds. H.265 is added ahead of it when `hevc` is set, and the
    // order matters because the vectors are compared element by element.
    EXPECT_EQ(h.caps.codecs, hevc ? std::vector<std::string>({"video/H265", "video/H264"})
                                   : std::vector<std::string>({"video/H264"}));
    // Compared as a whole, so a change to the version in the text has to be made here too.
    EXPECT_EQ(h.caps.user_agent, "QuillstoneClient/0.1.87 (macos)");
    EXPECT_TRUE(h.caps.local_cursor);
    EXPECT_EQ(h.caps.display, o.display);
    EXPECT_EQ(h.caps.window, o.window);
  }
}

// A whole scale prints without decimals, so 2.0 becomes `@2` while 1.5 stays `@1.5`. The last
// field of the display does not show in the text, and a missing display has wording of its own.
TEST(Hello, DisplayText) {
  EXPECT_EQ(display_text(std::nullopt), "not matched");
  EXPECT_EQ(display_text(protocol::ViewerDisplay{1512, 982, 2.0, 120}), "1512x982@2");
  EXPECT_EQ(display_text(protocol::ViewerDisplay{1440, 900, 1.5, 0}), "1440x900@1.5");
}

// The names are compared in order, so moving a stage fails the test even if the same stages are
// still present. Recovery from FlexFEC runs ahead of the NACK generator, which lets a repaired
// packet count as received before a resend is requested.
TEST(ReceiveChain, FlexFecFirstThenFeedbackReportsAndNacks) {
  auto chain = receive_chain(std::make_shared<std::atomic<std::uint64_t>>(0)).build();
  EXPECT_EQ(rtp::chain_names(*chain),
            (std::vector<std::string>{"flexfec receiver", "twcc-feedback", "sender-report", "receiver-report",
                                      "nack-generator", "end"}));
  // By these figures a lost packet is asked for at most ten times, 20 ms apart, so requests for it
  // stop after about 200 ms.
  const auto n = nack_options();
  EXPECT_EQ(n.size, 512u);
  EXPECT_EQ(n.interval, 20ms);
  EXPECT_EQ(n.skip_last_n, 0u);
  EXPECT_EQ(n.max_requests, 10u);
}

// ---------------------------------------------------------------------------
// Relays: open tunnels (nothing is sent to the relay until the agent
// speaks), the transports, the start line, the labels and the ICE servers.

class Relays : public ::testing::Test {
 protected:
  Relay open(std::vector<ice::IceServer> udp, std::vector<TunneledServer> tunneled) {
    return Relay::open(rt.executor(), std::move(udp), std::move(tunneled));
  }
  static std::string local_url(const Tunnel& t) { return t.ice_url(); }

  // Outlives the Relay of a test, which is a local of the test body and is destroyed before the
  // fixture's members are.
  Runtime rt{1};
  // The three entries carry different user names and credentials, so a mix-up between a direct
  // server and a tunnel shows in the comparisons.
  const ice::IceServer udp_entry{{"turn:127.0.0.1:3478?transport=udp"}, "u", "c"};
  const TunneledServer tcp{"127.0.0.1", 3478, "tu", "tc", false};
  const TunneledServer tls{"127.0.0.1", 5349, "lu", "lc", true};
};

// Without a relay there is no start line and there are no labels, and the ICE list holds one entry
// with both STUN addresses. With no STUN addresses either, the list is empty rather than holding
// an entry without URLs.
TEST_F(Relays, EmptyRelay) {
  Relay r = open({}, {});
  EXPECT_EQ(r.transports(), "");
  EXPECT_EQ(relay_line(r), std::nullopt);
  EXPECT_TRUE(relay_labels(r).empty());
  // The probe's start: the two STUN servers only.
  const auto servers = ice_servers(default_stun_urls(), r);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].urls.size(), 2u);
  // `rfind` with position 0 can match at the start alone, which makes this a prefix check.
  for (const auto& u : servers[0].urls) EXPECT_EQ(u.rfind("stun:", 0), 0u) << u;
  EXPECT_EQ(servers[0].username, "");
  EXPECT_EQ(servers[0].credential, "");
  EXPECT_TRUE(ice_servers({}, r).empty());
}

// A tunneled server reaches the ICE stack as an ordinary TURN server over UDP at the tunnel's
// local address, with the relay's own user name and credential unchanged. Direct servers come
// first in `servers` and tunnels follow, an order the index checks depend on.
TEST_F(Relays, UdpAndTls) {
  Relay r = open({udp_entry}, {tls});
  ASSERT_EQ(r.tunnels.size(), 1u);
  ASSERT_EQ(r.servers.size(), 2u);
  EXPECT_EQ(r.servers[0].urls, udp_entry.urls);
  const std::string url = local_url(r.tunnels[0]);
  EXPECT_EQ(url, "turn:" + r.tunnels[0].local().to_string() + "?transport=udp");
  EXPECT_EQ(r.servers[1].urls, std::vector<std::string>{url});
  EXPECT_EQ(r.servers[1].username, "lu");
  EXPECT_EQ(r.servers[1].credential, "lc");
  EXPECT_EQ(r.transports(), "UDP, TLS");
  EXPECT_EQ(relay_line(r), "relay available (2 TURN servers over UDP, TLS), used only without a direct path");
  // The tunnel's URL says `transport=udp` whatever the tunnel itself speaks, so the label keyed by
  // that URL is what tells that the path really runs over TLS.
  EXPECT_EQ(relay_labels(r), (std::vector<RelayLabel>{{url, "tls"}}));
  const auto servers = ice_servers({"stun:127.0.0.1:3478"}, r);
  // One entry for the STUN addresses, then the relay's two servers in their own order, which puts
  // the tunnel at index 2.
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].urls, std::vector<std::string>{"stun:127.0.0.1:3478"});
  EXPECT_EQ(servers[2].urls, std::vector<std::string>{url});
}

TEST_F(Relays, Transports) {
  struct Case {
    std::vector<ice::IceServer> udp;
    std::vector<TunneledServer> tunneled;
    std::string transports;
    std::optional<std::string> line;
  };
  // The line counts servers but names each transport once: two TCP tunnels give `2 TURN servers
  // over TCP`. One server takes the singular, and the transports are listed as UDP, TCP, TLS.
  const std::vector<Case> cases{
      {{udp_entry}, {}, "UDP", "relay available (1 TURN server over UDP), used only without a direct path"},
      {{}, {tcp, tcp}, "TCP", "relay available (2 TURN servers over TCP), used only without a direct path"},
      {{udp_entry}, {tcp, tls}, "UDP, TCP, TLS",
       "relay available (3 TURN servers over UDP, TCP, TLS), used only without a direct path"},
  };
  for (const auto& c : cases) {
    Relay r = open(c.udp, c.tunneled);
    EXPECT_EQ(r.transports(), c.transports);
    EXPECT_EQ(relay_line(r), c.line);
    // Labels exist for tunnels alone. In the last row three servers give two labels, in the order
    // in which the tunnels were passed, so index i is the same tunnel on both sides.
    ASSERT_EQ(relay_labels(r).size(), c.tunneled.size());
    for (std::size_t i = 0; i < c.tunneled.size(); ++i)
      EXPECT_EQ(relay_labels(r)[i].label, c.tunneled[i].tls ? "tls" : "tcp");
  }
}

// One grant entry with three URLs is split by transport: the `turn:` URL without a transport
// counts as UDP and stays direct, and the other two become tunnels.
TEST_F(Relays, FromAGrantsPlan) {
  const std::vector<IceServer> grant_servers{
      {{"turns:127.0.0.1:443?transport=tcp", "turn:127.0.0.1:3478?transport=tcp", "turn:127.0.0.1:3478"}, "u", "c"}};
  RelayPlan plan = relay_plan(grant_servers);
  Relay r = open(plan.udp, plan.tunneled);
  ASSERT_EQ(r.tunnels.size(), 2u);
  // The grant lists the TLS address first, yet the plain TCP tunnel comes first in the plan.
  EXPECT_FALSE(r.tunnels[0].target().tls);
  EXPECT_TRUE(r.tunnels[1].target().tls);
  ASSERT_EQ(r.servers.size(), 3u);
  EXPECT_EQ(r.servers[0].urls, std::vector<std::string>{"turn:127.0.0.1:3478"});
  EXPECT_EQ(relay_line(r), "relay available (3 TURN servers over UDP, TCP, TLS), used only without a direct path");
}

// ---------------------------------------------------------------------------
// Bind addresses.

struct BindCase {
  const char* name;
  // When set, this address is used alone and the interface list is ignored, as the `loopback_only`
  // row shows.
  std::optional<std::string> bind;
  std::vector<std::string> interfaces;
  std::optional<std::vector<std::string>> expected;  // none: fails
};

class BindAddrsTable : public ::testing::TestWithParam<BindCase> {};

TEST_P(BindAddrsTable, Resolves) {
  const BindCase& c = GetParam();
  // The list of interfaces comes from the row instead of the machine, so the results do not depend
  // on where the test runs.
  BindAddrs b{c.bind, [list = c.interfaces] { return list; }};
  auto r = b.to_socket_addrs();
  if (!c.expected) {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("could not resolve"), std::string::npos) << r.error().to_string();
    // A failed result holds no addresses, so the row ends here before `*r` is read.
    return;
  }
  ASSERT_TRUE(r) << r.error().to_string();
  std::vector<std::string> got;
  for (const auto& a : *r) got.push_back(a.to_string());
  EXPECT_EQ(got, *c.expected);
}

// An empty interface list is a success with no addresses, unlike the failing rows. A literal
// without a port is refused, and one bad interface text fails the whole list instead of being
// skipped. Names under `.invalid` are reserved and do not resolve, which keeps that row
// independent of the network.
INSTANTIATE_TEST_SUITE_P(
    Table, BindAddrsTable,
    ::testing::Values(
        BindCase{"loopback_only", "127.0.0.1:0", {"192.0.2.1:0"}, std::vector<std::string>{"127.0.0.1:0"}},
        BindCase{"ipv6_literal", "[::1]:5000", {}, std::vector<std::string>{"[::1]:5000"}},
        BindCase{"every_interface_without_bind", std::nullopt, {"192.0.2.1:0", "[2001:db8::5]:0"},
                 std::vector<std::string>{"192.0.2.1:0", "[2001:db8::5]:0"}},
        BindCase{"no_interfaces", std::nullopt, {}, std::vector<std::string>{}},
        BindCase{"unresolvable_name", "no-such-host.invalid:0", {}, std::nullopt},
        BindCase{"no_port", "127.0.0.1", {}, std::nullopt},
        BindCase{"one_bad_interface_fails_all", std::nullopt, {"192.0.2.1:0", "bad"}, std::nullopt}),
    [](const auto& info) { return test::case_name(info.index, info.param.name); });

// Without a bind address or a list of its own: the interface filter's
// addresses, each on a port of the system's choice.
TEST(BindAddrs, EveryUsableAddressWithoutBind) {
  std::vector<std::string> expected;
  // Parsed and printed again, so both sides of the comparison use the same text form of an
  // address.
  for (const auto& text : ice_interfaces::udp_addrs()) expected.push_back(transport::SocketAddr::parse(text)->to_string());
  auto r = BindAddrs{}.to_socket_addrs();
  ASSERT_TRUE(r) << r.error().to_string();
  std::vector<std::string> got;
  for (const auto& a : *r) {
    got.push_back(a.to_string());
    EXPECT_EQ(a.port(), 0);
  }
  EXPECT_EQ(got, expected);
  // Two empty lists would compare equal and prove nothing, so the machine that runs this needs at
  // least one usable address.
  EXPECT_FALSE(got.empty());
}

// ---------------------------------------------------------------------------
// The stack settings and the program's STUN setting.

struct ConfigCase {
  const char* name;
  std::vector<std::string> binds;
  std::vector<transport::SocketAddr> mdns_groups;
  bool loopback_candidates;
};

class StackConfigurationTable : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(StackConfigurationTable, Works) {
  const ConfigCase& c = GetParam();
  Settings settings;
  settings.mdns_groups = c.mdns_groups;
  std::vector<transport::SocketAddr> binds;
  for (const auto& b : c.binds) binds.push_back(*transport::SocketAddr::parse(b));
  const std::vector<ice::IceServer> servers{{{"stun:127.0.0.1:3478"}, "", ""}};
  const peer::Configuration config = stack_configuration(settings, servers, binds);
  EXPECT_EQ(config.ice_servers.size(), 1u);
  EXPECT_EQ(config.bind_list, binds);
  EXPECT_EQ(config.loopback_candidates, c.loopback_candidates);
  EXPECT_EQ(config.srtp_replay_window, 4096u);
  EXPECT_FALSE(config.relay_only);
  // Both socket hooks are set by `stack_configuration` itself; the settings built above name
  // neither.
  EXPECT_TRUE(config.socket_hook.on_open && config.socket_hook.on_close);
  // No multicast group leaves mDNS out of the configuration altogether, rather than configured
  // with an empty list.
  if (c.mdns_groups.empty()) {
    EXPECT_FALSE(config.mdns);
  } else {
    ASSERT_TRUE(config.mdns);
    EXPECT_EQ(config.mdns->groups, c.mdns_groups);
    EXPECT_EQ(config.mdns->timeout, 5s);
  }
}

// The standard IPv4 multicast group and port of mDNS.
const transport::SocketAddr kMdnsGroup(transport::IpAddr::v4(224, 0, 0, 251), 5353);
// A plain loopback address takes the place of the group, which shows that the configured list is
// passed on as it is and need not be multicast.
const transport::SocketAddr kLoopbackResponder(transport::IpAddr::v4_loopback(), 53530);

INSTANTIATE_TEST_SUITE_P(
    Table, StackConfigurationTable,
    ::testing::Values(ConfigCase{"loopback_bind", {"127.0.0.1:0"}, {kLoopbackResponder}, true},
                      ConfigCase{"ipv6_loopback_bind", {"[::1]:0"}, {}, true},
                      ConfigCase{"interfaces", {"192.0.2.1:0", "[2001:db8::5]:0"}, {kMdnsGroup}, false},
                      ConfigCase{"no_mdns_group", {"192.0.2.1:0"}, {}, false}),
    [](const auto& info) { return test::case_name(info.index, info.param.name); });

// An unset variable gives the two default servers. A set one replaces them instead of adding to
// them, and its list is split at the comma with the space after it dropped.
TEST(ProgramSettings, StunServersFromTheEnvironment) {
  Runtime rt(1);
  EnvGuard env;
  env.unset("QUILLSTONE_SESSION_STUN");
  EXPECT_EQ(Settings::program(rt.context()).stun_urls, default_stun_urls());
  EXPECT_EQ(default_stun_urls().size(), 2u);
  env.set("QUILLSTONE_SESSION_STUN", "");
  EXPECT_TRUE(Settings::program(rt.context()).stun_urls.empty());
  env.set("QUILLSTONE_SESSION_STUN", "stun:127.0.0.1:3478, stun:127.0.0.1:3479");
  EXPECT_EQ(Settings::program(rt.context()).stun_urls,
            (std::vector<std::string>{"stun:127.0.0.1:3478", "stun:127.0.0.1:3479"}));
  EXPECT_EQ(Settings::program(rt.context()).io, &rt.context());
}

// ---------------------------------------------------------------------------
// `start_with` against an answering peer connection of ours.

// The viewer connection's events, kept for the test.
struct ViewerEvents final : peer::EventHandler {
  void on_ice_candidate(const peer::IceCandidateInit& c) override {
    std::lock_guard l(mu);
    candidates.push_back(c);
  }
  void on_connection_state(peer::PeerConnectionState s) override {
    std::lock_guard l(mu);
    states.push_back(s);
  }
  // Returns copies of the candidates from index `i` on, so the caller can pass them on without
  // holding the lock. The index is clamped to the size, and one past the end gives an empty list.
  std::vector<peer::IceCandidateInit> candidates_from(std::size_t i) {
    std::lock_guard l(mu);
    return {candidates.begin() + static_cast<std::ptrdiff_t>(std::min(i, candidates.size())), candidates.end()};
  }
  // Searches the whole history, so a state still counts after the connection has moved on from it.
  bool saw(peer::PeerConnectionState s) {
    std::lock_guard l(mu);
    return std::find(states.begin(), states.end(), s) != states.end();
  }
  std::mutex mu;
  std::vector<peer::IceCandidateInit> candidates;
  std::vector<peer::PeerConnectionState> states;
};

// Runs `start_with` with both ends of the signaling queues in the test's hands. What the session
// sends is read from `sent`, and the supervised parts land in `supervised` instead of going to a
// running supervisor.
class StartWith : public ::testing::Test {
 protected:
  StartWith() {
    auto [out_tx, out_rx] = unbounded_channel<SignalMessage>();
    auto [in_tx, in_rx] = unbounded_channel<SignalMessage>();
    signaling = Signaling{std::nullopt, std::move(out_tx), std::move(in_rx)};
    sent = std::move(out_rx);
    to_viewer = std::move(in_tx);
    settings = testing::loopback_settings(rt.context());
    settings.events = events;
    // Takes ownership of what the session hands over, under `mu` because the call may come from
    // another thread. It captures the fixture, which therefore has to outlive the session start.
    settings.supervise = [this](Supervised s) {
      std::lock_guard l(mu);
      supervised.emplace(std::move(s));
    };
    options.bind = "127.0.0.1:0";
  }
  ~StartWith() override {
    // The peer connection is closed while the runtime can still carry out the work. Member
    // destruction would be too late for a `block_on` on it.
    if (supervised && supervised->pc) rt.block_on(supervised->pc->close());
  }

  // Moves the signaling ends into the session, so a fixture can start one session only.
  Result<Controller> run(Relay relay = {}) {
    return rt.block_on(start_with(options, "session-7", std::move(relay), std::move(signaling), sink, settings));
  }
  // Takes what is queued now without waiting, and empties the queue: a second call returns later
  // messages alone.
  std::vector<SignalMessage> sent_messages() {
    std::vector<SignalMessage> out;
    while (auto m = sent.try_recv()) out.push_back(std::move(*m));
    return out;
  }

  // Declared first so that it is destroyed last, after the peer connection, the queues and the
  // settings that refer to its context.
  Runtime rt{2};
  Options options;
  Signaling signaling;
  Receiver<SignalMessage> sent;
  // No test sends through it. Holding it keeps the viewer's incoming queue open, as a queue ends
  // when its last sender goes.
  UnboundedSender<SignalMessage> to_viewer;
  std::shared_ptr<ViewerEvents> events = std::make_shared<ViewerEvents>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  Settings settings;
  std::mutex mu;
  // Stays empty until `start_with` has got far enough to hand over, which the failure test for the
  // bind address checks.
  std::optional<Supervised> supervised;
};

class StartWithOffer : public StartWith, public ::testing::WithParamInterface<bool> {};

// Hello and offer go out at once, the session reports Connecting and
// nothing else, and the host's side sees the four channels in order once
// the answer and the candidates are through.
TEST_P(StartWithOffer, SendsHelloAndOfferAndConnects) {
  // Other tests in the same process log this line too, so the count is taken beforehand and
  // compared afterwards instead of expecting zero.
  const std::size_t relay_lines = test::count_logged("relay available");
  const bool hevc = GetParam();
  options.hevc = hevc;
  auto started = run();
  ASSERT_TRUE(started) << started.error().to_string();

  const auto messages = sent_messages();
  ASSERT_EQ(messages.size(), 2u);
  const auto* hello = std::get_if<protocol::signal::Hello>(&messages[0]);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->session_id, "session-7");
  EXPECT_EQ(hello->caps.codecs.front(), hevc ? "video/H265" : "video/H264");
  const auto* offer = std::get_if<protocol::signal::Offer>(&messages[1]);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->from, "viewer");
  EXPECT_EQ(offer->session_id, "session-7");
  const std::string& sdp = offer->sdp;
  // The plain `nack` entry includes its line end; without it the `nack pli` line would satisfy the
  // search as well.
  for (const char* line : {"a=rtpmap:102 H264/90000", "a=rtpmap:111 opus/48000/2", "a=rtpmap:53 flexfec-03/90000",
                           "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                           "a=fmtp:111 minptime=10;useinbandfec=1;stereo=1", "a=fmtp:53 repair-window=10000000",
                           "a=rtcp-fb:102 nack\r\n", "a=rtcp-fb:102 nack pli", "a=rtcp-fb:102 transport-cc",
                           "a=rtcp-fb:111 transport-cc", "urn:ietf:params:rtp-hdrext:sdes:mid",
                           "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
                           "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id",
                           "draft-holmer-rmcat-transport-wide-cc-extensions-01", "a=recvonly", "m=application"})
    EXPECT_NE(sdp.find(line), std::string::npos) << line << "\n" << sdp;
  EXPECT_EQ(sdp.find("a=rtpmap:98 H265/90000") != std::string::npos, hevc) << sdp;
  // Stricter than the line before: without HEVC the name must not occur anywhere in the offer, not
  // even under another payload type.
  EXPECT_EQ(sdp.find("H265") != std::string::npos, hevc);
  if (hevc) {
    EXPECT_NE(sdp.find("a=fmtp:98 level-id=180;profile-id=1;tier-flag=0;tx-mode=SRST"), std::string::npos);
  }
  EXPECT_LT(sdp.find("m=video"), sdp.find("m=audio"));

  {
    std::lock_guard l(sink->mu);
    ASSERT_EQ(sink->statuses.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<status::Connecting>(sink->statuses[0]));
  }
  EXPECT_TRUE(test::logged("hello and offer sent (display not matched)"));
  EXPECT_EQ(test::count_logged("relay available"), relay_lines);

  // The supervisor's share: the kept messages, no relay.
  std::unique_lock l(mu);
  ASSERT_TRUE(supervised);
  // The supervisor gets the very messages that were sent, so a resend repeats them unchanged, and
  // its count starts at 0.
  EXPECT_EQ(supervised->hello, messages[0]);
  EXPECT_EQ(supervised->offer, messages[1]);
  EXPECT_EQ(supervised->resends, 0u);
  EXPECT_TRUE(supervised->tunnels.empty());
  EXPECT_TRUE(supervised->relay_labels->empty());
  auto pc = supervised->pc;
  // The pointer is copied out and the lock released before the long exchange below, which does not
  // need the record again.
  l.unlock();

  // The starting figures on the controller.
  const StartQuality q = starting_quality(options);
  EXPECT_EQ(started->height->load(), q.height);
  // The controller holds the starting rate, not the target: with unchanged options that is 25,000
  // rather than 100,000.
  EXPECT_EQ(started->bitrate_kbps->load(), q.start_kbps);
  EXPECT_EQ(started->quality->fps.load(), q.fps);
  EXPECT_FALSE(started->keyframe_wanted->load());
  EXPECT_FALSE(started->codec_locked->load());

  // The host's side: answers, and candidates go both ways until connected.
  peer::testing::Peer host(rt, peer::testing::host_media(), peer::testing::standard_chain(),
                           peer::testing::loopback_config());
  ASSERT_TRUE(host.pc);
  // The order is fixed by WebRTC: the host needs the offer before it can create an answer, and the
  // viewer needs the answer before it can take the host's candidates. Those are therefore passed
  // on in the loop below, after this exchange.
  ASSERT_TRUE(rt.block_on(host.pc->set_remote_description({peer::SdpType::Offer, sdp})));
  auto answer = rt.block_on(host.pc->create_answer());
  ASSERT_TRUE(answer) << answer.error().to_string();
  ASSERT_TRUE(rt.block_on(host.pc->set_local_description(*answer)));
  auto applied = rt.block_on(pc->set_remote_description(*answer));
  ASSERT_TRUE(applied) << applied.error().to_string();
  // How many candidates of each side have been passed on, so that each round forwards the new ones
  // alone.
  std::size_t to_host = 0, to_viewer_count = 0;
  const auto until = std::chrono::steady_clock::now() + 20s;
  // Ends once the viewer has connected and the host has seen every channel, or after 20 seconds.
  // The 0 ms wait makes the channel check a poll.
  while (!(events->saw(peer::PeerConnectionState::Connected) &&
           host.wait([&] { return host.channels.size() == kChannels.size(); }, 0ms)) &&
         std::chrono::steady_clock::now() < until) {
    for (const auto& c : events->candidates_from(to_host)) {
      ++to_host;
      (void)rt.block_on(host.pc->add_ice_candidate(c));
    }
    std::vector<peer::IceCandidateInit> from_host;
    {
      // Copied under the host's lock but added after it is released, so the host can go on
      // recording events while `block_on` waits.
      std::lock_guard hl(host.mu);
      from_host.assign(host.candidates.begin() + static_cast<std::ptrdiff_t>(to_viewer_count), host.candidates.end());
      to_viewer_count = host.candidates.size();
    }
    for (const auto& c : from_host) (void)rt.block_on(pc->add_ice_candidate(c));
    std::this_thread::sleep_for(20ms);
  }
  // The loop also ends on its deadline, so both conditions are checked again here, with up to 10
  // seconds more for the channels.
  ASSERT_TRUE(events->saw(peer::PeerConnectionState::Connected)) << host.states_text();
  ASSERT_TRUE(host.wait([&] { return host.channels.size() == kChannels.size(); }, 10s));
  std::lock_guard hl(host.mu);
  for (std::size_t i = 0; i < kChannels.size(); ++i) {
    EXPECT_EQ(host.channels[i]->label(), kChannels[i].label);
    // `motion-v1` alone is unordered and has zero retransmits, so a lost message on it is dropped
    // instead of holding up newer ones. The others are ordered and have no retransmit limit, which
    // makes them reliable.
    EXPECT_EQ(host.channels[i]->reliability().ordered, kChannels[i].label != "motion-v1");
    EXPECT_EQ(host.channels[i]->reliability().max_retransmits,
              kChannels[i].label == "motion-v1" ? std::optional<std::uint16_t>(0) : std::nullopt);
    EXPECT_EQ(host.channels[i]->protocol(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Hevc, StartWithOffer, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "hevc" : "h264_only"; });

TEST_F(StartWith, RelayLineAndLabels) {
  test::log_lines();
  Relay relay = Relay::open(rt.executor(), {{{"turn:127.0.0.1:3478?transport=udp"}, "u", "c"}},
                            {{"127.0.0.1", 5349, "u", "c", true}});
  // Read before the relay is moved into the session, for the comparison with what the supervisor
  // receives.
  const auto labels = relay_labels(relay);
  auto started = run(std::move(relay));
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_TRUE(test::logged("relay available (2 TURN servers over UDP, TLS), used only without a direct path"));
  std::lock_guard l(mu);
  ASSERT_TRUE(supervised);
  // Two servers but one tunnel: the UDP server is used directly.
  EXPECT_EQ(supervised->tunnels.size(), 1u);
  EXPECT_EQ(*supervised->relay_labels, labels);
}

TEST_F(StartWith, UnresolvableBindFailsBeforeAnythingIsSent) {
  options.bind = "no-such-host.invalid:0";
  auto started = run();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().to_string().find("could not resolve no-such-host.invalid:0"), std::string::npos)
      << started.error().to_string();
  // The address is resolved before the first message, status or handover, so a failure here leaves
  // nothing for the host or the supervisor to undo.
  EXPECT_TRUE(sent_messages().empty());
  std::lock_guard l(sink->mu);
  EXPECT_TRUE(sink->statuses.empty());
  EXPECT_FALSE(supervised);
}

TEST_F(StartWith, EndedSignalingFails) {
  // Replacing the receiver drops the real one, so the session's first send finds its queue closed.
  sent = Receiver<SignalMessage>();  // nobody reads: the handle has ended
  auto started = run();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().to_string().find("signaling has ended"), std::string::npos) << started.error().to_string();
  std::lock_guard l(sink->mu);
  // `Connecting` is reported only after the messages have gone out, so a failed send leaves the
  // sink without a status.
  EXPECT_TRUE(sink->statuses.empty());
}

// ---------------------------------------------------------------------------
// `start` fails before the realtime channel, or with it.

TEST(Start, InvalidSessionKey) {
  // The grant has no session, channel or service address, yet the error names the key: the key is
  // checked before those are used.
  Runtime rt(1);
  Grant g;
  g.key = "c2hvcnQ=";
  Settings s;
  s.io = &rt.context();
  auto started = rt.block_on(start(g, Options{}, std::make_shared<RecordingSink>(), s));
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().to_string().find("invalid session key"), std::string::npos) << started.error().to_string();
}

TEST(Start, SignalingThatCannotOpenFails) {
  Runtime rt(1);
  Grant g;
  // A key of 32 bytes passes the key check, so the failure has to come from the connection.
  g.key = base64_encode(std::vector<std::uint8_t>(32, 7));
  g.session = "session-9";
  g.channel = "chan";
  // Nothing is expected to listen on loopback port 1, so the connection is refused locally without
  // any outside network.
  g.realtime = {"ws://127.0.0.1:1", "anon"};
  Settings s;
  s.io = &rt.context();
  s.signal.join_wait = 2s;
  auto sink = std::make_shared<RecordingSink>();
  auto started = rt.block_on(start(g, Options{}, sink, s));
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().to_string().find("could not connect to the Quillstone service"), std::string::npos)
      << started.error().to_string();
  std::lock_guard l(sink->mu);
  EXPECT_TRUE(sink->statuses.empty());
}

}  // namespace
}  // namespace qs::viewer::session
