// Connectivity: pairing, paced and triggered checks, answering the peer's
// checks, nomination, role conflicts, peer-reflexive candidates, consent.
#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "transport/ice/agent_impl.h"

namespace qs::ice {

namespace {
constexpr std::string_view kLogTarget = "transport::ice";
// Retired entries count towards both caps, because the code compares them with the size of the
// whole list.
constexpr std::size_t kMaxRemoteCandidates = 256;
constexpr std::size_t kMaxPairs = 512;
// A consent check that got no answer is forgotten after this long.
constexpr auto kConsentAnswerWait = std::chrono::seconds(10);

}  // namespace

// Decides which local candidates send checks of their own. Reflexive ones are turned down because
// a check from their base leaves through the same socket, and relay_only leaves just the relayed
// ones.
bool Agent::Impl::pairable(const LocalCand& l) const {
  if (l.cand.type == CandidateType::Relayed) return true;
  return l.cand.type == CandidateType::Host && !cfg.relay_only;
}

// ---------------------------------------------------------------------------
// Candidates and pairs

std::optional<std::size_t> Agent::Impl::add_remote(Candidate c, Instant now) {
  // A retired entry with the same address is passed over, so an address that comes back after
  // retire_pairs and its kind gets a fresh entry, id and pairs.
  for (std::size_t i = 0; i < remotes.size(); ++i) {
    RemoteCand& r = remotes[i];
    if (r.retired || r.cand.address != c.address) continue;
    // Signalled after we learnt it from a check: take the signalled form.
    if (r.cand.type == CandidateType::PeerReflexive && c.type != CandidateType::PeerReflexive) {
      // The priority is left as it was, so it still agrees with the pair priorities already
      // computed from it. Pairs look the foundation up through their index, so the new one counts
      // at once.
      r.cand.type = c.type;
      r.cand.foundation = c.foundation;
      r.cand.related = c.related;
    }
    return i;
  }
  // Tested after the search for duplicates, so a known address is still accepted when the list is
  // full.
  if (remotes.size() >= kMaxRemoteCandidates) {
    QS_DEBUG(kLogTarget, "remote candidate {} left out: {} remote candidates already", c.address.to_string(),
             kMaxRemoteCandidates);
    return std::nullopt;
  }
  RemoteCand r;
  r.cand = std::move(c);
  r.id = fmt::format("R{}", remotes.size() + 1);
  remotes.push_back(std::move(r));
  // The candidate has to be stored first, because pair_remote and the pairs refer to it by index.
  pair_remote(remotes.size() - 1);
  arm_checks(now);
  return remotes.size() - 1;
}

// Skips retired pairs, so the same two candidates can be paired again for a new generation.
// Callers ask here before make_pair, which keeps live pairs unique.
std::optional<std::size_t> Agent::Impl::find_pair(std::size_t l, std::size_t r) const {
  for (std::size_t i = 0; i < pairs.size(); ++i)
    if (!pairs[i].retired && pairs[i].local == l && pairs[i].remote == r) return i;
  return std::nullopt;
}

// Tests neither for a duplicate nor for kMaxPairs; callers do both beforehand. It returns an index
// because push_back may move the pairs and leave references dangling.
std::size_t Agent::Impl::make_pair(std::size_t l, std::size_t r) {
  Pair p;
  p.local = l;
  p.remote = r;
  p.id = fmt::format("{}-{}", locals[l].id, remotes[r].id);
  const std::uint32_t lp = locals[l].cand.priority, rp = remotes[r].cand.priority;
  // The controlling side's priority goes first, so the value depends on the role and switch_role
  // has to recompute it.
  p.priority = controlling ? pair_priority(lp, rp) : pair_priority(rp, lp);
  p.generation = generation;
  // One pair per foundation starts waiting; the others wait for it.
  p.state = PairState::Waiting;
  // Both foundations must match. A live pair that has succeeded also freezes the newcomer, while a
  // failed one does not. next_pair_to_check falls back to frozen pairs when no waiting one is
  // left.
  for (const auto& q : pairs)
    if (!q.retired && q.state != PairState::Failed &&
        locals[q.local].cand.foundation == locals[l].cand.foundation &&
        remotes[q.remote].cand.foundation == remotes[r].cand.foundation)
      p.state = PairState::Frozen;
  pairs.push_back(std::move(p));
  return pairs.size() - 1;
}

void Agent::Impl::pair_remote(std::size_t r) {
  if (remotes[r].retired) return;
  // The cap is part of the loop condition because each make_pair adds an entry; a full list ends
  // the pairing without an error.
  for (std::size_t l = 0; l < locals.size() && pairs.size() < kMaxPairs; ++l)
    if (pairable(locals[l]) && locals[l].cand.address.is_ipv4() == remotes[r].cand.address.is_ipv4() &&
        !find_pair(l, r))
      make_pair(l, r);
}

// The counterpart of pair_remote for a local candidate that turns up when remotes may be known
// already, such as a relay allocation.
void Agent::Impl::pair_local(std::size_t l) {
  if (!pairable(locals[l])) return;
  for (std::size_t r = 0; r < remotes.size() && pairs.size() < kMaxPairs; ++r)
    if (!remotes[r].retired && locals[l].cand.address.is_ipv4() == remotes[r].cand.address.is_ipv4() &&
        !find_pair(l, r))
      make_pair(l, r);
}

void Agent::Impl::retire_pairs() {
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // Pairs are marked, not erased, because transactions and the selection hold indexes into the
    // list. The selected pair stays in use after this, for data and consent, until select replaces
    // it.
    pairs[i].retired = true;
    if (!(selected && *selected == i)) pairs[i].in_flight = false;
  }
  triggered.clear();
  // Checks in flight for retired pairs are answered or given up as usual;
  // their answers no longer change anything but their own pair.
}

