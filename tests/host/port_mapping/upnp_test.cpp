// SSDP search bytes and answers, the description reader, the SOAP bodies
// and answers, on text fixtures.
#include "host/port_mapping/upnp.h"

#include <gtest/gtest.h>

#include <string>

namespace qs::host::port_mapping {
namespace {

using transport::IpAddr;

// Checks the text side of UPnP on fixed strings, with no sockets involved. The order follows a
// real exchange: the search datagram and the location in its answer, the description with its WAN
// service and action list, then the SOAP requests and their answers. The XML tests pin down what
// xml_leaves accepts, and the SOAP tests also use it to read back a request. Resolving relative
// URLs comes last and is what turns the paths in a description into addresses that can be called.
TEST(Ssdp, SearchBytes) {
  EXPECT_EQ(std::string(kSsdpSearch),
            "M-SEARCH * HTTP/1.1\r\nHost:239.255.255.250:1900\r\n"
            "ST:urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
            "Man:\"ssdp:discover\"\r\nMX:3\r\n\r\n");
}

// The header name is in lower case and the value has spaces on both sides. Names must match in any
// case and the value must come out trimmed, or the URL could not be used as it stands.
TEST(Ssdp, LocationOfAnAnswer) {
  const auto loc = ssdp_location(
      "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
      "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
      "location:  http://127.0.0.3:49152/rootDesc.xml \r\nEXT:\r\n\r\n");
  ASSERT_TRUE(loc) << loc.error().to_string();
  EXPECT_EQ(*loc, "http://127.0.0.3:49152/rootDesc.xml");
}

// The name becomes the test's name, so it must be unique and free of spaces and punctuation.
struct SsdpBadCase {
  std::string name;
  std::string answer;
};
class SsdpBadAnswers : public ::testing::TestWithParam<SsdpBadCase> {};
TEST_P(SsdpBadAnswers, Refused) { EXPECT_FALSE(ssdp_location(GetParam().answer)); }
// Each answer breaks one condition for a usable location. SearchEcho is our own datagram coming
// back, which has headers but starts with a request line instead of a status. LocationAfterHeaders
// places the header behind the blank line, where it belongs to the body and must not count.
INSTANTIATE_TEST_SUITE_P(
    Table, SsdpBadAnswers,
    ::testing::Values(
        SsdpBadCase{"NotOk", "HTTP/1.1 404 Not Found\r\nLOCATION: http://a/\r\n\r\n"},
        SsdpBadCase{"SearchEcho", std::string(kSsdpSearch)},
        SsdpBadCase{"NoLocation", "HTTP/1.1 200 OK\r\nST: x\r\n\r\n"},
        SsdpBadCase{"EmptyLocation", "HTTP/1.1 200 OK\r\nLOCATION:\r\n\r\n"},
        SsdpBadCase{"NotHttp", "HTTP/1.1 200 OK\r\nLOCATION: file:///etc/passwd\r\n\r\n"},
        SsdpBadCase{"LocationAfterHeaders", "HTTP/1.1 200 OK\r\n\r\nLOCATION: http://a/\r\n"},
        SsdpBadCase{"UrlLongerThanItsBound",
                    "HTTP/1.1 200 OK\r\nLOCATION: http://a/" + std::string(1100, 'x') + "\r\n\r\n"},
        SsdpBadCase{"NoLineEnd", "HTTP/1.1 200 OK"}),
    [](const auto& info) { return info.param.name; });

// Three services at different depths, of which only the last is wanted. WANPPPConnection is usable
// but comes earlier in the text, so taking the first match would give the wrong one. The control
// URL has no leading slash while the SCPD URL has one, which covers both ways of resolving a path.
constexpr std::string_view kRoot = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
  <specVersion><major>1</major><minor>0</minor></specVersion>
  <device>
    <deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
    <friendlyName>Test &amp; router</friendlyName>
    <serviceList>
      <service>
        <serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>
        <controlURL>/ctl/L3F</controlURL><SCPDURL>/L3F.xml</SCPDURL>
      </service>
    </serviceList>
    <deviceList><device><deviceList><device>
      <serviceList>
        <service>
          <serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType>
          <controlURL>/ctl/PPP</controlURL><SCPDURL>/PPP.xml</SCPDURL>
        </service>
        <service>
          <serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
          <serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
          <controlURL>ctl/IPConn</controlURL>
          <eventSubURL>/evt/IPConn</eventSubURL>
          <SCPDURL>/WANIPCn.xml</SCPDURL>
        </service>
      </serviceList>
    </device></deviceList></device></deviceList>
  </device>
</root>)";

TEST(Description, PrefersWanIpConnectionAndResolvesRelativeUrls) {
  const auto s = find_wan_service(kRoot, "http://127.0.0.3:49152/desc/rootDesc.xml");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->service_type, "urn:schemas-upnp-org:service:WANIPConnection:1");
  // A path without a leading slash replaces what follows the last slash of the document's URL, so
  // /desc/ is kept. The SCPD path below starts with a slash and replaces the whole path.
  EXPECT_EQ(s->control_url, "http://127.0.0.3:49152/desc/ctl/IPConn");
  EXPECT_EQ(s->scpd_url, "http://127.0.0.3:49152/WANIPCn.xml");
}

