// The ICE agent's public surface: credentials, states and their timers, the
// output queue with the next deadline, sending on the selected pair, stats.
#include <algorithm>

#include <fmt/format.h>

#include "base/byte_order.h"
#include "base/random.h"
#include "transport/ice/agent_impl.h"
#include "transport/util.h"

namespace qs::ice {

using error::Error;

namespace {
// 8 characters (48 bits) of user fragment, 24 (144 bits) of password.
constexpr std::size_t kUfragLength = 8;
constexpr std::size_t kPwdLength = 24;

Credentials fresh_credentials() {
  return Credentials{random_text(kUfragLength, kIceCharacters), random_text(kPwdLength, kIceCharacters)};
}

// Falls back to std::random_device, one byte per call, when fill_random fails, so the constructor
// has a tie-breaker either way.
std::uint64_t random_u64() {
  std::array<std::uint8_t, 8> b{};
  if (!fill_random(b)) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<std::uint8_t>(rd());
  }
  return big_endian::get64(b, 0);
}

// Lowers `acc` to `t` when `t` is sooner. An empty `acc` means no deadline yet, and an empty `t`
// leaves it as it is.
template <class T>
void earliest(std::optional<Instant>& acc, const std::optional<T>& t) {
  if (t && (!acc || *t < *acc)) acc = *t;
}
void earliest(std::optional<Instant>& acc, Instant t) {
  if (!acc || t < *acc) acc = t;
}
}  // namespace

std::string_view to_string(State state) {
  switch (state) {
    case State::New: return "new";
    case State::Checking: return "checking";
    case State::Connected: return "connected";
    case State::Disconnected: return "disconnected";
    case State::Failed: return "failed";
    case State::Closed: return "closed";
  }
  return "new";
}

std::string_view to_string(PairState state) {
  switch (state) {
    case PairState::Frozen: return "frozen";
    case PairState::Waiting: return "waiting";
    case PairState::InProgress: return "in-progress";
    case PairState::Succeeded: return "succeeded";
    case PairState::Failed: return "failed";
  }
  return "frozen";
}

// The pointer leads into this Stats object's own vector, so it lasts only as long as that object
// and its `pairs` stay unchanged. Null when no pair was selected.
const PairStats* Stats::selected_pair() const {
  if (!selected_pair_id) return nullptr;
  for (const auto& p : pairs)
    if (p.id == *selected_pair_id) return &p;
  return nullptr;
}

const CandidateStats* Stats::candidate(const std::string& id) const {
  for (const auto* list : {&local_candidates, &remote_candidates})
    for (const auto& c : *list)
      if (c.id == id) return &c;
  return nullptr;
}

Agent::Impl::Impl(AgentConfig c, SocketBinder& b) : cfg(std::move(c)), binder(b) {
  controlling = cfg.controlling;
  tie_breaker = cfg.tie_breaker ? *cfg.tie_breaker : random_u64();
  // Folds both 32-bit halves of the tie-breaker into the seed, so a configured tie-breaker also
  // makes the jitter sequence repeatable.
  rng.seed(static_cast<std::uint32_t>(tie_breaker ^ (tie_breaker >> 32)));
  local = fresh_credentials();
  // Each half is overridden on its own: a config with only a ufrag keeps the random password.
  if (!cfg.ufrag.empty()) local.ufrag = cfg.ufrag;
  if (!cfg.pwd.empty()) local.pwd = cfg.pwd;
  if (cfg.failed_after < std::chrono::seconds(25)) cfg.failed_after = std::chrono::seconds(25);
}

// Scales by a whole percentage from 80 to 120, so 1500 ms becomes something between 1200 and 1800
// ms.
Duration Agent::Impl::jitter(Duration d) {
  std::uniform_int_distribution<int> pct(80, 120);
  return d * pct(rng) / 100;
}

const BoundSocket* Agent::Impl::socket(SocketId id) const {
  for (const auto& s : sockets)
    if (s.id == id) return &s;
  return nullptr;
}

// Emits an event only on a real change, which lets update_state() run after each datagram and
// timeout without flooding the output queue.
void Agent::Impl::set_state(State s) {
  if (state == s) return;
  state = s;
  emit(event::StateChanged{s});
}