// Returns our credentials first and the peer's second. A pair that has been selected uses the
// copies select stored in it, so its consent checks keep working after local and remote have
// changed for a restart.
std::pair<Credentials, Credentials> Agent::Impl::creds_for_pair(const Pair& p) const {
  if (p.local_creds && p.remote_creds) return {*p.local_creds, *p.remote_creds};
  return {local, remote.value_or(Credentials{})};
}

void Agent::Impl::arm_checks(Instant now) {
  // A deadline already set is kept, so a burst of new candidates cannot pull the next check
  // forward and break the pacing.
  if (!next_check) next_check = now;
}

// Puts the pair in the queue that next_pair_to_check empties first, once at most. Failed and
// frozen pairs become waiting, so run_nomination counts them as pending again; a succeeded pair
// keeps its state.
void Agent::Impl::trigger(std::size_t pi, Instant now) {
  if (std::find(triggered.begin(), triggered.end(), pi) == triggered.end()) triggered.push_back(pi);
  if (pairs[pi].state == PairState::Failed || pairs[pi].state == PairState::Frozen)
    pairs[pi].state = PairState::Waiting;
  arm_checks(now);
}

// Called after a successful check with that pair's foundations. Failed pairs are not revived here,
// as only the frozen state is changed.
void Agent::Impl::unfreeze_foundation(const std::string& lf, const std::string& rf) {
  for (auto& q : pairs)
    if (!q.retired && q.state == PairState::Frozen && locals[q.local].cand.foundation == lf &&
        remotes[q.remote].cand.foundation == rf)
      q.state = PairState::Waiting;
}

// Looks in the triggered queue, then among waiting pairs, then among frozen ones. An empty result
// makes run_checks clear its deadline.
std::optional<std::size_t> Agent::Impl::next_pair_to_check() {
  while (!triggered.empty()) {
    const std::size_t pi = triggered.front();
    triggered.pop_front();
    // An entry that is retired or already in flight is dropped from the queue; a running check
    // will settle its pair anyway.
    if (!pairs[pi].retired && !pairs[pi].in_flight) return pi;
  }
  // With a pair of this generation selected, only triggered checks go out.
  if (selected && !pairs[*selected].retired) return std::nullopt;
  std::optional<std::size_t> best;
  // State comes before priority: a waiting pair of priority 10 is taken before a frozen one of
  // priority 90. The comparison below is strict, so equal priorities go to the lower index.
  for (PairState wanted : {PairState::Waiting, PairState::Frozen}) {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const Pair& p = pairs[i];
      if (p.retired || p.in_flight || p.state != wanted) continue;
      if (!best || p.priority > pairs[*best].priority) best = i;
    }
    if (best) break;
  }
  if (best) pairs[*best].state = PairState::Waiting;
  return best;
}

// ---------------------------------------------------------------------------
// Outgoing checks

