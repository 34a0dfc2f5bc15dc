// Gathering: the bind list's sockets and their host candidates, server-
// reflexive candidates from every STUN server on every socket of its
// family, relayed candidates through the relay clients.
#include <fmt/format.h>

#include "transport/ice/agent_impl.h"

namespace qs::ice {

using error::Error;

// Returns the index by which pairs, queries and relays refer to the candidate. It neither
// announces nor pairs it; the caller decides on both. A relay of -1 means the candidate is used
// directly on the socket, otherwise it is an index into relays.
std::size_t Agent::Impl::add_local(Candidate c, SocketId sock, std::string url, int relay) {
  LocalCand l;
  l.cand = std::move(c);
  l.id = fmt::format("L{}", locals.size() + 1);
  l.socket = sock;
  l.url = std::move(url);
  l.relay = relay;
  locals.push_back(std::move(l));
  return locals.size() - 1;
}

void Agent::Impl::announce(std::size_t i) {
  Candidate c = locals[i].cand;
  // Set on a copy, so the stored candidate is tied to no generation and can be announced again
  // with a new ufrag.
  c.ufrag = local.ufrag;
  emit(event::LocalCandidate{std::move(c), locals[i].url});
}

void Agent::Impl::announce_all() {
  for (std::size_t i = 0; i < locals.size(); ++i)
    if (locals[i].cand.type != CandidateType::PeerReflexive &&
        (!cfg.relay_only || locals[i].cand.type == CandidateType::Relayed))
      announce(i);
}

error::Result<void> Agent::Impl::gather(Instant now) {
  if (state == State::Closed) return Unexpected(Error::ErrAgentClosed());
  if (gathered) return Unexpected(Error::ErrMultipleGatherAttempted());
  // Set before binding, so an attempt that finds no socket also counts and a second call is
  // refused.
  gathered = true;
  std::optional<Error> last_error;
  for (const auto& addr : cfg.bind_list) {
    auto bound = binder.bind(addr);
    if (!bound) {
      // One address that cannot be bound is not fatal; its error is returned if no socket at all
      // comes up.
      last_error = bound.error();
      continue;
    }
    sockets.push_back(*bound);
    for (const auto& ip : bound->addresses) {
      Candidate c;
      c.type = CandidateType::Host;
      c.address = transport::SocketAddr(ip, bound->local.port());
      // Earlier entries of the bind list are preferred: the caller puts its
      // claimed address first.
      const auto hosts = static_cast<std::uint16_t>(std::min<std::size_t>(locals.size(), 255));
      // Each earlier local takes off 256: the first gets 65535, the second 65279, the third 65023.
      // The limit of 255 leaves 65535 - 65280 = 255, so the value cannot wrap below zero.
      c.priority = candidate_priority(CandidateType::Host, static_cast<std::uint16_t>(65535 - hosts * 256));
      c.foundation = make_foundation(CandidateType::Host, ip, "");
      const std::size_t i = add_local(std::move(c), bound->id, {}, -1);
      // With relay_only the host candidate is still stored, because host_on must find it as the
      // base of an allocation, but it is kept from the peer and from pairing.
      if (!cfg.relay_only) {
        announce(i);
        pair_local(i);
      }
    }
  }
  if (sockets.empty()) {
    if (last_error) return Unexpected(*last_error);
    return Unexpected(Error::ErrNoInterface());
  }
  start_server_queries(now);
  start_relays(now);
  // Needed when there are no queries and no relays, as no later answer would then report the end
  // of gathering.
  check_gathering_complete();
  arm_checks(now);
  return {};
}

namespace {
// The first host candidate on `socket` of the address family of `family`.
std::optional<std::size_t> host_on(const std::vector<LocalCand>& locals, SocketId socket,
                                   const transport::SocketAddr& family) {
  for (std::size_t i = 0; i < locals.size(); ++i)
    if (locals[i].socket == socket && locals[i].cand.type == CandidateType::Host &&
        locals[i].cand.address.is_ipv4() == family.is_ipv4())
      return i;
  return std::nullopt;
}
}  // namespace

void Agent::Impl::start_server_queries(Instant now) {
  if (cfg.relay_only) return;
  for (std::size_t s = 0; s < cfg.stun_servers.size(); ++s) {
    const auto& server = cfg.stun_servers[s];
    // Each server is asked from each socket of its family: two servers and three matching sockets
    // give six queries, each with its own transaction.
    for (const auto& sock : sockets) {
      auto host = host_on(locals, sock.id, server.address);
      if (!host || sock.local.is_ipv4() != server.address.is_ipv4()) continue;
      queries.push_back(ServerQuery{s, sock.id, *host, false});
      stun::Message req(stun::Class::Request, stun::kBinding);
      if (!cfg.software.empty()) req.add_text(stun::attr::kSoftware, cfg.software);
      Transaction t;
      t.kind = Transaction::Kind::Server;
      t.target = queries.size() - 1;
      t.socket = sock.id;
      t.destination = server.address;
      t.wire = req.encode(stun::Protection::fingerprint_only());
      t.first_sent = now;
      t.sends = 1;
      t.rto = cfg.initial_rto;
      t.next = now + t.rto;
      // Queued before t is moved into the map, since the wire bytes are copied from it.
      out.emplace_back(Transmit{sock.id, sock.local, server.address, t.wire});
      transactions.emplace(req.transaction_id(), std::move(t));
    }
  }
}

void Agent::Impl::on_server_answer(std::size_t q, const stun::Message& msg) {
  ServerQuery& query = queries[q];
  if (query.done) return;
  // Set whatever the answer says, so an error or a missing address does not hold up the end of
  // gathering.
  query.done = true;
  if (msg.message_class() == stun::Class::SuccessResponse) {
    auto mapped = msg.xor_address(stun::attr::kXorMappedAddress);
    if (!mapped) mapped = msg.address(stun::attr::kMappedAddress);
    if (mapped) {
      bool redundant = false;
      // Without address translation the mapped address equals the host's, and several servers may
      // report the same one; neither case is worth a second candidate.
      for (const auto& l : locals)
        if (l.cand.address == *mapped && l.cand.type != CandidateType::Relayed) redundant = true;
      if (!redundant) {
        const LocalCand& base = locals[query.host];
        const auto& server = cfg.stun_servers[query.server];
        Candidate c;
        c.type = CandidateType::ServerReflexive;
        c.address = *mapped;
        c.related = base.cand.address;
        // Taking over the base's local preference keeps the order of the bind list among the
        // reflexive candidates.
        c.priority = candidate_priority(CandidateType::ServerReflexive, local_preference(base.cand.priority));
        c.foundation = make_foundation(CandidateType::ServerReflexive, base.cand.address.ip(),
                                       server.address.ip().to_string());
        const std::size_t i = add_local(std::move(c), query.socket, server.url, -1);
        announce(i);
        // Server-reflexive candidates are not paired: checks go from their
        // base, which is paired already.
      }
    }
  }
  check_gathering_complete();
}

void Agent::Impl::start_relays(Instant now) {
  if (!cfg.relay_factory) return;
  for (const auto& server : cfg.relay_servers) {
    for (const auto& sock : sockets) {
      if (sock.local.is_ipv4() != server.address.is_ipv4()) continue;
      auto host = host_on(locals, sock.id, server.address);
      if (!host) continue;
      RelayEntry r;
      r.client = cfg.relay_factory(server);
      // Without a client the remaining sockets are not tried and the next server follows.
      if (!r.client) break;
      r.server = server;
      r.socket = sock.id;
      r.socket_local = sock.local;
      r.host = *host;
      // Stored before allocate and pump_relay, because the latter finds the entry by its index.
      relays.push_back(std::move(r));
      relays.back().client->allocate(now);
      pump_relay(relays.size() - 1, now);
      break;  // one allocation per server
    }
  }
}

// Moves what the relay client wants to send into our own output, under the socket the allocation
// runs on.
void Agent::Impl::drain_relay(std::size_t ri) {
  while (auto t = relays[ri].client->poll_transmit())
    out.emplace_back(Transmit{relays[ri].socket, relays[ri].socket_local, t->destination, std::move(t->payload)});
}

// Sends pending output first, then works through the events until none is left. Data goes to
// on_datagram with the relayed candidate's index as hint, so relayed checks and data take the same
// path as direct ones.
void Agent::Impl::pump_relay(std::size_t ri, Instant now) {
  drain_relay(ri);
  while (auto e = relays[ri].client->poll_event()) {
    if (auto* a = std::get_if<relay_event::Allocated>(&*e)) {
      // A repeated event is skipped, so one allocation gives one candidate.
      if (relays[ri].local >= 0) continue;
      const LocalCand& base = locals[relays[ri].host];
      Candidate c;
      c.type = CandidateType::Relayed;
      c.address = a->relayed;
      c.related = a->mapped;
      c.priority = candidate_priority(CandidateType::Relayed, local_preference(base.cand.priority));
      c.foundation = make_foundation(CandidateType::Relayed, base.cand.address.ip(),
                                     relays[ri].server.address.ip().to_string());
      const std::size_t i = add_local(std::move(c), relays[ri].socket, relays[ri].server.url, static_cast<int>(ri));
      relays[ri].local = static_cast<int>(i);
      relays[ri].done = true;
      announce(i);
      pair_local(i);
      arm_checks(now);
      // Comes after announce, so the last candidate is reported before the end of gathering.
      check_gathering_complete();
    } else if (std::get_if<relay_event::Failed>(&*e)) {
      relays[ri].done = true;
      check_gathering_complete();
    } else if (std::get_if<relay_event::Lost>(&*e)) {
      // Before an allocation the relay's local is negative and matches no pair. Afterwards its
      // pairs all fail, even those that had succeeded.
      for (auto& p : pairs)
        if (static_cast<int>(p.local) == relays[ri].local) p.state = PairState::Failed;
    } else if (auto* d = std::get_if<relay_event::Data>(&*e)) {
      // Data that comes before the allocation has no local candidate to belong to and is dropped.
      if (relays[ri].local >= 0) on_datagram(now, relays[ri].local, relays[ri].socket, d->peer, d->data);
    }
  }
}

// Called after each step that may finish gathering. Empty lists count as finished, and the flag
// keeps the event from being sent twice.
void Agent::Impl::check_gathering_complete() {
  if (!gathered || gathering_complete_sent) return;
  for (const auto& q : queries)
    if (!q.done) return;
  for (const auto& r : relays)
    if (!r.done) return;
  gathering_complete_sent = true;
  emit(event::GatheringComplete{});
}

}  // namespace qs::ice