// Sends through a TURN relay when the local candidate belongs to one, otherwise queues a Transmit
// for the socket. A negative `local_index` means no local candidate is known and takes the direct
// way.
void Agent::Impl::transmit_from(int local_index, SocketId sock, const transport::SocketAddr& to, Bytes payload,
                                Instant now) {
  if (local_index >= 0 && locals[static_cast<std::size_t>(local_index)].relay >= 0) {
    const auto r = static_cast<std::size_t>(locals[static_cast<std::size_t>(local_index)].relay);
    // The relay needs a permission for the peer's IP address before it passes traffic, so this
    // comes ahead of the send.
    relays[r].client->create_permission(to.ip(), now);
    (void)relays[r].client->send(to, payload, now);
    drain_relay(r);
    return;
  }
  const BoundSocket* s = socket(sock);
  out.emplace_back(Transmit{sock, s ? s->local : transport::SocketAddr(), to, std::move(payload)});
}

// The state follows the selected pair: connected while it hears from the
// peer, disconnected after `disconnected_after` of silence, failed when its
// consent expires or, without any selected pair, `failed_after` after the
// checks began.
void Agent::Impl::update_state(Instant now) {
  if (state == State::Closed) return;
  if (selected) {
    Pair& p = pairs[*selected];
    // Consent is tested before silence because it overrides it: with the defaults, 30 s without
    // consent fails the agent even if datagrams still arrive. Dropping the selection makes send()
    // refuse data from here on.
    if (p.consent_ok && now - *p.consent_ok >= cfg.failed_after) {
      selected.reset();
      set_state(State::Failed);
      return;
    }
    // A selected pair that has not received anything yet counts as silent.
    const bool silent = !p.last_received || now - *p.last_received >= cfg.disconnected_after;
    set_state(silent ? State::Disconnected : State::Connected);
    return;
  }
  // Without a selected pair, Failed is final as far as this method goes; restart() leaves it by
  // setting the state itself.
  if (state == State::Failed) return;
  if (checking_since && now - *checking_since >= cfg.failed_after) {
    set_state(State::Failed);
    return;
  }
  if (remote) set_state(State::Checking);
}

// Gathers the soonest of all pending timers: checks, retransmissions, relays, nomination, consent
// and the state changes of update_state(). The conditions must match those under which the timers
// act, since a deadline that stays in the past would wake the caller again and again. The result
// may already have passed.
std::optional<Instant> Agent::Impl::next_deadline() const {
  if (state == State::Closed) return std::nullopt;
  std::optional<Instant> at;
  earliest(at, next_check);
  for (const auto& [id, t] : transactions) earliest(at, t.next);
  for (const auto& r : relays) earliest(at, r.client->poll_timeout());
  // The nomination delay counts only until a live pair of the current generation is nominated or
  // being nominated; pairs of before a restart do not stop it.
  if (controlling && first_valid) {
    bool nominated_now = false;
    for (const auto& p : pairs)
      if (!p.retired && p.generation == generation && (p.nominated || p.nominating)) nominated_now = true;
    if (!nominated_now) earliest(at, *first_valid + cfg.nomination_delay);
  }
  if (selected) {
    const Pair& p = pairs[*selected];
    earliest(at, p.next_consent);
    if (p.consent_ok) earliest(at, *p.consent_ok + cfg.failed_after);
    // Only while Connected: once the agent is Disconnected this instant has passed, and offering
    // it again would make the caller spin.
    if (state == State::Connected && p.last_received) earliest(at, *p.last_received + cfg.disconnected_after);
  } else if (checking_since && state != State::Failed) {
    earliest(at, *checking_since + cfg.failed_after);
  }
  return at;
}

Agent::Agent(AgentConfig config, SocketBinder& binder)
    : impl_(std::make_unique<Impl>(std::move(config), binder)) {}

// The sockets go back to the binder here and not in close(), so output still queued at close() can
// be sent before the agent is destroyed.
Agent::~Agent() {
  if (impl_) {
    for (const auto& s : impl_->sockets) impl_->binder.close(s.id);
  }
}

const Credentials& Agent::local_credentials() const { return impl_->local; }
bool Agent::controlling() const { return impl_->controlling; }
State Agent::state() const { return impl_->state; }

error::Result<void> Agent::gather(Instant now) { return impl_->gather(now); }