void Agent::Impl::send_check(Instant now, std::size_t pi, Transaction::Kind kind, bool use_candidate) {
  Pair& p = pairs[pi];
  const auto [lc, rc] = creds_for_pair(p);
  // Without the peer's ufrag no USERNAME can be formed. Returning here leaves the pair untouched
  // and not in flight.
  if (rc.ufrag.empty()) return;
  const LocalCand& l = locals[p.local];
  stun::Message req(stun::Class::Request, stun::kBinding);
  // The receiver's ufrag goes first, the mirror image of what on_request reads: if the peer's is P
  // and ours is Q, the text is "P:Q".
  req.add_text(stun::attr::kUsername, rc.ufrag + ":" + lc.ufrag);
  // This is the priority our address would have as a peer-reflexive candidate, since the peer may
  // first learn of it from this check. on_request uses the attribute in that way.
  req.add_u32(stun::attr::kPriority,
              candidate_priority(CandidateType::PeerReflexive, local_preference(l.cand.priority),
                                 l.cand.component));
  req.add_u64(controlling ? stun::attr::kIceControlling : stun::attr::kIceControlled, tie_breaker);
  if (use_candidate) req.add_flag(stun::attr::kUseCandidate);
  if (!cfg.software.empty()) req.add_text(stun::attr::kSoftware, cfg.software);

  Transaction t;
  t.kind = kind;
  // An index into pairs for checks and consent, but into queries for server transactions, so the
  // kind must be known before it is used.
  t.target = pi;
  t.socket = l.socket;
  t.destination = remotes[p.remote].cand.address;
  t.local = static_cast<int>(p.local);
  t.key = stun::short_term_key(rc.pwd);
  // Encoded once and kept, so a retransmission repeats the same bytes under the same transaction
  // id. The key is kept too, because on_response verifies the answer with it even if the
  // credentials have changed since.
  t.wire = req.encode(stun::Protection::integrity(t.key));
  t.use_candidate = use_candidate;
  // The role may switch before the answer arrives; on_check_answer compares this with the current
  // one.
  t.sent_controlling = controlling;
  t.first_sent = now;
  t.sends = 1;
  t.rto = cfg.initial_rto;
  // A consent check is not repeated, so its deadline is the moment it is forgotten, not the next
  // sending.
  t.next = kind == Transaction::Kind::Consent ? now + kConsentAnswerWait : now + t.rto;
  // These copies are needed because t is moved into the map before the transmission.
  const Bytes wire = t.wire;
  const SocketId sock = t.socket;
  const auto dest = t.destination;
  transactions.emplace(req.transaction_id(), std::move(t));

  ++p.stats.requests_sent;
  // Consent checks leave the pair's state and in_flight alone. A succeeded pair also keeps its
  // state during a nominating check, so losing that check does not make it invalid.
  if (kind == Transaction::Kind::Check) {
    p.in_flight = true;
    if (use_candidate) p.nominating = true;
    if (p.state != PairState::Succeeded) p.state = PairState::InProgress;
  }
  // Comes last because it may handle relayed data, which can add pairs and move the one p refers
  // to. The transaction is stored by then, so its answer would be found.
  transmit_from(static_cast<int>(p.local), sock, dest, wire, now);
}

// Sends at most one check per call. The next deadline counts from now, not from the missed one:
// with an interval of 50 ms, a check due at 100 and run at 130 puts the next at 180, so a late
// call causes no burst.
void Agent::Impl::run_checks(Instant now) {
  if (!next_check || now < *next_check) return;
  if (!remote) {
    next_check.reset();
    return;
  }
  auto pi = next_pair_to_check();
  if (!pi) {
    // Checking sleeps until arm_checks sets a new deadline, for instance when a candidate arrives
    // or a pair is triggered.
    next_check.reset();
    return;
  }
  send_check(now, *pi, Transaction::Kind::Check, false);
  next_check = now + cfg.check_interval;
}

