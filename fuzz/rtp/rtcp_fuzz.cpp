// Parses arbitrary bytes as a compound RTCP packet. Whatever parses must
// serialise back to exactly the bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "transport/rtp/rtcp.h"

using namespace qs::rtp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto c = rtcp::parse(in);
  if (!c) return 0;
  for (const auto& p : *c) {
    (void)p.destination_ssrcs();
    if (auto* f = p.as<rtcp::TransportCcFeedback>()) (void)f->statuses();
    if (auto* n = p.as<rtcp::GenericNack>()) (void)n->lost();
  }
  auto out = rtcp::serialize(*c);
  if (!out || *out != std::vector<uint8_t>(in.begin(), in.end())) std::abort();
  return 0;
}