error::Result<void> Agent::set_remote_credentials(Credentials remote, Instant now) {
  auto& m = *impl_;
  if (m.state == State::Closed) return Unexpected(Error::ErrAgentClosed());
  if (remote.ufrag.empty()) return Unexpected(Error::ErrRemoteUfragEmpty());
  if (remote.pwd.empty()) return Unexpected(Error::ErrRemotePwdEmpty());
  // Signalling the same credentials twice must not look like a restart, which would retire working
  // candidates.
  if (m.remote && *m.remote == remote) return {};
  const bool changed = m.remote.has_value();
  m.remote = std::move(remote);
  if (changed) {
    // The peer restarted: its candidates of before are gone.
    ++m.generation;
    // Remotes are marked and not erased because pairs refer to them by index, and the selected
    // pair still needs its address.
    for (auto& r : m.remotes) r.retired = true;
    m.retire_pairs();
    m.first_valid.reset();
    m.remote_end_of_candidates = false;
  }
  if (!m.checking_since || m.state == State::Failed) m.checking_since = now;
  m.update_state(now);
  m.arm_checks(now);
  return {};
}

// Takes UDP candidates of component 1 only. One with an address is paired at once; one with a
// hostname waits in `unresolved` until resolved() is called.
error::Result<void> Agent::add_remote_candidate(const Candidate& candidate, Instant now) {
  auto& m = *impl_;
  if (m.state == State::Closed) return Unexpected(Error::ErrAgentClosed());
  if (!candidate.is_udp()) return Unexpected(Error::ErrProtoType());
  if (candidate.component != 1) return Unexpected(Error::ErrParseComponent());
  // A new name beyond 64 waiting ones is dropped and still reported as success; further candidates
  // for a name already waiting are accepted up to 16.
  if (!candidate.is_resolved()) {
    // Names to resolve are bounded as remote candidates are.
    if (!m.unresolved.count(candidate.hostname) && m.unresolved.size() >= 64) return {};
    auto& waiting = m.unresolved[candidate.hostname];
    // An empty list means the name was just added, so three candidates sharing one name lead to a
    // single ResolveHostname event.
    if (waiting.empty()) m.emit(event::ResolveHostname{candidate.hostname});
    if (waiting.size() < 16) waiting.push_back(candidate);
    return {};
  }
  m.add_remote(candidate, now);
  return {};
}

error::Result<void> Agent::add_remote_candidate(std::string_view line, Instant now) {
  auto c = Candidate::parse(line);
  if (!c) return Unexpected(c.error());
  return add_remote_candidate(*c, now);
}

// Only sets a flag; new peer credentials clear it again, since they bring a new set of candidates.
void Agent::end_of_remote_candidates(Instant) { impl_->remote_end_of_candidates = true; }

void Agent::resolved(const std::string& hostname, std::optional<transport::IpAddr> ip, Instant now) {
  auto& m = *impl_;
  auto it = m.unresolved.find(hostname);
  if (it == m.unresolved.end()) return;
  // The list is taken out before it is used, so a second answer for the same name finds nothing,
  // and a later candidate with that name asks for a new lookup.
  auto list = std::move(it->second);
  m.unresolved.erase(it);
  if (!ip || m.state == State::Closed) return;
  for (auto& c : list) {
    // Only the address was missing; the port is the one the candidate was signalled with. Clearing
    // the hostname makes stats() report the IP address.
    c.address = transport::SocketAddr(*ip, c.address.port());
    c.hostname.clear();
    m.add_remote(c, now);
  }
}

// Replaces the local credentials and starts a new generation of pairs. `selected` is left alone,
// so send() keeps working during the restart. On a closed agent nothing changes and the present
// credentials are returned.
Credentials Agent::restart(Instant now) {
  auto& m = *impl_;
  if (m.state == State::Closed) return m.local;
  m.prev_local = m.local;
  m.local = fresh_credentials();
  ++m.generation;
  m.retire_pairs();
  m.first_valid.reset();
  m.gathering_complete_sent = false;
  // Pair again with what the peer has given so far; its restart (new
  // credentials) retires those candidates in turn.
  for (std::size_t r = 0; r < m.remotes.size(); ++r)
    if (!m.remotes[r].retired) m.pair_remote(r);
  m.announce_all();
  m.check_gathering_complete();
  // update_state() does not leave Failed by itself without a selected pair, so it is done here.
  // The clock must start anew too, or the old `checking_since` would fail the agent again at the
  // next update.
  if (m.state == State::Failed) {
    m.checking_since = now;
    m.set_state(m.remote ? State::Checking : State::New);
  }
  m.arm_checks(now);
  return m.local;
}

