#include "base/random.h"

#include <cstdint>
#include <vector>

#include "base/byte_order.h"
#include "base/encoding.h"

namespace qs {

std::string random_text(std::size_t n, std::string_view alphabet) {
  std::string out;
  if (n == 0 || alphabet.empty()) return out;
  out.reserve(n);
  // Draw 32-bit numbers and keep only those below the largest multiple of the
  // alphabet's length, so every index is equally likely.
  const std::uint64_t m = alphabet.size();
  const std::uint64_t range = std::uint64_t{1} << 32;
  const std::uint64_t limit = range - range % m;
  std::vector<std::uint8_t> pool;
  std::size_t used = 0;
  while (out.size() < n) {
    if (used == pool.size()) {
      pool.assign(4 * (n - out.size() + 4), 0);
      fill_random_or_abort(pool);
      used = 0;
    }
    const std::uint64_t r = big_endian::get32(pool, used);
    used += 4;
    if (r >= limit) continue;
    out.push_back(alphabet[static_cast<std::size_t>(r % m)]);
  }
  return out;
}

}  // namespace qs
