// The `exchange` data channel as the viewer's exchange uses it: four
// operations: send a text message, send a binary message, report the bytes
// waiting in the send buffer, and wait for the next event (none once the
// channel is gone). Sends may come from several tasks at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/result.h"
#include "transport/datachannel/connection.h"

namespace qs::viewer {

using ChannelEvent = datachannel::ChannelEvent;

class ExchangeChannel {
 public:
  virtual ~ExchangeChannel() = default;
  virtual Task<Result<void>> send_text(std::string text) = 0;
  virtual Task<Result<void>> send_binary(std::vector<std::uint8_t> bytes) = 0;
  virtual Task<Result<std::uint64_t>> buffered_amount() = 0;
  virtual Task<std::optional<ChannelEvent>> next_event() = 0;
};

// The WebRTC stack's data channel as the exchange's channel.
std::shared_ptr<ExchangeChannel> data_channel_exchange(std::shared_ptr<datachannel::DataChannel> channel);

}  // namespace qs::viewer
