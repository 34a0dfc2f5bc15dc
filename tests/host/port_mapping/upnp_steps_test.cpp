// The UPnP step over a scripted SOAP call, and how outcomes combine.
#include "host/port_mapping/upnp_steps.h"

#include <gtest/gtest.h>

#include <deque>

namespace qs::host::port_mapping {
namespace {

// Tests the port-mapping logic of the UPnP step without a network, and how its outcome combines
// with that of the other protocols. A Script holds prepared answers and hands upnp_map and
// upnp_unmap a SoapCall that uses them up in order while it records the actions and bodies. The
// first answer for upnp_map is the external address, and the ones after it belong to one port
// attempt each. The order of the answers therefore decides which port a test is talking about.
GatewayDescription gateway() {
  GatewayDescription g;
  g.router = IpAddr::v4(127, 0, 0, 3);
  g.control_url = "http://127.0.0.3:5000/ctl";
  g.service_type = "urn:schemas-upnp-org:service:WANIPConnection:1";
  return g;
}

SoapAnswer ok_with_ip(std::string ip) {
  SoapAnswer a;
  a.ok = true;
  a.arguments.push_back({"NewExternalIPAddress", "GetExternalIPAddressResponse", 1, std::move(ip)});
  return a;
}
SoapAnswer ok() {
  SoapAnswer a;
  a.ok = true;
  return a;
}
// Leaves the ok flag at its default. This is a fault that the gateway reported, unlike fail(),
// which stands for a call that got no usable answer.
SoapAnswer fault(int code, std::string description) {
  SoapAnswer a;
  a.error_code = code;
  a.error_description = std::move(description);
  return a;
}

// Answers calls in order from a script and records the ports asked for.
struct Script {
  std::deque<Result<SoapAnswer>> answers;
  std::vector<std::string> actions;
  std::vector<std::string> bodies;
  // The returned function holds a pointer to this Script, so the Script must outlive it and stay
  // in place. Calling call() again continues with the same queue, which Unmap relies on.
  SoapCall call() {
    return [this](const SoapRequest& r, std::string_view action) -> Result<SoapAnswer> {
      actions.emplace_back(action);
      bodies.push_back(r.body);
      // Taking the front of an empty deque is undefined, so one call too many becomes an ordinary
      // failure that shows up in the outcome.
      if (answers.empty()) return fail("script ended");
      auto a = answers.front();
      answers.pop_front();
      return a;
    };
  }
};

const IpAddr kLocal = IpAddr::v4(192, 168, 1, 20);

TEST(UpnpStep, MapsOnTheFirstFreePort) {
  Script s;
  s.answers = {ok_with_ip("198.18.0.9"), fault(718, "ConflictInMappingEntry"), ok()};
  const auto out = upnp_map(gateway(), s.call(), kLocal, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<outcome::Mapped>(out));
  const auto& m = std::get<outcome::Mapped>(out).mapping;
  // The conflict on 47821 moves only the external port to 47822. The internal port stays at 47821,
  // where the host listens.
  EXPECT_EQ(m.external, SocketAddr(IpAddr::v4(198, 18, 0, 9), 47822));
  EXPECT_EQ(m.internal, SocketAddr(kLocal, 47821));
  EXPECT_EQ(m.method, Method::Upnp);
  EXPECT_EQ(m.renew_after, std::chrono::seconds(1200));
  EXPECT_EQ(s.actions, (std::vector<std::string>{"GetExternalIPAddress", "AddPortMapping", "AddPortMapping"}));
}

// The external port of the previous mapping is tried before the usual ones, so 50000 is followed
// by 47821 to 47824. The refusal uses the fixed text for code 718 and not the "x" sent by the
// gateway.
TEST(UpnpStep, EveryPortRefusedKeepsTheLastText) {
  Script s;
  s.answers = {ok_with_ip("198.18.0.9"), fault(718, "x"), fault(718, "x"), fault(718, "x"), fault(718, "x"),
               fault(718, "x")};
  PortMapping previous;
  previous.external = SocketAddr(IpAddr::v4(198, 18, 0, 9), 50000);
  const auto out = upnp_map(gateway(), s.call(), kLocal, previous);
  EXPECT_EQ(out, MapOutcome{(outcome::Refused{
                     "UPnP: The requested mapping conflicts with a mapping assigned to another client.",
                     IpAddr::v4(198, 18, 0, 9)})});
  EXPECT_EQ(s.actions.size(), 6u);  // the address, then five ports
  EXPECT_NE(s.bodies[1].find("<NewExternalPort>50000<"), std::string::npos);
  EXPECT_NE(s.bodies[5].find("<NewExternalPort>47824<"), std::string::npos);
}

// A failed call does not end the attempts any more than a fault does. The four ports meet
// ActionFailed, a refused connection, a conflict and a timeout, and only the last text is
// reported.
TEST(UpnpStep, RequestFailureText) {
  Script s;
  s.answers = {ok_with_ip("198.18.0.9"), fault(501, "ActionFailed"), fail("connection refused"),
               fault(718, "x"), fail("timed out")};
  const auto out = upnp_map(gateway(), s.call(), kLocal, std::nullopt);
  EXPECT_EQ(out, MapOutcome{(outcome::Refused{"UPnP: Request error. timed out", IpAddr::v4(198, 18, 0, 9)})});
}

// Without a public IPv4 address the step ends before it asks for a mapping. A private address is
// reported as such; an IPv6 address and a failed call become refusals with no address attached.
TEST(UpnpStep, ExternalAddressCases) {
  {
    Script s;
    s.answers = {ok_with_ip("10.0.0.1")};
    EXPECT_EQ(upnp_map(gateway(), s.call(), kLocal, std::nullopt),
              MapOutcome{outcome::RouterNotPublic{IpAddr::v4(10, 0, 0, 1)}});
    EXPECT_EQ(s.actions.size(), 1u);
  }
  {
    Script s;
    s.answers = {ok_with_ip("2001:db8::5")};
    EXPECT_EQ(upnp_map(gateway(), s.call(), kLocal, std::nullopt),
              MapOutcome{(outcome::Refused{"UPnP reports the address 2001:db8::5", std::nullopt})});
  }
  {
    Script s;
    s.answers = {fail("connection refused")};
    EXPECT_EQ(upnp_map(gateway(), s.call(), kLocal, std::nullopt),
              MapOutcome{(outcome::Refused{"UPnP has no external address: connection refused", std::nullopt})});
  }
}

TEST(UpnpStep, Unmap) {
  Script s;
  s.answers = {ok(), fault(714, "NoSuchEntryInArray")};
  EXPECT_TRUE(upnp_unmap(gateway(), s.call(), 47822));
  // Fault 714 says that there is no such mapping. It still counts as not confirmed, because only a
  // successful answer gives true.
  EXPECT_FALSE(upnp_unmap(gateway(), s.call(), 47822));
  EXPECT_NE(s.bodies[0].find("<NewExternalPort>47822<"), std::string::npos);
}

// The second argument, the UPnP outcome, wins when both steps were refused. The first is used only
// if UPnP has nothing to say, and with neither present the result is NoForwarding.
TEST(Combine, Table) {
  const MapOutcome refused = outcome::Refused{"PCP NOT_AUTHORIZED", std::nullopt};
  const MapOutcome upnp_refused = outcome::Refused{"UPnP: x", IpAddr::v4(198, 18, 0, 9)};
  EXPECT_EQ(combine_outcomes(refused, std::nullopt), refused);
  EXPECT_EQ(combine_outcomes(refused, upnp_refused), upnp_refused);
  EXPECT_EQ(combine_outcomes(std::nullopt, upnp_refused), upnp_refused);
  EXPECT_EQ(combine_outcomes(std::nullopt, std::nullopt), MapOutcome{outcome::NoForwarding{}});
}

}  // namespace
}  // namespace qs::host::port_mapping
