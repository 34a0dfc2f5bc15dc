// Reads arbitrary bytes as a routing-socket answer and as an rtnetlink
// route dump; a gateway either reads is always a router we may ask.
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "host/port_mapping/gateway.h"

using namespace qs::host::port_mapping::gateway;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qs::ByteView bytes(data, size);
  const auto r = read_route_message(bytes, 4242);
  if (const auto* a = std::get_if<route::Answer>(&r); a && a->gateway && !usable_gateway(*a->gateway))
    std::abort();
  const auto n = read_netlink_routes(bytes, 1, std::nullopt);
  std::visit(
      [](const auto& reading) {
        if (reading.gateway && !usable_gateway(*reading.gateway)) std::abort();
      },
      n);
  return 0;
}
