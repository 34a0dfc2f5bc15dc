// The port-mapping task and what the rest of the host agent uses of it.
//
// While `quillstone-host run` is up, one task keeps the session UDP port
// reachable: in cycles it maps or renews the port on the router
// (`map_port`), probes whether inbound UDP arrives without a mapping
// (`probe_inbound`, at most every 300 s while no mapping exists), publishes
// the `Reachability` record and logs the verdict line when it changes, then
// sleeps for the mapping's renewal interval (60 s without one).
//
// For the agent loop:
//   port_mapping::start(executor, device_id)   once, after the input thread
//   port_mapping::reachability()               copy of the record (2 s tick, heartbeat)
//   co_await port_mapping::unmap_port()         at shutdown (gives up after 1.5 s)
// For a session:
//   co_await port_mapping::port_gate().claim(clock, can_bind)   before it binds the port
//   port_mapping::session_snapshot(local)                       the mapping to announce
//
// `PortMappingService` is the same for tests, with their own clock and a
// `Network` that points at loopback stand-ins; the free functions use the
// process-wide instance on the real clock and the real network.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/channel.h"
#include "base/clock.h"
#include "host/port_mapping/attempt.h"
#include "host/port_mapping/verdict.h"
#include "host/local/reachability.h"

namespace qs::host::port_mapping {

inline constexpr Duration kReprobeAfter = std::chrono::seconds(300);
inline constexpr Duration kIdleCycle = std::chrono::seconds(60);
inline constexpr Duration kClaimWait = std::chrono::milliseconds(2500);

// The PCP mapping nonce of a device: the first 12 bytes of SHA-256 over a
// fixed text and the device id, the same across restarts.
MappingNonce device_nonce(std::string_view device_id);
// False when QUILLSTONE_DISABLE_PORT_MAPPING is present, whatever its value.
bool mapping_enabled_from_env();

// The meeting point of the probe and the sessions on the session port.
class PortGate {
 public:
  // Session side. Wakes a running probe (it gives the port up), takes the
  // lock waiting at most `wait`, checks with `can_bind` that the port can be
  // bound, counts itself as a holder and releases the lock. False when the
  // lock could not be taken in time or the port cannot be bound: the
  // session goes on without a claim. A successful claim is ended by
  // `release_claim`.
  Task<bool> claim(Clock& clock, const std::function<bool()>& can_bind, Duration wait = kClaimWait);
  // The same with a check that may wait (retries on the clock) while the
  // lock is held; the lock is released however the check ends.
  Task<bool> claim_checked(Clock& clock, std::function<Task<bool>()> check, Duration wait = kClaimWait);
  void release_claim();
  std::size_t holders() const { return holders_.load(); }

  // Probe side: registers for the wake signal first, then tries the lock
  // without waiting; fails when it is held or a session holds the port.
  // While the returned hold lives the probe owns the port; `woken` yields
  // when a session wants it.
  class Hold {
   public:
    Hold(PortGate& gate, Receiver<bool> woken) : gate_(&gate), woken_(std::move(woken)) {}
    Hold(Hold&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)), woken_(std::move(o.woken_)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold();
    Receiver<bool>& woken() { return woken_; }

   private:
    PortGate* gate_;
    Receiver<bool> woken_;
  };
  std::optional<Hold> try_hold();

  // Wakes every task registered now (later ones see nothing).
  void wake();

 private:
  bool try_lock();
  void unlock();

  std::mutex mu_;
  bool locked_ = false;
  std::vector<UnboundedSender<bool>> wake_waiters_;
  std::vector<UnboundedSender<bool>> unlock_waiters_;
  std::atomic<std::size_t> holders_{0};
};

// What a session announces: the router mapping of its local address, or
// whether a hand-made forward may be announced.
struct SessionSnapshot {
  std::optional<SocketAddr> mapping_internal;
  std::optional<SocketAddr> mapping_external;
  bool forward_candidate_allowed = false;
};

class PortMappingService {
 public:
  PortMappingService(Clock& clock, Network network);
  ~PortMappingService();

  // Starts the task (aborting one started before).
  void start(asio::any_io_executor executor, std::string_view device_id, bool enabled);
  // Aborts the task, takes the current mapping and removes it from the
  // router within 1.5 s.
  Task<void> unmap_port();
  // Aborts the task and leaves the mapping in place (its lease runs out).
  void stop();

  local::reachability::Reachability reachability() const;
  std::optional<PortMapping> current() const;
  std::optional<bool> router_behind_nat() const;
  SessionSnapshot session_snapshot(const IpAddr& local) const;
  PortGate& gate() { return gate_; }

  // The task body; never ends by itself.
  Task<void> run(MappingNonce nonce, bool enabled, std::uint64_t generation);

 private:
  struct CycleState;
  // Runs `run` until `stopped` closes; dropping `ending` at the end tells
  // unmap_port that nothing is on the wire any more.
  Task<void> run_until_stopped(MappingNonce nonce, bool enabled, std::uint64_t generation, Receiver<bool> stopped,
                               UnboundedSender<bool> ending);
  Task<void> cycle(CycleState& cs, MappingNonce nonce, bool enabled, std::uint64_t generation);
  Task<std::optional<ProbeVerdict>> probe(SocketAddr local);
  Task<std::vector<SocketAddr>> resolve_stun_servers();

  Clock& clock_;
  Network network_;
  PortGate gate_;

  mutable std::mutex mu_;  // held only to copy or replace values
  std::optional<PortMapping> current_;
  local::reachability::Reachability reachability_;
  std::optional<bool> router_behind_nat_;
  std::uint64_t generation_ = 0;  // a new start or unmap_port retires older tasks

  std::mutex slot_mu_;
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

// The process-wide service (real clock, real network).
PortMappingService& service();
void start(asio::any_io_executor executor, std::string_view device_id);
Task<void> unmap_port();
local::reachability::Reachability reachability();
PortGate& port_gate();
SessionSnapshot session_snapshot(const IpAddr& local);

}  // namespace qs::host::port_mapping
