// The reachability verdict table row by row, the IPv6 rule and the device
// nonce.
#include "host/port_mapping/verdict.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "host/port_mapping/port_mapping.h"

namespace qs::host::port_mapping {
namespace {

// NoRoute clears `local` and still expects port 47821, so the port in the record does not depend
// on this address being present.
const SocketAddr kLocal(IpAddr::v4(192, 168, 1, 20), kSessionPort);
const SocketAddr kSeen(IpAddr::v4(198, 18, 0, 7), 40000);

// The external address ends in .9 and kSeen in .7, so MappedByPcp, which has both a mapping and an
// open probe, proves that the mapping's address wins.
PortMapping mapping(Method m) {
  PortMapping p;
  p.method = m;
  p.internal = kLocal;
  p.external = SocketAddr(IpAddr::v4(198, 18, 0, 9), 47821);
  return p;
}

struct Row {
  std::string name;
  CycleFacts facts;
  // It also stops before the closing brace, because the test appends the time and the brace
  // itself.
  std::string json;  // the record without checkedAtMs
  std::string line;
};

// Without further arguments the facts mean that no probe answered and mapping is enabled. The
// fixed time ends in 123 ms, so a clock cut to whole seconds would fail every row.
CycleFacts facts(MapOutcome o, std::optional<ProbeVerdict> probe = {}, bool enabled = true) {
  CycleFacts f;
  f.local = kLocal;
  f.outcome = std::move(o);
  f.probe = probe;
  f.mapping_enabled = enabled;
  f.now = WallTime(std::chrono::milliseconds(1'700'000'000'123));
  return f;
}

const ProbeVerdict kOpen{ProbeVerdict::Kind::Open, kSeen};
const ProbeVerdict kFiltered{ProbeVerdict::Kind::Filtered, kSeen};

class VerdictTable : public testing::TestWithParam<Row> {};

// The record is compared as serialized text, so key order, nulls and spacing count as well as
// values, and `checkedAtMs` has to come last.
TEST_P(VerdictTable, RecordAndLine) {
  const auto& row = GetParam();
  const Verdict v = judge(row.facts);
  std::string json;
  local::reachability::Reachability::serialize(v.record, json);
  EXPECT_EQ(json, row.json + ",\"checkedAtMs\":1700000000123}");
  EXPECT_EQ(v.line, row.line);
}

// Keeps the NoForwarding outcome but removes the local address. The row expects the missing route
// to be reported, so that check has to win over the outcome, which would otherwise read as
// limited.
CycleFacts no_route() {
  CycleFacts f = facts(outcome::NoForwarding{});
  f.local.reset();
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, VerdictTable,
    testing::Values(
        Row{"NoRoute", no_route(),
            R"({"state":"unknown","method":null,"publicAddress":null,"port":47821,"ipv6":false,"doubleNat":null)",
            "reachability from other networks unknown: no IPv4 route to the internet"},
        Row{"MappedByPcp", facts(outcome::Mapped{mapping(Method::Pcp)}, kOpen),
            R"({"state":"anywhere","method":"pcp","publicAddress":"198.18.0.9:47821","port":47821,"ipv6":false,"doubleNat":false)",
            "reachable from other networks via PCP at 198.18.0.9:47821"},
        Row{"MappedByNatPmp", facts(outcome::Mapped{mapping(Method::NatPmp)}),
            R"({"state":"anywhere","method":"nat-pmp","publicAddress":"198.18.0.9:47821","port":47821,"ipv6":false,"doubleNat":false)",
            "reachable from other networks via NAT-PMP at 198.18.0.9:47821"},
        Row{"MappedByUpnp", facts(outcome::Mapped{mapping(Method::Upnp)}),
            R"({"state":"anywhere","method":"upnp","publicAddress":"198.18.0.9:47821","port":47821,"ipv6":false,"doubleNat":false)",
            "reachable from other networks via UPnP at 198.18.0.9:47821"},
        Row{"OpenBehindANatRouter", facts(outcome::RouterNotPublic{IpAddr::v4(100, 64, 1, 2)}, kOpen),
            R"({"state":"anywhere","method":"open","publicAddress":"198.18.0.7:40000","port":47821,"ipv6":false,"doubleNat":true)",
            "reachable from other networks at 198.18.0.7:40000 (inbound UDP arrives without a router mapping)"},
        Row{"OpenWithMappingTurnedOff", facts(outcome::NoForwarding{}, kOpen, false),
            R"({"state":"anywhere","method":"open","publicAddress":"198.18.0.7:40000","port":47821,"ipv6":false,"doubleNat":null)",
            "reachable from other networks at 198.18.0.7:40000 (inbound UDP arrives without a router mapping)"},
        Row{"RouterNotPublic", facts(outcome::RouterNotPublic{IpAddr::v4(100, 64, 1, 2)}, kFiltered),
            R"({"state":"limited","method":null,"publicAddress":null,"port":47821,"ipv6":false,"doubleNat":true)",
            "not reachable from other networks: the router's own internet address 100.64.1.2 is not public "
            "(another NAT sits in front of it)"},
        Row{"TurnedOffAndFiltered", facts(outcome::NoForwarding{}, kFiltered, false),
            R"({"state":"limited","method":null,"publicAddress":"198.18.0.7:47821","port":47821,"ipv6":false,"doubleNat":null)",
            "not reachable from other networks: router port mapping is turned off "
            "(QUILLSTONE_DISABLE_PORT_MAPPING); forward UDP 47821 to this computer"},
        Row{"RefusedWithRouterAddress",
            facts(outcome::Refused{"UPnP: x", IpAddr::v4(198, 18, 0, 9)}, kFiltered),
            R"({"state":"limited","method":null,"publicAddress":"198.18.0.7:47821","port":47821,"ipv6":false,"doubleNat":false)",
            "not reachable from other networks: the router refused port forwarding (UPnP: x); forward UDP 47821 "
            "to this computer"},
        Row{"RefusedWithoutRouterAddress", facts(outcome::Refused{"PCP NOT_AUTHORIZED", std::nullopt}),
            R"({"state":"limited","method":null,"publicAddress":null,"port":47821,"ipv6":false,"doubleNat":null)",
            "not reachable from other networks: the router refused port forwarding (PCP NOT_AUTHORIZED); forward "
            "UDP 47821 to this computer"},
        Row{"NoForwarding", facts(outcome::NoForwarding{}),
            R"({"state":"limited","method":null,"publicAddress":null,"port":47821,"ipv6":false,"doubleNat":null)",
            "not reachable from other networks: the router offers no port forwarding (enable UPnP or forward UDP "
            "47821 to this computer)"}),
    [](const auto& info) { return info.param.name; });

struct Ipv6Case {
  std::string name;
  std::string address;
  bool global;
};
class GlobalIpv6 : public testing::TestWithParam<Ipv6Case> {};
// The parse result is dereferenced unchecked, so every address in the table has to be one that
// IpAddr::parse accepts.
TEST_P(GlobalIpv6, Rule) {
  EXPECT_EQ(is_global_ipv6(*IpAddr::parse(GetParam().address)), GetParam().global);
}
// The first group alone does not decide: 2001:470::1 is global, while 2001:0:4136::1 and
// 2001:db8::1 under the same 2001 are not. An IPv4 address is answered with false rather than
// being an error.
INSTANTIATE_TEST_SUITE_P(Addresses, GlobalIpv6,
                         testing::Values(Ipv6Case{"Global", "2a01:4f8::1", true},
                                         Ipv6Case{"TopOfRange", "3fff::1", true},
                                         Ipv6Case{"SixToFour", "2002:c000:204::1", false},
                                         Ipv6Case{"Teredo", "2001:0:4136::1", false},
                                         Ipv6Case{"Documentation", "2001:db8::1", false},
                                         Ipv6Case{"OtherIn2001", "2001:470::1", true},
                                         Ipv6Case{"UniqueLocal", "fd00::1", false},
                                         Ipv6Case{"LinkLocal", "fe80::1", false},
                                         Ipv6Case{"Ipv4", "198.18.0.1", false}),
                         [](const auto& info) { return info.param.name; });

// The record's time is unsigned, so -5 s, which is -5000 ms, would wrap to a huge number if it
// were simply converted. It has to be clamped to 0.
TEST(Verdict, ClockBeforeTheEpochReadsZero) {
  CycleFacts f = facts(outcome::NoForwarding{});
  f.now = WallTime(std::chrono::seconds(-5));
  EXPECT_EQ(judge(f).record.checked_at_ms, 0u);
}

// The nonce may depend on the device id only. A random or counting part would make two calls with
// "device-1" differ.
TEST(DeviceNonce, SameDeviceSameNonceOtherDeviceOther) {
  EXPECT_EQ(device_nonce("device-1"), device_nonce("device-1"));
  EXPECT_NE(device_nonce("device-1"), device_nonce("device-2"));
}

// The environment belongs to the whole process, so the variable is cleared first, in case the
// caller had set it, and again at the end for the tests that follow. The answers change between
// calls, so the function has to read the variable each time and not cache it.
TEST(DisableSwitch, PresentWithAnyValueDisables) {
  ::unsetenv("QUILLSTONE_DISABLE_PORT_MAPPING");
  EXPECT_TRUE(mapping_enabled_from_env());
  ::setenv("QUILLSTONE_DISABLE_PORT_MAPPING", "", 1);
  EXPECT_FALSE(mapping_enabled_from_env());
  ::setenv("QUILLSTONE_DISABLE_PORT_MAPPING", "0", 1);
  // The value is not interpreted: "0" turns mapping off just as the empty value does.
  EXPECT_FALSE(mapping_enabled_from_env());
  ::unsetenv("QUILLSTONE_DISABLE_PORT_MAPPING");
}

}  // namespace
}  // namespace qs::host::port_mapping
