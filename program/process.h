// Facts about this process that the host agent's commands need: its own
// argument list, its executable, its environment.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/result.h"

namespace qs {

// The process's own arguments, the program path first.
std::vector<std::string> process_arguments();

// True when synthetic capture is on: QUILLSTONE_SYNTHETIC set, to any value,
// the empty one included.
bool synthetic_capture_on();

// The whole environment as "NAME=value" entries.
std::vector<std::string> environment_entries();

// Runs a system tool found on PATH (launchctl, osascript) from an argv array,
// with empty standard input, and collects its output.
Result<Output> run_tool(std::vector<std::string> argv);

}  // namespace qs
