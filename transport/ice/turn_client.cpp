/*
 * Runs the client side of a TURN allocation over UDP without touching sockets or clocks: callers
 * pass in datagrams and the current time, then drain queued datagrams and events and ask when to
 * call back. Each request becomes a transaction keyed by its STUN transaction id, which
 * retransmits on timeout until a matching response or its last wait ends it. Outcomes go through
 * `on_success` or `fail`, which update the shared state, permission and channel tables and queue
 * events. The first request goes out without credentials; a 401 supplies the realm and nonce from
 * which the long-term key is made. `handle_timeout` also renews the allocation, permissions and
 * channels before they lapse.
 */
#include "transport/ice/turn_client.h"

#include <fmt/format.h>

#include <algorithm>

#include "transport/ice/channel_data.h"
#include "transport/ice/stun.h"

namespace qs::ice {

using error::Error;
using transport::IpAddr;
using transport::SocketAddr;

namespace {

// Kept with each transaction, so that `on_success` and `fail` know which table or state the
// outcome applies to.
enum class Purpose : std::uint8_t { Allocate, Refresh, Permission, ChannelBind };

std::string_view method_name(Purpose p) {
  switch (p) {
    case Purpose::Allocate: return "Allocate";
    case Purpose::Refresh: return "Refresh";
    case Purpose::Permission: return "CreatePermission";
    case Purpose::ChannelBind: return "ChannelBind";
  }
  return "request";
}

// The largest payload one UDP datagram can relay: 65507 bytes of UDP payload
// over IPv4 less a Send indication's overhead toward an IPv6 peer (header
// 20, XOR-PEER-ADDRESS 24, DATA header 4 and padding 3, FINGERPRINT 8).
constexpr std::size_t kMaxRelayedData = 65507 - 59;

// A reason phrase from the server as printable ASCII of bounded length, so
// that it can go into error texts and logs as it is.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 128)) out.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  return out;
}

}  // namespace

std::string_view to_string(TurnState state) {
  switch (state) {
    case TurnState::Idle: return "idle";
    case TurnState::Allocating: return "allocating";
    case TurnState::Allocated: return "allocated";
    case TurnState::Closing: return "closing";
    case TurnState::Closed: return "closed";
    case TurnState::Failed: return "failed";
  }
  return "idle";
}

struct TurnClient::Impl {
  // One outstanding request. It holds both the encoded bytes, resent unchanged, and the bare
  // request, from which a retry with new credentials is built.
  struct Transaction {
    Purpose purpose = Purpose::Allocate;
    stun::Message base;  // the request's own attributes, before credentials
    Bytes wire;
    // Time of the next retransmission or, once `max_sends` datagrams have gone out, the time to
    // give up.
    Instant next_send;
    Duration rto{};
    int sends = 0;
    // Number of 438 answers followed so far. `start` leaves it alone, so it carries over restarts
    // and bounds them by `max_stale_nonce`.
    int stale = 0;
    // Set by `start` when the request carried credentials. A 401 to such a request means they were
    // refused, not merely asked for.
    bool authenticated = false;
    IpAddr peer_ip;          // Permission
    SocketAddr peer;         // ChannelBind
    std::uint16_t channel = 0;
    // Lifetime asked for, in seconds; zero marks the refresh that releases the allocation.
    std::uint32_t lifetime = 0;  // Refresh
  };

  struct Permission {
    bool installed = false;
    // A request is in flight. During a renewal `installed` stays true as well, so data keeps
    // flowing while the answer is awaited.
    bool pending = false;
    Instant refresh_at;
  };

  // Like `Permission`, with `bound` in the role of `installed`. The number is assigned before the
  // server has confirmed the binding.
  struct Channel {
    std::uint16_t number = 0;
    bool bound = false;
    bool pending = false;
    Instant refresh_at;
  };

  explicit Impl(TurnConfig c) : config(std::move(c)) {}

  TurnConfig config;
  TurnState state = TurnState::Idle;

