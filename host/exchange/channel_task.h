// The host end of one `exchange` data channel. When the channel opens the
// task announces the host's capabilities and starts the pasteboard watch;
// then it handles the channel's messages one at a time in arrival order:
// protocol-1 and protocol-2 requests with one reply each, protocol-2 file
// frames (acknowledged every MiB and at the end), the viewer's
// acknowledgements and cancellations of pulls. Transfer state left idle for
// 60 s is dropped. Everything the task, its watch and its pull senders do
// runs on one strand.
//
// The session starts one task per `exchange` channel and does not wait:
//
//   asio::co_spawn(executor, exchange::channel_task(channel, input, values), asio::detached);
#pragma once

#include <memory>

#include "base/async.h"
#include "host/exchange/state.h"
#include "host/input/thread.h"

namespace qs::host::exchange {

inline constexpr std::size_t kMaxTextMessage = 49152;
inline constexpr auto kIdleDrop = std::chrono::seconds(60);
inline constexpr std::uint64_t kAckEvery = 1048576;

// Runs until the channel ends or closes, a text message above 49,152 bytes
// arrives, or a reply cannot be sent.
Task<void> channel_task(std::shared_ptr<ExchangeChannel> channel, input::InputHandle input, SessionValues session,
                        ExchangeServices services);

// The same on the WebRTC stack's data channel, with the process's
// pasteboard and the user's folders.
Task<void> channel_task(std::shared_ptr<datachannel::DataChannel> channel, input::InputHandle input,
                        SessionValues session);

}  // namespace qs::host::exchange
