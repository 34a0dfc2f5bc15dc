/*
 * Turns configured server URLs into resolved addresses, one entry per usable URL, in the order
 * given. The first fatal error returns at once and discards the entries gathered so far.
 */
#include "transport/ice/ice_servers.h"

#include "transport/ice/server_url.h"
#include "transport/util.h"

namespace qs::ice {

using error::Error;

namespace {
// An address literal at once; a name through the resolver (IPv4 first).
std::optional<transport::SocketAddr> resolve(const ServerUrl& url) {
  if (auto ip = transport::IpAddr::parse(url.host)) return transport::SocketAddr(*ip, url.port);
  // The IPv6 lookup runs only when the IPv4 one finds nothing, so a host with both yields its IPv4
  // address alone.
  for (bool v4 : {true, false})
    if (auto a = util::lookup_host(v4, url.host_port())) return *a;
  return std::nullopt;
}
}  // namespace

error::Result<IceServerSet> resolve_ice_servers(const std::vector<IceServer>& servers) {
  IceServerSet set;
  for (const auto& server : servers) {
    for (const auto& text : server.urls) {
      auto url = parse_server_url(text);
      if (!url) return Unexpected(url.error());
      const bool usable = url->scheme == UrlScheme::Stun ||
                          (url->scheme == UrlScheme::Turn && url->transport == UrlTransport::Udp);
      // Tested before the credentials, so an unusable URL with an empty username is set aside
      // instead of failing the set.
      if (!usable) {
        set.unsupported.push_back(text);
        continue;
      }
      if (url->is_turn()) {
        if (server.username.empty()) return Unexpected(Error::ErrUsernameEmpty());
        if (server.credential.empty()) return Unexpected(Error::ErrPasswordEmpty());
      }
      auto addr = resolve(*url);
      if (!addr) {
        set.unresolved.push_back(text);
        continue;
      }
      // STUN entries drop the server's credentials, so one `IceServer` may mix both kinds of URL.
      if (url->is_turn())
        set.relays.push_back(RelayServer{*addr, url->text, server.username, server.credential});
      else
        set.stun.push_back(StunServer{*addr, url->text});
    }
  }
  return set;
}

}  // namespace qs::ice
