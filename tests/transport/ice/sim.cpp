/*
 * Simulates a small IPv4 network for ICE agents, on one thread and with a clock that moves only
 * when step advances it. An agent's output is collected by pump; its datagrams go through send,
 * which applies address translation, filtering and latency and queues them on the wire. When a
 * packet is due, deliver answers as a STUN or relay server, or hands it to the agent that owns the
 * destination socket. FakeBinder and FakeRelay are the agent's ends of this: one registers sockets
 * in Net's table, the other speaks the relay framing.
 */
#include "tests/transport/ice/sim.h"

#include <gtest/gtest.h>

#include "transport/ice/stun.h"

namespace qs::ice::sim {

namespace {

void put_addr(Bytes& b, const SocketAddr& a) {
  const auto o = a.ip().v4_octets();
  b.insert(b.end(), o.begin(), o.end());
  b.push_back(static_cast<std::uint8_t>(a.port() >> 8));
  b.push_back(static_cast<std::uint8_t>(a.port()));
}

// Reads the six bytes put_addr writes. It does not check the length, so callers must make sure
// that b reaches at + 6.
SocketAddr get_addr(ByteView b, std::size_t at) {
  return SocketAddr(IpAddr::v4(b[at], b[at + 1], b[at + 2], b[at + 3]),
                    static_cast<std::uint16_t>((b[at + 4] << 8) | b[at + 5]));
}

// Opens sockets by entering them in Net's bound table, where send looks up the sender and deliver
// the receiver. It keeps references, so the net and the peer must outlive it.
class FakeBinder final : public SocketBinder {
 public:
  FakeBinder(Net& net, Peer& peer) : net_(net), peer_(peer) {}
  error::Result<BoundSocket> bind(const SocketAddr& address) override {
    IpAddr ip = address.ip();
    // A wildcard bind becomes the peer's private address, the one address it owns; others are
    // refused below.
    if (ip.is_unspecified()) ip = peer_.private_ip;
    if (ip != peer_.private_ip || address.is_ipv6()) return Unexpected(error::Error::ErrCantAssignRequestedAddr());
    // Port 0 draws from a counter shared by the whole net, so automatic ports differ between peers
    // too.
    const std::uint16_t port = address.port() ? address.port() : net_.next_port++;
    const SocketAddr local(ip, port);
    if (net_.bound.count(local)) return Unexpected(error::Error::ErrAddressAlreadyInUse());
    const SocketId id = next_id_++;
    net_.bound[local] = Net::Bound{&peer_, id};
    return BoundSocket{id, local, {ip}};
  }
  void close(SocketId id) override {
    // Ids count from 1 in each binder, so two peers can hold the same id; the owner has to match
    // as well.
    for (auto it = net_.bound.begin(); it != net_.bound.end(); ++it)
      if (it->second.peer == &peer_ && it->second.id == id) {
        net_.bound.erase(it);
        return;
      }
  }

 private:
  Net& net_;
  Peer& peer_;
  SocketId next_id_ = 1;
};

// Speaks the relay server's made-up framing: 'A' allocate → 'a' relayed
// mapped; 'S' peer payload → relayed to peer; 'D' peer payload ← from peer.
class FakeRelay final : public RelayClient {
 public:
  explicit FakeRelay(SocketAddr server) : server_(server) {}
  // Queued once and not repeated, as this client has no timers: if the packet is dropped, the
  // allocation never completes.
  void allocate(Instant) override { tx_.push_back(RelayTransmit{server_, Bytes{'A'}}); }
  // Permissions have no effect here; the simulated relay forwards without checking them.
  void create_permission(const IpAddr&, Instant) override {}
  error::Result<void> send(const SocketAddr& peer, ByteView data, Instant) override {
    Bytes b{'S'};
    put_addr(b, peer);
    b.insert(b.end(), data.begin(), data.end());
    tx_.push_back(RelayTransmit{server_, std::move(b)});
    return {};
  }
  void close(Instant) override {}
  bool handle_input(Instant, const SocketAddr& from, ByteView d) override {
    if (from != server_ || d.empty()) return false;
    // 13 bytes are the tag and two six-byte addresses: relayed at offset 1, mapped at 7.
    if (d[0] == 'a' && d.size() == 13) {
      ev_.push_back(relay_event::Allocated{get_addr(d, 1), get_addr(d, 7)});
      return true;
    }
    // Seven bytes are the tag and the peer's address, so a frame of exactly that size carries an
    // empty payload.
    if (d[0] == 'D' && d.size() >= 7) {
      ev_.push_back(relay_event::Data{get_addr(d, 1), Bytes(d.begin() + 7, d.end())});
      return true;
    }
    return false;
  }
  void handle_timeout(Instant) override {}
  std::optional<RelayTransmit> poll_transmit() override {
    if (tx_.empty()) return std::nullopt;
    auto t = std::move(tx_.front());
    tx_.pop_front();
    return t;
  }
  std::optional<RelayEvent> poll_event() override {
    if (ev_.empty()) return std::nullopt;
    auto e = std::move(ev_.front());
    ev_.pop_front();
    return e;
  }
  std::optional<Instant> poll_timeout() const override { return std::nullopt; }

