/*
 * Turns the viewer's signalling messages into sealed envelopes and the host's envelopes back into
 * messages. create checks the decoded key before it builds the state that seal and open work on:
 * one cipher, the session id and the ticket. Outgoing numbers come from the process-wide counter,
 * incoming ones are judged by this object's own replay window.
 */
#include "viewer/connect/security.h"

#include <cstring>

#include "base/encoding.h"

namespace qs::viewer {

namespace signal {
std::atomic<std::uint64_t> SENT{0};
}  // namespace signal

using protocol::JsonValue;
using protocol::SignalMessage;

Result<ViewerSecurity> ViewerSecurity::create(const Grant& grant) {
  auto key = base64_decode(grant.key);
  if (!key) return fail(Error("invalid session key", std::move(key).error()));
  if (key->size() != signaling::kKeySize) return fail("invalid session key");
  signaling::Key k{};
  std::memcpy(k.data(), key->data(), k.size());
  ViewerSecurity s(k, grant.session, grant.ticket);
  std::fill(key->begin(), key->end(), std::uint8_t{0});
  k.fill(0);
  return s;
}

Result<JsonValue> ViewerSecurity::seal(const SignalMessage& message) {
  // fetch_add returns the value before the addition, so the first envelope of the process gets 1
  // and SENT equals the last number taken.
  const std::uint64_t seq = signal::SENT.fetch_add(1) + 1;
  auto env = signaling::seal_envelope(cipher_, session_id_, seq, message);
  if (!env) return fail("encryption failed");
  if (message.tag() == "hello")
    (*env)["ticket"] = ticket_;
  else
    env->erase("ticket");
  return env;
}

std::optional<SignalMessage> ViewerSecurity::open(const JsonValue& value) {
  // Shape, type, data size (and an over-long session id, which cannot be
  // ours) before any decoding.
  auto envelope = signaling::read_envelope(value);
  if (!envelope || envelope->session_id != session_id_) return std::nullopt;
  auto payload = signaling::open_sealed(cipher_, *envelope);
  // Only asks the window; accept records the number after the session id and sender checks, so a
  // message refused there does not use it up.
  if (!payload || !window_.would_accept(payload->seq)) return std::nullopt;
  if (payload->message.session_id() != session_id_ || payload->message.from() != "host") return std::nullopt;
  if (!window_.accept(payload->seq)) return std::nullopt;
  return std::move(payload->message);
}

}  // namespace qs::viewer
