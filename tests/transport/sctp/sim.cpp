/*
 * Runs two SCTP endpoints against each other in memory on a virtual clock. Each step moves the
 * clock to the earliest datagram delivery or association timer, hands over what is due and fires
 * expired timers. Pumping then collects events and puts outgoing datagrams on the sender's link,
 * which decides their loss, copies and delay. Each link draws from its own seeded generator, so
 * the same seed and the same traffic give the same link behaviour.
 */
#include "sim.h"

namespace qs::sctp::sim {

// The order of the checks matters: a datagram swallowed by a running burst never reaches the
// filter, so a filter that counts datagrams does not see it. `sent` includes the dropped ones.
void Link::send(Instant now, const Bytes& datagram) {
  ++sent;
  if (burst_left_ > 0) {
    --burst_left_;
    ++dropped;
    return;
  }
  // These drops return before any random draw, so they leave the generator's sequence where it
  // was.
  if (blackhole || (filter && !filter(datagram))) {
    ++dropped;
    return;
  }
  if (lost()) {
    ++dropped;
    return;
  }
  int copies = uniform() < config_.duplicate ? 2 : 1;
  // Jitter and reordering are drawn per copy, so a duplicate can arrive at another time than its
  // twin, or before it.
  for (int i = 0; i < copies; ++i) {
    Duration d = config_.delay;
    if (config_.jitter.count() > 0) {
      d += Duration(std::uniform_int_distribution<int64_t>(0, config_.jitter.count())(rng_));
    }
    // With the defaults a delayed datagram takes 10 + 15 = 25 ms, so those sent less than 15 ms
    // after it can overtake it.
    if (uniform() < config_.reorder) d += config_.reorder_delay;
    // Each copy is its own buffer, as a real receive would be.
    queue_.push(Item{now + d, seq_++, Bytes::copy_from(datagram.span())});
  }
}

bool Link::lost() {
  if (config_.loss <= 0) return false;
  const double u = uniform();
  // A loss of 1 is left to the plain model below, because the formula for `enter` would divide by
  // zero.
  if (config_.mean_burst >= 1 && config_.loss < 1) {
    // Leaving the dropping state after 1/p datagrams on average; entering it
    // so that `loss` of the datagrams are sent in it.
    const double leave = 1.0 / config_.mean_burst;
    // For loss 0.1 and mean_burst 4, leave is 0.25 and enter is 0.1 / 0.9 * 0.25, about 0.028. The
    // share of time in the dropping state is then 0.028 / (0.028 + 0.25), or 0.1.
    const double enter = config_.loss / (1 - config_.loss) * leave;
    bad_ = bad_ ? u >= leave : u < enter;
    return bad_;
  }
  if (u >= config_.loss) return false;
  // This datagram is the first of the burst, and send() drops the rest: a burst of 3 leaves 2, a
  // burst of 1 leaves none.
  burst_left_ = config_.burst - 1;
  return true;
}

std::optional<Instant> Link::next_delivery() const {
  if (queue_.empty()) return std::nullopt;
  return queue_.top().at;
}

std::vector<Bytes> Link::take_due(Instant now) {
  std::vector<Bytes> due;
  while (!queue_.empty() && queue_.top().at <= now) {
    // top() gives only const access, so the data is copied out before pop() destroys the item.
    due.push_back(queue_.top().data);
    queue_.pop();
  }
  return due;
}

// Searches the recorded events, so it stays true after the association has closed.
bool Peer::connected() const {
  for (const auto& e : events) {
    if (std::holds_alternative<event::Connected>(e)) return true;
  }
  return false;
}

bool Peer::closed_stream(uint16_t id) const {
  for (const auto& e : events) {
    if (const auto* c = std::get_if<event::StreamClosed>(&e); c && c->id == id) return true;
  }
  return false;
}

void Peer::read_stream(uint16_t id) {
  if (!association) return;
  auto s = association->stream(id);
  if (!s) return;
  while (true) {
    auto m = s->read_sctp();
    if (!m || !m->has_value()) return;
    auto payload = (*m)->to_payload(SIZE_MAX);
    // A message whose payload cannot be assembled is still recorded, with empty data, so message
    // counts stay right.
    received.push_back(Received{id, (*m)->ppi, payload ? *payload : Bytes()});
  }
}

// Seed 3 gives the links 7 and 8, seed 4 gives 9 and 10, so the directions differ and neighbouring
// seeds share no generator. The client's first datagrams are sent by the pump here, before a test
// can install a filter.
Simulator::Simulator(LinkConfig link, uint64_t seed, TransportConfig client, TransportConfig server)
    : now_(Instant{} + std::chrono::hours(1)), links_{Link(link, seed * 2 + 1), Link(link, seed * 2 + 2)} {
  make_endpoints(ServerConfig::make(server));
  connect(0, client);
  pump();
}

Simulator::Simulator(BothInitiate, LinkConfig link, uint64_t seed)
    : now_(Instant{} + std::chrono::hours(1)), links_{Link(link, seed * 2 + 1), Link(link, seed * 2 + 2)} {
  make_endpoints(nullptr);
}

void Simulator::make_endpoints(std::shared_ptr<const ServerConfig> second) {
  peers_[0].name = "client";
  peers_[0].addr = test_addr(40001);
  peers_[1].name = "server";
  peers_[1].addr = test_addr(40002);
  auto endpoint_config = std::make_shared<const EndpointConfig>();
  peers_[0].endpoint = std::make_unique<Endpoint>(peers_[0].addr, qs::transport::TransportProtocol::UDP,
                                                  endpoint_config, nullptr);
  peers_[1].endpoint = std::make_unique<Endpoint>(peers_[1].addr, qs::transport::TransportProtocol::UDP,
                                                  endpoint_config, std::move(second));
}

// Only creates the association; its first datagrams reach the link at the next pump. If connecting
// fails, the peer is left without an association.
void Simulator::connect(int i, TransportConfig config) {
  Peer& p = peers_[i];
  auto connected = p.endpoint->connect(now_, std::make_shared<const TransportConfig>(config), peers_[1 - i].addr);
  if (connected) {
    p.handle = connected->handle;
    p.association = std::move(connected->association);
  }
}

void Simulator::deliver(Peer& to, const Bytes& datagram) {
  const Peer& from = &to == &peers_[0] ? peers_[1] : peers_[0];
  auto routed = to.endpoint->handle(now_, from.addr, std::nullopt, datagram);
  if (!routed) return;
  if (routed->association) {
    // The first association wins. A later one is discarded, and the handle check below keeps its
    // events away from the one in use.
    if (!to.association) {
      to.association = std::move(routed->association);
      to.handle = routed->handle;
    }
    return;
  }
  if (routed->event && to.association && routed->handle == to.handle) {
    to.association->handle_event(std::move(*routed->event));
  }
}

void Simulator::pump() {
  for (int i = 0; i < 2; ++i) {
    Peer& p = peers_[i];
    if (!p.association) continue;
    while (auto e = p.association->poll()) {
      if (p.auto_read) {
        // The stream is read before the event is moved into the record, because `ready` points
        // into it.
        if (const auto* se = std::get_if<StreamEvent>(&*e)) {
          if (const auto* ready = std::get_if<stream_event::DataReady>(se)) p.read_stream(ready->id);
        }
      }
      p.events.push_back(std::move(*e));
    }
    while (auto t = p.association->poll_transmit(now_)) {
      for (const auto& d : t->datagrams) links_[i].send(now_, d);
    }
    if (p.association->poll_endpoint_event()) p.endpoint->handle_event(p.handle);
  }
}

std::optional<Instant> Simulator::next_event() {
  std::optional<Instant> next;
  auto consider = [&](std::optional<Instant> t) {
    if (t && (!next || *t < *next)) next = t;
  };
  consider(links_[0].next_delivery());
  consider(links_[1].next_delivery());
  for (auto& p : peers_) {
    if (p.association) consider(p.association->poll_timeout());
  }
  return next;
}

bool Simulator::step() {
  std::optional<Instant> next = next_event();
  if (!next) return false;
  // A timer may already be overdue, and the clock must not run backwards for it.
  if (*next > now_) now_ = *next;
  // Each datagram is followed by a pump, so the peer answers it before seeing the next. Datagrams
  // added to this link meanwhile wait for a later step, since the due ones were already taken out.
  for (const auto& d : links_[0].take_due(now_)) {
    deliver(peers_[1], d);
    pump();
  }
  for (const auto& d : links_[1].take_due(now_)) {
    deliver(peers_[0], d);
    pump();
  }
  for (auto& p : peers_) {
    if (!p.association) continue;
    // Asked again after the deliveries, because a datagram may have stopped or moved the timer.
    auto t = p.association->poll_timeout();
    if (t && *t <= now_) p.association->handle_timeout(now_);
  }
  pump();
  return true;
}

// The limit is checked between steps, so the last step may jump past it, and `done` is tested once
// more before giving up.
bool Simulator::run_until(const std::function<bool()>& done, Duration limit) {
  Instant end = now_ + limit;
  pump();
  while (!done()) {
    if (now_ > end) return false;
    if (!step()) return done();
  }
  return true;
}

// Ends with the clock exactly `d` later: an event beyond the end stays scheduled, while one
// exactly at the end is still processed.
void Simulator::run_for(Duration d) {
  Instant end = now_ + d;
  pump();
  while (now_ < end) {
    std::optional<Instant> next = next_event();
    if (!next || *next > end) {
      now_ = end;
      return;
    }
    step();
  }
}

std::string one_association_with_data_both_ways(Simulator& s, Duration limit) {
  auto established = [&](int i) {
    return s.peer(i).association && s.peer(i).association->is_established();
  };
  if (!s.run_until([&] { return established(0) && established(1); }, limit)) {
    std::string states;
    for (int i : {0, 1}) {
      states += s.peer(i).name + ": " +
                (s.peer(i).association ? to_string(s.peer(i).association->state()) : "no association") + "; ";
    }
    return "not established: " + states;
  }
  for (int i : {0, 1}) {
    Peer& p = s.peer(i);
    Peer& other = s.peer(1 - i);
    int connected = 0;
    for (const auto& e : p.events) connected += std::holds_alternative<event::Connected>(e);
    if (connected != 1) return p.name + " connected " + std::to_string(connected) + " times";
    if (p.endpoint->association_count() != 1) {
      return p.name + " has " + std::to_string(p.endpoint->association_count()) + " associations";
    }
    // The tag this side puts on its packets must be the one the other side chose; after crossed
    // INITs the two could disagree.
    if (p.a().peer_verification_tag() != other.a().my_verification_tag()) return p.name + " has the wrong peer tag";
  }
  for (int i : {0, 1}) {
    auto stream = s.peer(i).a().open_stream(uint16_t(i), PayloadProtocolIdentifier::Binary);
    if (!stream) return "cannot open a stream: " + text_of(stream.error());
    auto written = stream->write_chunk_with_ppi(Bytes::copy_from(std::string_view(i == 0 ? "ping" : "pong")),
                                                PayloadProtocolIdentifier::Binary);
    if (!written) return "cannot write: " + text_of(written.error());
  }
  auto got = [&](int i, std::string_view text) {
    for (const auto& r : s.peer(i).received) {
      if (r.data == Bytes::copy_from(text)) return true;
    }
    return false;
  };
  if (!s.run_until([&] { return got(1, "ping") && got(0, "pong"); }, limit)) return "the messages did not arrive";
  // Checked again because late handshake packets may arrive along with the data.
  for (int i : {0, 1}) {
    if (!s.peer(i).a().is_established()) return s.peer(i).name + " left Established";
  }
  return {};
}

}  // namespace qs::sctp::sim
