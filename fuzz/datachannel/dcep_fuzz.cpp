// Reads arbitrary bytes as a DCEP message. The reader is strict, so whatever
// it accepts must encode to exactly the bytes it read.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/datachannel/dcep.h"

using namespace qs::datachannel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  auto m = parse_dcep(bytes);
  if (!m) return 0;
  std::vector<uint8_t> encoded;
  if (const auto* open = std::get_if<OpenMessage>(&*m)) {
    auto e = encode(*open);
    if (!e) std::abort();
    encoded = *e;
    (void)reliability_of(*open);
  } else {
    encoded = encode(std::get<AckMessage>(*m));
  }
  if (encoded.size() != size || !std::equal(encoded.begin(), encoded.end(), data)) std::abort();
  return 0;
}
