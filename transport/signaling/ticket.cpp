/*
 * Opens session tickets and derives the keys around them. open_ticket peels the layers from the
 * outside in: Base64, decryption, signature, then the ticket's own JSON, and stops at the first
 * that fails. ticket_session_key then extracts the session key from an opened ticket, while
 * derive_ticket_key produces the key that the outer layer's cipher needs beforehand.
 */
#include "transport/signaling/ticket.h"

#include <cstring>

namespace qs::signaling {

Result<OpenedTicket> open_ticket(const Aes256Gcm& ticket_cipher, std::string_view public_key_base64,
                                 const std::optional<std::string>& text) {
  if (!text) return fail("session ticket required");
  if (text->size() > kMaxTicketBytes) return fail("ticket too large");
  auto outer = base64_decode(*text);
  if (!outer) return fail(std::move(outer).error());
  // 28 bytes would be a nonce and a tag around nothing, so at least 29 are needed; this also keeps
  // the copy and the subspan below within bounds.
  if (outer->size() <= kNonceSize + kTagSize) return fail("invalid ticket");
  Nonce nonce{};
  std::memcpy(nonce.data(), outer->data(), kNonceSize);
  auto inner = ticket_cipher.open(nonce, ByteView(*outer).subspan(kNonceSize));
  if (!inner) return fail("ticket authentication failed");
  auto signed_ticket = protocol::read_bytes<SignedTicket>(*inner);
  if (!signed_ticket) return fail(std::move(signed_ticket).error());
  auto sig = base64_decode(signed_ticket->sig);
  if (!sig) return fail(std::move(sig).error());
  auto public_key = base64_decode(public_key_base64);
  // A public key that does not decode is reported as a bad signature too.
  if (!public_key || !ed25519_verify(*public_key, as_bytes(signed_ticket->signed_text), *sig))
    return fail("ticket signature invalid");
  auto ticket = protocol::read_text<Ticket>(signed_ticket->signed_text);
  if (!ticket) return fail(std::move(ticket).error());
  return OpenedTicket{sha256(as_bytes(signed_ticket->signed_text)), std::move(*ticket)};
}

Result<Key> ticket_session_key(const Ticket& ticket) {
  auto key = base64_decode(ticket.key);
  if (!key) return fail(std::move(key).error());
  if (key->size() != kKeySize) return fail("invalid session key");
  Key out{};
  std::memcpy(out.data(), key->data(), kKeySize);
  return out;
}

Key derive_ticket_key(std::string_view context, ByteView agent_token) {
  const Digest first = sha256(agent_token);
  // The inner hash always adds 64 hex digits, so a 10-character context makes a 74-byte input. The
  // 32-byte digest serves directly as the AES-256 key.
  std::string text(context);
  text += hex_encode(first);
  return sha256(as_bytes(text));
}

}  // namespace qs::signaling