  std::string realm;
  std::string nonce;
  // Empty until the server's first 401; from then on `start` signs requests with it. It depends on
  // the realm, so it must be derived again when the realm changes.
  std::optional<Bytes> key;

  SocketAddr relayed;
  SocketAddr mapped;
  Instant expires;
  Instant refresh_at;
  // Keeps the refresh timer from starting a second refresh while one is in flight; `refresh_at` is
  // already past by then.
  bool refresh_pending = false;

  std::map<IpAddr, Permission> permissions;
  std::map<SocketAddr, Channel> channels;
  // Reverse of `channels`, for looking up the peer of inbound channel data. Entries are added and
  // removed in both maps together.
  std::map<std::uint16_t, SocketAddr> channel_peers;

  std::map<stun::TransactionId, Transaction> transactions;
  std::deque<TurnTransmit> transmits;
  std::deque<TurnEvent> events;

  std::uint64_t requests_sent = 0;
  std::uint64_t data_sent = 0;
  std::uint64_t data_received = 0;

  // --- requests ---

  void start(Transaction t, Instant now) {
    // Credentials go into a copy, so `t.base` stays free of them and a retry after 401 or 438 can
    // add the new nonce without leaving the old one beside it. The retry also gets a new
    // transaction id, so a late answer to the earlier attempt no longer matches.
    stun::Message m = t.base;
    m.set_transaction_id(stun::random_transaction_id());
    if (!config.software.empty()) m.add_text(stun::attr::kSoftware, config.software);
    stun::Protection protection = stun::Protection::fingerprint_only();
    t.authenticated = key.has_value();
    if (key) {
      m.add_text(stun::attr::kUsername, config.username);
      m.add_text(stun::attr::kRealm, realm);
      m.add_text(stun::attr::kNonce, nonce);
      protection = stun::Protection::integrity(*key);
    }
    t.wire = m.encode(protection);
    // A restarted transaction gets the full number of sends and the initial timeout again.
    t.sends = 0;
    t.rto = config.rto;
    t.next_send = now;
    auto [it, inserted] = transactions.emplace(m.transaction_id(), std::move(t));
    if (inserted) transmit(it->second, now);
  }

  // Queues one copy and sets the next deadline, doubling the interval after each send but the
  // last. With an rto of 500 ms, `max_sends` 3 and `last_wait_rtos` 16, copies go out at 0, 500
  // and 1500 ms, and the transaction expires 8000 ms later, at 9500 ms.
  void transmit(Transaction& t, Instant now) {
    transmits.push_back({config.server, t.wire});
    ++requests_sent;
    ++t.sends;
    if (t.sends >= config.max_sends) {
      t.next_send = now + config.rto * config.last_wait_rtos;
    } else {
      t.next_send = now + t.rto;
      t.rto *= 2;
    }
  }

  void request_refresh(std::uint32_t lifetime, Instant now) {
    Transaction t;
    t.purpose = Purpose::Refresh;
    t.base = stun::Message(stun::Class::Request, stun::kRefresh);
    t.base.add_u32(stun::attr::kLifetime, lifetime);
    t.lifetime = lifetime;
    refresh_pending = true;
    start(std::move(t), now);
  }

  void request_permission(const IpAddr& ip, Instant now) {
    Transaction t;
    t.purpose = Purpose::Permission;
    t.base = stun::Message(stun::Class::Request, stun::kCreatePermission);
    // A permission covers an IP address whatever the port, so the port is sent as 0.
    t.base.add_xor_address(stun::attr::kXorPeerAddress, SocketAddr(ip, 0));
    t.peer_ip = ip;
    permissions[ip].pending = true;
    start(std::move(t), now);
  }

  void request_channel(const SocketAddr& peer, std::uint16_t number, Instant now) {
    Transaction t;
    t.purpose = Purpose::ChannelBind;
    t.base = stun::Message(stun::Class::Request, stun::kChannelBind);
    t.base.add_channel_number(number);
    t.base.add_xor_address(stun::attr::kXorPeerAddress, peer);
    t.peer = peer;
    t.channel = number;
    channels[peer].pending = true;
    start(std::move(t), now);
  }

