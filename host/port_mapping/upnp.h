// UPnP IGD texts: the SSDP search datagram, the reader of search answers,
// the small XML reader for the root and service descriptions and the SOAP
// answers, and the bodies of the three SOAP actions we send
// (GetExternalIPAddress, AddPortMapping, DeletePortMapping).
//
// Everything here is a pure function over text the router sent, read within
// fixed bounds: a field longer than its bound is refused, never cut.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "transport/socket_addr.h"

namespace qs::host::port_mapping {

// The SSDP multicast group; a setting, so that tests can point it at loopback.
inline constexpr std::string_view kSsdpGroup = "239.255.255.250:1900";
// The one search datagram, byte for byte.
inline constexpr std::string_view kSsdpSearch =
    "M-SEARCH * HTTP/1.1\r\n"
    "Host:239.255.255.250:1900\r\n"
    "ST:urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
    "Man:\"ssdp:discover\"\r\n"
    "MX:3\r\n"
    "\r\n";
// Answers are read into a buffer of this size.
inline constexpr std::size_t kSsdpAnswerBuffer = 1500;
// Bounds of what we keep from a router's texts.
inline constexpr std::size_t kMaxUrl = 1024;
inline constexpr std::size_t kMaxXmlDocument = 256 * 1024;
inline constexpr std::size_t kMaxXmlDepth = 32;
inline constexpr std::size_t kMaxXmlText = 4096;

// The WAN connection service types we can drive, in order of preference.
inline constexpr std::string_view kWanServiceTypes[] = {
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

// What the SOAP requests to a router need.
struct GatewayDescription {
  transport::IpAddr router;
  std::string root_url;      // where the root description was fetched
  std::string control_url;   // absolute control URL of the WAN service
  std::string service_type;  // one of kWanServiceTypes
  std::vector<std::string> actions;
  friend bool operator==(const GatewayDescription&, const GatewayDescription&) = default;
};

// The LOCATION header of an SSDP answer (an HTTP/1.1 200 response); an
// error for anything else, or a location longer than kMaxUrl.
Result<std::string> ssdp_location(std::string_view answer);

// One element of an XML document that holds text and no child elements.
struct XmlLeaf {
  std::string name;        // local name, without a namespace prefix
  std::string parent;      // local name of the enclosing element ("" at the top)
  std::size_t parent_id = 0;  // tells apart siblings of different parents
  std::string text;        // entities decoded, surrounding blanks trimmed
};
// Reads a document into its leaves, in document order. Comments, processing
// instructions and the XML declaration are skipped; DOCTYPE is refused (no
// entity definitions from a router). Errors on malformed nesting or on any
// bound exceeded.
Result<std::vector<XmlLeaf>> xml_leaves(std::string_view doc);

struct WanService {
  std::string service_type;
  std::string control_url;  // absolute
  std::string scpd_url;     // absolute
};
// Finds the first WAN connection service (by the preference order above)
// of a root description fetched from `root_url`; relative URLs are resolved
// against URLBase when the description has one, else against `root_url`.
Result<WanService> find_wan_service(std::string_view root_description, std::string_view root_url);
// The action names of a service description.
Result<std::vector<std::string>> service_actions(std::string_view service_description);

// Resolves `ref` against `base` (an http:// URL): an absolute URL stays,
// "/path" keeps the base's scheme and authority, anything else goes
// beside the base's last path segment.
Result<std::string> resolve_url(std::string_view base, std::string_view ref);

// --- SOAP ---------------------------------------------------------------

struct SoapRequest {
  std::string action;       // for the SOAPAction header: "\"<type>#<action>\""
  std::string body;
};
SoapRequest soap_get_external_ip(std::string_view service_type);
SoapRequest soap_add_port_mapping(std::string_view service_type, std::uint16_t external_port,
                                  const transport::IpAddr& internal_client,
                                  std::uint16_t internal_port, std::uint32_t lease_s,
                                  std::string_view description);
SoapRequest soap_delete_port_mapping(std::string_view service_type, std::uint16_t external_port);

// The description of a mapping we add.
inline constexpr std::string_view kMappingDescription = "Quillstone remote desktop";
inline constexpr std::uint32_t kUpnpLease = 3600;

// A SOAP answer: either success with its out-arguments or a UPnP error.
struct SoapAnswer {
  bool ok = false;
  std::optional<int> error_code;  // UPnPError errorCode on a fault
  std::string error_description;
  std::vector<XmlLeaf> arguments;  // children of the ...Response element
};
Result<SoapAnswer> parse_soap_answer(std::string_view body, std::string_view action);

// The external address of a GetExternalIPAddress answer (IPv4 or IPv6),
// refused when its text is longer than any address.
Result<transport::IpAddr> external_ip_of(const SoapAnswer& answer);

// The text of an AddPortMapping failure with a UPnP error code (605, 606,
// 718, 724, 725 have their own; others read "Request error. " + `detail`).
std::string add_port_mapping_error_text(std::optional<int> code, std::string_view detail);

}  // namespace qs::host::port_mapping
