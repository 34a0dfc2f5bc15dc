// Classifies arbitrary bytes as answers to the PCP MAP and the NAT-PMP
// requests, and checks what a classification promises: a mapped PCP answer
// carries a usable IPv4 address and port.
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "host/port_mapping/messages.h"

using namespace qs::host::port_mapping;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qs::ByteView bytes(data, size);
  const MappingNonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const auto pcp_answer = parse_mapping_response(bytes, nonce);
  if (const auto* m = std::get_if<pcp::Mapped>(&pcp_answer)) {
    if (!m->external.is_v4() || m->external.is_unspecified() || m->port == 0 || size < 60) std::abort();
  }
  if (const auto* f = std::get_if<pcp::Failed>(&pcp_answer)) {
    if (f->code <= 1) std::abort();
    (void)pcp_result_text(f->code);
  }
  const auto address = parse_nat_pmp_address(bytes);
  if (std::holds_alternative<nat_pmp::ExternalAddress>(address) && size < 12) std::abort();
  const auto map = parse_nat_pmp_map(bytes);
  if (std::holds_alternative<nat_pmp::Mapped>(map) && size < 16) std::abort();
  if (const auto* f = std::get_if<nat_pmp::Failed>(&map)) (void)nat_pmp_result_text(f->code);
  return 0;
}
