// Signalling of one viewer session: the handle a session talks to its host
// through (Signaling), opened over the realtime service (signal::open, the
// channel loop signal::run_channel) or over the standard streams
// (signal::stdio, viewer/connect/stdio.h).
//
// Realtime: one WebSocket per opened handle, joined to "realtime:<channel>"
// of the grant. The loop seals every message the session sends into a
// broadcast, opens every signal broadcast of the host, and sends a
// heartbeat every 25 s. It ends when the session drops the handle or sends
// a bye, or when the service closes the channel or the socket fails; there
// is no reconnection here (the session opens signalling again from a copy
// of `Session`, sharing the same sealing state).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/result.h"
#include "protocol/signal.h"
#include "transport/signaling/frames.h"
#include "transport/signaling/ws_client.h"
#include "viewer/app/grant.h"
#include "viewer/connect/security.h"

namespace qs::viewer {

// What opening realtime signalling for one session takes. Copies share the
// sealing state.
struct Session {
  Grant grant;
  std::shared_ptr<SharedSecurity> security;
};

// One open signalling handle. Sending never waits and fails once the loop
// has ended; `incoming` reports its end when the loop has ended. Dropping
// `outgoing` ends the loop.
struct Signaling {
  std::optional<Session> session;  // absent for standard-stream signalling
  UnboundedSender<protocol::SignalMessage> outgoing;
  Receiver<protocol::SignalMessage> incoming;
};

namespace signal {

inline constexpr std::string_view kLogTarget = "quillstone_client::signal";

// Seams for tests; the viewer uses the defaults.
struct Options {
  Clock* clock = &real_clock();
  signaling::TrustRoots roots;
  // Connecting (lookup, TCP, TLS, WebSocket handshake) and waiting for the
  // join reply are each limited to this.
  Duration join_wait = std::chrono::seconds(10);
  Duration heartbeat_period = std::chrono::seconds(25);
  // No frame the loop would read is longer; a longer message ends the
  // channel before it is buffered whole.
  std::size_t max_message_bytes = signaling::kMaxFrameTextBytes;
};

// Connects, joins and starts the channel loop on `executor` (a strand is
// made for it). Fails with "invalid realtime URL", "could not connect to
// the Quillstone service" (with its cause), the WebSocket error of writing
// the join, "channel join rejected: <response as JSON>", "signaling closed
// before the join completed" or "the Quillstone service did not respond".
// No error text holds the WebSocket address (it carries the access key).
Task<Result<Signaling>> open(Session session, Options options = {});

// The channel loop of one joined socket (started by open).
Task<void> run_channel(std::unique_ptr<signaling::WsChannel> ws, std::string topic,
                       std::shared_ptr<SharedSecurity> security, Receiver<protocol::SignalMessage> outgoing,
                       UnboundedSender<protocol::SignalMessage> incoming, Options options);

}  // namespace signal
}  // namespace qs::viewer
