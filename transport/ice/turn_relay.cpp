/*
 * Adapts the TURN client to the relay interface. Calls go straight to the client it owns, and
 * transmits and events come back through the poll functions, converted to the relay types. A
 * refusal to start the allocation is kept here and handed out as an event ahead of the client's
 * own.
 */
#include "transport/ice/turn_relay.h"

namespace qs::ice {

TurnRelay::TurnRelay(TurnConfig config) : turn_(std::move(config)) {}

// The interface returns nothing here, so a refused start is stored for poll_event to report.
void TurnRelay::allocate(Instant now) {
  if (auto r = turn_.allocate(now); !r) failed_ = relay_event::Failed{r.error()};
}

void TurnRelay::create_permission(const transport::IpAddr& peer, Instant now) {
  (void)turn_.create_permission(peer, now);
}

error::Result<void> TurnRelay::send(const transport::SocketAddr& peer, ByteView data, Instant now) {
  return turn_.send(peer, data, now);
}

void TurnRelay::close(Instant now) { turn_.close(now); }

bool TurnRelay::handle_input(Instant now, const transport::SocketAddr& from, ByteView datagram) {
  return turn_.handle_input(now, from, datagram);
}

void TurnRelay::handle_timeout(Instant now) { turn_.handle_timeout(now); }

std::optional<RelayTransmit> TurnRelay::poll_transmit() {
  auto t = turn_.poll_transmit();
  if (!t) return std::nullopt;
  return RelayTransmit{t->destination, std::move(t->payload)};
}

std::optional<RelayEvent> TurnRelay::poll_event() {
  if (failed_) {
    auto e = std::move(failed_);
    // A moved-from optional still holds a value, so without the reset every later poll would
    // report this failure again.
    failed_.reset();
    return e;
  }
  // Only what the agent acts on; permission and channel news stay inside.
  while (auto e = turn_.poll_event()) {
    if (auto* a = std::get_if<turn_event::Allocated>(&*e)) return relay_event::Allocated{a->relayed, a->mapped};
    if (auto* f = std::get_if<turn_event::Failed>(&*e)) return relay_event::Failed{f->error};
    if (auto* l = std::get_if<turn_event::Lost>(&*e)) return relay_event::Lost{l->error};
    if (auto* d = std::get_if<turn_event::Data>(&*e)) return relay_event::Data{d->peer, std::move(d->data)};
  }
  // Skipped events keep the loop going, so an empty result means the client has none left.
  return std::nullopt;
}

std::optional<Instant> TurnRelay::poll_timeout() const { return turn_.poll_timeout(); }

RelayFactory turn_relay_factory(TurnConfig base) {
  return [base](const RelayServer& server) -> std::unique_ptr<RelayClient> {
    // A fresh copy per call, so one server's address and credentials never reach the next relay's
    // config.
    TurnConfig c = base;
    c.server = server.address;
    c.url = server.url;
    c.username = server.username;
    c.password = server.password;
    return std::make_unique<TurnRelay>(std::move(c));
  };
}

}  // namespace qs::ice
