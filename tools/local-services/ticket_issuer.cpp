/*
 * Builds a session ticket from the inside out: the fields become JSON text, the text is signed
 * with Ed25519, text and signature are wrapped in a second JSON object, and that is sealed with
 * AES-256-GCM under a key derived from the agent token. issue_ticket() runs the whole chain, while
 * the single steps stay callable for tickets with another signature or inner text.
 */
#include "tools/local-services/ticket_issuer.h"

#include <cstdlib>

#include "base/crypto.h"
#include "protocol/json/wire.h"
#include "transport/signaling/ticket.h"

namespace qs::local_services {

std::string ticket_signed_text(const TicketFields& fields) {
  protocol::JsonValue t = {{"v", fields.v},
                           {"deviceId", fields.device_id},
                           {"sessionId", fields.session_id},
                           {"expiresAt", fields.expires_at},
                           {"key", base64_encode(fields.session_key)}};
  return t.dump();
}

std::string ed25519_sign(ByteView seed, std::string_view text) {
  auto sig = crypto::ed25519_sign(seed, as_bytes(text));
  if (!sig) std::abort();  // a test tool: a broken key is a bug of the test
  return base64_encode(*sig);
}

std::string seal_ticket(const signaling::Aes256Gcm& ticket_cipher, std::string_view signed_text,
                        std::string_view sig_base64) {
  // The signed text goes in as a JSON string, not as a nested object, so parsing gives back
  // exactly the bytes the signature covers.
  protocol::JsonValue inner = {{"signed", signed_text}, {"sig", sig_base64}};
  return seal_ticket_text(ticket_cipher, inner.dump());
}

std::string seal_ticket_text(const signaling::Aes256Gcm& ticket_cipher, std::string_view inner_text) {
  auto nonce = signaling::random_nonce();
  auto sealed = ticket_cipher.seal(*nonce, as_bytes(inner_text));
  // The nonce is put in front of the sealed bytes, since whoever opens the ticket needs it for
  // decryption.
  Bytes outer(nonce->begin(), nonce->end());
  outer.insert(outer.end(), sealed->begin(), sealed->end());
  return base64_encode(outer);
}

signaling::Aes256Gcm ticket_cipher_for(std::string_view agent_token) {
  return signaling::Aes256Gcm(signaling::derive_ticket_key(signaling::ticket_key_context(), as_bytes(agent_token)));
}

std::string issue_ticket(std::string_view agent_token, const TicketFields& fields) {
  const std::string text = ticket_signed_text(fields);
  auto seed = base64_decode(kDevelopmentIssuerSeed);
  return seal_ticket(ticket_cipher_for(agent_token), text, ed25519_sign(*seed, text));
}

signaling::Key random_session_key() {
  signaling::Key k{};
  fill_random_or_abort(k);
  return k;
}

}  // namespace qs::local_services
