// The realtime connection task that joins one channel, and its two queues:
// whatever a program sends goes out through the outgoing queue, whatever the
// channel brings comes in through the incoming queue. The host agent and the
// viewer join the same channel this way.
//
//   program ──▶ outgoing queue (64) ──▶ connection task ──▶ WebSocket
//   program ◀── incoming queue (64) ◀── connection task ◀── WebSocket
//
// The connection task (run → connect, once per connection) owns the socket;
// it shares only the two queues and the ready flag. It never lets the two
// queues wait on each other: a received signal that waits for room in the
// incoming queue holds up only the reading of the socket, while heartbeats
// and outgoing signals go on.
#pragma once

#include <atomic>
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
#include "protocol/json/write.h"
#include "transport/signaling/ws_client.h"

namespace qs::signaling {

inline constexpr std::size_t kQueueRoom = 64;
inline constexpr std::string_view kLogTarget = "quillstone_host::signaling";

// Where the realtime service is and the access key it wants.
struct RealtimeEndpoint {
  std::string url;
  std::string anon_key;
};

// Seams of the connection task; the programs use the defaults.
struct ConnectionOptions {
  Clock* clock = &real_clock();
  TrustRoots roots;  // the built-in roots; tests add theirs
  Duration open_timeout = std::chrono::seconds(30);
  Duration heartbeat_period = std::chrono::seconds(25);
  // A connection that has received nothing for this long (while it was
  // reading) is treated as lost.
  Duration silence_limit = std::chrono::seconds(60);
};

// What the connection task owns for its whole life, across connections.
struct ConnectionLink {
  std::string topic;
  RealtimeEndpoint realtime;
  Receiver<protocol::JsonValue> outgoing;
  Sender<protocol::JsonValue> incoming;
  std::shared_ptr<std::atomic<bool>> ready;
  ConnectionOptions options;
  // An outgoing entry taken but not handled when the last connection ended;
  // the next connection handles it first.
  std::optional<protocol::JsonValue> carried;
};

// One connection from connect to its end: success for a clean end (close,
// end of stream, a queue's other end gone), else the failure. Must run on a
// strand.
Task<Result<void>> connect(ConnectionLink& link);

// The reconnect loop with its back-off of 1, 2, 4, 8, 16, 30 s; ends once the
// incoming queue has no receiver. Must run on a strand.
Task<void> run(ConnectionLink link);

}  // namespace qs::signaling
