// The viewer's exchange joined to the host's, in process: two data-channel
// connections (our SCTP association) over an in-memory link on the virtual
// clock; the viewer opens "exchange", the host's channel task serves the
// accepted end with its in-memory pasteboard and input thread, and the
// viewer's `Exchange` runs on its end. Each side has its own folder: the
// host's Downloads, the viewer's home.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <filesystem>

#include "platform/fake/downloads.h"
#include "tests/host/exchange/support.h"
#include "tests/transport/datachannel/async_pair.h"
#include "transport/datachannel/connection.h"
#include "viewer/exchange/exchange.h"

namespace qs::viewer::testing {

using namespace std::chrono_literals;
using datachannel::Connection;
using datachannel::DataChannel;

// The viewer's channel with a record of what the viewer sent, and an
// optional rewrite of what it receives (to make the host look older).
class RecordingChannel final : public ExchangeChannel {
 public:
  explicit RecordingChannel(std::shared_ptr<ExchangeChannel> inner) : inner_(std::move(inner)) {}
  Task<Result<void>> send_text(std::string text) override {
    {
      std::lock_guard lock(mu_);
      texts_.push_back(text);
    }
    auto sending = inner_->send_text(std::move(text));
    co_return co_await std::move(sending);
  }
  Task<Result<void>> send_binary(std::vector<std::uint8_t> bytes) override {
    auto sending = inner_->send_binary(std::move(bytes));
    co_return co_await std::move(sending);
  }
  Task<Result<std::uint64_t>> buffered_amount() override {
    auto asking = inner_->buffered_amount();
    co_return co_await std::move(asking);
  }
  Task<std::optional<ChannelEvent>> next_event() override {
    auto waiting = inner_->next_event();
    auto e = co_await std::move(waiting);
    if (e && rewrite) {
      if (auto* m = std::get_if<datachannel::Message>(&*e); m && !m->binary) *m = datachannel::Message::text(rewrite(std::string(m->as_text())));
    }
    co_return e;
  }
  // Texts the viewer sent whose "op" is `op`.
  std::size_t count(std::string_view op) {
    std::lock_guard lock(mu_);
    const std::string needle = "\"op\":\"" + std::string(op) + "\"";
    std::size_t n = 0;
    for (auto& t : texts_) n += t.find(needle) != std::string::npos;
    return n;
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }
  std::function<std::string(std::string)> rewrite;

 private:
  std::shared_ptr<ExchangeChannel> inner_;
  std::mutex mu_;
  std::vector<std::string> texts_;
};

class ExchangePair : public host::exchange::testing::ExchangeFixture {
 protected:
  ExchangePair() {
    datachannel::ConnectionConfig c;
    c.channels.role = datachannel::DtlsRole::Client;
    viewer_conn = Connection::create(ctx.get_executor(), clock, to_host, c);
    c.channels.role = datachannel::DtlsRole::Server;
    host_conn = Connection::create(ctx.get_executor(), clock, to_viewer, c);
    to_host->peer = host_conn;
    to_viewer->peer = viewer_conn;
    to_host->delay = to_viewer->delay = 1ms;
    viewer_services.clock = &clock;
    viewer_services.home = [home = folder.sub("viewer-home")] { return std::optional<std::string>(home); };
    viewer_services.marker = marker;
  }

  ~ExchangePair() override {
    if (exchange) exchange->shutdown();
    if (mine) mine->close();
    for (int i = 0; i < 5000 && !host_ended; ++i) {
      ctx.restart();
      ctx.poll();
      if (!host_ended) clock.advance(1ms, [&] { ctx.poll(); });
    }
    EXPECT_TRUE(host_ended) << "the host's exchange task did not end after the close";
    exchange.reset();
    mine.reset();
    host_end.reset();
    viewer_conn.reset();
    host_conn.reset();
    ctx.restart();
    ctx.poll();
  }

