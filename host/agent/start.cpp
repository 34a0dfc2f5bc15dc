// Start of signalling and the send path of the agent loop.
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/log.h"
#include "host/agent/signaling.h"
#include "transport/signaling/frames.h"

namespace qs::signaling {

SignalingHandle start(asio::any_io_executor executor, api::RealtimeConfig realtime, std::string channel_name,
                      std::string device_id, ByteView agent_token, ConnectionOptions options) {
  auto [out_tx, out_rx] = channel<protocol::JsonValue>(kQueueRoom);
  auto [in_tx, in_rx] = channel<protocol::JsonValue>(kQueueRoom);
  auto ready = std::make_shared<std::atomic<bool>>(false);
  ConnectionLink link{channel_topic(channel_name), RealtimeEndpoint{std::move(realtime.url), std::move(realtime.anon_key)},
                      std::move(out_rx), std::move(in_tx),
                      ready, std::move(options), std::nullopt};
  asio::co_spawn(asio::make_strand(executor), run(std::move(link)), asio::detached);
  return SignalingHandle{HostSecurity(agent_token, std::move(device_id)), std::move(out_tx), std::move(in_rx),
                         std::move(ready)};
}

Task<void> send(SignalingHandle& handle, const protocol::SignalMessage& message) {
  auto envelope = seal(handle.security, message);
  if (!envelope) co_return;
  if (!co_await handle.outgoing.send(std::move(*envelope)))
    QS_WARN(kLogTarget, "signaling task is gone; message dropped");
}

}  // namespace qs::signaling
