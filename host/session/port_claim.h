// Where a session's ICE agent may bind: the claim on the host's fixed UDP
// port 47821 (taken from port mapping, which probes on the same port), the
// router hints read for the claimed address, and the interface filter that
// keeps a second interface on the routed network out of the bind list.
//
//   routed_ipv4 ──▶ claim_session_port ──▶ router_hints ──▶ udp_addrs ──▶ bind list
//                   (gate lock ≤ 2.5 s,                       (claimed address
//                    20 binds 10 ms apart)                     first)
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "host/port_mapping/ice_interfaces.h"
#include "host/port_mapping/port_mapping.h"
#include "host/session/candidates.h"
#include "transport/socket_addr.h"

namespace qs::host::session {

inline constexpr std::uint16_t kSessionPort = 47821;
inline constexpr int kBindAttempts = 20;
inline constexpr Duration kBindRetry = std::chrono::milliseconds(10);

// The session's hold on the port: port mapping's holder count stays raised
// by one while it lives, and drops by one exactly once when it goes.
class PortClaim {
 public:
  PortClaim(port_mapping::PortGate& gate, transport::SocketAddr address) : gate_(&gate), address_(address) {}
  PortClaim(PortClaim&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)), address_(o.address_) {}
  PortClaim& operator=(PortClaim&& o) noexcept {
    if (this != &o) {
      release();
      gate_ = std::exchange(o.gate_, nullptr);
      address_ = o.address_;
    }
    return *this;
  }
  ~PortClaim() { release(); }
  const transport::SocketAddr& address() const { return address_; }

 private:
  void release() {
    if (gate_) std::exchange(gate_, nullptr)->release_claim();
  }
  port_mapping::PortGate* gate_;
  transport::SocketAddr address_;
};

enum class BindOutcome { Bound, InUse, Failed };
struct BindTry {
  BindOutcome outcome = BindOutcome::Failed;
  std::string error;  // with Failed
};
// Binds a UDP socket to `address` and closes it at once.
BindTry try_bind_udp(const transport::SocketAddr& address);

// Takes the port from port mapping for `probed`. None (not a failure) when
// the gate's lock does not come within 2.5 s, the port stays in use through
// 20 binds, or the bind fails otherwise.
Task<std::optional<PortClaim>> claim_session_port(port_mapping::PortGate& gate, Clock& clock,
                                                  transport::SocketAddr probed,
                                                  std::function<BindTry(const transport::SocketAddr&)> bind = try_bind_udp);

// The hints for the claimed address from port mapping's state.
RouterHints router_hints(const port_mapping::SessionSnapshot& snapshot, const transport::SocketAddr& claimed);

// The bind list without the claimed address: "0.0.0.0:0" and "[::]:0", or,
// when other interfaces share the routed interface's network, the addresses
// of every interface but those (port 0, each once, in interface order).
std::vector<transport::SocketAddr> udp_addrs(const std::optional<transport::IpAddr>& routed,
                                             const std::vector<port_mapping::ice_interfaces::InterfaceAddr>& interfaces);
// The same over the system's routed address and interfaces.
std::vector<transport::SocketAddr> udp_addrs();

}  // namespace qs::host::session
