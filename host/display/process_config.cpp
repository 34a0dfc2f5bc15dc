/*
 * Chooses the process's one display backend on first use and hands sessions a plain pointer to it,
 * which they do not own.
 */
#include "host/display/process_config.h"

#include <cstdlib>
#include <memory>

#include "base/env.h"
#include "base/log.h"
#include "platform/fake/window_server_client.h"
#include "platform/linux/randr_display_config.h"

namespace qs::host::display {

platform::DisplayConfig& process_config() {
  // The static is initialised once even with concurrent first callers, so a failed connection
  // falls back to RandR for good and is not retried.
  static std::shared_ptr<platform::DisplayConfig> config = []() -> std::shared_ptr<platform::DisplayConfig> {
    if (const auto socket = env_value("QUILLSTONE_WINDOW_SERVER")) {
      auto client = platform::fake::WindowServerClient::connect(*socket);
      if (client) return *client;
      QS_WARN("display", "window server unavailable: {}", client.error().to_string());
    }
    return platform::linux_impl::make_randr_display_config();
  }();
  return *config;
}

DisplayServices process_services() {
  DisplayServices s;
  s.config = &process_config();
  return s;
}

}  // namespace qs::host::display