void Agent::Impl::run_retransmissions(Instant now) {
  for (auto it = transactions.begin(); it != transactions.end();) {
    Transaction& t = it->second;
    if (t.next > now) {
      ++it;
      continue;
    }
    // The first sending is counted in sends, so a limit of 7 means one send, six repeats and a
    // last wait. Server queries also end once gather_timeout has passed.
    const bool give_up = t.kind == Transaction::Kind::Consent || t.sends >= cfg.max_check_sends ||
                         (t.kind == Transaction::Kind::Server && now - t.first_sent >= cfg.gather_timeout);
    if (give_up) {
      // Moved out before the erase because t refers to the map element, while its kind and target
      // are still needed.
      const Transaction gone = std::move(t);
      it = transactions.erase(it);
      if (gone.kind == Transaction::Kind::Server) {
        queries[gone.target].done = true;
        check_gathering_complete();
      } else if (gone.kind == Transaction::Kind::Check) {
        Pair& p = pairs[gone.target];
        p.in_flight = false;
        // With this cleared, run_nomination can try again after a nominating check was lost on a
        // pair that is still valid.
        p.nominating = false;
        if (p.state != PairState::Succeeded) p.state = PairState::Failed;
      }
      continue;
    }
    ++t.sends;
    // The wait doubles up to the cap: starting from 500 ms with a cap of 3 s, the waits are 0.5,
    // 1, 2, 3 and 3 s.
    t.rto = std::min(t.rto * 2, cfg.max_rto);
    t.next = now + t.rto;
    // Cuts the last wait to the gather deadline: with a timeout of 10 s, a repeat at 9 s is given
    // up at 10 s even if its wait is 3 s.
    if (t.kind == Transaction::Kind::Server) t.next = std::min(t.next, t.first_sent + cfg.gather_timeout);
    if (t.kind == Transaction::Kind::Check) ++pairs[t.target].stats.requests_sent;
    const Bytes wire = t.wire;
    const int from_local = t.local;
    const SocketId sock = t.socket;
    const auto dest = t.destination;
    ++it;  // transmit_from may answer relayed data and add transactions
    transmit_from(from_local, sock, dest, wire, now);
  }
}

// Regular nomination: the best valid pair, once nothing better is pending
// or the nomination delay since the first valid pair has passed.
void Agent::Impl::run_nomination(Instant now) {
  if (!controlling || !remote) return;
  if (selected && !pairs[*selected].retired) return;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const Pair& p = pairs[i];
    if (p.retired) continue;
    // Returns instead of skipping the pair, so that no second nomination starts while one is under
    // way.
    if (p.nominating || p.nominated) return;
    if (p.state == PairState::Succeeded && (!best || p.priority > pairs[*best].priority)) best = i;
  }
  if (!best) return;
  bool better_pending = false;
  // If the best valid pair has priority 50 and one of 80 is still in progress, nomination holds
  // back until that one settles or the delay runs out. Failed pairs do not hold it up.
  for (const auto& p : pairs)
    if (!p.retired && p.priority > pairs[*best].priority &&
        (p.state == PairState::Waiting || p.state == PairState::InProgress || p.state == PairState::Frozen))
      better_pending = true;
  if (better_pending && first_valid && now < *first_valid + cfg.nomination_delay) return;
  // Repeats the check on a pair already known to work, now with the nomination flag. It marks the
  // pair as nominating; on_check_answer selects it when the answer is a success.
  send_check(now, *best, Transaction::Kind::Check, true);
}

void Agent::Impl::run_consent(Instant now) {
  // A retired pair is not excluded, so the old path keeps its consent during a restart until a new
  // pair is selected.
  if (!selected) return;
  Pair& p = pairs[*selected];
  if (p.next_consent && now >= *p.next_consent) {
    // Set before the answer is known, so a lost consent check does not stop the following ones.
    p.next_consent = now + jitter(cfg.consent_interval);
    send_check(now, *selected, Transaction::Kind::Consent, false);
  }
}

// The peer saw our check come from `mapped`: a server-reflexive candidate
// of the same socket, or a new peer-reflexive one (kept, not announced).
void Agent::Impl::note_seen_local(std::size_t pi, const transport::SocketAddr& mapped) {
  const std::size_t base = pairs[pi].local;
  // Relayed candidates are left out because they share the socket but are reached through the
  // relay. seen_local changes what select reports; checks still go out from the pair's local.
  for (std::size_t i = 0; i < locals.size(); ++i)
    if (locals[i].socket == locals[base].socket && locals[i].relay < 0 && locals[i].cand.address == mapped) {
      pairs[pi].seen_local = i;
      return;
    }
  Candidate c;
  c.type = CandidateType::PeerReflexive;
  c.address = mapped;
  c.related = locals[base].cand.address;
  c.priority = candidate_priority(CandidateType::PeerReflexive, local_preference(locals[base].cand.priority));
  c.foundation = make_foundation(CandidateType::PeerReflexive, locals[base].cand.address.ip(), "");
  const SocketId sock = locals[base].socket;
  // The socket was copied first because add_local may move the locals. The new entry needs no
  // pairs, since checks already leave from its base.
  pairs[pi].seen_local = add_local(std::move(c), sock, {}, -1);
}

