// Two data-channel connections over an in-memory link on the virtual clock,
// one io_context polled by the test: the async driver's tests and the tests
// of the tasks that serve channels share it.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <random>

#include "transport/datachannel/connection.h"

namespace qs::datachannel::testing {

using namespace std::chrono_literals;

// One direction of the link: each datagram arrives after `delay` unless the
// seeded coin drops it.
class Link : public DatagramTransport {
 public:
  explicit Link(Clock& clock) : clock_(clock) {}
  void send(std::vector<uint8_t> datagram) override {
    ++sent;
    if (loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < loss) return;
    std::weak_ptr<Connection> to = peer;
    clock_.schedule(clock_.now() + delay, [to, d = std::move(datagram)]() mutable {
      if (auto c = to.lock()) c->receive(std::move(d));
    });
  }
  std::weak_ptr<Connection> peer;
  Duration delay = 10ms;
  double loss = 0;
  uint64_t sent = 0;

 private:
  Clock& clock_;
  std::mt19937_64 rng_{7};
};

class AsyncPair {
 public:
  explicit AsyncPair(uint64_t send_limit = 1 << 20, bool started = true) {
    to_server = std::make_shared<Link>(clock);
    to_client = std::make_shared<Link>(clock);
    ConnectionConfig c;
    c.send_buffer_limit = send_limit;
    auto make = started ? &Connection::create : &Connection::create_unstarted;
    c.channels.role = DtlsRole::Client;
    client = make(ctx.get_executor(), clock, to_server, c);
    c.channels.role = DtlsRole::Server;
    server = make(ctx.get_executor(), clock, to_client, c);
    to_server->peer = server;
    to_client->peer = client;
  }

  ~AsyncPair() {
    // Timers of the virtual clock may still hold the connections' datagrams.
    client.reset();
    server.reset();
    ctx.poll();
  }

  // Runs `task` to its end, moving virtual time in 1 ms steps.
  template <class T>
  T run(Task<T> task, Duration limit = 60s) {
    std::optional<T> result;
    std::exception_ptr error;
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
      error = e;
      result.emplace(std::move(v));
    });
    Instant end = clock.now() + limit;
    ctx.poll();
    while (!result && clock.now() < end) {
      clock.advance(1ms, [&] { ctx.poll(); });
      ctx.poll();
    }
    if (error) std::rethrow_exception(error);
    EXPECT_TRUE(result) << "the task did not finish in time";
    return result ? std::move(*result) : T{};
  }

  void advance(Duration d) {
    ctx.poll();
    clock.advance(d, [&] { ctx.poll(); });
    ctx.poll();
  }

  asio::io_context ctx;
  // Keeps poll() working after the context ran out of handlers.
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  VirtualClock clock;
  std::shared_ptr<Link> to_server;
  std::shared_ptr<Link> to_client;
  std::shared_ptr<Connection> client;
  std::shared_ptr<Connection> server;
};

}  // namespace qs::datachannel::testing
