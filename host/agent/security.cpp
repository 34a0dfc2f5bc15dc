// The signal key state: ticket check, sealing and opening.
#include "host/agent/signaling.h"

#include "transport/signaling/ticket.h"

namespace qs::host::agent {

// Admits viewers and keeps the keys and counters that each session's envelopes are sealed and
// opened with. For an unknown session id, `open` has `check_ticket` build a provisional Admission,
// which enters the two maps only after the envelope decrypts, names the same session and has its
// number accepted. From then on `seal` and `open` share the stored SessionKeys until `forget`
// removes them.
HostSecurity::HostSecurity(ByteView agent_token, std::string device_id)
    : ticket_cipher_(signaling::derive_ticket_key(signaling::ticket_key_context(), agent_token)), device_id_(std::move(device_id)) {}

void HostSecurity::forget(std::string_view session_id) {
  if (auto it = sessions_.find(session_id); it != sessions_.end()) sessions_.erase(it);
}

// The pointer refers into a map node: adding other sessions leaves it valid, `forget` of this id
// ends it.
SessionKeys* HostSecurity::session(std::string_view session_id) {
  auto it = sessions_.find(session_id);
  return it == sessions_.end() ? nullptr : &it->second;
}

Result<Admission> HostSecurity::check_ticket(const std::optional<std::string>& ticket,
                                             const std::string& session_id, std::uint64_t now) {
  auto opened = signaling::open_ticket(ticket_cipher_, signaling::ticket_public_key(), ticket);
  if (!opened) return fail(std::move(opened).error());
  // An entry whose expiry equals `now` stays, which matches the expiry test below. With expires_at
  // 1000, a replay at 1000 is still found here; at 1001 the entry goes, but the ticket has expired
  // too.
  std::erase_if(used_tickets_, [now](const auto& entry) { return entry.second < now; });
  if (used_tickets_.contains(opened->digest)) return fail("session ticket already used");
  if (used_tickets_.size() >= kMaxAdmissions || sessions_.size() >= kMaxAdmissions)
    return fail("too many session admissions");
  const signaling::Ticket& t = opened->ticket;
  if (t.v != 1 || t.device_id != device_id_ || t.session_id != session_id) return fail("ticket target mismatch");
  // The first test also protects the unsigned subtraction, which would wrap for an expiry before
  // `now`.
  if (t.expires_at < now || t.expires_at - now > signaling::kMaxTicketLifetimeSeconds) return fail("ticket expired");
  auto key = signaling::ticket_session_key(t);
  if (!key) return fail(std::move(key).error());
  return Admission{SessionKeys{signaling::Aes256Gcm(*key), {}, 0}, opened->digest, t.expires_at};
}

Result<protocol::JsonValue> seal(HostSecurity& security, const protocol::SignalMessage& message) {
  SessionKeys* keys = security.session(message.session_id());
  if (!keys) return fail("unknown session");
  if (message.from() != "host") return fail("invalid sender");
  // The first envelope gets number 1. A seal that fails uses up its number, so no number is sealed
  // twice under one key.
  const std::uint64_t seq = ++keys->sent;
  return signaling::seal_envelope(keys->cipher, message.session_id(), seq, message);
}

Result<protocol::SignalMessage> open(HostSecurity& security, const protocol::JsonValue& value, std::uint64_t now) {
  auto envelope = signaling::read_envelope(value);
  if (!envelope) return fail(std::move(envelope).error());

  std::optional<Admission> admission;
  SessionKeys* keys = security.session(envelope->session_id);
  if (!keys) {
    auto checked = security.check_ticket(envelope->ticket, envelope->session_id, now);
    if (!checked) return fail(std::move(checked).error());
    admission.emplace(std::move(*checked));
    // Points into the local admission, so each failure below leaves the maps without a trace of
    // this session.
    keys = &admission->keys;
  }

  auto payload = signaling::open_sealed(keys->cipher, *envelope);
  if (!payload) return fail(std::move(payload).error());
  const protocol::SignalMessage& message = payload->message;
  if (message.session_id() != envelope->session_id || message.from() != "viewer")
    return fail("signal identity mismatch");
  if (message.tag() != "hello" && keys->received.highest == 0) return fail("hello required");
  // Runs after decryption and the identity checks, so an envelope refused there does not use up a
  // number.
  if (auto fresh = keys->received.accept(payload->seq); !fresh) return fail(std::move(fresh).error());

  if (admission) {
    security.used_tickets_[admission->digest] = admission->expires_at;
    security.sessions_.emplace(envelope->session_id, std::move(admission->keys));
  }
  return std::move(payload->message);
}

}  // namespace qs::host::agent
