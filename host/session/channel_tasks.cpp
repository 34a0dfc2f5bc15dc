/*
 * Builds the handlers that a session runs for its data channels. It starts from a set that merely
 * drains and replaces three entries; each of these makes its context from the session's shared
 * state when it is called.
 */
#include "host/session/channel_tasks.h"

#include "host/session/control.h"

namespace qs::host::session {

ChannelTasks channel_tasks(SessionHooks hooks, Clock& clock) {
  ChannelTasks tasks = draining_channel_tasks();
  // Captured as a pointer, so the clock must outlive the returned handlers.
  Clock* c = &clock;
  tasks.input = [c](std::shared_ptr<datachannel::DataChannel> ch, std::shared_ptr<SessionShared> s) {
    return input_channel_task(std::move(ch), input_channel_context(*s, *c));
  };
  tasks.motion = [c](std::shared_ptr<datachannel::DataChannel> ch, std::shared_ptr<SessionShared> s) {
    return motion_channel_task(std::move(ch), input_channel_context(*s, *c));
  };
  // The hooks are copied for each call, not moved out, so the handler can be called again.
  tasks.control = [c, hooks = std::move(hooks)](std::shared_ptr<datachannel::DataChannel> ch,
                                                std::shared_ptr<SessionShared> s) {
    return control_channel_task(std::move(ch), control_context(*s, hooks, *c));
  };
  return tasks;
}

}  // namespace qs::host::session
