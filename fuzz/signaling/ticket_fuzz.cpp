// The session ticket's layers. The first byte picks the layer the rest
// stands for: 0 the carried text (Base64, then decryption), 1 the plaintext
// of layer 1 (sealed here under a fixed ticket key, so that the reader of
// SignedTicket, the signature check and the reader of Ticket are reached),
// 2 the signed text of layer 3 alone.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/local-services/ticket_issuer.h"
#include "transport/signaling/ticket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qs;
  if (size == 0) return 0;
  static const signaling::Aes256Gcm cipher = local_services::ticket_cipher_for("fuzz-token");
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      (void)signaling::open_ticket(cipher, signaling::ticket_public_key(), rest);
      break;
    case 1:
      (void)signaling::open_ticket(cipher, signaling::ticket_public_key(),
                                   local_services::seal_ticket_text(cipher, rest));
      break;
    default:
      if (auto t = protocol::read_text<signaling::Ticket>(rest)) (void)signaling::ticket_session_key(*t);
      break;
  }
  return 0;
}
