// The ICE agent (RFC 8445 with trickle, RFC 8838; consent freshness,
// RFC 7675), sans-I/O: datagrams and the current time go in, datagrams,
// events and the next deadline come out. It never reads a clock and never
// touches a socket; the one thing it asks of its caller synchronously is to
// open the sockets of the bind list (`SocketBinder`).
//
//   Agent agent(config, binder);
//   agent.gather(now);                      // host candidates, STUN and TURN queries
//   agent.set_remote_credentials(ufrag, pwd);
//   agent.add_remote_candidate(line);       // trickled, any time
//   loop:
//     while (auto out = agent.poll_output()) {
//       Transmit -> send payload from socket `socket` to `destination`
//       Event    -> candidates to signal, state changes, data for the layer above
//       Timeout  -> call handle_timeout(now) at that instant
//     }
//     on a datagram:   agent.handle_input(now, socket, from, bytes)
//     to send data:    agent.send(now, bytes)   (on the selected pair)
//
// States: new → checking (remote candidates and credentials known) →
// connected (a nominated pair) → disconnected (nothing received on the
// selected pair for `disconnected_after`, about 5 s) → connected again when
// traffic returns, or failed when consent expires (`failed_after`, never
// below 25 s). `closed` after close(). The caller's own recovery timers run
// between disconnected and failed.
//
// Roles: the controlling side nominates (regular nomination: the best valid
// pair, once no better pair is pending or after `nomination_delay`); role
// conflicts are resolved by tie-breaker with 487. ICE restart keeps the
// selected pair carrying data and consent until a pair of the new
// generation is nominated.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "transport/error.h"
#include "transport/ice/candidate.h"
#include "transport/ice/relay.h"
#include "transport/socket_addr.h"

namespace qs::ice {

using SocketId = std::uint32_t;

enum class State : std::uint8_t { New, Checking, Connected, Disconnected, Failed, Closed };
// "new", "checking", "connected", "disconnected", "failed", "closed".
std::string_view to_string(State state);

// One socket the binder opened for an entry of the bind list.
struct BoundSocket {
  SocketId id = 0;
  transport::SocketAddr local;  // the address it is bound to, with its port
  // The addresses at which it receives: for a socket bound to one address,
  // that address; for a wildcard bind, the interface addresses of its family.
  std::vector<transport::IpAddr> addresses;
};

// Opens UDP sockets for the agent: the caller's socket hook (buffer sizes,
// registration) runs inside. Failures skip that entry of the bind list.
class SocketBinder {
 public:
  virtual ~SocketBinder() = default;
  virtual error::Result<BoundSocket> bind(const transport::SocketAddr& address) = 0;
  virtual void close(SocketId id) = 0;
};

struct StunServer {
  transport::SocketAddr address;  // resolved
  std::string url;                // as configured ("stun:127.0.0.1:3478")
};

struct AgentConfig {
  bool controlling = false;
  // Local addresses to bind ("0.0.0.0:0", "[::]:0", "192.0.2.1:47821", ...).
  std::vector<transport::SocketAddr> bind_list;
  std::vector<StunServer> stun_servers;
  std::vector<RelayServer> relay_servers;
  RelayFactory relay_factory;  // needed for `relay_servers`
  // Local credentials; random (RFC 8445 sizes) when empty.
  std::string ufrag;
  std::string pwd;
  std::optional<std::uint64_t> tie_breaker;  // random when absent
  std::string software;                      // SOFTWARE attribute text; none when empty
  // Only relayed candidates are offered and used (the "relay" transport
  // policy); host sockets still carry the traffic to the relays.
  bool relay_only = false;

