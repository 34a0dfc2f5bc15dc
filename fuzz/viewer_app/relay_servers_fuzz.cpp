// Reads any text as a relay-server list. No crash; what is kept keeps the
// bounds, and its JSON form reads back as the same list.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "viewer/app/grant.h"

using namespace qs::viewer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto servers = grant::relay_servers(text);
  if (servers.size() > grant::kMaxRelayServers) std::abort();
  for (const auto& s : servers) {
    if (s.urls.empty() || s.urls.size() > grant::kMaxRelayUrls) std::abort();
    for (const auto& u : s.urls)
      if (u.empty() || u.size() > grant::kMaxRelayUrlBytes || !(u.starts_with("turn:") || u.starts_with("turns:")))
        std::abort();
    if (s.username.empty() || s.username.size() > grant::kMaxRelaySecretBytes) std::abort();
    if (s.credential.empty() || s.credential.size() > grant::kMaxRelaySecretBytes) std::abort();
  }
  if (grant::relay_servers(grant::relay_servers_json(servers)) != servers) std::abort();
  return 0;
}