// A current pair gives way if it is retired, of an older generation or of lower priority. With
// equal generation and priority the current one stays, which avoids needless changes.
void Agent::Impl::select(std::size_t pi, Instant now) {
  Pair& p = pairs[pi];
  if (selected) {
    if (*selected == pi) return;
    const Pair& cur = pairs[*selected];
    const bool better = cur.retired || p.generation > cur.generation || p.priority > cur.priority;
    if (!better) return;
  }
  selected = pi;
  // Fixes the credentials in the pair for creds_for_pair, so later changes to local and remote do
  // not affect its consent checks.
  p.local_creds = local;
  p.remote_creds = remote;
  prev_local.reset();  // the old generation's pair is no longer used
  if (!p.last_received) p.last_received = now;
  p.consent_ok = now;
  p.next_consent = now + jitter(cfg.consent_interval);
  emit(event::SelectedPair{locals[p.seen_local.value_or(p.local)].cand, remotes[p.remote].cand});
  set_state(State::Connected);
}

void Agent::Impl::switch_role(bool to_controlling) {
  if (controlling == to_controlling) return;
  controlling = to_controlling;
  // All pairs are recomputed because the order of the arguments follows the role: local 200 and
  // remote 100 go in as (200, 100) when controlling and as (100, 200) otherwise.
  for (auto& p : pairs) {
    const std::uint32_t lp = locals[p.local].cand.priority, rp = remotes[p.remote].cand.priority;
    p.priority = controlling ? pair_priority(lp, rp) : pair_priority(rp, lp);
  }
  emit(event::RoleChanged{controlling});
}

// ---------------------------------------------------------------------------
// Incoming datagrams

void Agent::Impl::on_datagram(Instant now, int hint, SocketId sock, const transport::SocketAddr& from,
                              ByteView datagram) {
  // A hint of zero or more is the index of the local candidate whose relay delivered the data, so
  // it is not offered to the relays again. A datagram that no relay client takes goes on as direct
  // traffic.
  if (hint < 0) {
    for (std::size_t r = 0; r < relays.size(); ++r)
      if (relays[r].socket == sock && relays[r].server.address == from &&
          relays[r].client->handle_input(now, from, datagram)) {
        pump_relay(r, now);
        return;
      }
  }
  // The pair this datagram arrived on, if any (the selected one first).
  auto arrival_pair = [&]() -> std::optional<std::size_t> {
    auto matches = [&](const Pair& p) {
      const LocalCand& l = locals[p.local];
      // A relayed candidate has the same socket as its host, so the relay test keeps direct
      // traffic from matching a relayed pair.
      const bool same_local = hint >= 0 ? static_cast<int>(p.local) == hint : (l.socket == sock && l.relay < 0);
      return same_local && remotes[p.remote].cand.address == from;
    };
    // The retired mark is not tested here, so data on the old path still gets through during a
    // restart.
    if (selected && matches(pairs[*selected])) return selected;
    for (std::size_t i = 0; i < pairs.size(); ++i)
      if (!pairs[i].retired && matches(pairs[i])) return i;
    return std::nullopt;
  };

  if (stun::is_stun(datagram)) {
    auto msg = stun::Message::decode(datagram);
    if (!msg) return;
    if (msg->has_fingerprint() && !msg->check_fingerprint()) return;
    if (msg->is_request()) {
      int li = hint;
      // A direct request is credited to the host candidate of this socket with the sender's
      // address family; without one it goes unanswered.
      if (li < 0) {
        for (std::size_t i = 0; i < locals.size(); ++i)
          if (locals[i].socket == sock && locals[i].cand.type == CandidateType::Host &&
              locals[i].cand.address.is_ipv4() == from.is_ipv4()) {
            li = static_cast<int>(i);
            break;
          }
      }
      if (li >= 0) on_request(now, li, from, *msg);
    } else if (msg->is_response()) {
      on_response(now, sock, from, *msg);
    } else if (auto pi = arrival_pair()) {
      pairs[*pi].last_received = now;  // an indication keeps the path alive
    }
    return;
  }
  auto pi = arrival_pair();
  if (!pi) return;  // not from a candidate we know: dropped
  // The pair need be neither valid nor selected for its data to be delivered.
  Pair& p = pairs[*pi];
  p.last_received = now;
  p.stats.bytes_received += datagram.size();
  emit(event::Data{Bytes(datagram.begin(), datagram.end())});
}

