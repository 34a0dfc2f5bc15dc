// The process entry of quillstone-host: the runtime, the start-up order
// (command line, logging, then the display helper or the dispatcher) and the
// exit status of the outcome.
#pragma once

#include <functional>

#include "base/result.h"
#include "host/cli/cli.h"
#include "host/cli/dispatch.h"

namespace qs {
class Runtime;
}

namespace qs::host::cli {

// Exit statuses of the process.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitRestart = 75;
inline constexpr int kExitRemoved = 78;

// The program's operations of other subsystems; set before `main` runs.
void set_services(std::function<Services()> make);
// The process's runtime while `main` runs (null before and after): commands
// that run on the blocking pool start their long-running tasks on it.
Runtime* current_runtime();
// Serves the display-helper protocol until standard input ends.
void set_display_helper(std::function<Result<void>()> serve);

// What ends the process after a command: the status, and the lines for
// standard output and standard error.
struct Ending {
  int status = 0;
  std::string out;
  std::string err;
};

// Turns the outcome of a parsed command into the process's ending: success
// is 0 (or the command's own status); a failure of a --json command (but not
// `pair --json --run`) is one failure answer with reason "host" and 1; any
// other failure is the "Error: " line and 78 when the chain holds the removal
// from the account, else 1.
Ending ending_for(const Cli& cli, const Result<ExitRequest>& outcome);

// True when a command answers its failures as JSON.
bool answers_as_json(const Cli& cli);

// The whole process: builds the runtime, runs the command, gives the status.
int main();

}  // namespace qs::host::cli
