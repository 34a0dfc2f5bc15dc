/*
 * Prepares a configuration folder for the host agent, starts the agent on it, and lets a caller
 * wait until it is ready. start_demo_host writes the pairing before it spawns, so the agent finds
 * it on startup. wait_demo_host_joined then polls the status file in the same folder, which should
 * be a fresh one, because a status left by an earlier run would be taken for the new agent's.
 */
#include "tools/local-services/demo_host.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "protocol/json/wire.h"

namespace qs::local_services {

using protocol::JsonValue;

Result<Child> start_demo_host(const std::string& host, const std::string& folder, const DemoPairing& pairing,
                              const std::map<std::string, std::optional<std::string>>& extra) {
  const JsonValue config{{"apiBase", pairing.api_base},
                         {"pairing",
                          {{"deviceId", pairing.device},
                           {"deviceName", pairing.name},
                           {"agentToken", pairing.agent_token},
                           {"signalingChannel", pairing.channel},
                           {"realtime", {{"url", pairing.realtime_url}, {"anonKey", pairing.anon_key}}}}},
                         {"settingsRevision", 4}};
  const std::string config_path = folder + "/config.json";
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // mode changes and the agent starts.
  std::ofstream(config_path) << config.dump(2);
  ::chmod(config_path.c_str(), 0600);
  std::map<std::string, std::optional<std::string>> env{{"QUILLSTONE_CONFIG_DIR", folder},
                                                        {"QUILLSTONE_DISABLE_PORT_MAPPING", "1"},
                                                        {"QUILLSTONE_REACHABILITY_STUN", ""},
                                                        // The session gathers on loopback, without STUN servers.
                                                        {"QUILLSTONE_SESSION_STUN", ""},
                                                        {"QUILLSTONE_SESSION_BIND", "127.0.0.1:0"},
                                                        {"QUILLSTONE_SYNTHETIC", "1"},
                                                        {"QUILLSTONE_SUPERVISED", std::nullopt},
                                                        {"QUILLSTONE_API", std::nullopt},
                                                        {"NO_COLOR", "1"}};
  // Applied last, so a caller's entry overrides a default of the same name: {"NO_COLOR", nullopt}
  // would replace the "1" above.
  for (const auto& [name, value] : extra) env[name] = value;
  SpawnOptions options;
  options.argv = {host, "run"};
  // The host is taken as a path and is not looked up in PATH.
  options.search_path = false;
  options.env = environment_with(env);
  return spawn(options);
}

bool wait_demo_host_joined(const std::string& folder) {
  const std::string status_path = folder + "/runtime-status.json";
  // 150 rounds of 100 ms give the 15 s. The result false does not tell a slow agent from one that
  // has already ended.
  for (int i = 0; i < 150; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A file that is absent or only partly written fails to parse and is simply read again in the
    // next round.
    auto status = protocol::parse_value(read_whole_file(status_path).value_or(std::string()));
    if (status && status->value("signalingReady", false)) return true;
  }
  return false;
}

}  // namespace qs::local_services
