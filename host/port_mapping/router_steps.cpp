/*
 * Speaks PCP and NAT-PMP to the gateway: each function encodes a request, runs it as an `Exchange`
 * over a `GatewaySocket` and sorts the final answer into an outcome or a yes/no. `run` leaves its
 * result inside the exchange, so it has to be awaited before `answer()` is read. PCP learns the
 * external address only from the finished mapping, so `pcp_step` may have to undo its own work
 * through `pcp_remove`. NAT-PMP asks for the address first and can stop before anything is mapped.
 */
#include "host/port_mapping/router_steps.h"

#include "host/port_mapping/gateway_socket.h"

namespace qs::host::port_mapping {
namespace {

// An exchange whose classifier turns the `Ignored` alternative of a
// reader's answer into "keep waiting".
template <class Answer, class Ignored, class Read>
Exchange<Answer> exchange_of(Bytes request, RetryPolicy policy, Read read) {
  // `read` is copied into the closure because the exchange outlives this call; a nonce captured by
  // the reader is copied with it.
  return Exchange<Answer>(std::move(request), policy, [read](ByteView b) -> std::optional<Answer> {
    Answer a = read(b);
    if (std::holds_alternative<Ignored>(a)) return std::nullopt;
    return a;
  });
}

template <std::size_t N>
Bytes bytes_of(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

SocketAddr gateway_addr(const RouterTarget& t) { return SocketAddr(t.gateway, t.port); }

}  // namespace

// The nonce has to be the one the mapping was made with: it goes into the request and is also what
// the answer is checked against. False covers a socket that did not open, silence and an answer
// that does not confirm, and the caller cannot tell these apart.
Task<bool> pcp_remove(asio::any_io_executor executor, Clock& clock, const RouterTarget& target,
                      const MappingNonce& nonce, const SocketAddr& external) {
  auto socket = GatewaySocket::open(executor, gateway_addr(target));
  if (!socket) co_return false;
  PcpMapRequest req;
  req.client = socket->local_ipv4();
  req.nonce = nonce;
  req.lifetime = 0;
  req.external_port = external.port();
  req.external_ip = external.ip();
  auto ex = exchange_of<pcp::Answer, pcp::Ignored>(
      bytes_of(encode_pcp_map(req)), kRemovePolicy,
      [nonce](ByteView b) { return parse_mapping_response(b, nonce); });
  co_await socket->run(ex, clock);
  co_return ex.answer() && pcp_removal_confirmed(*ex.answer());
}

Task<std::optional<MapOutcome>> pcp_step(asio::any_io_executor executor, Clock& clock,
                                         const RouterTarget& target, const MappingNonce& nonce,
                                         const std::optional<PortMapping>& previous, double r) {
  auto socket = GatewaySocket::open(executor, gateway_addr(target));
  if (!socket) co_return std::nullopt;
  PcpMapRequest req;
  req.client = socket->local_ipv4();
  req.nonce = nonce;
  // Naming the old external port and address makes a renewal ask for the same public endpoint.
  // Without a previous mapping both fields keep their defaults.
  if (previous) {
    req.external_port = previous->external.port();
    req.external_ip = previous->external.ip();
  }
  auto ex = exchange_of<pcp::Answer, pcp::Ignored>(
      bytes_of(encode_pcp_map(req)), kCreatePolicy,
      [nonce](ByteView b) { return parse_mapping_response(b, nonce); });
  co_await socket->run(ex, clock);
  // Closes this socket before `pcp_remove` below may open its own to the same gateway. From here
  // on the local address has to come from `req.client`.
  socket.reset();
  // Without the version test such an answer would fall through to the `!mapped` branch and be
  // reported as a refusal, and the next protocol would not be tried.
  if (!ex.answer() || std::holds_alternative<pcp::UnsupportedVersion>(*ex.answer())) co_return std::nullopt;
  if (const auto* failed = std::get_if<pcp::Failed>(&*ex.answer()))
    co_return outcome::Refused{"PCP " + pcp_result_text(failed->code), std::nullopt};
  const auto* mapped = std::get_if<pcp::Mapped>(&*ex.answer());
  if (!mapped || mapped->lifetime == 0)
    co_return outcome::Refused{"PCP granted no usable mapping", std::nullopt};
  const SocketAddr external(mapped->external, mapped->port);
  // The router already holds the mapping at this point, so it is taken back first. The result of
  // the removal is dropped because the outcome is the same either way.
  if (!is_public_ipv4(mapped->external)) {
    // Another NAT sits in front of the router: the mapping is of no use.
    (void)co_await pcp_remove(executor, clock, target, nonce, external);
    co_return outcome::RouterNotPublic{mapped->external};
  }
  PortMapping m;
  m.protocol = PcpMappingProtocol{nonce, SocketAddr(target.gateway, target.port), req.client};
  // The internal side is the address this host used towards the gateway, combined with the session
  // port, not with the port of the gateway socket.
  m.internal = SocketAddr(req.client, kSessionPort);
  m.external = external;
  m.method = Method::Pcp;
  m.renew_after = pcp_renew_after(mapped->lifetime, r);
  co_return outcome::Mapped{std::move(m)};
}

Task<std::optional<MapOutcome>> nat_pmp_step(asio::any_io_executor executor, Clock& clock,
                                             const RouterTarget& target,
                                             const std::optional<PortMapping>& previous) {
  auto socket = GatewaySocket::open(executor, gateway_addr(target));
  if (!socket) co_return std::nullopt;
  auto address = exchange_of<nat_pmp::AddressAnswer, nat_pmp::Ignored>(
      bytes_of(encode_nat_pmp_address_request()), kCreatePolicy, parse_nat_pmp_address);
  co_await socket->run(address, clock);
  // Only silence in this first exchange means that the protocol is not spoken. Once an address has
  // arrived, silence in the second exchange ends as `Refused` at the bottom.
  if (!address.answer()) co_return std::nullopt;
  if (const auto* failed = std::get_if<nat_pmp::Failed>(&*address.answer()))
    co_return outcome::Refused{"NAT-PMP " + nat_pmp_result_text(failed->code), std::nullopt};
  const IpAddr external = std::get<nat_pmp::ExternalAddress>(*address.answer()).address;
  if (!is_public_ipv4(external)) co_return outcome::RouterNotPublic{external};

  // A renewal suggests the port granted last time, say 40001, but the router may pick another,
  // which is why `m.external` is built from `mapped.port`.
  const std::uint16_t suggested = previous ? previous->external.port() : kSessionPort;
  auto map = exchange_of<nat_pmp::MapAnswer, nat_pmp::Ignored>(bytes_of(encode_nat_pmp_map(suggested)),
                                                               kCreatePolicy, parse_nat_pmp_map);
  co_await socket->run(map, clock);
  if (map.answer()) {
    if (const auto* failed = std::get_if<nat_pmp::Failed>(&*map.answer()))
      co_return outcome::Refused{"NAT-PMP " + nat_pmp_result_text(failed->code), external};
    // `Ignored` does not become an answer and `Failed` has returned above, so this counts on
    // `Mapped` being held; `std::get` throws on anything else.
    const auto& mapped = std::get<nat_pmp::Mapped>(*map.answer());
    if (mapped.port != 0 && mapped.lifetime != 0) {
      PortMapping m;
      m.protocol = NatPmpMappingProtocol{SocketAddr(target.gateway, target.port)};
      m.internal = SocketAddr(socket->local_ipv4(), kSessionPort);
      m.external = SocketAddr(external, mapped.port);
      m.method = Method::NatPmp;
      m.renew_after = nat_pmp_renew_after(mapped.lifetime);
      co_return outcome::Mapped{std::move(m)};
    }
  }
  // Reached without an answer or with a zero port or lifetime. The external address is already
  // known and goes along with the refusal.
  co_return outcome::Refused{"NAT-PMP did not map the port", external};
}

// A removal answer is read by the same parser as a mapping answer, so `Mapped` here stands for the
// router's confirmation.
Task<bool> nat_pmp_remove(asio::any_io_executor executor, Clock& clock, const RouterTarget& target) {
  auto socket = GatewaySocket::open(executor, gateway_addr(target));
  if (!socket) co_return false;
  auto ex = exchange_of<nat_pmp::MapAnswer, nat_pmp::Ignored>(bytes_of(encode_nat_pmp_unmap()),
                                                              kRemovePolicy, parse_nat_pmp_map);
  co_await socket->run(ex, clock);
  co_return ex.answer() && std::holds_alternative<nat_pmp::Mapped>(*ex.answer());
}

}  // namespace qs::host::port_mapping
