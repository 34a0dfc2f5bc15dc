// The agent's link to the input thread "input" (started once per run).
#pragma once

#include <functional>
#include <memory>

#include "host/agent/neighbours.h"
#include "host/input/thread.h"

namespace qs::host::agent {

// Starts the input thread with `services` (their environment switches
// applied) and wraps its handle.
std::function<Result<std::shared_ptr<InputLink>>()> input_thread_starter(
    std::function<input::InputServices()> services);

}  // namespace qs::host::agent
