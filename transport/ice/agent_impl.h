// The ICE agent's private state, shared by its implementation files:
//   agent.cpp         the public surface, states, timers, outputs, stats
//   agent_gather.cpp  sockets, host/server-reflexive/relayed candidates
//   agent_checks.cpp  pairing, checks, answers, nomination, consent, roles
#pragma once

#include <deque>
#include <map>
#include <random>

#include "transport/ice/agent.h"
#include "transport/ice/stun.h"

namespace qs::ice {

struct LocalCand {
  Candidate cand;
  std::string id;
  SocketId socket = 0;
  std::string url;
  int relay = -1;  // index in `relays` for a relayed candidate
};

struct RemoteCand {
  Candidate cand;
  std::string id;
  bool retired = false;  // of an earlier generation of the peer
};

struct Pair {
  std::size_t local = 0;
  std::size_t remote = 0;
  // The local candidate the peer sees, when it is not `local` itself (a
  // server-reflexive or peer-reflexive address of `local`'s socket).
  std::optional<std::size_t> seen_local;
  std::string id;
  std::uint64_t priority = 0;
  PairState state = PairState::Frozen;
  std::uint32_t generation = 0;
  bool retired = false;
  bool in_flight = false;         // a check of ours is out
  bool nominated = false;         // nominated (either side's doing)
  bool nominating = false;        // controlling: a USE-CANDIDATE check is out
  bool remote_nominated = false;  // controlled: the peer asked with USE-CANDIDATE
  // Credentials the pair works with once selected (consent after a restart).
  std::optional<Credentials> local_creds;
  std::optional<Credentials> remote_creds;
  std::optional<Instant> last_received;
  std::optional<Instant> consent_ok;
  std::optional<Instant> next_consent;
  PairStats stats;
};

struct Transaction {
  enum class Kind { Check, Consent, Server } kind = Kind::Check;
  std::size_t target = 0;  // pair index, or server query index
  SocketId socket = 0;
  transport::SocketAddr destination;
  int local = -1;  // local candidate that sends (relay routing)
  Bytes wire;
  Bytes key;  // to verify the answer's integrity; empty for servers
  bool use_candidate = false;
  bool sent_controlling = false;
  Instant first_sent{};
  int sends = 0;
  Duration rto{};
  Instant next{};  // next retransmission, or when it is given up
};

struct ServerQuery {
  std::size_t server = 0;
  SocketId socket = 0;
  std::size_t host = 0;  // local host candidate that is the base
  bool done = false;
};

struct RelayEntry {
  std::unique_ptr<RelayClient> client;
  RelayServer server;
  SocketId socket = 0;
  transport::SocketAddr socket_local;
  std::size_t host = 0;
  bool done = false;
  int local = -1;
};

struct Agent::Impl {
  Impl(AgentConfig c, SocketBinder& b);

  AgentConfig cfg;
  SocketBinder& binder;
  bool controlling = false;
  std::uint64_t tie_breaker = 0;
  std::minstd_rand rng;

  Credentials local;
  std::optional<Credentials> remote;
  // After a restart, the credentials the selected pair still works with.
  std::optional<Credentials> prev_local;
  std::uint32_t generation = 0;

  State state = State::New;
  bool gathered = false;
  bool gathering_complete_sent = false;
  bool remote_end_of_candidates = false;
  std::optional<Instant> checking_since;

  std::vector<BoundSocket> sockets;
  std::vector<LocalCand> locals;
  std::vector<RemoteCand> remotes;
  std::vector<Pair> pairs;
  std::map<stun::TransactionId, Transaction> transactions;
  std::vector<ServerQuery> queries;
  std::vector<RelayEntry> relays;
  std::deque<std::size_t> triggered;
  std::optional<Instant> next_check;
  std::optional<Instant> first_valid;  // of this generation, for the nomination delay
  std::optional<std::size_t> selected;
  std::map<std::string, std::vector<Candidate>> unresolved;  // by multicast-DNS name

  std::deque<Output> out;

  // agent.cpp
  void emit(Event e) { out.emplace_back(std::move(e)); }
  void set_state(State s);
  void update_state(Instant now);
  std::optional<Instant> next_deadline() const;
  void transmit_from(int local_index, SocketId socket, const transport::SocketAddr& to, Bytes payload,
                     Instant now);
  const BoundSocket* socket(SocketId id) const;
  Duration jitter(Duration d);

  // agent_gather.cpp
  error::Result<void> gather(Instant now);
  void announce(std::size_t local_index);
  void announce_all();
  void start_server_queries(Instant now);
  void start_relays(Instant now);
  // Datagrams the relay client has for its server.
  void drain_relay(std::size_t relay);
  // Those, then its events (allocation, relayed data).
  void pump_relay(std::size_t relay, Instant now);
  void on_server_answer(std::size_t query, const stun::Message& msg);
  void check_gathering_complete();
  std::size_t add_local(Candidate c, SocketId socket, std::string url, int relay);

  // agent_checks.cpp
  // The candidate's index, also when it was known already; none when the
  // list is full and it was left out.
  std::optional<std::size_t> add_remote(Candidate c, Instant now);
  void pair_remote(std::size_t remote);
  void pair_local(std::size_t local);
  // Whether checks may go from this local candidate (host or relayed).
  bool pairable(const LocalCand& l) const;
  std::optional<std::size_t> find_pair(std::size_t local, std::size_t remote) const;
  std::size_t make_pair(std::size_t local, std::size_t remote);
  void on_datagram(Instant now, int local_hint, SocketId socket, const transport::SocketAddr& from,
                   ByteView datagram);
  void on_request(Instant now, int local_index, const transport::SocketAddr& from, const stun::Message& msg);
  void on_response(Instant now, SocketId socket, const transport::SocketAddr& from, const stun::Message& msg);
  void on_check_answer(Instant now, const Transaction& t, const transport::SocketAddr& from,
                       const stun::Message& msg);
  void send_check(Instant now, std::size_t pair, Transaction::Kind kind, bool use_candidate);
  void send_answer(Instant now, int local_index, const transport::SocketAddr& to, const stun::Message& answer,
                   const Bytes* key);
  void run_checks(Instant now);
  void run_retransmissions(Instant now);
  void run_nomination(Instant now);
  void run_consent(Instant now);
  void select(std::size_t pair, Instant now);
  void note_seen_local(std::size_t pair, const transport::SocketAddr& mapped);
  void switch_role(bool to_controlling);
  std::optional<std::size_t> next_pair_to_check();
  void trigger(std::size_t pair, Instant now);
  void unfreeze_foundation(const std::string& local_foundation, const std::string& remote_foundation);
  // The (local, remote) credentials a check on `p` uses.
  std::pair<Credentials, Credentials> creds_for_pair(const Pair& p) const;
  void retire_pairs();
  void arm_checks(Instant now);
};

}  // namespace qs::ice
