/*
 * Holds the pure calculations around a mapping attempt: telling public IPv4 addresses from others,
 * choosing when to renew, ordering the UPnP ports and writing candidate lines. Both renewal
 * functions end in the same clamp, so even a lifetime of 0 gives a pause of 30 s and not a busy
 * loop. Nothing is stored between calls.
 */
#include "host/port_mapping/outcome.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/byte_order.h"
#include "base/numbers.h"

namespace qs::host::port_mapping {

std::string_view method_name(Method m) {
  switch (m) {
    case Method::Pcp: return "pcp";
    case Method::NatPmp: return "nat-pmp";
    case Method::Upnp: return "upnp";
  }
  // Reached only by a value outside the enum; it gives the function a result on that path.
  return "pcp";
}

bool is_public_ipv4(const IpAddr& ip) {
  if (!ip.is_v4()) return false;
  const auto o = ip.v4_octets();
  const std::uint32_t a = big_endian::get32(o, 0);
  struct Range {
    std::uint32_t net;
    int bits;
  };
  static constexpr Range kNotPublic[] = {
      {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},
      {0xA9FE0000, 16}, {0xAC100000, 12}, {0xC0000200, 24}, {0xC0A80000, 16},
      {0xC6336400, 24}, {0xCB007100, 24}, {0xE0000000, 4},  {0xF0000000, 4},
  };
  for (const auto& r : kNotPublic) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - r.bits);
    if ((a & mask) == r.net) return false;
  }
  return true;
}

namespace {
constexpr auto kMinRenew = std::chrono::seconds(30);
constexpr auto kMaxRenew = std::chrono::seconds(1200);

Duration clamp_renew(Duration d) {
  return std::clamp<Duration>(d, kMinRenew, kMaxRenew);
}
}  // namespace

Duration pcp_renew_after(std::uint32_t lifetime_s, double r) {
  // Written as a negation so that NaN, which fails every comparison, is replaced by 0 too.
  if (!(r >= 0.0) || r >= 1.0) r = 0.0;
  // Whole milliseconds are precise enough and keep the product far from
  // overflow: lifetime is at most 2^32 s.
  const double ms = (0.5 + 0.125 * r) * static_cast<double>(lifetime_s) * 1000.0;
  // A lifetime of 7200 s with r = 0 gives 3600 s and is cut to 1200 s; 120 s with r = 0.5 gives
  // 67.5 s and stays.
  const double capped = std::min(ms, 1200.0 * 1000.0);
  return clamp_renew(std::chrono::milliseconds(round_saturating<std::int64_t>(capped)));
}

Duration nat_pmp_renew_after(std::uint32_t lifetime_s) {
  // 500 ms per second of lifetime is one half; the product is formed in 64 bits because it can
  // exceed 32.
  return clamp_renew(std::chrono::milliseconds(std::int64_t{lifetime_s} * 500));
}

std::vector<std::uint16_t> upnp_port_order(std::optional<std::uint16_t> previous_port) {
  const std::uint16_t first = previous_port.value_or(kSessionPort);
  std::vector<std::uint16_t> ports{first};
  // With a previous port of 47822 the order is 47822, 47821, 47823, 47824. A previous port outside
  // this range gives five entries.
  for (std::uint16_t p = kSessionPort; p <= kSessionPort + 3; ++p)
    if (p != first) ports.push_back(p);
  return ports;
}

namespace {
std::string candidate_line(std::string_view foundation, const SocketAddr& addr,
                           const SocketAddr& related) {
  return fmt::format("candidate:{} 1 udp {} {} {} typ srflx raddr {} rport {}", foundation,
                     kExtraCandidatePriority, addr.ip().to_string(), addr.port(),
                     related.ip().to_string(), related.port());
}
}  // namespace

std::string mapping_candidate(const SocketAddr& external, const SocketAddr& local) {
  return candidate_line("quillstonepm", external, local);
}

std::string forward_candidate(const SocketAddr& public_addr, const SocketAddr& local) {
  return candidate_line("quillstonefw", public_addr, local);
}

}  // namespace qs::host::port_mapping
