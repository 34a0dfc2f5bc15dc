// Feeds arbitrary datagrams to the inbound probe's judgement of one STUN
// server, from the server's own address and from another, and reads the
// same bytes as an http URL of a gateway; checks what a verdict promises.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/port_mapping/inbound.h"
#include "host/port_mapping/upnp_client.h"

using namespace qs::host::port_mapping;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qs::ByteView bytes(data, size);
  const SocketAddr server(IpAddr::v4(198, 18, 0, 1), 3478);
  const SocketAddr other(IpAddr::v4(198, 18, 0, 2), 3479);
  const qs::Instant t0{};
  ServerProbe probe(server, t0, [](const IpAddr&) { return true; });
  (void)probe.poll_transmit(t0);
  probe.handle_input(t0, server, bytes);
  probe.handle_input(t0, other, bytes);
  probe.handle_timeout(t0 + kProbeServerWait);
  if (probe.status() == ServerProbe::Status::Waiting) std::abort();
  if (probe.status() == ServerProbe::Status::Verdict && !probe.verdict()) std::abort();

  const auto url = parse_http_url(std::string_view(reinterpret_cast<const char*>(data), size));
  if (url && (!url->host.is_ipv4() || url->target.empty() || url->target[0] != '/')) std::abort();
  return 0;
}
