// Waiting for a child process from async code, without a blocking thread.
#pragma once

#include "base/async.h"
#include "base/process.h"

namespace qs {

// Completes when the child ends. Cancelling the awaiting task stops the
// wait (the child keeps running).
Task<Result<ExitStatus>> wait_async(Child& child);

}  // namespace qs