void Agent::Impl::send_answer(Instant now, int li, const transport::SocketAddr& to, const stun::Message& answer,
                              const Bytes* key) {
  // Without a key the answer has just a fingerprint, which is used where the request has not
  // proved that it knows one of our passwords.
  const Bytes wire = answer.encode(key ? stun::Protection::integrity(*key) : stun::Protection::fingerprint_only());
  transmit_from(li, locals[static_cast<std::size_t>(li)].socket, to, wire, now);
}

void Agent::Impl::on_request(Instant now, int li, const transport::SocketAddr& from, const stun::Message& msg) {
  // Roles, candidates and pairs are touched after the integrity check has passed, so a request
  // that fails it changes none of them.
  if (msg.method() != stun::kBinding) return;
  auto reply_error = [&](int code, const Bytes* key) {
    stun::Message err(stun::Class::ErrorResponse, stun::kBinding, msg.transaction_id());
    err.add_error_code(code);
    send_answer(now, li, from, err, key);
  };
  // USERNAME is "<our ufrag>:<their ufrag>"; our ufrag picks the password.
  auto user = msg.text(stun::attr::kUsername);
  if (!user || !msg.has_integrity()) return reply_error(stun::code::kBadRequest, nullptr);
  const auto colon = user->find(':');
  // Without a colon this takes the whole text; the npos test further down then refuses the request
  // even if the ufrag is known.
  const std::string ours = user->substr(0, colon);
  bool old_generation = false;
  Bytes key;
  if (ours == local.ufrag) {
    key = stun::short_term_key(local.pwd);
  } else if (prev_local && ours == prev_local->ufrag) {
    key = stun::short_term_key(prev_local->pwd);
    old_generation = true;
  } else {
    return reply_error(stun::code::kUnauthorized, nullptr);
  }
  if (colon == std::string::npos || !msg.check_integrity(key)) return reply_error(stun::code::kUnauthorized, nullptr);
  if (auto unknown = msg.unknown_required(); !unknown.empty()) {
    stun::Message err(stun::Class::ErrorResponse, stun::kBinding, msg.transaction_id());
    err.add_error_code(stun::code::kUnknownAttribute).add_unknown_attributes(unknown);
    return send_answer(now, li, from, err, &key);
  }
  auto prio = msg.u32(stun::attr::kPriority);
  if (!prio || *prio == 0) return reply_error(stun::code::kBadRequest, &key);

  // Role conflicts: the larger tie-breaker controls.
  if (controlling && msg.has(stun::attr::kIceControlling)) {
    auto theirs = msg.u64(stun::attr::kIceControlling);
    if (!theirs) return reply_error(stun::code::kBadRequest, &key);
    // We keep control if our tie-breaker is at least theirs, and the error tells the peer to
    // switch. With ours 9 and theirs 5 the error goes back; with ours 3 we yield and handle the
    // request as usual.
    if (tie_breaker >= *theirs) return reply_error(stun::code::kRoleConflict, &key);
    switch_role(false);
  } else if (!controlling && msg.has(stun::attr::kIceControlled)) {
    auto theirs = msg.u64(stun::attr::kIceControlled);
    if (!theirs) return reply_error(stun::code::kBadRequest, &key);
    if (tie_breaker >= *theirs) {
      switch_role(true);
    } else {
      return reply_error(stun::code::kRoleConflict, &key);
    }
  }

  stun::Message ok(stun::Class::SuccessResponse, stun::kBinding, msg.transaction_id());
  ok.add_xor_address(stun::attr::kXorMappedAddress, from);
  send_answer(now, li, from, ok, &key);

  const auto l = static_cast<std::size_t>(li);
  if (old_generation) {
    // A consent check of the pair the restart has not replaced yet.
    if (selected && pairs[*selected].local == l && remotes[pairs[*selected].remote].cand.address == from) {
      pairs[*selected].last_received = now;
      ++pairs[*selected].stats.requests_received;
    }
    // Requests of the old generation add no candidates and trigger nothing, so they cannot mix
    // into the new one.
    return;
  }

  Candidate prflx;
  prflx.type = CandidateType::PeerReflexive;
  prflx.address = from;
  prflx.priority = *prio;
  prflx.foundation = make_foundation(CandidateType::PeerReflexive, from.ip(), "");
  // A check from an address the full list cannot take is answered but
  // paired with nothing.
  const std::optional<std::size_t> added = add_remote(std::move(prflx), now);
  if (!added) return;
  const std::size_t r = *added;
  if (remotes[r].retired || !pairable(locals[l])) return;
  auto pi = find_pair(l, r);
  if (!pi) {
    if (pairs.size() >= kMaxPairs) return;
    pi = make_pair(l, r);
  }
  // Taken after make_pair, which may move the pairs.
  Pair& p = pairs[*pi];
  p.last_received = now;
  ++p.stats.requests_received;
  if (!controlling && msg.has(stun::attr::kUseCandidate)) {
    // Remembered because the nomination may come before our own check has succeeded;
    // on_check_answer then selects the pair.
    p.remote_nominated = true;
    if (p.state == PairState::Succeeded) {
      p.nominated = true;
      select(*pi, now);
    }
  }
  if (p.state != PairState::Succeeded && !p.in_flight) trigger(*pi, now);
}

