// A fake viewer for the host's exchange tasks: an in-memory exchange channel
// whose events the test feeds and whose sent messages it reads, one
// io_context polled by the test, the virtual clock, the in-memory pasteboard
// and an input thread that owns it, and a private Downloads folder.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <deque>
#include <filesystem>
#include <mutex>

#include "base/channel.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "host/exchange/channel_task.h"
#include "host/input/thread.h"
#include "platform/fake/display_server.h"
#include "platform/fake/input_injector.h"
#include "platform/fake/pasteboard.h"
#include "protocol/exchange.h"
#include "protocol/json/wire.h"
#include "tests/support/settle.h"
#include "tests/host/input/support.h"

namespace qs::host::exchange::testing {

using namespace std::chrono_literals;
using datachannel::Message;
namespace fs = std::filesystem;

class MemoryChannel final : public ExchangeChannel {
 public:
  MemoryChannel() {
    auto [tx, rx] = unbounded_channel<datachannel::ChannelEvent>();
    to_host = std::move(tx);
    from_viewer_ = std::make_unique<Receiver<datachannel::ChannelEvent>>(std::move(rx));
  }
  Task<std::optional<datachannel::ChannelEvent>> next_event() override {
    auto r = from_viewer_->recv();
    co_return co_await std::move(r);
  }
  Task<Result<void>> send(Message message) override {
    std::lock_guard lock(mu_);
    if (refuse && refuse(message)) co_return fail("the channel is closed");
    sent_.push_back(std::move(message));
    co_return Result<void>{};
  }
  // Messages the host sent since the last take.
  std::deque<Message> take() {
    std::lock_guard lock(mu_);
    return std::exchange(sent_, {});
  }
  std::size_t pending() {
    std::lock_guard lock(mu_);
    return sent_.size();
  }
  std::function<bool(const Message&)> refuse;
  UnboundedSender<datachannel::ChannelEvent> to_host;

 private:
  std::unique_ptr<Receiver<datachannel::ChannelEvent>> from_viewer_;
  std::mutex mu_;
  std::deque<Message> sent_;
};

class TempFolder {
 public:
  TempFolder() {
    char p[] = "/tmp/qs-exchange-XXXXXX";
    path_ = ::mkdtemp(p);
  }
  ~TempFolder() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string sub(std::string_view s) const { return path_ + "/" + std::string(s); }

 private:
  std::string path_;
};

inline std::string sha_hex(std::string_view s) { return crypto::sha256_hex(as_bytes(s)); }

inline std::vector<std::uint8_t> frame(std::uint32_t transfer, std::uint32_t number, std::uint64_t offset,
                                       std::string_view payload) {
  std::vector<std::uint8_t> out;
  protocol::exchange::encode_frame(out, transfer, number, offset, as_bytes(payload));
  return out;
}

class ExchangeFixture : public ::testing::Test {
 protected:
  ExchangeFixture() {
    input::InputServices s = input::testing::fake_services(
        injector, std::make_shared<platform::fake::FakeDisplayServer>(platform::PixelSize{1920, 1080}), clock);
    s.make_pasteboard = [this]() -> Result<std::shared_ptr<platform::Pasteboard>> { return pasteboard; };
    s.clipboard_record = record;
    input = *input::start_thread(std::move(s));
    services.clock = &clock;
    services.pasteboard = pasteboard;
    services.clipboard_record = record;
    services.downloads = folder.sub("Downloads");
    services.temp_root = folder.sub("tmp");
    fs::create_directories(folder.sub("tmp"));
  }

  ~ExchangeFixture() override {
    if (channel) channel->to_host.send(datachannel::channel_event::Closed{});
    settle();
    input::send_command_blocking(input, true);
  }

  // Starts the task and opens the channel; returns the capabilities text.
  std::string start(bool open = true) {
    channel = std::make_shared<MemoryChannel>();
    asio::co_spawn(ctx, channel_task(channel, input, session, services), [this](std::exception_ptr e) {
      ended = true;
      if (e) std::rethrow_exception(e);
    });
    if (!open) return {};
    channel->to_host.send(datachannel::channel_event::Open{});
    settle();
    auto first = next_text();
    settle();
    watch_event = next_text();  // the watch's first event
    return first;
  }

  // Runs ready work until nothing arrives for a short while (blocking-pool
  // jobs post back from other threads).
  void settle() { test::settle(ctx, std::chrono::milliseconds(15)); }

  // Moves virtual time, letting woken tasks run at each timer.
  void advance(Duration d) { test::advance(clock, ctx, d, std::chrono::milliseconds(15)); }

  void send_text(const std::string& text) {
    channel->to_host.send(Message::text(text));
    settle();
  }
  void send_binary(std::vector<std::uint8_t> bytes) {
    channel->to_host.send(Message::bytes(std::move(bytes)));
    settle();
  }

  // The next message the host sent, waiting (in real time, for work on the
  // blocking pool) up to 10 s for it.
  Message next() {
    for (int i = 0; i < 1000 && backlog.empty() && channel->pending() == 0; ++i) {
      ctx.restart();
      if (ctx.poll() == 0) ctx.run_one_for(std::chrono::milliseconds(10));
    }
    auto all = channel->take();
    for (auto& m : all) backlog.push_back(std::move(m));
    if (backlog.empty()) {
      ADD_FAILURE() << "the host sent nothing";
      return Message::text("");
    }
    Message m = std::move(backlog.front());
    backlog.pop_front();
    return m;
  }
  std::string next_text() {
    Message m = next();
    EXPECT_FALSE(m.binary);
    return std::string(m.as_text());
  }
  bool quiet() {
    settle();
    return channel->pending() == 0 && backlog.empty();
  }
  // Sends a request and returns the host's reply text.
  std::string request(const std::string& text) {
    send_text(text);
    return next_text();
  }

  asio::io_context ctx;
  VirtualClock clock;
  TempFolder folder;
  std::shared_ptr<platform::fake::RecordingInjector> injector = std::make_shared<platform::fake::RecordingInjector>();
  std::shared_ptr<platform::fake::MemoryPasteboard> pasteboard = std::make_shared<platform::fake::MemoryPasteboard>();
  std::shared_ptr<input::HostClipboardWrite> record = std::make_shared<input::HostClipboardWrite>();
  input::InputHandle input{input::make_command_channel<input::InputCommand>(1).first, nullptr};
  ExchangeServices services;
  SessionValues session;
  std::shared_ptr<MemoryChannel> channel;
  std::deque<Message> backlog;
  std::string watch_event;
  bool ended = false;
};

}  // namespace qs::host::exchange::testing
