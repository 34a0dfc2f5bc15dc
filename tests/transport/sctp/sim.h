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

namespace qs::sctp {

// Test access to association internals.
struct AssociationInternals {
  static uint64_t n_fast_retrans(const Association& a) { return a.n_fast_retrans_; }
  static uint64_t n_t3_timeouts(const Association& a) { return a.n_t3_timeouts_; }
  static uint64_t n_datas_in(const Association& a) { return a.n_datas_in_; }
  static uint32_t cwnd(const Association& a) { return a.cwnd_; }
  static uint32_t rwnd(const Association& a) { return a.rwnd_; }
  static uint32_t ssthresh(const Association& a) { return a.ssthresh_; }
  static uint32_t mtu(const Association& a) { return a.mtu_; }
  static uint64_t rto(const Association& a) { return a.rto_; }
  static uint32_t peer_last_tsn(const Association& a) { return a.peer_last_tsn_; }
  static uint32_t my_next_tsn(const Association& a) { return a.my_next_tsn_; }
  static uint32_t cumulative_tsn_ack_point(const Association& a) { return a.cumulative_tsn_ack_point_; }
  static uint32_t advanced_peer_tsn_ack_point(const Association& a) { return a.advanced_peer_tsn_ack_point_; }
  static uint64_t received_bytes(const Association& a) { return a.received_bytes_; }
  static uint32_t receive_window(const Association& a) { return a.receive_window(); }
  static AckState ack_state(const Association& a) { return a.ack_state_; }
  static const TimerTable& timers(const Association& a) { return a.timers_; }
  static bool use_forward_tsn(const Association& a) { return a.use_forward_tsn_; }
  static size_t payload_queue_size(const Association& a) { return a.payload_queue_.size(); }
  static size_t inflight_size(const Association& a) { return a.inflight_queue_.size(); }
  static size_t control_queue_size(const Association& a) { return a.control_queue_.size(); }
  static const std::deque<Packet>& control_queue(const Association& a) { return a.control_queue_; }
  static uint16_t max_outbound_streams(const Association& a) { return a.max_outbound_streams_; }
  static uint16_t max_inbound_streams(const Association& a) { return a.max_inbound_streams_; }
  static uint16_t source_port(const Association& a) { return a.source_port_; }
  static uint16_t destination_port(const Association& a) { return a.destination_port_; }
  static size_t reconfigs(const Association& a) { return a.reconfigs_.size(); }
  static size_t reconfig_requests(const Association& a) { return a.reconfig_requests_.size(); }
  static size_t stream_count(const Association& a) { return a.streams_.size(); }
  static void set_cwnd(Association& a, uint32_t v) { a.cwnd_ = v; }
  static void set_rwnd(Association& a, uint32_t v) { a.rwnd_ = v; }
  static void set_rto(Association& a, uint64_t v) { a.rto_ = v; }
  static void set_ssthresh(Association& a, uint32_t v) { a.ssthresh_ = v; }
};

namespace sim {

// 127.0.0.1 with the given port.
inline SocketAddr test_addr(uint16_t port) { return SocketAddr(qs::transport::IpAddr::v4_loopback(), port); }

using Duration = std::chrono::nanoseconds;
using std::chrono::milliseconds;

struct LinkConfig {
  double loss = 0;       // probability a datagram is dropped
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

class Simulator {
 public:
  // Peer 0 is the client (connects), peer 1 the server.
  Simulator(LinkConfig link, uint64_t seed, TransportConfig client = {}, TransportConfig server = {});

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
  void deliver(Peer& to, const Bytes& datagram);
  Instant now_;
  Peer peers_[2];
  Link links_[2];
};

}  // namespace sim
}  // namespace qs::sctp