  // Runs `task` to its end, moving virtual time while nothing else is ready.
  template <class T>
  T run(Task<T> task, Duration limit = 600s) {
    std::optional<T> result;
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      result.emplace(std::move(v));
    });
    const Instant end = clock.now() + limit;
    while (!result && clock.now() < end) {
      ctx.restart();
      ctx.poll();
      if (result) break;
      if (ctx.run_one_for(std::chrono::milliseconds(1)) == 0) step();
    }
    EXPECT_TRUE(result) << "the step did not finish in time";
    return result ? std::move(*result) : T{};
  }

  // Moves virtual time to the next timer, at least 1 ms and at most 50 ms.
  void step() {
    const Instant next = clock.next_deadline();
    Duration d = 1ms;
    if (next != Instant::max() && next > clock.now()) d = std::clamp<Duration>(next - clock.now(), 1ms, 50ms);
    clock.advance(d, [&] { ctx.poll(); });
  }

  // Lets both sides work for `d` of virtual time.
  void pass(Duration d) { (void)pass_until([] { return false; }, d); }

  // Lets both sides work until `done()` holds, for at most `limit` of
  // virtual time (which moves only while nothing is ready to run).
  bool pass_until(const std::function<bool()>& done, Duration limit = 60s) {
    const Instant end = clock.now() + limit;
    while (!done()) {
      if (clock.now() >= end) return false;
      ctx.restart();
      ctx.poll();
      if (ctx.run_one_for(std::chrono::milliseconds(1)) == 0) clock.advance(1ms, [&] { ctx.poll(); });
    }
    return true;
  }

  // The text on an in-memory pasteboard, or nothing.
  static std::optional<std::string> text_on(platform::fake::MemoryPasteboard& board) {
    auto t = board.text();
    if (!t || !*t) return std::nullopt;
    return **t;
  }
  // Waits until the viewer has seen more than `revision` host clipboard changes.
  bool announced_after(std::uint64_t revision) {
    return pass_until([&] { return exchange->remote_files().first > revision; });
  }

  // Opens "exchange", starts the host's task on its end and the viewer's
  // exchange on ours, and waits for the host's capabilities.
  void connect() {
    datachannel::ChannelInit init{"exchange", "", {}, datachannel::kPriorityNormal, std::nullopt};
    auto opened = run(viewer_conn->open(std::move(init)));
    ASSERT_TRUE(opened);
    mine = *opened;
    auto accepted = run([](std::shared_ptr<Connection> c) -> Task<std::shared_ptr<DataChannel>> {
      for (;;) {
        auto e = co_await c->next_event();
        if (!e) co_return nullptr;
        if (auto* ch = std::get_if<std::shared_ptr<DataChannel>>(&*e)) co_return *ch;
      }
    }(host_conn));
    ASSERT_TRUE(accepted);
    host_end = accepted;
    asio::co_spawn(ctx, host::exchange::channel_task(host::exchange::exchange_channel(accepted), input, session, services),
                   [this](std::exception_ptr) { host_ended = true; });
    auto [tx, rx] = unbounded_channel<ClipboardChange>();
    changes = std::make_unique<Receiver<ClipboardChange>>(std::move(rx));
    recording = std::make_shared<RecordingChannel>(data_channel_exchange(mine));
    recording->rewrite = rewrite;
    exchange = Exchange::start(ctx.get_executor(), recording, std::move(tx), viewer_services);
    for (int i = 0; i < 20000 && !exchange->is_ready(); ++i) {
      ctx.restart();
      if (ctx.poll() == 0 && ctx.run_one_for(std::chrono::milliseconds(1)) == 0) clock.advance(1ms, [&] { ctx.poll(); });
    }
    ASSERT_TRUE(exchange->is_ready()) << "no capabilities from the host";
  }

  std::string viewer_downloads() const { return folder.sub("viewer-home") + "/Downloads/Quillstone"; }
  std::string host_downloads() const { return *services.downloads + "/Quillstone"; }

  // Files left in a folder whose names end in ".part" or start with ".".
  static std::vector<std::string> hidden_files(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
      auto n = e.path().filename().string();
      if (!n.empty() && n[0] == '.' && e.is_regular_file()) out.push_back(e.path().string());
    }
    return out;
  }

  std::shared_ptr<datachannel::testing::Link> to_host = std::make_shared<datachannel::testing::Link>(clock);
  std::shared_ptr<datachannel::testing::Link> to_viewer = std::make_shared<datachannel::testing::Link>(clock);
  std::shared_ptr<Connection> viewer_conn;
  std::shared_ptr<Connection> host_conn;
  std::shared_ptr<DataChannel> mine;
  std::shared_ptr<DataChannel> host_end;  // the host task's end of "exchange"
  std::shared_ptr<platform::fake::RecordingDownloadMarker> marker =
      std::make_shared<platform::fake::RecordingDownloadMarker>();
  ExchangeServices viewer_services;
  std::shared_ptr<Exchange> exchange;
  std::shared_ptr<RecordingChannel> recording;
  std::function<std::string(std::string)> rewrite;  // set before connect()
  std::unique_ptr<Receiver<ClipboardChange>> changes;
  bool host_ended = false;
};

}  // namespace qs::viewer::testing
