// What the viewer exchange fuzzers share: the exchange channel (host events
// come in through `in`; every text the exchange sends is kept in `sent`)
// and running the context until it has nothing more to do.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "viewer/exchange/exchange.h"

namespace qs::viewer::fuzz {

class FuzzChannel final : public ExchangeChannel {
 public:
  FuzzChannel() {
    auto [tx, rx] = unbounded_channel<ChannelEvent>();
    in = std::move(tx);
    rx_ = std::make_unique<Receiver<ChannelEvent>>(std::move(rx));
  }
  Task<Result<void>> send_text(std::string text) override {
    std::lock_guard lock(mu);
    sent.push_back(std::move(text));
    co_return Result<void>{};
  }
  Task<Result<void>> send_binary(std::vector<std::uint8_t>) override { co_return Result<void>{}; }
  Task<Result<std::uint64_t>> buffered_amount() override { co_return std::uint64_t{0}; }
  Task<std::optional<ChannelEvent>> next_event() override {
    auto r = rx_->recv();
    co_return co_await std::move(r);
  }

  UnboundedSender<ChannelEvent> in;
  std::mutex mu;
  std::vector<std::string> sent;

 private:
  std::unique_ptr<Receiver<ChannelEvent>> rx_;
};

// Runs ready work until two rounds in a row find none.
inline void settle(asio::io_context& ctx) {
  for (int quiet = 0; quiet < 2;) {
    ctx.restart();
    if (ctx.poll() == 0 && ctx.run_one_for(std::chrono::milliseconds(1)) == 0)
      ++quiet;
    else
      quiet = 0;
  }
}

}  // namespace qs::viewer::fuzz
