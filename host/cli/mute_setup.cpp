/*
 * Places the mute records beside the host log and wires that location into the mute set-up.
 */
#include "host/cli/mute_setup.h"

#include "host/cli/config.h"
#include "base/files.h"

namespace qs::config {

Result<std::string> muted_outputs_path() {
  auto log = log_path();
  if (!log) return fail(log.error());
  const std::string folder = parent_folder(*log);
  if (auto made = create_folders(folder, 0700); !made) return fail(made.error());
  return join_path(folder, macos_mute::kRecordsFile);
}

macos_mute::MuteSetup mute_setup(boost::asio::any_io_executor executor) {
  macos_mute::MuteSetup s;
  // The function is stored, not its result, so no folder is created until the path is asked for.
  s.records_path = muted_outputs_path;
  s.executor = std::move(executor);
  return s;
}

}  // namespace qs::config
