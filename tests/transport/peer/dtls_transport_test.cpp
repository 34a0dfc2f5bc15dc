// The DTLS transport under the data channels: two transports over an
// in-memory link on the virtual clock, one io_context polled by the test,
// the data-channel drivers started when the handshake settles their roles.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "tests/transport/datachannel/viewer_channels.h"
#include "transport/peer/dtls_transport.h"

namespace qs::peer {
namespace {

using namespace std::chrono_literals;
using datachannel::DataChannel;
using datachannel::Message;

// One end of the link. The callbacks built in Pair::make keep a reference to their Side, so it
// must stay at the same address while its transport lives. The link to the other end is weak, so
// neither end keeps the other alive.
struct Side {
  std::shared_ptr<DtlsTransport> dtls;
  std::shared_ptr<datachannel::Connection> channels;
  std::optional<dtls::Connected> connected;
  std::optional<std::string> failure;
  std::weak_ptr<DtlsTransport> peer;
  // Counts the datagrams dropped through drop_next too, because the increment comes before the
  // drop check.
  uint64_t datagrams_sent = 0;
  uint64_t drop_next = 0;  // datagrams to lose
};

// Two ends sharing one context and one virtual clock. Nothing runs in the background: handlers run
// only while a test calls advance, run or ctx.poll.
class Pair {
 public:
  Pair() {
    auto now = clock.wall_now();
    client_cert = dtls::Certificate::generate(now).value();
    server_cert = dtls::Certificate::generate(now).value();
    make(client, dtls::Role::client);
    make(server, dtls::Role::server);
    // Linked only once both transports exist. Nothing is sent before start, so no datagram meets
    // an empty peer.
    client.peer = server.dtls;
    server.peer = client.dtls;
  }

  ~Pair() {
    // Both ends are released first, then one poll runs the handlers still queued while the clock
    // and the context exist.
    client = {};
    server = {};
    ctx.poll();
  }

  dtls::Config config(dtls::Role role) {
    dtls::Config c;
    c.role = role;
    c.certificate = role == dtls::Role::client ? client_cert : server_cert;
    // Each end expects the fingerprint of the other end's certificate, which is what lets the
    // handshake succeed.
    c.remote_fingerprints = {(role == dtls::Role::client ? server_cert : client_cert)->fingerprint()};
    c.require_srtp = true;
    return c;
  }

  // Polls before time moves, so that work already posted can set its timers, and again afterwards
  // for whatever the last step made ready.
  void advance(Duration d) {
    ctx.poll();
    clock.advance(d, [&] { ctx.poll(); });
    ctx.poll();
  }

  // Drives a coroutine to its end in steps of 1 ms of virtual time. T must be default
  // constructible, since a task that misses the limit yields T{} along with a test failure.
  template <class T>
  T run(Task<T> task, Duration limit = 30s) {
    std::optional<T> result;
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr, T v) { result.emplace(std::move(v)); });
    Instant end = clock.now() + limit;
    ctx.poll();
    while (!result && clock.now() < end) advance(1ms);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return one.
    EXPECT_TRUE(result) << "the task did not finish in time";
    return result ? std::move(*result) : T{};
  }

  asio::io_context ctx;
  // Without this guard the context would stop once it ran out of work, and later polls would run
  // nothing until a restart.
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  VirtualClock clock;
  std::optional<dtls::Certificate> client_cert;
  std::optional<dtls::Certificate> server_cert;
  Side client;
  Side server;

 private:
  void make(Side& side, dtls::Role role) {
    DtlsCallbacks cb;
    // Delivery goes through the clock 5 ms later, never by a direct call, so a round trip takes 10
    // ms of virtual time and sending doesn't re-enter the receiver. The scheduled handler holds a
    // weak pointer, so a datagram still under way when its target is gone is discarded.
    cb.send_datagram = [this, &side](Bytes d) {
      ++side.datagrams_sent;
      if (side.drop_next > 0) {
        --side.drop_next;
        return;
      }
      std::weak_ptr<DtlsTransport> to = side.peer;
      clock.schedule(clock.now() + 5ms, [to, d = std::move(d)]() mutable {
        if (auto t = to.lock()) t->receive(std::move(d));
      });
    };
    // The channels start only here, as their role follows the DTLS role.
    cb.on_connected = [&side, role](const dtls::Connected& c) {
      side.connected = c;
      datachannel::ChannelsConfig cc;
      cc.role = role == dtls::Role::client ? datachannel::DtlsRole::Client : datachannel::DtlsRole::Server;
      side.channels->start(cc);
    };
    cb.on_application_data = [&side](Bytes d) { side.channels->receive(std::move(d)); };
    cb.on_failed = [&side](const error::Error& e) { side.failure = e.to_string(); };
    // The transport and its channels share one strand, so their handlers on it never overlap.
    auto strand = asio::make_strand(ctx.get_executor());
    side.dtls = DtlsTransport::create(strand, clock, std::move(cb));
    side.channels = datachannel::Connection::create_unstarted(strand, clock, side.dtls, {});
  }
};

using datachannel::testing::accept;
using datachannel::testing::kViewerChannels;
using datachannel::testing::next_message;
using datachannel::testing::open_all;