// When the description has a URLBase, both paths are resolved against it and the address the
// document came from is not used. Version 2 of the service type must be accepted as well.
TEST(Description, UrlBaseWins) {
  const auto s = find_wan_service(
      "<root><URLBase>http://127.0.0.4:5000/</URLBase><device><serviceList><service>"
      "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:2</serviceType>"
      "<controlURL>/c</controlURL><SCPDURL>s.xml</SCPDURL></service></serviceList></device></root>",
      "http://127.0.0.3/x.xml");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->control_url, "http://127.0.0.4:5000/c");
  EXPECT_EQ(s->scpd_url, "http://127.0.0.4:5000/s.xml");
}

// The service is complete and well formed but cannot map ports, so the result must be an error and
// not the nearest service on offer.
TEST(Description, WithoutWanServiceIsAnError) {
  EXPECT_FALSE(find_wan_service("<root><device><serviceList><service><serviceType>"
                                "urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>"
                                "<controlURL>/c</controlURL><SCPDURL>/s</SCPDURL></service>"
                                "</serviceList></device></root>",
                                "http://127.0.0.3/"));
}

// Arguments have a name element too. Only a name directly inside an action counts, otherwise
// NewExternalIPAddress would show up in the list as an action.
TEST(Description, ServiceActions) {
  const auto a = service_actions(
      "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><actionList>"
      "<action><name>GetExternalIPAddress</name><argumentList><argument><name>NewExternalIPAddress"
      "</name><direction>out</direction></argument></argumentList></action>"
      "<action><name>AddPortMapping</name></action><action><name>DeletePortMapping</name></action>"
      "</actionList><serviceStateTable/></scpd>");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(*a, (std::vector<std::string>{"GetExternalIPAddress", "AddPortMapping", "DeletePortMapping"}));
}

struct XmlBadCase {
  std::string name;
  std::string doc;
};
class XmlBad : public ::testing::TestWithParam<XmlBadCase> {};
TEST_P(XmlBad, Refused) { EXPECT_FALSE(xml_leaves(GetParam().doc)); }
// These documents must be refused as a whole, with no leaves returned for the part that could be
// read. A DOCTYPE is refused because it can define entities of its own, and &nbsp; because it
// belongs to HTML and is not one of the few names XML defines. TextTooLong is well formed and
// fails only through its 5000 characters of text.
INSTANTIATE_TEST_SUITE_P(
    Table, XmlBad,
    ::testing::Values(XmlBadCase{"Empty", ""}, XmlBadCase{"Unclosed", "<a><b>x</b>"},
                      XmlBadCase{"Mismatched", "<a><b>x</c></a>"},
                      XmlBadCase{"TwoRoots", "<a/><b/>"},
                      XmlBadCase{"Doctype", "<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>"},
                      XmlBadCase{"UnknownEntity", "<a>&nbsp;</a>"},
                      XmlBadCase{"TextOutside", "junk<a/>"},
                      XmlBadCase{"TooDeep", [] {
                                   std::string s;
                                   for (int i = 0; i < 40; ++i) s += "<a>";
                                   return s;
                                 }()},
                      XmlBadCase{"TextTooLong", "<a>" + std::string(5000, 'x') + "</a>"},
                      XmlBadCase{"EndlessComment", "<a><!-- </a>"}),
    [](const auto& info) { return info.param.name; });