  // --- answers ---

  void on_response(const stun::Message& m, Instant now) {
    // The caller has already checked that the id is present. The transaction is moved out and
    // erased first, because the handlers below may clear the whole map or insert a restarted
    // request into it.
    auto it = transactions.find(m.transaction_id());
    Transaction t = std::move(it->second);
    transactions.erase(it);

    if (m.message_class() == stun::Class::SuccessResponse) {
      on_success(t, m, now);
      return;
    }
    auto code = m.error_code();
    // An error response without a readable ERROR-CODE yields 0, which matches neither retry case
    // and ends in `fail`.
    const int value = code ? code->code : 0;
    // The expected challenge to a request sent without credentials. Once the key is set the
    // restarted request is authenticated, so another 401 takes the branch below instead of
    // looping.
    if (value == stun::code::kUnauthorized && !t.authenticated) {
      if (config.username.empty() && config.password.empty()) return fail(t, Error::ErrNoTurnCredentials());
      auto r = m.text(stun::attr::kRealm);
      auto n = m.text(stun::attr::kNonce);
      if (!r || !n) return fail(t, Error::OtherTurnErr("401 without realm or nonce"));
      realm = std::move(*r);
      nonce = std::move(*n);
      key = stun::long_term_key(config.username, realm, config.password);
      return start(std::move(t), now);
    }
    if (value == stun::code::kUnauthorized) return fail(t, Error::ErrTurnCredentials());
    if (value == stun::code::kStaleNonce && t.authenticated && t.stale < config.max_stale_nonce) {
      auto n = m.text(stun::attr::kNonce);
      if (!n) return fail(t, Error::OtherTurnErr("438 without a nonce"));
      nonce = std::move(*n);
      // The realm is optional here. The key is only recomputed when the realm differs, since the
      // nonce is not part of it.
      if (auto r = m.text(stun::attr::kRealm); r && *r != realm) {
        realm = std::move(*r);
        key = stun::long_term_key(config.username, realm, config.password);
      }
      ++t.stale;
      return start(std::move(t), now);
    }
    std::string text = code ? fmt::format("{} refused: {} {}", method_name(t.purpose), code->code,
                                          printable(code->reason))
                            : fmt::format("{} refused without an error code", method_name(t.purpose));
    fail(t, Error::OtherTurnErr(std::move(text)));
  }

  void on_success(const Transaction& t, const stun::Message& m, Instant now) {
    switch (t.purpose) {
      case Purpose::Allocate: {
        auto relay = m.xor_address(stun::attr::kXorRelayedAddress);
        // An allocation is of no use without its relayed address, so this fails the client. The
        // mapped address is only informative and defaults to an empty `SocketAddr`.
        if (!relay) return fail(t, Error::ErrRelayAddressInvalid());
        relayed = *relay;
        mapped = m.xor_address(stun::attr::kXorMappedAddress).value_or(SocketAddr());
        const std::chrono::seconds lifetime = granted(m);
        state = TurnState::Allocated;
        schedule_refresh(lifetime, now);
        events.push_back(turn_event::Allocated{relayed, mapped, lifetime});
        return;
      }
      case Purpose::Refresh: {
        refresh_pending = false;
        if (t.lifetime == 0) return closed();
        const std::chrono::seconds lifetime = granted(m);
        schedule_refresh(lifetime, now);
        events.push_back(turn_event::Refreshed{lifetime});
        return;
      }
      case Purpose::Permission:
        return installed(t.peer_ip, now);
      case Purpose::ChannelBind: {
        auto c = channels.find(t.peer);
        // The entry must still exist; using `channels[t.peer]` here would create a channel with
        // number 0.
        if (c == channels.end()) return;
        // Read before `bound` is set, so that renewals do not report `ChannelBound` again. On a
        // first binding, `PermissionCreated` may be queued ahead of it by `installed`.
        const bool first = !c->second.bound;
        c->second.bound = true;
        c->second.pending = false;
        c->second.refresh_at = now + config.channel_refresh;
        // A channel binding installs or refreshes the peer's permission too.
        installed(t.peer.ip(), now);
        if (first) events.push_back(turn_event::ChannelBound{t.peer, t.channel});
        return;
      }
    }
  }

