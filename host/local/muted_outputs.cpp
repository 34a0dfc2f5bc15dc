#include "host/local/muted_outputs.h"

#include "base/files.h"
#include "host/local/config.h"

namespace qs::mute {

Result<PreviousState> read_previous_state(protocol::JsonReader& reader) { return reader.read<PreviousState>(); }

}  // namespace qs::mute

namespace qs::config {

Result<std::string> muted_outputs_path() {
  auto log = log_path();
  if (!log) return fail(log.error());
  const std::string folder = parent_folder(*log);
  if (auto made = create_folders(folder, 0700); !made) return fail(made.error());
  return join_path(folder, mute::kRecordsFile);
}

}  // namespace qs::config