 private:
  SocketAddr server_;
  std::deque<RelayTransmit> tx_;
  std::deque<RelayEvent> ev_;
};

}  // namespace

Net::Net() : now(Instant(std::chrono::hours(1))) {}

// The binder is made before the agent, which is constructed with a reference to it. Peers are held
// by pointer, so the returned reference stays valid when more are added. Without a nat_ip the peer
// is reachable directly at ip.
Peer& Net::add_peer(std::string name, IpAddr ip, std::optional<IpAddr> nat_ip, AgentConfig config) {
  auto p = std::make_unique<Peer>();
  p->name = std::move(name);
  p->net = this;
  p->private_ip = ip;
  p->nat_ip = nat_ip;
  p->binder = std::make_unique<FakeBinder>(*this, *p);
  p->agent = std::make_unique<Agent>(std::move(config), *p->binder);
  peers.push_back(std::move(p));
  return *peers.back();
}

void Net::link(Peer& a, Peer& b) {
  a.other = &b;
  b.other = &a;
}

void Net::exchange_credentials(Peer& a, Peer& b) {
  // A failed ASSERT leaves this function only; the calling test goes on.
  ASSERT_TRUE(a.agent->set_remote_credentials(b.agent->local_credentials(), now).has_value());
  ASSERT_TRUE(b.agent->set_remote_credentials(a.agent->local_credentials(), now).has_value());
}

void Net::add_relay_server(SocketAddr addr, IpAddr relay_ip) { relay_ips[addr] = relay_ip; }

RelayFactory Net::relay_factory() {
  return [](const RelayServer& server) { return std::make_unique<FakeRelay>(server.address); };
}

void Net::send(SocketAddr from, SocketAddr to, Bytes payload) {
  Peer* sender = nullptr;
  if (auto it = bound.find(from); it != bound.end()) sender = it->second.peer;
  SocketAddr src = from;
  if (sender && sender->nat_ip) {
    src = SocketAddr(*sender->nat_ip, from.port());
    nat_sent_[src].insert(to.ip());
  }
  // The drop hook sees the translated source, but the destination as the sender wrote it.
  Packet pkt{now + latency, src, to, std::move(payload)};
  if (drop && drop(pkt)) return;
  for (const auto& p : peers) {
    if (!p->nat_ip) continue;
    if (to.ip() == p->private_ip && sender != p.get()) return;  // private address of another site
    if (to.ip() == *p->nat_ip) {
      // Address-dependent filtering: only from addresses sent to before.
      if (!nat_sent_[to].count(src.ip())) return;
      pkt.to = SocketAddr(p->private_ip, to.port());
    }
  }
  // step looks at the front packet alone, so the queue must stay in order of arrival; appending
  // does that as long as latency does not shrink while packets are in flight.
  wire_.push_back(std::move(pkt));
}

void Net::deliver(const Packet& p) {
  if (stun_servers_.count(p.to)) {
    auto req = stun::Message::decode(p.payload);
    if (!req || !req->is_request()) return;
    stun::Message resp(stun::Class::SuccessResponse, stun::kBinding, req->transaction_id());
    // p.from is already translated, so a peer behind a NAT learns its public address here.
    resp.add_xor_address(stun::attr::kXorMappedAddress, p.from);
    send(p.to, p.from, resp.encode(stun::Protection::fingerprint_only()));
    return;
  }
  if (auto r = relay_ips.find(p.to); r != relay_ips.end()) {
    auto& allocs = relay_allocs[p.to];
    if (p.payload.size() == 1 && p.payload[0] == 'A') {
      // Relayed ports count up from 50000 per server: the first allocation gets 50000, the second
      // 50001.
      RelayAlloc a{p.from, SocketAddr(r->second, static_cast<std::uint16_t>(50000 + allocs.size()))};
      allocs.push_back(a);
      Bytes b{'a'};
      put_addr(b, a.relayed);
      put_addr(b, p.from);
      send(p.to, p.from, std::move(b));
    } else if (p.payload.size() >= 7 && p.payload[0] == 'S') {
      // Forwards from the client's relayed address, so the receiver sees the relay as the source.
      // A client without an allocation is ignored.
      for (const auto& a : allocs)
        if (a.client == p.from)
          send(a.relayed, get_addr(p.payload, 1), Bytes(p.payload.begin() + 7, p.payload.end()));
    }
    return;
  }
  // A packet sent to a relayed address is wrapped in a 'D' frame with its source and passed on to
  // the client that holds the allocation.
  for (const auto& [server, allocs] : relay_allocs)
    for (const auto& a : allocs)
      if (a.relayed == p.to) {
        Bytes b{'D'};
        put_addr(b, p.from);
        b.insert(b.end(), p.payload.begin(), p.payload.end());
        send(server, a.client, std::move(b));
        return;
      }
  auto it = bound.find(p.to);
  // Nothing is bound there, perhaps because the socket closed while the packet was in flight; it
  // vanishes as UDP would.
  if (it == bound.end()) return;
  it->second.peer->agent->handle_input(now, it->second.id, p.from, p.payload);
}

// Drains the agent until it reports a timeout, which becomes the peer's deadline, or has no more
// output, which clears it. Run it after giving an agent input, or its deadline is stale.
void Net::pump(Peer& p) {
  while (auto o = p.agent->poll_output()) {
    if (auto* t = std::get_if<Transmit>(&*o)) {
      send(t->source, t->destination, std::move(t->payload));
    } else if (auto* e = std::get_if<Event>(&*o)) {
      if (auto* c = std::get_if<event::LocalCandidate>(e)) {
        p.local_candidates.push_back(*c);
        if (p.trickle && p.other) {
          // Signalling takes no simulated time: the other agent has the candidate at once, and its
          // reaction shows when it is next pumped.
          auto added = p.other->agent->add_remote_candidate(c->candidate.to_line(), now);
          EXPECT_TRUE(added.has_value()) << c->candidate.to_line();
        }
      } else if (auto* s = std::get_if<event::StateChanged>(e)) {
        p.states.push_back(s->state);
      } else if (auto* d = std::get_if<event::Data>(e)) {
        p.received.push_back(d->payload);
      } else if (auto* sel = std::get_if<event::SelectedPair>(e)) {
        p.selected.push_back(*sel);
      } else if (auto* r = std::get_if<event::RoleChanged>(e)) {
        p.role_changes.push_back(r->controlling);
      } else if (auto* h = std::get_if<event::ResolveHostname>(e)) {
        p.resolve_requests.push_back(h->hostname);
      } else if (std::get_if<event::GatheringComplete>(e)) {
        p.gathering_complete = true;
      }
    } else {
      p.deadline = std::get<Timeout>(*o).at;
      return;
    }
  }
  p.deadline.reset();
}

// Advances to the next packet or deadline and handles what is due. Returns false, with the clock
// set to limit, when nothing is due by then.
bool Net::step(Instant limit) {
  for (auto& p : peers) pump(*p);
  // Pumping one peer can hand another new work (trickled candidates).
  for (auto& p : peers)
    if (p->deadline && *p->deadline <= now) {
      p->agent->handle_timeout(now);
      pump(*p);
      // An agent that still asks for a due deadline after handling it would keep the clock from
      // moving.
      if (p->deadline && *p->deadline <= now) ADD_FAILURE() << p->name << " asks for a deadline in the past";
    }
  std::optional<Instant> next;
  for (auto& p : peers)
    if (p->deadline && (!next || *p->deadline < *next)) next = p->deadline;
  // With a packet due in 10 ms and the nearest deadline in 50 ms, the clock moves by 10 ms.
  if (!wire_.empty() && (!next || wire_.front().at < *next)) next = wire_.front().at;
  if (!next || *next > limit) {
    now = limit;
    return false;
  }
  if (*next > now) now = *next;
  while (!wire_.empty() && wire_.front().at <= now) {
    // Taken off the queue before delivery, because deliver can append replies to it.
    Packet p = std::move(wire_.front());
    wire_.pop_front();
    deliver(p);
  }
  for (auto& p : peers)
    if (p->deadline && *p->deadline <= now) p->agent->handle_timeout(now);
  return true;
}

void Net::run(Duration d) {
  const Instant end = now + d;
  int guard = 0;
  // The count stops a run in which steps keep succeeding without reaching the end time.
  while (step(end))
    if (++guard > 2'000'000) {
      ADD_FAILURE() << "simulation does not advance";
      return;
    }
}

bool Net::run_until(const std::function<bool()>& done, Duration limit) {
  const Instant end = now + limit;
  int guard = 0;
  // The condition is tested before each step, so one that already holds costs no simulated time.
  while (!done()) {
    if (!step(end)) break;
    if (++guard > 2'000'000) return false;
  }
  for (auto& p : peers) pump(*p);  // the events that came with it
  return done();
}

}  // namespace qs::ice::sim