  std::chrono::seconds granted(const stun::Message& m) const {
    // The server may grant a different lifetime from the one requested, so its value wins; the
    // configured one is used only when LIFETIME is missing or malformed.
    auto l = m.u32(stun::attr::kLifetime);
    return l ? std::chrono::seconds(*l) : config.lifetime;
  }

  // Refresh a minute before expiry, or half-way through a short lifetime.
  void schedule_refresh(std::chrono::seconds lifetime, Instant now) {
    expires = now + lifetime;
    // The two rules meet at 120 s. A lifetime of 600 s gives a margin of 60 s and a refresh after
    // 540 s; one of 40 s gives a margin of 20 s and a refresh after 20 s.
    const Duration margin = std::min<Duration>(std::chrono::seconds(60), Duration(lifetime) / 2);
    refresh_at = expires - margin;
  }

  void installed(const IpAddr& ip, Instant now) {
    // Creates the entry if needed, as a channel can be bound to a peer for which no permission was
    // requested. The event is sent only on the first installation, not on renewals.
    Permission& p = permissions[ip];
    const bool first = !p.installed;
    p.installed = true;
    p.pending = false;
    p.refresh_at = now + config.permission_refresh;
    if (first) events.push_back(turn_event::PermissionCreated{ip});
  }

  // Ends a refused or timed-out request. A failed Allocate or Refresh ends the whole client,
  // whereas a failed permission or channel removes just its own entry, so the caller can ask for
  // it again.
  void fail(const Transaction& t, Error error) {
    switch (t.purpose) {
      case Purpose::Allocate:
        end(TurnState::Failed);
        events.push_back(turn_event::Failed{std::move(error)});
        return;
      case Purpose::Refresh:
        refresh_pending = false;
        // A release that fails still ends in `Closed`: the caller has given up the allocation and
        // there is nothing further to do for it.
        if (t.lifetime == 0) return closed();
        end(TurnState::Failed);
        events.push_back(turn_event::Lost{std::move(error)});
        return;
      case Purpose::Permission:
        permissions.erase(t.peer_ip);
        events.push_back(turn_event::PermissionFailed{t.peer_ip, std::move(error)});
        return;
      case Purpose::ChannelBind:
        channels.erase(t.peer);
        // Frees the number for a later `bind_channel` and stops inbound data on it from being
        // attributed to this peer.
        channel_peers.erase(t.channel);
        events.push_back(turn_event::ChannelBindFailed{t.peer, t.channel, std::move(error)});
        return;
    }
  }

  void on_timeout(Transaction t, Instant now) {
    // A refresh that goes unanswered is tried again while the allocation
    // lasts; everything else fails.
    if (t.purpose == Purpose::Refresh && t.lifetime != 0 && now < expires) {
      // This is a new transaction with a new id and the initial timeout, not another copy of the
      // old one. The check against `expires` bounds these attempts.
      request_refresh(t.lifetime, now);
      return;
    }
    fail(t, Error::ErrTransactionTimeOut());
  }

  void closed() {
    end(TurnState::Closed);
    events.push_back(turn_event::Closed{});
  }

  // Drops what belongs to the allocation but keeps the key, realm and nonce, which the releasing
  // refresh in `close` still needs. The transmit and event queues are kept too, so callers can
  // drain what was queued before.
  void end(TurnState final_state) {
    state = final_state;
    transactions.clear();
    permissions.clear();
    channels.clear();
    channel_peers.clear();
    refresh_pending = false;
  }

  // --- inbound data ---

