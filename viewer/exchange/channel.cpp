/*
 * Adapts a WebRTC data channel to the ExchangeChannel interface by forwarding each call to the
 * shared channel it holds.
 */
#include "viewer/exchange/channel.h"

namespace qs::viewer {

namespace {

class DataChannelExchange final : public ExchangeChannel {
 public:
  explicit DataChannelExchange(std::shared_ptr<datachannel::DataChannel> channel) : channel_(std::move(channel)) {}

  Task<Result<void>> send_text(std::string text) override {
    // The coroutine owns its by-value text, so the caller's string need not outlive the send.
    auto sending = channel_->send(datachannel::Message::text(text));
    co_return co_await std::move(sending);
  }
  Task<Result<void>> send_binary(std::vector<std::uint8_t> bytes) override {
    auto sending = channel_->send(datachannel::Message::bytes(std::move(bytes)));
    co_return co_await std::move(sending);
  }
  Task<Result<std::uint64_t>> buffered_amount() override {
    auto asking = channel_->buffered_amount();
    co_return co_await std::move(asking);
  }
  Task<std::optional<ChannelEvent>> next_event() override {
    auto waiting = channel_->next_event();
    co_return co_await std::move(waiting);
  }

 private:
  // Keeps the data channel alive as long as the adapter; the tasks hold only a plain pointer to
  // the adapter, so it must outlive them.
  std::shared_ptr<datachannel::DataChannel> channel_;
};

}  // namespace

std::shared_ptr<ExchangeChannel> data_channel_exchange(std::shared_ptr<datachannel::DataChannel> channel) {
  return std::make_shared<DataChannelExchange>(std::move(channel));
}

}  // namespace qs::viewer
