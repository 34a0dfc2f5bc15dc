// The host agent's log sinks: host.log for the background agent, standard
// error for --json commands and the display helper, standard output else.
#pragma once

#include <string>

#include "base/result.h"
#include "program/logging.h"

namespace qs::host::cli {

// host.log larger than this when the background agent starts is emptied.
inline constexpr long long kLogSizeLimit = 5242880;

// Opens host.log for appending (emptied first when larger than the limit),
// creating its folder (0700) and the file (0600) when missing.
Result<int> open_host_log(const std::string& path);

// Installs the sink of a command: host.log with `background` (standard output
// when host.log cannot be opened), standard error with `json`, else standard
// output. Stops the process when a logger is already installed.
void install(bool background, bool json);
// The display helper's sink: standard error, info for everything, no time,
// no colour.
void install_helper();

}  // namespace qs::host::cli