  bool on_channel_data(std::span<const std::uint8_t> datagram) {
    auto cd = parse_channel_data(datagram);
    if (!cd) return true;  // from our server, but malformed: dropped
    // The entry is made when the binding is requested, so channel data that overtakes the success
    // response is still delivered.
    auto peer = channel_peers.find(cd->channel);
    if (peer == channel_peers.end()) return true;
    data_received += cd->data.size();
    events.push_back(turn_event::Data{peer->second, {cd->data.begin(), cd->data.end()}, true});
    return true;
  }

  void on_data_indication(const stun::Message& m) {
    auto peer = m.xor_address(stun::attr::kXorPeerAddress);
    const stun::Attribute* data = m.find(stun::attr::kData);
    if (!peer || data == nullptr) return;
    auto p = permissions.find(peer->ip());
    // Data is accepted only from an IP whose permission the server has confirmed; the port is not
    // compared. A permission under renewal still counts, as `installed` stays true.
    if (p == permissions.end() || !p->second.installed) return;
    data_received += data->value.size();
    events.push_back(turn_event::Data{*peer, data->value, false});
  }

  // Must mirror the conditions in `handle_timeout`. A deadline reported here but not acted on
  // there would wake the caller repeatedly, and one left out would fire late. Entries with a
  // request in flight are skipped because their transaction supplies the deadline.
  std::optional<Instant> next_deadline() const {
    std::optional<Instant> next;
    auto consider = [&](Instant t) {
      if (!next || t < *next) next = t;
    };
    for (const auto& [id, t] : transactions) consider(t.next_send);
    if (state == TurnState::Allocated) {
      consider(expires);
      if (!refresh_pending) consider(refresh_at);
      for (const auto& [ip, p] : permissions)
        if (p.installed && !p.pending) consider(p.refresh_at);
      for (const auto& [peer, c] : channels)
        if (c.bound && !c.pending) consider(c.refresh_at);
    }
    return next;
  }
};

TurnClient::TurnClient(TurnConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}
// Defaulted here rather than in the header because destroying `Impl` needs its complete type.
TurnClient::~TurnClient() = default;
TurnClient::TurnClient(TurnClient&&) noexcept = default;
TurnClient& TurnClient::operator=(TurnClient&&) noexcept = default;

error::Result<void> TurnClient::allocate(Instant now) {
  // `Idle` is left here and not entered again, so a client makes one allocation in its life, even
  // after a failure.
  if (impl_->state != TurnState::Idle) return qs::unexpected(Error::ErrOneAllocateOnly());
  Impl::Transaction t;
  t.purpose = Purpose::Allocate;
  t.base = stun::Message(stun::Class::Request, stun::kAllocate);
  t.base.add_requested_transport(stun::kProtocolUdp);
  t.base.add_u32(stun::attr::kLifetime, static_cast<std::uint32_t>(impl_->config.lifetime.count()));
  if (impl_->config.ipv6_relay) t.base.add_requested_address_family(true);
  impl_->state = TurnState::Allocating;
  impl_->start(std::move(t), now);
  return {};
}

// Success means the permission is requested or already held, not that it is installed; the outcome
// comes as `PermissionCreated` or `PermissionFailed`. Repeated calls while a request is in flight
// send nothing.
error::Result<void> TurnClient::create_permission(const IpAddr& peer, Instant now) {
  if (impl_->state != TurnState::Allocated) return qs::unexpected(Error::ErrNoAllocationFound());
  auto it = impl_->permissions.find(peer);
  if (it != impl_->permissions.end() && (it->second.installed || it->second.pending)) return {};
  impl_->request_permission(peer, now);
  return {};
}

// Returns the number at once, before the server confirms it; until `ChannelBound` is reported,
// `send` keeps using Send indications. A second call for the same peer returns the same number
// without a new request.
error::Result<std::uint16_t> TurnClient::bind_channel(const SocketAddr& peer, Instant now) {
  if (impl_->state != TurnState::Allocated) return qs::unexpected(Error::ErrNoAllocationFound());
  if (auto it = impl_->channels.find(peer); it != impl_->channels.end()) return it->second.number;
  // Takes the lowest number not in use. With the first two taken, the loop settles on
  // `kMinChannelNumber + 2`.
  std::uint16_t number = kMinChannelNumber;
  while (impl_->channel_peers.contains(number)) {
    if (number == kMaxChannelNumber) return qs::unexpected(Error::OtherTurnErr("no free channel number"));
    ++number;
  }
  // The number must be stored before `request_channel`, which only marks the entry as pending, and
  // renewals later read it from here.
  impl_->channels[peer].number = number;
  impl_->channel_peers[number] = peer;
  impl_->request_channel(peer, number, now);
  return number;
}

