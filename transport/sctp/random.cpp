#include "transport/sctp/random.h"

#include <vector>

#include "base/byte_order.h"
#include "base/encoding.h"

namespace qs::sctp {
namespace {
void (*g_override)(uint8_t*, size_t) = nullptr;

void fill(uint8_t* p, size_t n) {
  if (g_override != nullptr) {
    g_override(p, n);
    return;
  }
  // Without a working secure source the association's tags and cookies
  // would be guessable; nothing sensible can continue.
  qs::fill_random_or_abort(std::span<uint8_t>(p, n));
}
}  // namespace

void set_random_override_for_testing(void (*fill_fn)(uint8_t*, size_t)) { g_override = fill_fn; }

uint32_t random_u32() {
  uint8_t b[4];
  fill(b, sizeof b);
  return big_endian::get32(b, 0);
}

Bytes random_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  if (n > 0) fill(v.data(), n);
  return Bytes::from_vector(std::move(v));
}

}  // namespace qs::sctp
