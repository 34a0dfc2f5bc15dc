// The UPnP client against a scripted router on a loopback address: the
// SSDP search (sent to the stand-in instead of the multicast group), the
// description fetches, the SOAP calls, and the search limits on the
// virtual clock.
#include "host/port_mapping/upnp_client.h"

#include <gtest/gtest.h>

#include "tests/host/port_mapping/fake_upnp_router.h"
#include "tests/host/port_mapping/virtual_run.h"
#include "tests/support/case_name.h"

namespace qs::host::port_mapping {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::FakeUpnpRouter;

UpnpSearchSettings towards(const FakeUpnpRouter& router) {
  UpnpSearchSettings s;
  s.destination = router.ssdp_address();
  return s;
}

// Each call has its own runtime and returns only when the search has ended. The settings are held
// by reference, which works with a temporary from towards() because it lives until the calling
// expression is complete.
Result<GatewayDescription> search(const UpnpSearchSettings& settings, Clock& clock = real_clock()) {
  Runtime rt(1);
  return rt.block_on(search_upnp_gateway(IpAddr::v4_loopback(), settings, clock));
}

TEST(UpnpSearch, FindsTheGatewayAndItsActions) {
  FakeUpnpRouter router(21);
  const auto found = search(towards(router));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->router, router.ip());
  EXPECT_EQ(found->root_url, router.http_base() + "/rootDesc.xml");
  EXPECT_EQ(found->control_url, router.http_base() + "/ctl/IPConn");
  EXPECT_EQ(found->service_type, "urn:schemas-upnp-org:service:WANIPConnection:1");
  EXPECT_EQ(found->actions,
            (std::vector<std::string>{"GetExternalIPAddress", "AddPortMapping", "DeletePortMapping"}));
  // One search datagram, byte for byte.
  ASSERT_EQ(router.searches().size(), 1u);
  // The size check above must come first, since indexing an empty list would be undefined.
  // Together they show that the search went out once and unchanged.
  EXPECT_EQ(router.searches()[0], kSsdpSearch);
}

// The search is sent only to the broken router, which shares it with the good one. The description
// it points to cannot be fetched, and the client must go on to the other answer instead of ending
// the search with that error.
TEST(UpnpSearch, PassesOverARouterWhoseDescriptionCannotBeFetched) {
  FakeUpnpRouter broken(22);
  FakeUpnpRouter good(23);
  broken.set_location(broken.http_base() + "/missing.xml");
  broken.share_searches_with(&good);
  const auto found = search(towards(broken));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->router, good.ip());
  // Shows that the broken router was really tried. Without this the test would also pass if the
  // good router's answer had simply been the only one used.
  ASSERT_FALSE(broken.http_requests().empty());
  EXPECT_EQ(broken.http_requests()[0].request_line, "GET /missing.xml HTTP/1.1");
}

struct Silent {
  // Starts as a failure, so a run that never finishes cannot look like a gateway that was found.
  // Its text also differs from the timeout text that the tests compare with.
  Result<GatewayDescription> result = fail("not run");
  Duration took{};
  std::size_t searches = 0;
};

// Runs the search on a clock that the test controls, so a limit of several seconds can be checked
// exactly and without waiting for it. The clock is declared before the context and so outlives it.
Silent search_on_virtual_clock(FakeUpnpRouter& router) {
  VirtualClock clock;
  asio::io_context ctx;
  Silent out;
  auto r = test::run_virtual(clock, ctx, search_upnp_gateway(IpAddr::v4_loopback(), towards(router), clock),
                             &out.took);
  // A set r only means that the task ran to its end. The search's own success or failure is inside
  // and is moved out as it is.
  if (r) out.result = std::move(*r);
  out.searches = router.searches().size();
  return out;
}

TEST(UpnpSearch, NoRouterAnswersWithinFiveSeconds) {
  FakeUpnpRouter router(24);
  router.set_silent(true);
  const Silent s = search_on_virtual_clock(router);
  ASSERT_FALSE(s.result);
  EXPECT_EQ(s.result.error().to_string(), kSearchTimeoutText);
  // The comparison can be exact because the time is virtual; on the real clock the scheduling
  // delay would be added.
  EXPECT_EQ(s.took, seconds(5));
  EXPECT_EQ(s.searches, 1u);  // never repeated
}

TEST(UpnpSearch, RefusesADescriptionOnAnotherHost) {
  FakeUpnpRouter router(25);
  router.set_location("http://127.0.0.99:1/rootDesc.xml");
  const Silent s = search_on_virtual_clock(router);
  ASSERT_FALSE(s.result);
  EXPECT_EQ(s.result.error().to_string(), kSearchTimeoutText);
  EXPECT_TRUE(router.http_requests().empty());
}