error::Result<void> TurnClient::send(const SocketAddr& peer, std::span<const std::uint8_t> data, Instant) {
  if (impl_->state != TurnState::Allocated) return qs::unexpected(Error::ErrNoAllocationFound());
  // The limit is 65448 bytes and applies to both forms, so whether a payload is accepted does not
  // depend on the channel being bound yet.
  if (data.size() > kMaxRelayedData) return qs::unexpected(Error::ErrPacketTooBig());
  auto ch = impl_->channels.find(peer);
  // `bound` stays true while a renewal is in flight, so traffic does not fall back to the larger
  // indications meanwhile.
  if (ch != impl_->channels.end() && ch->second.bound) {
    // Over UDP the padding is optional; leaving it out saves up to 3 bytes.
    impl_->transmits.push_back({impl_->config.server, QS_TRY(encode_channel_data(ch->second.number, data, false))});
  } else {
    stun::Message m(stun::Class::Indication, stun::kSend);
    m.add_xor_address(stun::attr::kXorPeerAddress, peer);
    m.add(stun::attr::kData, data);
    impl_->transmits.push_back({impl_->config.server, m.encode(stun::Protection::fingerprint_only())});
  }
  // Counts payload bytes once queued; the early returns above leave it unchanged.
  impl_->data_sent += data.size();
  return {};
}

void TurnClient::close(Instant now) {
  switch (impl_->state) {
    case TurnState::Allocated:
      // Must come before the refresh, since `end` clears the transactions and `refresh_pending`.
      // The zero lifetime asks the server to delete the allocation, and `Closed` is reported when
      // that request is answered or times out.
      impl_->end(TurnState::Closing);
      impl_->request_refresh(0, now);
      return;
    case TurnState::Closing:
    case TurnState::Closed:
      return;
    case TurnState::Idle:
    case TurnState::Allocating:
    case TurnState::Failed:
      // No releasing refresh is sent from these states, so the end is reported immediately.
      impl_->closed();
      return;
  }
}

// Returns true when the datagram was consumed, even if it was then dropped, and false when it is
// not for this client, so that the caller can offer it elsewhere.
bool TurnClient::handle_input(Instant now, const SocketAddr& from, std::span<const std::uint8_t> datagram) {
  if (from != impl_->config.server || datagram.empty()) return false;
  // The two top bits tell the formats apart: ChannelData starts with 01 and STUN with 00. A first
  // byte of 0x40 masks to 0x40 and goes to the channel path, while 0x01 masks to 0 and goes on to
  // the STUN check. The empty check above makes reading this byte valid.
  if ((datagram[0] & 0xC0) == 0x40) return impl_->on_channel_data(datagram);
  if (!stun::is_stun(datagram)) return false;
  auto m = stun::Message::decode(datagram);
  if (!m) return false;
  if (m->message_class() == stun::Class::Indication && m->method() == stun::kData) {
    impl_->on_data_indication(*m);
    return true;
  }
  if (!m->is_response()) return false;
  auto it = impl_->transactions.find(m->transaction_id());
  if (it == impl_->transactions.end()) return false;  // perhaps the ICE agent's own Binding
  // The response is dropped but the transaction stays, so it goes on retransmitting and can still
  // be answered.
  if (m->method() != it->second.base.method()) return true;
  // Answers to requests with credentials must prove they know them: a
  // success always, an error when it carries an integrity attribute (401
  // and 438 cannot).
  if (it->second.authenticated && impl_->key) {
    const bool success = m->message_class() == stun::Class::SuccessResponse;
    // A response that fails the check is ignored rather than failing the request, which leaves the
    // transaction waiting for a valid one.
    if ((success || m->has_integrity()) && !m->check_integrity(*impl_->key)) return true;
  }
  impl_->on_response(*m, now);
  return true;
}