  // Pacing of new checks (Ta).
  Duration check_interval = std::chrono::milliseconds(50);
  // First retransmission of a check, doubled up to `max_rto`; a check fails
  // after `max_check_sends` unanswered sends.
  Duration initial_rto = std::chrono::milliseconds(250);
  Duration max_rto = std::chrono::milliseconds(1600);
  int max_check_sends = 7;
  // How long the controlling side waits after the first valid pair for a
  // better one before nominating.
  Duration nomination_delay = std::chrono::milliseconds(500);
  // STUN server queries: retransmissions as for checks, then given up.
  Duration gather_timeout = std::chrono::seconds(5);
  // Consent checks on the selected pair, jittered by ±20 %.
  Duration consent_interval = std::chrono::milliseconds(1500);
  Duration disconnected_after = std::chrono::seconds(5);
  // Without a consent answer (or, while checking, without any working pair)
  // for this long the agent fails. Values below 25 s are raised to 25 s.
  Duration failed_after = std::chrono::seconds(30);
};

struct Credentials {
  std::string ufrag;
  std::string pwd;
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

struct Transmit {
  SocketId socket = 0;
  transport::SocketAddr source;  // the socket's local address
  transport::SocketAddr destination;
  Bytes payload;
};

namespace event {
// A gathered local candidate, to be signalled to the peer.
struct LocalCandidate {
  Candidate candidate;
  std::string url;  // the STUN or TURN server it came through; empty for host
};
struct GatheringComplete {};
struct StateChanged {
  State state;
};
struct SelectedPair {
  Candidate local;
  Candidate remote;
};
// A remote candidate names a multicast-DNS host: the caller resolves it and
// calls `resolved`.
struct ResolveHostname {
  std::string hostname;
};
// A datagram that is not ICE's, received on a working pair (or relayed).
struct Data {
  Bytes payload;
};
// The role changed after a conflict.
struct RoleChanged {
  bool controlling;
};
}  // namespace event

using Event = std::variant<event::LocalCandidate, event::GatheringComplete, event::StateChanged,
                           event::SelectedPair, event::ResolveHostname, event::Data,
                           event::RoleChanged>;

struct Timeout {
  Instant at;
};

using Output = std::variant<Transmit, Event, Timeout>;

struct CandidateStats {
  std::string id;
  bool remote = false;
  CandidateType type = CandidateType::Host;
  std::string address;  // IP text, or the multicast-DNS name of an unresolved candidate
  std::uint16_t port = 0;
  std::string protocol = "udp";
  std::uint32_t priority = 0;
  std::string url;  // the server a server-reflexive or relayed candidate came through
};

enum class PairState : std::uint8_t { Frozen, Waiting, InProgress, Succeeded, Failed };
std::string_view to_string(PairState state);

struct PairStats {
  std::string id;
  std::string local_id;
  std::string remote_id;
  PairState state = PairState::Frozen;
  bool nominated = false;
  bool selected = false;
  std::uint64_t priority = 0;
  std::optional<Duration> current_rtt;
  Duration total_rtt{0};
  std::uint64_t rtt_samples = 0;
  std::uint64_t requests_sent = 0;
  std::uint64_t responses_received = 0;
  std::uint64_t requests_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
};

struct Stats {
  State state = State::New;
  bool controlling = false;
  std::optional<std::string> selected_pair_id;
  std::vector<CandidateStats> local_candidates;
  std::vector<CandidateStats> remote_candidates;
  std::vector<PairStats> pairs;
  const PairStats* selected_pair() const;
  const CandidateStats* candidate(const std::string& id) const;
};

class Agent {
 public:
  // `binder` must outlive the agent.
  Agent(AgentConfig config, SocketBinder& binder);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const Credentials& local_credentials() const;
  bool controlling() const;
  State state() const;

  // Opens the bind list's sockets, announces host candidates and starts
  // the STUN and TURN queries. Fails only when no socket could be opened.
  error::Result<void> gather(Instant now);

  // The peer's credentials. New credentials after earlier ones are the
  // peer's ICE restart: its old candidates are dropped (the selected pair
  // keeps working until a new one is nominated).
  error::Result<void> set_remote_credentials(Credentials remote, Instant now);
  error::Result<void> add_remote_candidate(const Candidate& candidate, Instant now);
  error::Result<void> add_remote_candidate(std::string_view line, Instant now);
  // The peer has signalled all its candidates.
  void end_of_remote_candidates(Instant now);
  // The answer to a `ResolveHostname` event; nothing drops the candidate.
  void resolved(const std::string& hostname, std::optional<transport::IpAddr> ip, Instant now);

  // ICE restart: new local credentials, candidates announced again with
  // them, checks start afresh once the peer's new credentials arrive.
  Credentials restart(Instant now);

  // A datagram from `from` on `socket`.
  void handle_input(Instant now, SocketId socket, const transport::SocketAddr& from, ByteView datagram);
  void handle_timeout(Instant now);
  std::optional<Output> poll_output();

  // Sends `data` on the selected pair. Fails with ErrNoCandidatePairs when
  // there is none.
  error::Result<void> send(Instant now, ByteView data);

  void close(Instant now);

  Stats stats() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qs::ice
