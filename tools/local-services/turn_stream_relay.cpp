/*
 * Runs a TCP or TLS server on one io thread that logs what each stream sends and echoes whole
 * messages. accept_loop() gives each connection its own serve() coroutine, which does any
 * handshake, registers the stream, then reads, records and cuts messages out of the bytes. Writes
 * and closes asked for by callers are posted to the io thread; the flags, counters and logs are
 * shared under `mu`, and changed() wakes wait_until().
 */
#include "tools/local-services/turn_stream_relay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace qs::local_services {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The size of the whole message at the front of `b`, 0 while incomplete.
std::size_t whole_message(const Bytes& b) {
  if (b.size() < 4) return 0;
  const std::size_t len = static_cast<std::size_t>(b[2] << 8 | b[3]);
  // Top bits 01 mark ChannelData: a 4-byte header plus data, rounded up to a multiple of four.
  // Anything else counts as STUN: a 20-byte header plus the body. Length 5 gives (4 + 5 + 3) / 4 *
  // 4 = 12 as ChannelData; length 8 gives 28 as STUN.
  const std::size_t size = (b[0] & 0xC0) == 0x40 ? (4 + len + 3) / 4 * 4 : 20 + len;
  return b.size() >= size ? size : 0;
}

}  // namespace

struct TurnStreamRelay::Impl {
  struct Conn {
    tcp::socket plain;
    // Empty for a plain stream. It refers to `plain` in the same object, so a Conn must stay where
    // it is and is shared by pointer.
    std::optional<ssl::stream<tcp::socket&>> tls;
    explicit Conn(asio::io_context& io) : plain(io) {}
  };

  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Entries stay after their stream closes, so an index passed to received() remains valid.
  std::vector<Bytes> streams;
  std::vector<std::shared_ptr<Conn>> conns;
  std::size_t open = 0;
  bool echo = true;
  bool stalled = false;

  void changed() { cv.notify_all(); }

  // Takes the bytes by value so that the coroutine frame keeps them alive until the write ends. A
  // write error is dropped here.
  asio::awaitable<void> write(std::shared_ptr<Conn> c, Bytes bytes) {
    error_code ec;
    auto use = asio::redirect_error(asio::use_awaitable, ec);
    if (c->tls)
      co_await asio::async_write(*c->tls, asio::buffer(bytes), use);
    else
      co_await asio::async_write(c->plain, asio::buffer(bytes), use);
  }

