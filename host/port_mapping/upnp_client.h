// The UPnP IGD client: the SSDP search for the router's Internet Gateway
// Device, the plain-HTTP fetches of its descriptions and the SOAP calls to
// its WAN connection service.
//
// HTTP here is the small HTTP/1.1 a router speaks on the local network:
// plain http to an IPv4 address given literally, one request per
// connection, a bounded reply. The shared HTTPS client of base/ refuses
// plain http beyond loopback on purpose, so it does not serve here.
//
// A router is only ever asked at the address its SSDP answer came from:
// a LOCATION or control URL that names another host is refused, so an
// answer on the local network cannot send our requests elsewhere.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/result.h"
#include "host/port_mapping/upnp.h"
#include "host/port_mapping/upnp_steps.h"
#include "transport/socket_addr.h"

namespace qs::host::port_mapping {

struct UpnpSearchSettings {
  // Where the search goes: the SSDP multicast group; tests point it at a
  // loopback stand-in.
  transport::SocketAddr destination{transport::IpAddr::v4(239, 255, 255, 250), 1900};
  // Off: no search is sent and none is found.
  bool search_enabled = true;
  Duration overall = std::chrono::seconds(5);
  Duration single_wait = std::chrono::seconds(3);
};

// "No response within timeout": the search found no usable gateway in time.
inline constexpr std::string_view kSearchTimeoutText = "No response within timeout";

// An http URL split for a request: IPv4 literal host, port (80 when none)
// and the request target ("/" when empty). Anything else is refused.
struct HttpUrl {
  transport::SocketAddr host;
  std::string target;
};
Result<HttpUrl> parse_http_url(std::string_view url);

// Reply bodies longer than this are refused.
inline constexpr std::size_t kMaxHttpBody = kMaxXmlDocument;

struct HttpReply {
  unsigned status = 0;
  std::string body;
};
// One HTTP/1.1 request over its own connection (Connection: close); the
// reply or why there is none. Cancelling the awaiting task closes the
// connection. `soap` makes it a POST of that SOAP request.
Task<Result<HttpReply>> http_request(const HttpUrl& url, const SoapRequest* soap);

// The gateway description behind one SSDP answer received from `from`:
// root description, WAN service, service description with its actions.
// (Arguments by reference: the caller awaits at once; co_await temporaries,
// see base/async.h.)
Task<Result<GatewayDescription>> describe_gateway(const transport::IpAddr& from, const std::string& location);

// The search: binds a UDP socket to `local`:0, sends the search datagram
// once, and reads answers (each wait at most `single_wait`) until one leads
// to a usable gateway, all within `overall` on `clock`.
Task<Result<GatewayDescription>> search_upnp_gateway(transport::IpAddr local, UpnpSearchSettings settings,
                                                     Clock& clock);

// The search as a task body: sends its one result on `result`; a receiver
// that has gone drops it. The search is aborted (its socket and any HTTP
// connection closed) as soon as every sender of `abort` is gone.
Task<void> find_upnp_gateway(transport::IpAddr local, UpnpSearchSettings settings, Clock& clock,
                             UnboundedSender<Result<GatewayDescription>> result, Receiver<bool> abort);

// A SOAP call to the gateway's control URL that blocks for at most
// `timeout`; run it on the blocking pool.
SoapCall blocking_soap_call(const GatewayDescription& gateway, Duration timeout);

}  // namespace qs::host::port_mapping
