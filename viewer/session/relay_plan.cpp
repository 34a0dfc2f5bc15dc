/*
 * Sorts the TURN URLs of a session's ICE servers into those the ICE agent uses directly and those
 * that need a local tunnel, then opens the tunnels and works out the bind addresses. relay_plan
 * only chooses and opens nothing; its two lists go to Relay::open, which appends one entry per
 * opened tunnel after the UDP entries. Relay::transports relies on that layout when it compares
 * the list sizes. BindAddrs stands apart from this and may block on name lookups.
 */
#include "viewer/session/relay_plan.h"

#include <optional>

#include "base/log.h"
#include "transport/ice/server_url.h"
#include "transport/util.h"
#include "viewer/connect/ice_interfaces.h"
#include "viewer/connect/udp_runtime.h"

namespace qs::viewer::session {
namespace {

constexpr const char* kTarget = "quillstone_client::session";
constexpr std::uint16_t kDnsPort = 53;
constexpr std::uint16_t kPreferredTcpPort = 80;
constexpr std::uint16_t kPreferredTlsPort = 443;

// Keeps the first candidate, unless a later one uses the preferred port
// and the kept one does not.
void offer(std::optional<ice::ServerUrl>& slot, ice::ServerUrl candidate, std::uint16_t preferred) {
  if (!slot) {
    slot = std::move(candidate);
  } else if (candidate.port == preferred && slot->port != preferred) {
    slot = std::move(candidate);
  }
}

}  // namespace

RelayPlan relay_plan(const std::vector<IceServer>& servers) {
  RelayPlan plan;
  for (const auto& server : servers) {
    std::vector<std::string> udp;
    std::optional<ice::ServerUrl> tcp, tls;
    for (const auto& text : server.urls) {
      auto url = ice::parse_server_url(text);
      // A URL that does not parse, or that names port 53, is passed over without a message; the
      // server's other URLs still count.
      if (!url || url->port == kDnsPort) continue;
      if (url->scheme == ice::UrlScheme::Turn && url->transport == ice::UrlTransport::Udp) {
        udp.push_back(text);
      } else if (url->scheme == ice::UrlScheme::Turn && url->transport == ice::UrlTransport::Tcp) {
        offer(tcp, std::move(*url), kPreferredTcpPort);
      } else if (url->scheme == ice::UrlScheme::Turns && url->transport == ice::UrlTransport::Tcp) {
        offer(tls, std::move(*url), kPreferredTlsPort);
      }
    }
    // TURN needs a username and a credential, so a server lacking either adds nothing, whatever
    // URLs it listed.
    if (server.username.empty() || server.credential.empty()) continue;
    // Every URL kept above has parsed, so the stack takes the entry.
    if (!udp.empty()) plan.udp.push_back({std::move(udp), server.username, server.credential});
    // TCP goes before TLS, and the cap counts tunnels across all servers: with three already
    // planned, a server offering both gets its TCP relay only.
    for (const auto* slot : {&tcp, &tls}) {
      if (!*slot || plan.tunneled.size() >= kMaxTunnels) continue;
      plan.tunneled.push_back({(*slot)->host, (*slot)->port, server.username, server.credential,
                               (*slot)->scheme == ice::UrlScheme::Turns});
    }
  }
  return plan;
}

Relay Relay::open(asio::any_io_executor executor, std::vector<ice::IceServer> udp, std::vector<TunneledServer> tunneled,
                  turn_tunnel::Options options) {
  Relay relay;
  relay.servers = std::move(udp);
  for (auto& server : tunneled) {
    Target target{server.host, server.port, server.tls};
    auto tunnel = Tunnel::open(executor, target, udp::is_peer_socket, options);
    if (!tunnel) {
      QS_WARN(kTarget, "relay over {} left out: {}", target.to_string(), tunnel.error().to_string());
      continue;
    }
    std::string url = tunnel->ice_url();
    // The stack must take the entry; one it would refuse is dropped with
    // its tunnel.
    if (!ice::parse_server_url(url)) continue;
    relay.servers.push_back({{std::move(url)}, std::move(server.username), std::move(server.credential)});
    relay.tunnels.push_back(std::move(*tunnel));
  }
  return relay;
}

std::string Relay::transports() const {
  std::string out;
  const auto add = [&out](std::string_view word) {
    if (!out.empty()) out += ", ";
    out += word;
  };
  bool tcp = false, tls = false;
  // The conditional picks which flag to set, so several tunnels of one kind still name it once.
  for (const auto& t : tunnels) (t.target().tls ? tls : tcp) = true;
  // Each tunnel has one entry in servers, so a surplus means UDP entries: three entries and two
  // tunnels leave one for UDP.
  if (servers.size() > tunnels.size()) add("UDP");
  if (tcp) add("TCP");
  if (tls) add("TLS");
  return out;
}

Result<std::vector<transport::SocketAddr>> BindAddrs::to_socket_addrs() const {
  std::vector<std::string> texts;
  if (bind)
    texts.push_back(*bind);
  else
    texts = interfaces ? interfaces() : ice_interfaces::udp_addrs();
  std::vector<transport::SocketAddr> out;
  for (const auto& text : texts) {
    auto resolved = util::lookup_all(text);
    if (!resolved) return fail(Error(resolved.error().to_string()).context("could not resolve " + text));
    out.insert(out.end(), resolved->begin(), resolved->end());
  }
  return out;
}

}  // namespace qs::viewer::session