void TurnClient::handle_timeout(Instant now) {
  Impl& s = *impl_;
  // Expired ids are collected first because `on_timeout` can insert into or clear the map, which
  // must not happen during the loop over it.
  std::vector<stun::TransactionId> expired;
  for (auto& [id, t] : s.transactions) {
    if (now < t.next_send) continue;
    if (t.sends >= s.config.max_sends) expired.push_back(id);
    else s.transmit(t, now);
  }
  for (const auto& id : expired) {
    auto it = s.transactions.find(id);
    // An earlier expiry in this loop may have ended the allocation and cleared the remaining
    // transactions.
    if (it == s.transactions.end()) continue;
    Impl::Transaction t = std::move(it->second);
    s.transactions.erase(it);
    s.on_timeout(std::move(t), now);
  }
  if (s.state != TurnState::Allocated) return;
  // Checked before the renewals below, so that nothing is renewed for an allocation that has
  // already lapsed. This also cuts short a refresh still in flight.
  if (now >= s.expires) {
    s.end(TurnState::Failed);
    s.events.push_back(turn_event::Lost{Error::ErrFailedToRefreshAllocation()});
    return;
  }
  // Asks for the configured lifetime again, not the one granted last time.
  if (!s.refresh_pending && now >= s.refresh_at)
    s.request_refresh(static_cast<std::uint32_t>(s.config.lifetime.count()), now);
  // The request functions write to the same map through `operator[]`, but the key exists already,
  // so nothing is inserted and the iteration stays valid.
  for (auto& [ip, p] : s.permissions)
    if (p.installed && !p.pending && now >= p.refresh_at) s.request_permission(ip, now);
  for (auto& [peer, c] : s.channels)
    if (c.bound && !c.pending && now >= c.refresh_at) s.request_channel(peer, c.number, now);
}

std::optional<TurnTransmit> TurnClient::poll_transmit() {
  if (impl_->transmits.empty()) return std::nullopt;
  TurnTransmit t = std::move(impl_->transmits.front());
  impl_->transmits.pop_front();
  return t;
}

std::optional<TurnEvent> TurnClient::poll_event() {
  if (impl_->events.empty()) return std::nullopt;
  TurnEvent e = std::move(impl_->events.front());
  impl_->events.pop_front();
  return e;
}

std::optional<Instant> TurnClient::poll_timeout() const { return impl_->next_deadline(); }

TurnState TurnClient::state() const { return impl_->state; }

std::optional<SocketAddr> TurnClient::relayed_address() const {
  // The stored address outlives the allocation inside `Impl`, so the state decides whether it may
  // be shown.
  if (impl_->state != TurnState::Allocated) return std::nullopt;
  return impl_->relayed;
}

const std::string& TurnClient::url() const { return impl_->config.url; }
const SocketAddr& TurnClient::server() const { return impl_->config.server; }

TurnStats TurnClient::stats() const {
  const Impl& s = *impl_;
  TurnStats out;
  out.url = s.config.url;
  out.state = s.state;
  if (s.state == TurnState::Allocated) {
    out.relayed = s.relayed;
    out.mapped = s.mapped;
    out.expires = s.expires;
  }
  // Counts confirmed entries only: a first request still pending is left out, while one being
  // renewed is included.
  out.permissions = static_cast<std::size_t>(
      std::count_if(s.permissions.begin(), s.permissions.end(), [](const auto& e) { return e.second.installed; }));
  out.channels = static_cast<std::size_t>(
      std::count_if(s.channels.begin(), s.channels.end(), [](const auto& e) { return e.second.bound; }));
  out.requests_sent = s.requests_sent;
  out.data_sent = s.data_sent;
  out.data_received = s.data_received;
  return out;
}

}  // namespace qs::ice
