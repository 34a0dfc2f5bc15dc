// The network of a mapping attempt pointed at loopback stand-ins: the
// routed address 127.0.0.1, the scripted router as default gateway (or
// none), the scripted UPnP router as SSDP destination, no randomness.
#pragma once

#include "host/port_mapping/attempt.h"
#include "tests/host/port_mapping/fake_router.h"
#include "tests/host/port_mapping/fake_upnp_router.h"

namespace qs::host::port_mapping {

inline Network loopback_network(const FakeRouter* router, const test::FakeUpnpRouter& upnp) {
  Network n;
  n.routed_ipv4 = [] { return std::optional(IpAddr::v4_loopback()); };
  if (router) {
    const RouterTarget t = router->target();
    n.default_gateway = [t] { return std::optional(t.gateway); };
    n.gateway_port = t.port;
  } else {
    n.default_gateway = [] { return std::optional<IpAddr>(); };
  }
  n.upnp.destination = upnp.ssdp_address();
  n.random_unit = [] { return 0.0; };
  return n;
}

}  // namespace qs::host::port_mapping
