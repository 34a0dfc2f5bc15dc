// The host agent's log sinks: host.log for the background agent, standard
// error for --json commands and the display helper, standard output else.
#pragma once

#include <optional>
#include <string>

#include "base/log.h"
#include "base/result.h"

namespace qs::logging {

// The environment variable with log filter directives, e.g.
// "debug" or "info,quillstone_host::session=trace".
inline constexpr const char* kFilterVariable = "QUILLSTONE_LOG";
// host.log larger than this when the background agent starts is emptied.
inline constexpr long long kLogSizeLimit = 5242880;

// Info for everything; the WebRTC stack lowered to warnings, its ICE, mDNS,
// DTLS and peer-connection handler modules to errors, its STUN gatherer off.
log::Filter default_filter();
// The filter variable's directives when they all parse, else the default.
log::Filter filter_from(const std::optional<std::string>& variable);
// Colour unless NO_COLOR holds a non-empty value.
bool colour_from(const std::optional<std::string>& no_color);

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

}  // namespace qs::logging