// The client's ClientHello reaches the server 300 ms before the server
// starts: it is kept, and the handshake finishes without a retransmission.
// Then the viewer's channels, opened before either side knew its role,
// carry messages both ways inside DTLS.
TEST(DtlsTransport, EarlyClientHelloIsKeptAndChannelsRunInsideDtls) {
  Pair p;
  auto mine = p.run(open_all(p.client.channels));
  ASSERT_EQ(mine.size(), 4u);
  p.client.dtls->start(p.config(dtls::Role::client));
  // The ClientHello arrives after 5 ms and waits about 295 ms. The pause has to stay shorter than
  // the client's retransmission timer, or a second copy would break the counts below.
  p.advance(300ms);
  EXPECT_EQ(p.server.dtls->stats().early_datagrams_kept, 1u);
  p.server.dtls->start(p.config(dtls::Role::server));
  p.advance(100ms);
  ASSERT_TRUE(p.client.connected);
  ASSERT_TRUE(p.server.connected);
  EXPECT_EQ(p.client.dtls->stats().connection.retransmissions, 0u);
  ASSERT_TRUE(p.client.connected->srtp);
  // What one end encrypts with, the other must decrypt with.
  EXPECT_EQ(p.client.connected->srtp->local_key, p.server.connected->srtp->remote_key);

  auto theirs = p.run(accept(p.server.channels, 4));
  ASSERT_EQ(theirs.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(theirs[i]->label(), kViewerChannels[i].first);
    EXPECT_EQ(theirs[i]->reliability(), kViewerChannels[i].second);
    // The id is optional because these channels were opened before the role that decides its
    // parity was known.
    ASSERT_TRUE(mine[i]->id());
    EXPECT_EQ(*mine[i]->id() % 2, 0) << "the DTLS client opens even streams";
  }
  EXPECT_TRUE(p.run(mine[2]->send(Message::text("key down"))));
  EXPECT_EQ(p.run(next_message(theirs[2])), Message::text("key down"));
  EXPECT_TRUE(p.run(theirs[3]->send(Message::bytes({7, 8, 9}))));
  EXPECT_EQ(p.run(next_message(mine[3])), Message::bytes({7, 8, 9}));
  auto s = p.client.dtls->stats();
  EXPECT_EQ(s.state, dtls::State::connected);
  EXPECT_GT(s.records_sent, 0u);
  EXPECT_GT(s.records_received, 0u);
}

// Without the early buffer's help (the first flight lost), the handshake
// still completes on the retransmission timer.
TEST(DtlsTransport, LostFirstFlightIsResent) {
  Pair p;
  // The server starts first, so the early buffer plays no part here.
  p.server.dtls->start(p.config(dtls::Role::server));
  p.client.drop_next = 1;
  p.client.dtls->start(p.config(dtls::Role::client));
  // The two waits bracket the timer: nothing has got through by 900 ms, and by 2100 ms the resent
  // flight has completed the handshake.
  p.advance(900ms);
  EXPECT_FALSE(p.server.connected);
  p.advance(1200ms);
  EXPECT_TRUE(p.client.connected);
  EXPECT_TRUE(p.server.connected);
  EXPECT_GE(p.client.dtls->stats().connection.retransmissions, 1u);
}

// Datagrams before the start are kept only within bounds.
TEST(DtlsTransport, EarlyDatagramsAreBounded) {
  Pair p;
  // 40 datagrams of 100 bytes are 4000 bytes in all, and the limit met here is the one on their
  // number.
  for (int i = 0; i < 40; ++i) p.server.dtls->receive(Bytes(100, 22));
  p.ctx.poll();
  auto s = p.server.dtls->stats();
  EXPECT_EQ(s.early_datagrams_kept, DtlsTransport::kMaxEarlyDatagrams);
  EXPECT_EQ(s.early_datagrams_dropped, 40 - DtlsTransport::kMaxEarlyDatagrams);
  // A fresh pair tests the limit on bytes: one datagram of exactly that size still fits, and the
  // 10 bytes after it are dropped.
  Bytes big(DtlsTransport::kMaxEarlyBytes, 22);
  Pair q;
  q.server.dtls->receive(big);
  q.server.dtls->receive(Bytes(10, 22));
  q.ctx.poll();
  EXPECT_EQ(q.server.dtls->stats().early_datagrams_kept, 1u);
  EXPECT_EQ(q.server.dtls->stats().early_datagrams_dropped, 1u);
  // The junk kept does not stop a real handshake.
  p.server.dtls->start(p.config(dtls::Role::server));
  p.client.dtls->start(p.config(dtls::Role::client));
  p.advance(200ms);
  EXPECT_TRUE(p.client.connected);
  EXPECT_TRUE(p.server.connected);
}

// A peer whose certificate is not the one its description named fails.
TEST(DtlsTransport, WrongFingerprintFails) {
  Pair p;
  // The server never presents this certificate, so the client, told to expect its fingerprint,
  // must refuse the one it gets.
  auto other = dtls::Certificate::generate(p.clock.wall_now()).value();
  auto c = p.config(dtls::Role::client);
  c.remote_fingerprints = {other.fingerprint()};
  p.server.dtls->start(p.config(dtls::Role::server));
  p.client.dtls->start(c);
  p.advance(500ms);
  EXPECT_FALSE(p.client.connected);
  ASSERT_TRUE(p.client.failure);
  EXPECT_EQ(p.client.dtls->stats().state, dtls::State::failed);
}

}  // namespace
}  // namespace qs::peer
