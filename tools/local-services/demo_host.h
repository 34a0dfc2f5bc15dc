// The host agent as the main job's demos run it: a configuration folder
// paired with the account-service and realtime stand-ins, and
// `quillstone-host run` on loopback only (no port mapping, no reachability
// probe, sessions gathering on 127.0.0.1 without STUN servers, the synthetic
// display).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/process.h"
#include "base/result.h"

namespace qs::local_services {

struct DemoPairing {
  std::string device;
  std::string name;
  std::string agent_token;
  std::string channel;
  std::string api_base;
  std::string realtime_url;
  std::string anon_key;
};

// Writes `folder`/config.json (0600) for the pairing and starts `host run`
// with the loopback environment plus `extra` (a value of nullopt removes one).
Result<Child> start_demo_host(const std::string& host, const std::string& folder, const DemoPairing& pairing,
                              const std::map<std::string, std::optional<std::string>>& extra = {});

// Waits up to 15 s for the agent's status file to say it joined its channel.
bool wait_demo_host_joined(const std::string& folder);

}  // namespace qs::local_services
