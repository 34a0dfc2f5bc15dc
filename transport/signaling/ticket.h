// The session ticket, as the account service issues it and the host checks it.
//
// Layer 1, as carried: standard Base64 (at most 4,095 characters) of
//
//   +--------------+--------------------------+----------------+
//   | nonce (12 B) | ciphertext of layer 2    | GCM tag (16 B) |
//   +--------------+--------------------------+----------------+
//
// sealed with AES-256-GCM under the ticket key, which the host and the
// service both derive from the agent token (derive_ticket_key).
// Layer 2 (SignedTicket): {"signed": "<layer 3 text>", "sig": "<Base64 of
// the Ed25519 signature over the bytes of signed>"}.
// Layer 3 (Ticket): {"v":1,"deviceId":…,"sessionId":…,"expiresAt":…,"key":…}.
//
// open_ticket runs the layer checks in order and verifies the signature over
// the exact signed text before that text is read as JSON. What depends on the
// host's state (used tickets, targets, expiry) is the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/result.h"
#include "protocol/json/wire.h"
#include "transport/signaling/crypto.h"

namespace qs::signaling {

inline constexpr std::size_t kMaxTicketBytes = 4095;
inline constexpr std::uint64_t kMaxTicketLifetimeSeconds = 120;

struct SignedTicket {
  std::string signed_text;  // `signed`
  std::string sig;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("SignedTicket", required("signed", &SignedTicket::signed_text),
                  required("sig", &SignedTicket::sig));
  }
};

struct Ticket {
  std::uint8_t v = 0;
  std::string device_id;
  std::string session_id;
  std::uint64_t expires_at = 0;  // Unix seconds
  std::string key;               // Base64 of the 32-byte session key
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Ticket", required("v", &Ticket::v), required("deviceId", &Ticket::device_id),
                  required("sessionId", &Ticket::session_id), required("expiresAt", &Ticket::expires_at),
                  required("key", &Ticket::key));
  }
};

struct OpenedTicket {
  Digest digest{};  // SHA-256 of the signed text
  Ticket ticket;
};

// Layers 1 to 3, failing with: "session ticket required" (none or null),
// "ticket too large", the Base64 decoder's text, "invalid ticket" (28 bytes
// or fewer), "ticket authentication failed", the JSON reader's text (layer
// 2), the decoder's text (`sig`), "ticket signature invalid", the JSON
// reader's text (layer 3).
Result<OpenedTicket> open_ticket(const Aes256Gcm& ticket_cipher, std::string_view public_key_base64,
                                 const std::optional<std::string>& text);

// The ticket's session key: the decoder's text, or "invalid session key"
// unless exactly 32 bytes.
Result<Key> ticket_session_key(const Ticket& ticket);

// SHA-256 over `context` followed by the lowercase hex digits of
// SHA-256(agent token).
Key derive_ticket_key(std::string_view context, ByteView agent_token);

// The build's trusted ticket issuer (44 characters of standard Base64) and
// the derivation context, both fixed when the program is built.
std::string_view ticket_public_key();
std::string_view ticket_key_context();
// Whether this build trusts the development issuer instead of the release key.
bool development_keys();

}  // namespace qs::signaling
