// Feeds arbitrary bytes to the depayloaders as a run of payloads (each
// preceded by a one-byte length) and cuts them again with the payloaders:
// no crash, and no payload above the size asked for.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "transport/rtp/payload.h"

using namespace qs::rtp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool h265 = data[0] & 1;
  const size_t max_size = 3 + data[1] % 64;
  H264Depayloader d264;
  H265Depayloader d265;
  std::vector<Bytes> nals;
  size_t pos = 2;
  while (pos < size) {
    const size_t n = std::min<size_t>(data[pos], size - pos - 1);
    std::span<const uint8_t> payload(data + pos + 1, n);
    auto got = h265 ? d265.push(payload) : d264.push(payload);
    if (got) nals.insert(nals.end(), got->begin(), got->end());
    pos += 1 + n;
  }
  std::vector<std::span<const uint8_t>> spans(nals.begin(), nals.end());
  auto payloads = h265 ? H265Payloader().payload_nals(max_size, spans) : H264Payloader().payload_nals(max_size, spans);
  if (payloads)
    for (const auto& p : *payloads)
      if (p.size() > max_size) std::abort();
  (void)split_annex_b(std::span<const uint8_t>(data, size));
  (void)split_length_prefixed(std::span<const uint8_t>(data, size), 1 + data[0] % 4);
  return 0;
}