// A leaf is an element without child elements, so E, B and R are not listed and three remain.
// Prefixes are dropped, which makes the parent "R" and not "u:R". &#65; is the letter A, CDATA
// text is kept as written, and the empty element still gives a leaf with empty text.
TEST(Xml, LeavesWithEntitiesCdataAndPrefixes) {
  const auto l = xml_leaves("<s:E xmlns:s=\"x\"><s:B><u:R><v>a &lt;b&gt; &#65;</v><w><![CDATA[<c>]]></w>"
                            "<e/></u:R></s:B></s:E>");
  ASSERT_TRUE(l) << l.error().to_string();
  ASSERT_EQ(l->size(), 3u);
  EXPECT_EQ((*l)[0].name, "v");
  EXPECT_EQ((*l)[0].parent, "R");
  EXPECT_EQ((*l)[0].text, "a <b> A");
  EXPECT_EQ((*l)[1].text, "<c>");
  EXPECT_EQ((*l)[2].name, "e");
  EXPECT_EQ((*l)[2].text, "");
}

constexpr std::string_view kIpType = "urn:schemas-upnp-org:service:WANIPConnection:1";

// The external port 47822 and the internal port 47821 differ on purpose for this check: with equal
// numbers, swapped arguments would go unseen. The action includes its own quotation marks because
// the SOAPAction header is sent with them.
TEST(Soap, AddPortMappingBody) {
  const auto r = soap_add_port_mapping(kIpType, 47822, IpAddr::v4(192, 168, 1, 20), 47821, kUpnpLease,
                                       kMappingDescription);
  EXPECT_EQ(r.action, "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"");
  EXPECT_EQ(r.body,
            "<?xml version=\"1.0\"?>\r\n"
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
            "<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
            "<NewRemoteHost></NewRemoteHost><NewExternalPort>47822</NewExternalPort>"
            "<NewProtocol>UDP</NewProtocol><NewInternalPort>47821</NewInternalPort>"
            "<NewInternalClient>192.168.1.20</NewInternalClient><NewEnabled>1</NewEnabled>"
            "<NewPortMappingDescription>Quillstone remote desktop</NewPortMappingDescription>"
            "<NewLeaseDuration>3600</NewLeaseDuration></u:AddPortMapping></s:Body></s:Envelope>\r\n");
  // Our own reader reads what we write.
  EXPECT_TRUE(xml_leaves(r.body));
}

// Compares only the part that depends on the action, since the envelope around it is covered in
// full by the test above.
TEST(Soap, OtherBodies) {
  const auto g = soap_get_external_ip(kIpType);
  EXPECT_NE(g.body.find("<u:GetExternalIPAddress xmlns:u=\"urn:schemas-upnp-org:service:"
                        "WANIPConnection:1\"></u:GetExternalIPAddress>"),
            std::string::npos);
  const auto d = soap_delete_port_mapping(kIpType, 47823);
  EXPECT_EQ(d.action, "\"urn:schemas-upnp-org:service:WANIPConnection:1#DeletePortMapping\"");
  EXPECT_NE(d.body.find("<NewRemoteHost></NewRemoteHost><NewExternalPort>47823</NewExternalPort>"
                        "<NewProtocol>UDP</NewProtocol></u:DeletePortMapping>"),
            std::string::npos);
}

// The inner text is inserted without escaping so that a test can pass whole elements. Some callers
// leave the u prefix undeclared, which works because the reader drops prefixes without looking up
// their namespace.
std::string answer_envelope(std::string_view inner) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<s:Body>" + std::string(inner) + "</s:Body></s:Envelope>";
}

TEST(Soap, ExternalAddressAnswer) {
  const auto a = parse_soap_answer(
      answer_envelope("<u:GetExternalIPAddressResponse xmlns:u=\"x\"><NewExternalIPAddress>"
                      "198.18.0.9</NewExternalIPAddress></u:GetExternalIPAddressResponse>"),
      "GetExternalIPAddress");
  ASSERT_TRUE(a) << a.error().to_string();
  const auto ip = external_ip_of(*a);
  ASSERT_TRUE(ip) << ip.error().to_string();
  EXPECT_EQ(*ip, IpAddr::v4(198, 18, 0, 9));
}

// The text starts with a valid address, but 60 spaces and an x follow, 71 characters in all. The
// answer itself still parses; it is external_ip_of that must look at the whole text and not accept
// the valid beginning.
TEST(Soap, ExternalAddressLongerThanAnAddressIsRefused) {
  const auto a = parse_soap_answer(
      answer_envelope("<u:GetExternalIPAddressResponse><NewExternalIPAddress>198.18.0.9" +
                      std::string(60, ' ') + "x</NewExternalIPAddress></u:GetExternalIPAddressResponse>"),
      "GetExternalIPAddress");
  ASSERT_TRUE(a);
  EXPECT_FALSE(external_ip_of(*a));
}

