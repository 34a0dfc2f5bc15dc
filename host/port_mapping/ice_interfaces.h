// The host's own addresses as the port mapping and the sessions need them:
// the interface rules shared with the viewer (transport/ice_interfaces.h)
// under the names the host's modules use.
#pragma once

#include "transport/ice_interfaces.h"

namespace qs::host::port_mapping::ice_interfaces {

using transport::IpAddr;
using transport::ice_interfaces::InterfaceAddr;
using transport::ice_interfaces::interface_addrs;
using transport::ice_interfaces::routed_ipv4;
using transport::ice_interfaces::usable_interface_addr;
using transport::ice_interfaces::usable_interface_addrs;

}  // namespace qs::host::port_mapping::ice_interfaces