  asio::awaitable<void> serve(std::shared_ptr<Conn> c, std::size_t index) {
    error_code ec;
    auto use = asio::redirect_error(asio::use_awaitable, ec);
    if (c->tls) {
      co_await c->tls->async_handshake(ssl::stream_base::server, use);
      if (ec) co_return;
    }
    {
      // Registration follows the handshake, so a failed one is never counted, and TLS streams are
      // numbered in the order their handshakes finish.
      std::lock_guard l(mu);
      streams.emplace_back();
      index = streams.size() - 1;
      conns.push_back(c);
      ++open;
    }
    changed();
    Bytes pending;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      bool stall;
      {
        std::lock_guard l(mu);
        stall = stalled;
      }
      // The flag is polled every 10 ms and only between reads: a read already waiting when the
      // stall begins still records, and may echo, one more chunk.
      if (stall) {
        asio::steady_timer t(io, std::chrono::milliseconds(10));
        co_await t.async_wait(use);
        continue;
      }
      std::size_t n = 0;
      if (c->tls)
        n = co_await c->tls->async_read_some(asio::buffer(buf), use);
      else
        n = co_await c->plain.async_read_some(asio::buffer(buf), use);
      if (ec) break;
      bool do_echo;
      {
        std::lock_guard l(mu);
        streams[index].insert(streams[index].end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        do_echo = echo;
      }
      changed();
      pending.insert(pending.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      // One read may bring several messages or part of one: of 28 bytes of STUN and 3 of the next
      // message, the 28 are cut off and the 3 wait. This also happens with echo off, so turning it
      // on later replays nothing.
      while (std::size_t size = whole_message(pending)) {
        Bytes m(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
        if (do_echo) co_await write(c, std::move(m));
      }
    }
    {
      std::lock_guard l(mu);
      --open;
    }
    changed();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto c = std::make_shared<Conn>(io);
      error_code ec;
      co_await acceptor.async_accept(c->plain, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      if (tls) c->tls.emplace(c->plain, *tls);
      asio::co_spawn(io, serve(c, 0), asio::detached);
    }
  }
};

TurnStreamRelay::TurnStreamRelay(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

TurnStreamRelay::~TurnStreamRelay() {
  // The open streams still have coroutines waiting, so io.stop() is what makes run() return. The
  // raw pointer stays valid because the join below comes before impl_ is released.
  asio::post(impl_->io, [i = impl_.get()] {
    error_code ec;
    i->acceptor.close(ec);
    for (auto& c : i->conns) c->plain.close(ec);
    i->io.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::unique_ptr<TurnStreamRelay>> TurnStreamRelay::start(Options options) {
  auto impl = std::make_shared<Impl>();
  impl->echo = options.echo;
  error_code ec;
  if (options.tls) {
    impl->tls.emplace(ssl::context::tls_server);
    impl->tls->use_certificate_chain(asio::buffer(options.tls->certificate_pem), ec);
    if (!ec) impl->tls->use_private_key(asio::buffer(options.tls->private_key_pem), ssl::context::pem, ec);
    if (ec) return fail("relay TLS identity: " + ec.message());
  }
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(at.protocol(), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("relay listener: " + ec.message());
  // Spawned before the thread starts, as run() would return at once without work.
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  impl->thread = std::thread([i = impl.get()] { i->io.run(); });
  return std::unique_ptr<TurnStreamRelay>(new TurnStreamRelay(std::move(impl)));
}

std::uint16_t TurnStreamRelay::port() const { return impl_->acceptor.local_endpoint().port(); }

void TurnStreamRelay::set_echo(bool on) {
  std::lock_guard l(impl_->mu);
  impl_->echo = on;
}
void TurnStreamRelay::set_stalled(bool on) {
  std::lock_guard l(impl_->mu);
  impl_->stalled = on;
}

void TurnStreamRelay::send_all(Bytes bytes) {
  asio::post(impl_->io, [i = impl_.get(), bytes = std::move(bytes)] {
    for (auto& c : i->conns) asio::co_spawn(i->io, i->write(c, bytes), asio::detached);
  });
}

// Returns before the streams are closed; open_streams() falls later, as each serve() sees its read
// fail. The listener keeps accepting.
void TurnStreamRelay::close_all() {
  asio::post(impl_->io, [i = impl_.get()] {
    error_code ec;
    for (auto& c : i->conns) c->plain.close(ec);
  });
}

std::size_t TurnStreamRelay::accepted() const {
  std::lock_guard l(impl_->mu);
  return impl_->streams.size();
}
std::size_t TurnStreamRelay::open_streams() const {
  std::lock_guard l(impl_->mu);
  return impl_->open;
}
Bytes TurnStreamRelay::received(std::size_t i) const {
  std::lock_guard l(impl_->mu);
  return i < impl_->streams.size() ? impl_->streams[i] : Bytes();
}

bool TurnStreamRelay::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock l(impl_->mu);
  for (;;) {
    // `done` runs without the lock because it may call accepted() or received(), which take `mu`
    // themselves. A change signalled in that gap would be missed, so each wait lasts at most 20 ms
    // before `done` is tried again.
    l.unlock();
    if (done()) return true;
    l.lock();
    impl_->cv.wait_until(l, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    if (std::chrono::steady_clock::now() >= deadline) {
      l.unlock();
      return done();
    }
  }
}

}  // namespace qs::local_services
