// Log sinks and filters of the programs: the default filter and the
// QUILLSTONE_LOG directives, colour from NO_COLOR, opening a private log
// file that is emptied when it has grown too large, and installing a sink.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/result.h"

namespace qs::program {

// The environment variable with log filter directives, e.g.
// "debug" or "info,quillstone_host::session=trace".
inline constexpr const char* kFilterVariable = "QUILLSTONE_LOG";

// Info for everything; the WebRTC stack lowered to warnings, its ICE, mDNS,
// DTLS and peer-connection handler modules to errors, its STUN gatherer off.
log::Filter default_filter();
// The filter variable's directives when they all parse, else the default.
log::Filter filter_from(const std::optional<std::string>& variable);
// Colour unless NO_COLOR holds a non-empty value.
bool colour_from(const std::optional<std::string>& no_color);

// Opens a log file for appending (emptied first when larger than
// `size_limit`), creating its folder (0700) and the file (0600) when missing.
Result<int> open_log_file(const std::string& path, long long size_limit);

// Installs the process's logger; stops the process when one is already
// installed.
void install_or_stop(std::shared_ptr<log::Sink> sink, log::Filter filter, log::LineStyle style);

}  // namespace qs::program
