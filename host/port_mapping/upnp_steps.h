// The UPnP step of a mapping attempt and the UPnP removal, over a SOAP
// call the caller supplies (an HTTP POST to the gateway's control URL, run
// on the blocking pool), and the rule that combines the router-protocol
// result with the UPnP one.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "host/port_mapping/outcome.h"
#include "host/port_mapping/upnp.h"

namespace qs::host::port_mapping {

// Sends one SOAP request for `action`; the parsed answer (which may be a
// UPnP fault), or the failure of the request itself.
using SoapCall = std::function<Result<SoapAnswer>(const SoapRequest& request, std::string_view action)>;

// The text a failed SOAP call is described by: the UPnP fault, or the
// request failure.
std::string soap_failure_text(const Result<SoapAnswer>& answer);

// GetExternalIPAddress, then AddPortMapping for the ports of
// `upnp_port_order` until one succeeds. Blocking.
MapOutcome upnp_map(const GatewayDescription& gateway, const SoapCall& call, const IpAddr& local,
                    const std::optional<PortMapping>& previous);

// DeletePortMapping of the UDP mapping on `external_port`; true when the
// gateway answered with success. Blocking.
bool upnp_unmap(const GatewayDescription& gateway, const SoapCall& call, std::uint16_t external_port);

// A refusal of PCP or NAT-PMP stands when UPnP gave nothing; otherwise the
// UPnP result, nothing being NoForwarding.
MapOutcome combine_outcomes(const std::optional<MapOutcome>& router, const std::optional<MapOutcome>& upnp);

}  // namespace qs::host::port_mapping
