// Decodes arbitrary bytes as a STUN message, reads every attribute through
// its typed accessor, runs the integrity and fingerprint checks, and checks
// that whatever decodes also survives encoding and decoding again.
#include <cstdint>
#include <cstdlib>

#include "transport/ice/stun.h"

using namespace qs::ice::stun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)is_stun({data, size});
  auto m = Message::decode({data, size});
  if (!m) return 0;
  for (const auto& a : m->attributes()) {
    (void)m->address(a.type);
    (void)m->xor_address(a.type);
    (void)m->text(a.type);
    (void)m->u32(a.type);
    (void)m->u64(a.type);
  }
  (void)m->error_code();
  (void)m->unknown_attributes();
  (void)m->channel_number();
  (void)m->requested_transport();
  (void)m->requested_address_family();
  (void)m->change_request();
  (void)m->unknown_required();
  (void)m->check_integrity(short_term_key("fuzz"));
  (void)m->check_fingerprint();

  const qs::Bytes key = short_term_key("key");
  auto again = Message::decode(m->encode(Protection::integrity(key)));
  if (!again || !again->check_integrity(key) || !again->check_fingerprint() ||
      again->transaction_id() != m->transaction_id() || again->method() != m->method())
    std::abort();
  return 0;
}
