/*
 * Reads a device's saved mute state and finds the place of the records file.
 */
#include "host/local/muted_outputs.h"

#include "base/files.h"
#include "host/local/config.h"

namespace qs::host::local {

Result<PreviousState> read_previous_state(protocol::JsonReader& reader) { return reader.read<PreviousState>(); }

}  // namespace qs::host::local

namespace qs::host::local::config {

Result<std::string> muted_outputs_path() {
  auto log = log_path();
  if (!log) return fail(log.error());
  const std::string folder = parent_folder(*log);
  // A folder that cannot be created fails the call, so a returned path has a folder to write in.
  if (auto made = create_folders(folder, 0700); !made) return fail(made.error());
  return join_path(folder, local::kRecordsFile);
}

}  // namespace qs::host::local::config
