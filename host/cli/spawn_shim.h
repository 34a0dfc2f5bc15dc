// Starting other programs from an argv array (never a shell string).
// TODO(main): replace with the base library's process spawn once it lands.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace qs::spawn_shim {

struct Finished {
  int exit_status = -1;  // -1 when ended by a signal
  std::string out;
  std::string err;
};

// Runs argv[0] (searched on PATH) with standard input on the null device,
// collects its standard output and error, and waits for it. Fails only when
// the program cannot be started.
Result<Finished> run_and_wait(const std::vector<std::string>& argv);

// Starts `program` with `argv` and `env`, its standard streams on the null
// device, without waiting for it.
Result<pid_t> start_detached(const std::string& program, const std::vector<std::string>& argv,
                             const std::vector<std::string>& env);

}  // namespace qs::spawn_shim