// The name becomes part of the test's name, so it must be unique within the table and hold only
// letters, digits or underscores. For a URL that must be refused, host and target are not looked
// at.
struct UrlCase {
  std::string name;
  std::string url;
  bool ok;
  std::string host;
  std::string target;
};

class HttpUrlTable : public testing::TestWithParam<UrlCase> {};

TEST_P(HttpUrlTable, Reads) {
  const auto& c = GetParam();
  const auto u = parse_http_url(c.url);
  ASSERT_EQ(u.has_value(), c.ok) << c.url;
  // A refused URL leaves u empty, so the checks below would dereference nothing.
  if (!c.ok) return;
  EXPECT_EQ(u->host.to_string(), c.host);
  EXPECT_EQ(u->target, c.target);
}

// Accepted URLs have an IPv4 address as host, with port 80 and the target "/" filled in when
// absent and the scheme read in any case. Port 65536 is one more than 16 bits can hold and would
// wrap to 0 if it were cut. A line break has to be refused because the target goes into the
// request line, where it would start a header of its own.
INSTANTIATE_TEST_SUITE_P(
    Urls, HttpUrlTable,
    testing::Values(UrlCase{"WithPort", "http://192.168.1.1:5000/rootDesc.xml", true, "192.168.1.1:5000", "/rootDesc.xml"},
                    UrlCase{"DefaultPortAndTarget", "HTTP://10.0.0.1", true, "10.0.0.1:80", "/"},
                    UrlCase{"Query", "http://10.0.0.1:1/a?b=c", true, "10.0.0.1:1", "/a?b=c"},
                    UrlCase{"Https", "https://10.0.0.1/", false, "", ""},
                    UrlCase{"HostName", "http://router.lan/", false, "", ""},
                    UrlCase{"Ipv6", "http://[::1]:80/", false, "", ""},
                    UrlCase{"UserInfo", "http://a@10.0.0.1/", false, "", ""},
                    UrlCase{"PortZero", "http://10.0.0.1:0/", false, "", ""},
                    UrlCase{"PortTooBig", "http://10.0.0.1:65536/", false, "", ""},
                    UrlCase{"LineBreak", "http://10.0.0.1/a\r\nX: y", false, "", ""},
                    UrlCase{"TooLong", "http://10.0.0.1/" + std::string(1100, 'a'), false, "", ""}),
    [](const auto& info) { return info.param.name; });

// SOAP over HTTP to the stand-in: GetExternalIPAddress, AddPortMapping with
// a scripted answer per port, DeletePortMapping.
struct SoapRouter {
  // The handler is kept by the router and runs long after this constructor has returned, so it
  // captures add by copy. The script decides only the AddPortMapping answers; the other two known
  // actions succeed, and an unknown one gets fault 401.
  explicit SoapRouter(std::uint8_t host, std::function<std::pair<int, std::string>(int port)> add)
      : router(host, [add](const std::string& action, const std::string& body) -> std::pair<int, std::string> {
          if (action == "GetExternalIPAddress")
            return {200, FakeUpnpRouter::soap_ok(action, "<NewExternalIPAddress>198.18.0.7</NewExternalIPAddress>")};
          if (action == "AddPortMapping") {
            const auto at = body.find("<NewExternalPort>");
            // The opening tag is 17 characters long, so the number starts at offset 17 from the
            // match. stoi stops at the "<" of the closing tag, which is why the end need not be
            // searched for.
            return add(std::stoi(body.substr(at + 17)));
          }
          if (action == "DeletePortMapping") return {200, FakeUpnpRouter::soap_ok(action)};
          return {500, FakeUpnpRouter::soap_fault(401, "Invalid Action")};
        }) {}
  // Runs a full search, which adds its own fetches to the router's request list before any SOAP
  // call. A function that returns a value cannot use ASSERT_TRUE, so a failed search is recorded
  // and an empty description is returned.
  GatewayDescription description() {
    const auto found = search(towards(router));
    EXPECT_TRUE(found);
    return found ? *found : GatewayDescription{};
  }
  FakeUpnpRouter router;
};

