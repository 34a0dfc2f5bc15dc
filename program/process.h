// Facts about this process that a program's commands need: its own argument
// list and its environment, and the system tools it runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/result.h"

namespace qs {

// The process's own arguments, the program path first.
std::vector<std::string> process_arguments();

// The whole environment as "NAME=value" entries.
std::vector<std::string> environment_entries();

// Runs a system tool found on PATH (launchctl, osascript) from an argv array,
// with empty standard input, and collects its output.
Result<Output> run_tool(std::vector<std::string> argv);

}  // namespace qs
