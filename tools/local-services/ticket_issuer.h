// The account service's side of session tickets, for tests and demos: it
// signs layer 3 with the development issuer's private key and seals layer 2
// under the ticket key derived from the host's agent token. A build with
// development keys trusts this issuer (transport/signaling/ticket.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/result.h"
#include "transport/signaling/crypto.h"

namespace qs::local_services {

// The development issuer's Ed25519 private key (standard Base64 of the
// 32-byte seed). It lives only here and in tests; release builds trust
// another key.
inline constexpr std::string_view kDevelopmentIssuerSeed = "AAEmmLvOH8YpT8cekm7DzPepE5cjkrKSJ1h2YalRcvg=";

struct TicketFields {
  int v = 1;
  std::string device_id;
  std::string session_id;
  std::uint64_t expires_at = 0;
  signaling::Key session_key{};
};

// Layer 3 as JSON text.
std::string ticket_signed_text(const TicketFields& fields);
// Standard Base64 of the Ed25519 signature of `text` with `seed`.
std::string ed25519_sign(ByteView seed, std::string_view text);
// Layer 2 ({"signed":…,"sig":…}) sealed as layer 1, in Base64.
std::string seal_ticket(const signaling::Aes256Gcm& ticket_cipher, std::string_view signed_text,
                        std::string_view sig_base64);
// Any layer-2 text sealed as layer 1, in Base64.
std::string seal_ticket_text(const signaling::Aes256Gcm& ticket_cipher, std::string_view inner_text);
// A whole ticket from the development issuer for the host whose agent token
// is `agent_token`.
std::string issue_ticket(std::string_view agent_token, const TicketFields& fields);

// The ticket cipher the service derives for an agent token.
signaling::Aes256Gcm ticket_cipher_for(std::string_view agent_token);

// A fresh random session key.
signaling::Key random_session_key();

}  // namespace qs::local_services