// Reading the address and judging it are separate steps. An IPv6 address is returned here without
// an error, and upnp_map is what turns it into a refusal.
TEST(Soap, Ipv6ExternalAddressIsReadAsSuch) {
  const auto a = parse_soap_answer(
      answer_envelope("<u:GetExternalIPAddressResponse><NewExternalIPAddress>2001:db8::5"
                      "</NewExternalIPAddress></u:GetExternalIPAddressResponse>"),
      "GetExternalIPAddress");
  ASSERT_TRUE(a);
  const auto ip = external_ip_of(*a);
  ASSERT_TRUE(ip);
  EXPECT_TRUE(ip->is_v6());
}

// An action without output arguments answers with an empty element. The element's name alone marks
// success, so a missing argument list must not be taken for an error.
TEST(Soap, EmptyResponseIsSuccess) {
  const auto a = parse_soap_answer(answer_envelope("<u:AddPortMappingResponse xmlns:u=\"x\"/>"),
                                   "AddPortMapping");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_TRUE(a->ok);
}

// A fault is an answer that was read successfully, so the result holds a value with ok set to
// false. A result without a value is left for text that is no answer to the action. The caller
// needs this difference to reach the error code.
TEST(Soap, FaultCarriesTheUpnpErrorCode) {
  const auto a = parse_soap_answer(
      answer_envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
                      "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>718"
                      "</errorCode><errorDescription>ConflictInMappingEntry</errorDescription>"
                      "</UPnPError></detail></s:Fault>"),
      "AddPortMapping");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->error_code, 718);
  EXPECT_EQ(a->error_description, "ConflictInMappingEntry");
  // A fault carries no address, so asking for one must fail even though the answer itself was
  // parsed.
  EXPECT_FALSE(external_ip_of(*a));
}

// The response element must be the action's name followed by Response. Without that check a
// successful deletion would pass for a new mapping.
TEST(Soap, AnswerForAnotherActionIsAnError) {
  EXPECT_FALSE(parse_soap_answer(answer_envelope("<u:DeletePortMappingResponse/>"), "AddPortMapping"));
}

// Known codes have a fixed text that does not need the gateway's description, which is empty here.
// An unlisted code such as 501, or no code at all when the call itself failed, falls back to
// "Request error." followed by the given text.
TEST(Soap, AddPortMappingErrorTexts) {
  EXPECT_EQ(add_port_mapping_error_text(718, ""),
            "The requested mapping conflicts with a mapping assigned to another client.");
  EXPECT_EQ(add_port_mapping_error_text(605, ""), "The description was too long for the gateway to handle.");
  EXPECT_EQ(add_port_mapping_error_text(606, ""), "The client is not authorized to map this port.");
  EXPECT_EQ(add_port_mapping_error_text(724, ""),
            "The gateway requires that the requested internal and external ports are the same.");
  EXPECT_EQ(add_port_mapping_error_text(725, ""),
            "The gateway only supports permanent leases (ie. a `lease_duration` of 0),");
  EXPECT_EQ(add_port_mapping_error_text(501, "ActionFailed"), "Request error. ActionFailed");
  EXPECT_EQ(add_port_mapping_error_text(std::nullopt, "connection refused"),
            "Request error. connection refused");
}

TEST(Urls, Resolve) {
  EXPECT_EQ(*resolve_url("http://h:1/a/b.xml", "c"), "http://h:1/a/c");
  EXPECT_EQ(*resolve_url("http://h:1/a/b.xml", "/c"), "http://h:1/c");
  EXPECT_EQ(*resolve_url("http://h:1", "c"), "http://h:1/c");
  // The query is cut off before the last slash is looked for. The slash inside "q=/x" would
  // otherwise be taken as the end of the directory.
  EXPECT_EQ(*resolve_url("http://h:1/a/b.xml?q=/x", "c"), "http://h:1/a/c");
  // A reference with a scheme of its own replaces the base completely, even when it names another
  // host. Whether that host may be called is decided later by the client.
  EXPECT_EQ(*resolve_url("http://h:1/", "http://o/x"), "http://o/x");
  // The scheme in any case comes out in lower case.
  EXPECT_EQ(*resolve_url("hTtp://h:1/a/b.xml", "c"), "http://h:1/a/c");
  EXPECT_EQ(*resolve_url("http://h:1/", "HTTP://o/x"), "http://o/x");
  // Only http is accepted, both for an absolute reference and for the base that a relative one is
  // resolved against.
  EXPECT_FALSE(resolve_url("http://h/", "ftp://o/x"));
  EXPECT_FALSE(resolve_url("file:///x", "c"));
}

}  // namespace
}  // namespace qs::host::port_mapping
