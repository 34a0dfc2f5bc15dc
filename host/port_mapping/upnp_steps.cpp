/*
 * Carries out the UPnP side of a mapping attempt through the caller's SoapCall. upnp_map asks for
 * the external address, then tries ports one by one and reports a MapOutcome; combine_outcomes
 * weighs such an outcome against the one from PCP or NAT-PMP.
 */
#include "host/port_mapping/upnp_steps.h"

#include <fmt/format.h>

namespace qs::host::port_mapping {

std::string soap_failure_text(const Result<SoapAnswer>& answer) {
  if (!answer) return answer.error().to_string();
  if (answer->error_code)
    return fmt::format("UPnP error {}: {}", *answer->error_code, answer->error_description);
  if (!answer->error_description.empty()) return answer->error_description;
  return "the gateway answered with an error";
}

MapOutcome upnp_map(const GatewayDescription& gateway, const SoapCall& call, const IpAddr& local,
                    const std::optional<PortMapping>& previous) {
  const auto ip_answer = call(soap_get_external_ip(gateway.service_type), "GetExternalIPAddress");
  if (!ip_answer || !ip_answer->ok)
    return outcome::Refused{"UPnP has no external address: " + soap_failure_text(ip_answer), std::nullopt};
  const auto ip = external_ip_of(*ip_answer);
  if (!ip) return outcome::Refused{"UPnP has no external address: " + ip.error().to_string(), std::nullopt};
  if (ip->is_v6()) return outcome::Refused{"UPnP reports the address " + ip->to_string(), std::nullopt};
  // No port is tried here, since a mapping on a router without a public address would not be
  // reachable from the internet.
  if (!is_public_ipv4(*ip)) return outcome::RouterNotPublic{*ip};

  std::optional<std::uint16_t> previous_port;
  if (previous) previous_port = previous->external.port();
  std::string last_failure;
  for (const std::uint16_t port : upnp_port_order(previous_port)) {
    const auto answer = call(soap_add_port_mapping(gateway.service_type, port, local, kSessionPort,
                                                   kUpnpLease, kMappingDescription),
                             "AddPortMapping");
    if (answer && answer->ok) {
      PortMapping m;
      m.protocol = UpnpMappingProtocol{gateway};
      m.internal = SocketAddr(local, kSessionPort);
      m.external = SocketAddr(*ip, port);
      m.method = Method::Upnp;
      m.renew_after = kUpnpRenewAfter;
      return outcome::Mapped{std::move(m)};
    }
    // A failed request has no UPnP code, so nullopt selects the general text with the request's
    // error as detail.
    last_failure = answer ? add_port_mapping_error_text(answer->error_code, soap_failure_text(answer))
                          : add_port_mapping_error_text(std::nullopt, answer.error().to_string());
  }
  // Reports only the last port's failure. The address goes along because it passed the public
  // check, and judge reads its presence as "no double NAT"; the earlier refusals leave it empty.
  return outcome::Refused{"UPnP: " + last_failure, *ip};
}

bool upnp_unmap(const GatewayDescription& gateway, const SoapCall& call, std::uint16_t external_port) {
  const auto answer = call(soap_delete_port_mapping(gateway.service_type, external_port), "DeletePortMapping");
  return answer && answer->ok;
}

MapOutcome combine_outcomes(const std::optional<MapOutcome>& router, const std::optional<MapOutcome>& upnp) {
  // When both sides refused, the UPnP reason is kept. A router result other than Refused is not
  // passed on: without a UPnP result it ends as NoForwarding.
  if (router && std::holds_alternative<outcome::Refused>(*router) && !upnp) return *router;
  if (upnp) return *upnp;
  return outcome::NoForwarding{};
}

}  // namespace qs::host::port_mapping
