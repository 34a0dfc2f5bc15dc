// Start at sign-in: the per-user LaunchAgent "com.quillstone.host" that runs
// `quillstone-host run` at once, at every sign-in and whenever it exits.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "host/local/launch_agent.h"

namespace qs::host::cli {

// ~/Library/LaunchAgents/com.quillstone.host.plist.
Result<std::string> plist_path();
// ~/Library/Logs/Quillstone.
Result<std::string> log_folder();

// The property list for `exe` logging into `logs`; every value XML-escaped.
std::string plist_text(std::string_view exe, std::string_view logs);

// True when the property list exists.
bool status();
// Writes the property list and loads it with launchctl; gives the text to show.
Result<std::string> enable();
// Unloads the job and removes the property list; gives the text to show.
Result<std::string> disable();

}  // namespace qs::host::cli
