#include "host/cli/runtime_status.h"

#include "host/cli/config.h"
#include "host/cli/files.h"

namespace qs::runtime_status {

Result<std::string> path() {
  const std::string config_path = QS_TRY(config::path());
  return join_path(parent_folder(config_path), "runtime-status.json");
}

// TODO(json): read the file with the saved-status reader once the wire JSON
// layer and host/records land.
bool removed_for(const std::string&, const std::string&) { return false; }

std::uint32_t live_viewer_count(const std::optional<std::string>&, const std::string&, const Clock&,
                                const Pause&) {
  return 0;
}

}  // namespace qs::runtime_status