void Agent::handle_input(Instant now, SocketId socket, const transport::SocketAddr& from, ByteView datagram) {
  auto& m = *impl_;
  if (m.state == State::Closed) return;
  m.on_datagram(now, -1, socket, from, datagram);
  // Evaluated right after the datagram, so a state change it causes does not wait for the next
  // timeout.
  m.update_state(now);
}

// Runs whatever is due. The relays go first, and update_state() last, so that it judges the pairs
// as the steps before it left them.
void Agent::handle_timeout(Instant now) {
  auto& m = *impl_;
  if (m.state == State::Closed) return;
  for (std::size_t r = 0; r < m.relays.size(); ++r) {
    m.relays[r].client->handle_timeout(now);
    m.pump_relay(r, now);
  }
  m.run_retransmissions(now);
  m.run_checks(now);
  m.run_nomination(now);
  m.run_consent(now);
  m.update_state(now);
}

// Queued datagrams and events come before any Timeout, so a Timeout means the queue is empty. It
// is not consumed: the same one comes back on each call until the deadline moves, so the caller
// has to stop polling on it and wait. Nothing is returned once a closed agent's queue is drained.
std::optional<Output> Agent::poll_output() {
  auto& m = *impl_;
  if (!m.out.empty()) {
    Output o = std::move(m.out.front());
    m.out.pop_front();
    return o;
  }
  if (auto at = m.next_deadline()) return Timeout{*at};
  return std::nullopt;
}

// Needs a selected pair, not the Connected state, so data still goes out while Disconnected.
// Success means the data was handed on for sending, not that it arrived.
error::Result<void> Agent::send(Instant now, ByteView data) {
  auto& m = *impl_;
  if (m.state == State::Closed) return Unexpected(Error::ErrAgentClosed());
  if (!m.selected) return Unexpected(Error::ErrNoCandidatePairs());
  Pair& p = m.pairs[*m.selected];
  const LocalCand& l = m.locals[p.local];
  p.stats.bytes_sent += data.size();
  m.transmit_from(static_cast<int>(p.local), l.socket, m.remotes[p.remote].cand.address,
                  Bytes(data.begin(), data.end()), now);
  return {};
}

void Agent::close(Instant now) {
  auto& m = *impl_;
  if (m.state == State::Closed) return;
  // The relay clients are closed and pumped while the agent is still open, so that their last
  // messages can be queued. The caller should go on polling after close() to send them and to get
  // the final StateChanged event.
  for (std::size_t r = 0; r < m.relays.size(); ++r) {
    m.relays[r].client->close(now);
    m.pump_relay(r, now);
  }
  m.transactions.clear();
  m.selected.reset();
  m.next_check.reset();
  m.set_state(State::Closed);
}

Stats Agent::stats() const {
  const auto& m = *impl_;
  Stats s;
  s.state = m.state;
  s.controlling = m.controlling;
  // A candidate that still has a hostname is reported by that name, not by an address.
  auto describe = [](const Candidate& c, const std::string& id, bool remote, const std::string& url) {
    CandidateStats cs;
    cs.id = id;
    cs.remote = remote;
    cs.type = c.type;
    cs.address = c.hostname.empty() ? c.address.ip().to_string() : c.hostname;
    cs.port = c.address.port();
    cs.protocol = c.transport;
    cs.priority = c.priority;
    cs.url = url;
    return cs;
  };
  for (const auto& l : m.locals) s.local_candidates.push_back(describe(l.cand, l.id, false, l.url));
  for (const auto& r : m.remotes) s.remote_candidates.push_back(describe(r.cand, r.id, true, {}));
  for (std::size_t i = 0; i < m.pairs.size(); ++i) {
    PairStats ps = m.pairs[i].stats;
    ps.id = m.pairs[i].id;
    // The local candidate reported is `seen_local` when that is set, while send() keeps using
    // `local`, so the two can differ for one pair.
    ps.local_id = m.locals[m.pairs[i].seen_local.value_or(m.pairs[i].local)].id;
    ps.remote_id = m.remotes[m.pairs[i].remote].id;
    ps.state = m.pairs[i].state;
    ps.nominated = m.pairs[i].nominated;
    ps.priority = m.pairs[i].priority;
    ps.selected = m.selected && *m.selected == i;
    if (ps.selected) s.selected_pair_id = ps.id;
    s.pairs.push_back(std::move(ps));
  }
  return s;
}

}  // namespace qs::ice
