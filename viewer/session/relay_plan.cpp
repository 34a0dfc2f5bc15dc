#include "viewer/session/relay_plan.h"

#include <optional>

#include "transport/ice/server_url.h"

namespace qs::viewer::session {
namespace {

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
      if (!url || url->port == kDnsPort) continue;
      if (url->scheme == ice::UrlScheme::Turn && url->transport == ice::UrlTransport::Udp) {
        udp.push_back(text);
      } else if (url->scheme == ice::UrlScheme::Turn && url->transport == ice::UrlTransport::Tcp) {
        offer(tcp, std::move(*url), kPreferredTcpPort);
      } else if (url->scheme == ice::UrlScheme::Turns && url->transport == ice::UrlTransport::Tcp) {
        offer(tls, std::move(*url), kPreferredTlsPort);
      }
    }
    if (server.username.empty() || server.credential.empty()) continue;
    // Every URL kept above has parsed, so the stack takes the entry.
    if (!udp.empty()) plan.udp.push_back({std::move(udp), server.username, server.credential});
    for (const auto* slot : {&tcp, &tls}) {
      if (!*slot || plan.tunneled.size() >= kMaxTunnels) continue;
      plan.tunneled.push_back({(*slot)->host, (*slot)->port, server.username, server.credential,
                               (*slot)->scheme == ice::UrlScheme::Turns});
    }
  }
  return plan;
}

}  // namespace qs::viewer::session
