// The agent's sessions made by the host session module: each admitted
// viewer gets a peer connection built for it, its event task after the
// first answer, and the session's own close and release.
#pragma once

#include <memory>

#include "host/agent/neighbours.h"
#include "host/session/builder.h"

namespace qs::host::agent {

struct SessionWiring {
  session::BuilderConfig builder;
  // The channel tasks and the media task the event task starts.
  session::EventHooks hooks;
};

std::shared_ptr<SessionFactory> viewer_session_factory(SessionWiring wiring);

}  // namespace qs::host::agent
