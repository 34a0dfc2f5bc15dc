// The channel handlers of this module as the event task's hooks: `input`
// (with the input thread's controller statuses), `motion-v1` and `control`
// served, `exchange` drained until its handler is in.
#pragma once

#include <memory>

#include "base/clock.h"
#include "host/session/events.h"
#include "host/session/input_channels.h"
#include "host/session/session_hooks.h"

namespace qs::host::session {

ChannelTasks channel_tasks(SessionHooks hooks, Clock& clock);

}  // namespace qs::host::session
