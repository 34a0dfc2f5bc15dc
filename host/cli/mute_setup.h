// Where speaker mute keeps its restore records in this host's configuration
// folder, and the set-up that the agent loop and the control channel hand to
// `macos_mute::load_records`.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <string>

#include "base/result.h"
#include "host/audio/mute.h"

namespace qs::config {

// muted-outputs-macos.json beside host.log; the folder is created (0700,
// with missing parents) when it does not exist.
Result<std::string> muted_outputs_path();

// The process's mute set-up: the records path above, the system's output
// devices, and `executor` for the SIGTERM watcher.
macos_mute::MuteSetup mute_setup(boost::asio::any_io_executor executor);

}  // namespace qs::config
