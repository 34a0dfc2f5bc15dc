// Start of signalling and the send path of the agent loop.
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/log.h"
#include "host/agent/signaling.h"
#include "transport/signaling/frames.h"

namespace qs::host::agent {

// Links the agent loop to the connection task by two bounded queues. `start` gives the task the
// receiving end of the outgoing queue and the sending end of the incoming one; the returned handle
// keeps the opposite ends, the key state and the shared ready flag. `send` seals before it waits
// for room, so envelope numbers follow the order of the calls.
SignalingHandle start(asio::any_io_executor executor, local::RealtimeConfig realtime, std::string channel_name,
                      std::string device_id, ByteView agent_token, signaling::ConnectionOptions options) {
  auto [out_tx, out_rx] = channel<protocol::JsonValue>(signaling::kQueueRoom);
  auto [in_tx, in_rx] = channel<protocol::JsonValue>(signaling::kQueueRoom);
  auto ready = std::make_shared<std::atomic<bool>>(false);
  signaling::ConnectionLink link{signaling::channel_topic(channel_name), signaling::RealtimeEndpoint{std::move(realtime.url), std::move(realtime.anon_key)},
                      std::move(out_rx), std::move(in_tx),
                      ready, std::move(options), std::nullopt};
  // The strand keeps the connection's handlers from running at the same time when several threads
  // serve the executor.
  asio::co_spawn(asio::make_strand(executor), signaling::run(std::move(link)), asio::detached);
  return SignalingHandle{HostSecurity(agent_token, std::move(device_id)), std::move(out_tx), std::move(in_rx),
                         std::move(ready)};
}

Task<void> send(SignalingHandle& handle, const protocol::SignalMessage& message) {
  auto envelope = seal(handle.security, message);
  if (!envelope) co_return;
  if (!co_await handle.outgoing.send(std::move(*envelope)))
    QS_WARN(signaling::kLogTarget, "signaling task is gone; message dropped");
}

}  // namespace qs::host::agent
