// The reachability verdict of one cycle of the port-mapping task: the
// `Reachability` record and its one-line summary, from the mapping outcome,
// the inbound probe's verdict and the host's addresses. Pure.
#pragma once

#include <optional>
#include <string>

#include "base/clock.h"
#include "host/port_mapping/outcome.h"
#include "host/local/reachability.h"

namespace qs::host::port_mapping {

// What the inbound probe found: open (an answer came from an address the
// host never sent to) or filtered (a server able to answer from another
// address did not get through), with the public address the server saw.
struct ProbeVerdict {
  enum class Kind { Open, Filtered };
  Kind kind = Kind::Filtered;
  SocketAddr public_address;
  friend bool operator==(const ProbeVerdict&, const ProbeVerdict&) = default;
};

struct CycleFacts {
  std::optional<SocketAddr> local;   // routed IPv4 with the session port
  bool mapping_enabled = true;
  MapOutcome outcome = outcome::NoForwarding{};  // ignored when disabled
  std::optional<ProbeVerdict> probe;
  bool ipv6 = false;
  WallTime now{};
};

struct Verdict {
  local::reachability::Reachability record;
  std::string line;
};

Verdict judge(const CycleFacts& facts);

// Whether an interface address counts as a global IPv6 address: inside
// 2000::/3 but not 2002::/16, 2001:0::/32 or 2001:db8::/32.
bool is_global_ipv6(const IpAddr& ip);

}  // namespace qs::host::port_mapping