void Agent::Impl::on_response(Instant now, SocketId sock, const transport::SocketAddr& from,
                              const stun::Message& msg) {
  auto it = transactions.find(msg.transaction_id());
  if (it == transactions.end() || it->second.socket != sock) return;
  if (it->second.kind == Transaction::Kind::Server) {
    // An answer from another address leaves the query in place, still being repeated.
    if (from != it->second.destination) return;
    const std::size_t q = it->second.target;
    transactions.erase(it);
    on_server_answer(q, msg);
    return;
  }
  // Answers that fail the integrity check are ignored, as forgeries.
  if (!it->second.key.empty() && !msg.check_integrity(it->second.key)) return;
  // Removed at this point and not earlier, so an ignored answer does not stop the retransmissions.
  const Transaction t = std::move(it->second);
  transactions.erase(it);
  on_check_answer(now, t, from, msg);
}

void Agent::Impl::on_check_answer(Instant now, const Transaction& t, const transport::SocketAddr& from,
                                  const stun::Message& msg) {
  const std::size_t pi = t.target;
  Pair& p = pairs[pi];
  const bool check = t.kind == Transaction::Kind::Check;
  if (check) {
    p.in_flight = false;
    if (t.use_candidate) p.nominating = false;
  }
  if (from != t.destination) {  // not symmetric
    if (check && p.state != PairState::Succeeded) p.state = PairState::Failed;
    return;
  }
  if (msg.message_class() == stun::Class::ErrorResponse) {
    auto code = msg.error_code();
    if (code && code->code == stun::code::kRoleConflict) {
      // Switches just if the role is still the one the request was sent with. If two checks sent
      // as controlling are both refused, the first answer switches and the second must not switch
      // back.
      if (t.sent_controlling == controlling) switch_role(!controlling);
      if (!p.retired) trigger(pi, now);
    } else if (check && p.state != PairState::Succeeded) {
      p.state = PairState::Failed;
    }
    return;
  }
  ++p.stats.responses_received;
  // After a repeat it is unclear which sending was answered, so the time would be no true sample.
  if (t.sends == 1) {
    const Duration rtt = now - t.first_sent;
    p.stats.current_rtt = rtt;
    p.stats.total_rtt += rtt;
    ++p.stats.rtt_samples;
  }
  p.last_received = now;
  p.consent_ok = now;
  // A consent answer has done its work here: it validates and nominates nothing.
  if (!check) return;

  // A relayed local is left out because its address belongs to the relay, not to our socket.
  if (auto mapped = msg.xor_address(stun::attr::kXorMappedAddress);
      mapped && *mapped != locals[p.local].cand.address && locals[p.local].relay < 0)
    note_seen_local(pi, *mapped);

  const bool newly_valid = p.state != PairState::Succeeded;
  p.state = PairState::Succeeded;
  // Starts the delay run_nomination waits for; a late answer for a retired pair must not start it.
  if (newly_valid && !p.retired && !first_valid) first_valid = now;
  unfreeze_foundation(locals[p.local].cand.foundation, remotes[p.remote].cand.foundation);
  // A late success of a retired pair may still unfreeze others, but must not be selected.
  if (p.retired) return;
  if (t.use_candidate || (!controlling && p.remote_nominated)) {
    p.nominated = true;
    select(pi, now);
  }
}

}  // namespace qs::ice
