// A virtual network for ICE agents on a virtual clock: sites with private
// addresses behind optional NATs (endpoint-independent mapping,
// address-dependent filtering), a STUN binding responder, a relay server reached through a
// fake relay client, per-direction filters (blackouts), a fixed latency,
// and peers that trickle their candidates to each other.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "transport/ice/agent.h"

namespace qs::ice::sim {

using transport::IpAddr;
using transport::SocketAddr;

struct Packet {
  Instant at;
  SocketAddr from;
  SocketAddr to;
  Bytes payload;
};

class Net;

struct Peer {
  std::string name;
  Net* net = nullptr;
  IpAddr private_ip;
  std::optional<IpAddr> nat_ip;  // behind a NAT with this public address
  std::unique_ptr<SocketBinder> binder;
  std::unique_ptr<Agent> agent;
  Peer* other = nullptr;
  bool trickle = true;  // hand local candidates to `other` as they come
  std::optional<Instant> deadline;

  std::vector<event::LocalCandidate> local_candidates;
  std::vector<State> states;
  std::vector<Bytes> received;
  std::vector<event::SelectedPair> selected;
  std::vector<bool> role_changes;
  std::vector<std::string> resolve_requests;
  bool gathering_complete = false;

  State state() const { return agent->state(); }
};

class Net {
 public:
  Net();
  Instant now;
  Duration latency = std::chrono::milliseconds(5);

  // A peer with `ip` in its own site; with `nat_ip`, behind a NAT.
  Peer& add_peer(std::string name, IpAddr ip, std::optional<IpAddr> nat_ip, AgentConfig config);
  void link(Peer& a, Peer& b);  // each trickles to the other
  // Exchanges the credentials both ways.
  void exchange_credentials(Peer& a, Peer& b);

  // A STUN binding responder at `addr`.
  void add_stun_server(SocketAddr addr) { stun_servers_.insert(addr); }
  // A relay server at `addr`; relayed addresses are drawn on `relay_ip`.
  void add_relay_server(SocketAddr addr, IpAddr relay_ip);
  RelayFactory relay_factory();

  // Drops datagrams for which `drop` answers true.
  std::function<bool(const Packet&)> drop;

  void send(SocketAddr from, SocketAddr to, Bytes payload);
  // Runs every peer until `d` has passed.
  void run(Duration d);
  // Runs until `done` holds or `limit` passes; true when it held.
  bool run_until(const std::function<bool()>& done, Duration limit);

  // Bound sockets by address (private side).
  struct Bound {
    Peer* peer;
    SocketId id;
  };
  std::map<SocketAddr, Bound> bound;
  std::uint16_t next_port = 40000;
  std::vector<std::unique_ptr<Peer>> peers;

  struct RelayAlloc {
    SocketAddr client;   // the client's address as the server sees it
    SocketAddr relayed;  // its relayed address
  };
  std::map<SocketAddr, std::vector<RelayAlloc>> relay_allocs;  // by server address
  std::map<SocketAddr, IpAddr> relay_ips;

 private:
  void deliver(const Packet& p);
  void pump(Peer& p);
  bool step(Instant limit);

  std::deque<Packet> wire_;
  std::set<SocketAddr> stun_servers_;
  std::map<SocketAddr, std::set<IpAddr>> nat_sent_;  // NAT address → destinations
};

}  // namespace qs::ice::sim