TEST(UpnpSoap, MapsThePortAndRemovesIt) {
  SoapRouter r(26, [](int) { return std::pair{200, FakeUpnpRouter::soap_ok("AddPortMapping")}; });
  const auto d = r.description();
  const auto out = upnp_map(d, blocking_soap_call(d, seconds(5)), IpAddr::v4(192, 168, 1, 20), std::nullopt);
  const auto* mapped = std::get_if<outcome::Mapped>(&out);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->mapping.external, SocketAddr(IpAddr::v4(198, 18, 0, 7), kSessionPort));
  EXPECT_EQ(mapped->mapping.internal, SocketAddr(IpAddr::v4(192, 168, 1, 20), kSessionPort));
  // The lease asked for is 3600 seconds; half of it would be 1800, so the limit of 1200 applies
  // here too.
  EXPECT_EQ(mapped->mapping.renew_after, seconds(1200));
  EXPECT_TRUE(upnp_unmap(d, blocking_soap_call(d, seconds(5)), kSessionPort));
  EXPECT_EQ(r.router.soap_actions(),
            (std::vector<std::string>{"GetExternalIPAddress", "AddPortMapping", "DeletePortMapping"}));
  // The first two requests are the root and the service description fetched by the search, and the
  // third asks for the external address. That puts AddPortMapping at index 3.
  const auto add = r.router.http_requests()[3];
  EXPECT_EQ(add.request_line, "POST /ctl/IPConn HTTP/1.1");
  EXPECT_NE(add.body.find("<NewInternalClient>192.168.1.20</NewInternalClient>"), std::string::npos);
  EXPECT_NE(add.body.find("<NewPortMappingDescription>Quillstone remote desktop</NewPortMappingDescription>"),
            std::string::npos);
}

TEST(UpnpSoap, ConflictOnEveryPortIsRefusedWithTheLastText) {
  SoapRouter r(27, [](int) { return std::pair{500, FakeUpnpRouter::soap_fault(718, "ConflictInMappingEntry")}; });
  const auto d = r.description();
  const auto out = upnp_map(d, blocking_soap_call(d, seconds(5)), IpAddr::v4(192, 168, 1, 20), std::nullopt);
  EXPECT_EQ(out, MapOutcome(outcome::Refused{
                     "UPnP: The requested mapping conflicts with a mapping assigned to another client.",
                     IpAddr::v4(198, 18, 0, 7)}));
  EXPECT_EQ(r.router.soap_actions().size(), 5u);  // the address, then 47821..47824
}

TEST(UpnpSoap, AnHttpErrorIsARequestError) {
  // The body is not SOAP at all, so the HTTP status is the only thing left to report. The external
  // address was read before this failure and is still part of the refusal.
  SoapRouter r(28, [](int) { return std::pair{403, std::string("no")}; });
  const auto d = r.description();
  const auto out = upnp_map(d, blocking_soap_call(d, seconds(5)), IpAddr::v4(192, 168, 1, 20), std::nullopt);
  EXPECT_EQ(out, MapOutcome(outcome::Refused{"UPnP: Request error. HTTP status 403", IpAddr::v4(198, 18, 0, 7)}));
}

TEST(UpnpSoap, ASilentGatewayRunsOutOfTime) {
  GatewayDescription d;
  d.router = IpAddr::v4(127, 0, 0, 29);
  // A listener that never answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  const std::size_t len = SocketAddr(d.router, 0).to_sockaddr(&ss);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), static_cast<socklen_t>(len)), 0);
  // The kernel completes connections for a listening socket even if accept is never called. The
  // client can therefore connect and send its request, and it is the wait for the answer that runs
  // out.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t l = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &l);
  // The socket was bound to port 0, which lets the kernel pick a free one. getsockname fills in
  // the real port in network byte order, hence ntohs.
  d.control_url = fmt::format("http://127.0.0.29:{}/ctl", ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port));
  d.service_type = std::string(kWanServiceTypes[0]);
  // The listener must stay open during this call, otherwise the client would see a refused
  // connection instead of a timeout. It is closed before the assertions, so a failing one does not
  // leave the socket open.
  const auto answer = blocking_soap_call(d, milliseconds(200))(soap_get_external_ip(d.service_type),
                                                              "GetExternalIPAddress");
  ::close(fd);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().to_string(), "no answer from the gateway to GetExternalIPAddress in time");
}

TEST(UpnpSoap, AControlUrlOnAnotherHostIsNeverCalled) {
  GatewayDescription d;
  d.router = IpAddr::v4(127, 0, 0, 30);
  d.control_url = "http://127.0.0.31:1/ctl";
  const auto answer = blocking_soap_call(d, seconds(1))(soap_get_external_ip(kWanServiceTypes[0]),
                                                       "GetExternalIPAddress");
  ASSERT_FALSE(answer);
  // The text tells the host check apart from a connection failure, which would also make the
  // answer an error.
  EXPECT_NE(answer.error().to_string().find("names another host"), std::string::npos);
}

}  // namespace
}  // namespace qs::host::port_mapping
