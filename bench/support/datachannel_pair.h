// Two of our data-channel connections (SCTP) joined in memory on the real
// clock and driven by the calling thread, with one channel opened from the
// viewer's side: the transport of the exchange benchmarks.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/channel.h"
#include "transport/datachannel/connection.h"

namespace qs::bench {

using datachannel::Connection;
using datachannel::DataChannel;

// The viewer's end and the host's end of one channel.
struct Ends {
  std::shared_ptr<DataChannel> viewer;
  std::shared_ptr<DataChannel> host;
};

// Two data-channel connections joined in memory, driven by this thread.
class MemoryPair {
 public:
  explicit MemoryPair(const std::string& label) {
    datachannel::ConnectionConfig c;
    c.channels.role = datachannel::DtlsRole::Client;
    viewer_ = Connection::create(ctx_.get_executor(), real_clock(), up_, c);
    c.channels.role = datachannel::DtlsRole::Server;
    host_ = Connection::create(ctx_.get_executor(), real_clock(), down_, c);
    up_->peer = host_;
    down_->peer = viewer_;
    ends_ = run([](std::shared_ptr<Connection> v, std::shared_ptr<Connection> h, std::string l) -> Task<Ends> {
      datachannel::ChannelInit init{l, "", {}, datachannel::kPriorityNormal, std::nullopt};
      auto opening = v->open(std::move(init));
      auto mine = co_await std::move(opening);
      for (;;) {
        auto e = co_await h->next_event();
        if (!e) co_return Ends{};
        if (auto* ch = std::get_if<std::shared_ptr<DataChannel>>(&*e)) co_return Ends{mine ? *mine : nullptr, *ch};
      }
    }(viewer_, host_, label));
  }
  const Ends& ends() const { return ends_; }
  asio::io_context& context() { return ctx_; }
  asio::any_io_executor executor() { return ctx_.get_executor(); }

  template <class T>
  T run(Task<T> task) {
    std::optional<T> out;
    asio::co_spawn(ctx_, std::move(task), [&out](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(v));
    });
    while (!out) ctx_.run_one();
    return std::move(*out);
  }
  void run(Task<void> task) {
    run([](Task<void> t) -> Task<bool> {
      co_await std::move(t);
      co_return true;
    }(std::move(task)));
  }
  void run_until(const std::atomic<bool>& flag) {
    while (!flag) ctx_.run_one();
  }
  void run_until(const std::function<bool()>& done) {
    while (!done()) ctx_.run_one();
  }

 private:
  class Link : public datachannel::DatagramTransport {
   public:
    explicit Link(asio::io_context& ctx) : ctx_(ctx) {}
    void send(std::vector<std::uint8_t> d) override {
      std::weak_ptr<Connection> to = peer;
      asio::post(ctx_, [to, d = std::move(d)]() mutable {
        if (auto c = to.lock()) c->receive(std::move(d));
      });
    }
    std::weak_ptr<Connection> peer;

   private:
    asio::io_context& ctx_;
  };

  asio::io_context ctx_;
  // Timers of the real clock post from their own thread.
  asio::executor_work_guard<asio::io_context::executor_type> guard_{ctx_.get_executor()};
  std::shared_ptr<Link> up_ = std::make_shared<Link>(ctx_);
  std::shared_ptr<Link> down_ = std::make_shared<Link>(ctx_);
  std::shared_ptr<Connection> viewer_;
  std::shared_ptr<Connection> host_;
  Ends ends_;
};

// Sends `total` bytes from the viewer's end as binary messages of `frame`
// payload bytes (plus a 16-byte header, like file frames) and completes once
// the host's end has counted them all.
inline Task<void> plain_transfer(Ends e, std::size_t total, std::size_t frame) {
  auto [done_tx, done_rx] = unbounded_channel<bool>();
  auto executor = co_await asio::this_coro::executor;
  auto counting = [](std::shared_ptr<DataChannel> theirs, UnboundedSender<bool> done, std::size_t total) -> Task<void> {
    std::size_t got = 0;
    while (got < total) {
      auto ev = co_await theirs->next_event();
      if (!ev) break;
      if (auto* m = std::get_if<datachannel::Message>(&*ev)) got += m->data.size() - 16;
    }
    done.send(true);
  };
  asio::co_spawn(executor, counting(e.host, std::move(done_tx), total), asio::detached);
  std::vector<std::uint8_t> payload(frame + 16, 'p');
  for (std::size_t at = 0; at < total; at += frame) {
    auto sending = e.viewer->send(datachannel::Message::bytes(payload));
    co_await std::move(sending);
  }
  auto finished = done_rx.recv();
  co_await std::move(finished);
}

}  // namespace qs::bench
