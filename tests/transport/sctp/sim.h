// A deterministic simulator for SCTP associations: two endpoints, a virtual
// clock, and a link per direction that drops, duplicates, reorders and delays
// datagrams from a seeded generator.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "transport/sctp/association.h"
#include "transport/sctp/endpoint.h"
#include "internals.h"

namespace qs::sctp {

namespace sim {

// 127.0.0.1 with the given port.
inline SocketAddr test_addr(uint16_t port) { return SocketAddr(qs::transport::IpAddr::v4_loopback(), port); }

using Duration = std::chrono::nanoseconds;
using std::chrono::milliseconds;

struct LinkConfig {
  double loss = 0;       // probability a datagram is dropped
  int burst = 1;         // datagrams dropped together, from the dropped one on
  // With this set, losses come in bursts of this mean length instead (a
  // two-state Gilbert-Elliott channel spending `loss` of the datagrams in
  // the state that drops everything), and `burst` is not used.
  double mean_burst = 0;
  double duplicate = 0;  // probability a datagram is delivered twice
  double reorder = 0;    // probability a datagram gets an extra delay
  Duration delay = milliseconds(10);
  Duration jitter = milliseconds(0);
  Duration reorder_delay = milliseconds(15);
};

struct Received {
  uint16_t stream;
  PayloadProtocolIdentifier ppi;
  Bytes data;
};

class Link {
 public:
  Link(LinkConfig config, uint64_t seed) : config_(config), rng_(seed) {}
  // Drops everything while set.
  bool blackhole = false;
  // Called for each datagram; returning false drops it.
  std::function<bool(const Bytes&)> filter;

  void send(Instant now, const Bytes& datagram);
  std::optional<Instant> next_delivery() const;
  // Datagrams due at or before `now`, in delivery order.
  std::vector<Bytes> take_due(Instant now);

  uint64_t sent = 0;
  uint64_t dropped = 0;

 private:
  struct Item {
    Instant at;
    uint64_t seq;
    Bytes data;
    bool operator>(const Item& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
  LinkConfig config_;
  std::mt19937_64 rng_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue_;
  uint64_t seq_ = 0;
  // Whether the datagram is lost by the random loss model.
  bool lost();
  int burst_left_ = 0;  // datagrams still to drop in the current burst
  bool bad_ = false;    // in the Gilbert-Elliott channel's dropping state
};

struct Peer {
  std::string name;
  SocketAddr addr;
  std::unique_ptr<Endpoint> endpoint;
  std::unique_ptr<Association> association;
  AssociationHandle handle = 0;
  std::vector<Event> events;
  std::vector<Received> received;
  bool auto_read = true;

  Association& a() { return *association; }
  bool connected() const;
  bool closed_stream(uint16_t id) const;
  // Reads every complete message of the stream into `received`.
  void read_stream(uint16_t id);
};

// Both peers are pure clients (no server configuration), as two WebRTC
// stacks that both start the association.
struct BothInitiate {};

class Simulator {
 public:
  // Peer 0 is the client (connects), peer 1 the server.
  Simulator(LinkConfig link, uint64_t seed, TransportConfig client = {}, TransportConfig server = {});
  // Each peer connects when the test calls `connect`.
  Simulator(BothInitiate, LinkConfig link, uint64_t seed);

  // The peer starts its association (queues its INIT).
  void connect(int peer, TransportConfig config = {});
  Peer& peer(int i) { return peers_[i]; }
  Link& link_from(int i) { return links_[i]; }

  Peer& client() { return peers_[0]; }
  Peer& server() { return peers_[1]; }
  Link& to_server() { return links_[0]; }
  Link& to_client() { return links_[1]; }
  Instant now() const { return now_; }

  // Moves the clock to the next event and processes it; false when nothing
  // is scheduled.
  bool step();
  // Steps until `done` holds or the virtual time limit passes.
  bool run_until(const std::function<bool()>& done, Duration limit);
  void run_for(Duration d);
  // Sends what the associations have to send and collects their events.
  void pump();

 private:
  std::optional<Instant> next_event();
  void deliver(Peer& to, const Bytes& datagram);
  void make_endpoints(std::shared_ptr<const ServerConfig> second);
  Instant now_;
  Peer peers_[2];
  Link links_[2];
};

// Runs `s` until both peers are established, then sends a message each way
// (peer 0 on stream 0, peer 1 on stream 1, as the DTLS roles would choose).
// Returns what went wrong, empty when each side ended with exactly one
// association, established once, whose tags match the other side's, and both
// messages arrived.
std::string one_association_with_data_both_ways(Simulator& s, Duration limit);

}  // namespace sim
}  // namespace qs::sctp
