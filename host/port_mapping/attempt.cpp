/*
 * Asks the local router to forward a port and later to take that mapping back. map_port starts a
 * UPnP search in the background, tries PCP and then NAT-PMP at the default gateway, and waits for
 * the search only when those gave no final answer. Network holds the lookups and settings as
 * replaceable members, filled with system defaults and then overridden from the environment. The
 * gateway lookup and the SOAP calls run on the blocking pool and answer over a channel, which
 * keeps them off the coroutine's executor.
 */
#include "host/port_mapping/attempt.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/byte_order.h"
#include "base/encoding.h"
#include "base/env.h"
#include "base/log.h"
#include "base/utf8.h"
#include "host/port_mapping/gateway.h"
#include "host/port_mapping/router_steps.h"

namespace qs::host::port_mapping {
namespace {

using namespace asio::experimental::awaitable_operators;

double random_unit_from_system() {
  std::array<std::uint8_t, 8> b{};
  fill_random_or_abort(b);
  // 53 random bits make every double in [0, 1) with this spacing equally likely.
  const std::uint64_t v = big_endian::get64(b, 0) >> 11;
  // The shift leaves v below 2^53, so the division is exact and the largest result is 1 - 2^-53,
  // never 1.
  return static_cast<double>(v) / static_cast<double>(std::uint64_t{1} << 53);
}

// Runs a copy of `job` on the blocking pool and hands its result back over
// a channel. `job` is taken by reference (co_await temporaries: see
// base/async.h).
template <class T>
Task<std::optional<T>> on_blocking_pool(const std::function<T()>& job) {
  auto [tx, rx] = unbounded_channel<T>();
  // The closure owns a copy of job, so the pool thread does not need the caller's function object
  // to stay alive.
  blocking_pool().submit([job, tx = std::move(tx)]() mutable { tx.send(job()); });
  co_return co_await rx.recv();
}

std::string trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// These two outcomes settle the matter without UPnP. With another outcome, map_port goes on to the
// UPnP search and weighs both results.
bool final_router_outcome(const MapOutcome& o) {
  return std::holds_alternative<outcome::Mapped>(o) || std::holds_alternative<outcome::RouterNotPublic>(o);
}

}  // namespace

Network Network::system() {
  Network n;
  n.routed_ipv4 = [] { return ice_interfaces::routed_ipv4(); };
  n.default_gateway = [] { return gateway::default_gateway_job(); };
  n.interface_addrs = [] { return ice_interfaces::interface_addrs(); };
  n.random_unit = random_unit_from_system;
  for (auto s : kDefaultStunServers) n.stun_servers.emplace_back(s);
  // Runs after the defaults are in place, because a setting replaces them.
  const auto problems = apply_network_settings(n, [](const char* name) { return env_value(name); });
  // A problem text quotes the environment value, so control characters are escaped before they
  // reach the log.
  for (const auto& p : problems) QS_ERROR(kLogTarget, "{}", escape_controls(p));
  return n;
}

std::vector<std::string> apply_network_settings(Network& network,
                                                const std::function<std::optional<std::string>(const char*)>& get) {
  std::vector<std::string> problems;
  if (auto v = get("QUILLSTONE_REACHABILITY_STUN")) {
    // A variable that is set replaces the whole default list; an empty value leaves no servers at
    // all.
    network.stun_servers.clear();
    std::size_t start = 0;
    // For "a:1, b:2" (8 characters) the first pass takes "a:1" and moves start to 4. The second
    // finds no comma, so the end is capped at 8, " b:2" is trimmed to "b:2", and start becomes 9,
    // which ends the loop. Empty items are skipped.
    while (start <= v->size()) {
      const std::size_t comma = std::min(v->find(',', start), v->size());
      const std::string item = trimmed(std::string_view(*v).substr(start, comma - start));
      if (!item.empty()) network.stun_servers.push_back(item);
      start = comma + 1;
    }
  }
  if (auto v = get("QUILLSTONE_GATEWAY")) {
    const std::string text = trimmed(*v);
    std::optional<SocketAddr> at;
    // The form with a port is tried first; a bare address gets kGatewayPort. IPv6 and port 0 parse
    // but are refused below.
    if (auto with_port = SocketAddr::parse(text)) {
      at = *with_port;
    } else if (auto ip = IpAddr::parse(text)) {
      at = SocketAddr(*ip, kGatewayPort);
    }
    if (at && at->is_ipv4() && at->port() != 0) {
      const IpAddr ip = at->ip();
      network.default_gateway = [ip]() -> std::optional<IpAddr> { return ip; };
      network.gateway_port = at->port();
    } else {
      // A bad value does not fall back to the system's gateway: the lookup now finds none, which
      // skips PCP and NAT-PMP but leaves the UPnP search as it was.
      network.default_gateway = []() -> std::optional<IpAddr> { return std::nullopt; };
      problems.push_back("QUILLSTONE_GATEWAY is not an IPv4 address with an optional port: " + text +
                         "; no router is asked");
    }
  }
  if (auto v = get("QUILLSTONE_SSDP_ADDRESS")) {
    const std::string text = trimmed(*v);
    if (auto at = SocketAddr::parse(text); at && at->is_ipv4() && at->port() != 0) {
      network.upnp.destination = *at;
    } else {
      // Turns off the search alone; PCP and NAT-PMP still run.
      network.upnp.search_enabled = false;
      problems.push_back("QUILLSTONE_SSDP_ADDRESS is not an IPv4 address with a port: " + text +
                         "; no UPnP search is made");
    }
  }
  return problems;
}

Task<MapOutcome> map_port(Clock& clock, const Network& network, const std::optional<PortMapping>& previous,
                          MappingNonce nonce) {
  // An empty routed_ipv4 function counts as having no route.
  const std::optional<IpAddr> local = network.routed_ipv4 ? network.routed_ipv4() : std::nullopt;
  // No route: nothing to map. A public address needs no mapping.
  if (!local || is_public_ipv4(*local)) co_return outcome::NoForwarding{};

  auto executor = co_await asio::this_coro::executor;
  // The search result waits in this channel until found_rx is read after the router steps, so the
  // two run side by side.
  auto [found_tx, found_rx] = unbounded_channel<Result<GatewayDescription>>();
  // The search lives while `search_alive` does: returning (or being
  // aborted) drops it, which aborts the search.
  auto [search_alive, abort_rx] = unbounded_channel<bool>();
  asio::co_spawn(executor,
                 find_upnp_gateway(*local, network.upnp, clock, std::move(found_tx), std::move(abort_rx)),
                 asio::detached);

  std::optional<IpAddr> gw;
  if (network.default_gateway) {
    auto lookup = network.default_gateway;
    try {
      // Two layers of optional are flattened here: the outer is empty when the pool delivered
      // nothing, the inner when there is no gateway.
      gw = (co_await on_blocking_pool(lookup)).value_or(std::nullopt);
    } catch (const std::exception&) {
      gw.reset();  // a failed lookup counts as no gateway
    }
  }
  std::optional<MapOutcome> router;
  if (!gw) {
    QS_DEBUG(kLogTarget, "no default IPv4 gateway to ask for PCP or NAT-PMP");
  } else {
    const RouterTarget target{*gw, network.gateway_port};
    const double r = network.random_unit ? network.random_unit() : 0.0;
    router = co_await pcp_step(executor, clock, target, nonce, previous, r);
    // NAT-PMP is tried only when the PCP step gave no outcome at all; even an outcome that is not
    // final skips it.
    if (!router) router = co_await nat_pmp_step(executor, clock, target, previous);
  }
  if (router && final_router_outcome(*router)) co_return *router;

  std::optional<MapOutcome> upnp;
  auto found = co_await found_rx.recv();
  // An ended channel leaves found empty and passes both branches, so upnp stays unset just as it
  // does after a search error.
  if (found && !*found) {
    QS_DEBUG(kLogTarget, "no UPnP gateway: {}", found->error().to_string());
  } else if (found) {
    const GatewayDescription description = **found;
    const Duration timeout = network.soap_timeout;
    const IpAddr client = *local;
    // Declared as std::function because T cannot be deduced from a bare lambda. The captures are
    // copies, so the pool thread touches nothing in this coroutine's frame.
    std::function<MapOutcome()> job = [description, timeout, client, previous] {
      return upnp_map(description, blocking_soap_call(description, timeout), client, previous);
    };
    upnp = co_await on_blocking_pool(job);
  }
  // Either side may be empty here, for example router when no gateway was found and upnp when the
  // search failed.
  co_return combine_outcomes(router, upnp);
}

Task<bool> remove_mapping(Clock& clock, const Network& /*network*/, const PortMapping& mapping, Duration limit) {
  const Instant deadline = clock.now() + limit;
  bool confirmed = false;
  auto executor = co_await asio::this_coro::executor;
  // The mapping's own protocol and stored gateway decide whom to ask, so the request goes to the
  // recorded router even if the default gateway has changed since.
  if (const auto* upnp = std::get_if<UpnpMappingProtocol>(&mapping.protocol)) {
    // The SOAP call cannot be cut short from here: it gets the whole limit
    // as its own deadline.
    const GatewayDescription description = upnp->gateway;
    const std::uint16_t port = mapping.external.port();
    std::function<bool()> job = [description, port, limit] {
      return upnp_unmap(description, blocking_soap_call(description, limit), port);
    };
    // No result from the pool counts as not confirmed.
    confirmed = (co_await on_blocking_pool(job)).value_or(false);
  } else if (const auto* pcp = std::get_if<PcpMappingProtocol>(&mapping.protocol)) {
    const RouterTarget target{pcp->gateway.ip(), pcp->gateway.port()};
    const MappingNonce nonce = pcp->nonce;
    const SocketAddr external = mapping.external;
    // The operator || ends the wait when one side completes and cancels the other. Index 0 means
    // the removal finished before the deadline, and its bool must still be true to count as
    // confirmed.
    auto r = co_await (pcp_remove(executor, clock, target, nonce, external) || async_sleep_until(clock, deadline));
    confirmed = r.index() == 0 && std::get<0>(r);
  } else if (const auto* nat_pmp = std::get_if<NatPmpMappingProtocol>(&mapping.protocol)) {
    const RouterTarget target{nat_pmp->gateway.ip(), nat_pmp->gateway.port()};
    auto r = co_await (nat_pmp_remove(executor, clock, target) || async_sleep_until(clock, deadline));
    confirmed = r.index() == 0 && std::get<0>(r);
  }
  if (confirmed) {
    QS_INFO(kLogTarget, "router no longer forwards UDP {}", mapping.external.to_string());
  } else {
    QS_DEBUG(kLogTarget, "router did not confirm removing the port mapping; its lease ends by itself");
  }
  co_return confirmed;
}

}  // namespace qs::host::port_mapping
