// The DTLS transport's driver: the connection, the datagrams kept before its
// start, the records waiting for the handshake, and one clock timer for the
// connection's next deadline.
#include "transport/peer/dtls_transport.h"

#include <deque>
#include <mutex>
#include <optional>

#include "base/strand.h"

namespace qs::peer {

// Does the work behind the public class, whose calls are posted to `executor`. The mutex covers
// `stats` and nothing else, so the executor must run one task at a time, as a strand does. Work
// enters by start, receive, send or the timer, and pump then hands on what the connection
// produced.
struct DtlsTransport::Impl : std::enable_shared_from_this<DtlsTransport::Impl> {
  Impl(asio::any_io_executor ex, Clock& c, DtlsCallbacks cb) : executor(std::move(ex)), clock(c), callbacks(std::move(cb)) {}

  void start(dtls::Config config) {
    // The first start is the one that counts, and none is taken after close.
    if (started || closed) return;
    started = true;
    auto created = dtls::Connection::create(std::move(config));
    if (!created) {
      fail(created.error());
      return;
    }
    connection.emplace(std::move(*created));
    Instant now = clock.now();
    if (auto r = connection->start(now); !r) {
      fail(r.error());
      return;
    }
    // Replayed in order of arrival, once the connection has started; the one pump below then sends
    // out the replies to all of them.
    for (auto& d : early) (void)connection->handle_input(now, d);
    early.clear();
    early_bytes = 0;
    pump();
  }

  void receive(Bytes datagram) {
    if (closed) return;
    if (!connection) {
      // Before our start: keep it for the handshake, within bounds.
      if (early.size() >= kMaxEarlyDatagrams || early_bytes + datagram.size() > kMaxEarlyBytes) {
        count([](DtlsTransportStats& s) { ++s.early_datagrams_dropped; });
        return;
      }
      early_bytes += datagram.size();
      early.push_back(std::move(datagram));
      count([](DtlsTransportStats& s) { ++s.early_datagrams_kept; });
      return;
    }
    (void)connection->handle_input(clock.now(), datagram);  // malformed datagrams are dropped inside
    pump();
  }

  void send(Bytes record) {
    if (closed) return;
    if (!connection || connection->state() != dtls::State::connected) {
      // Past the limit the newest record is dropped and the waiting ones keep their place.
      if (waiting.size() < kMaxWaitingRecords) waiting.push_back(std::move(record));
      return;
    }
    write(record);
    pump();
  }

  // Counts a record only if the connection accepted it. The encrypted output stays in the
  // connection, so the caller has to poll afterwards: send calls pump, and pump itself is still
  // looping.
  void write(const Bytes& record) {
    if (connection->send(record)) {
      count([&](DtlsTransportStats& s) {
        ++s.records_sent;
        s.bytes_sent += record.size();
      });
    }
  }

  void close() {
    if (closed) return;
    // Makes later calls return early, and also stops a timer task that is already queued when the
    // timer is cancelled.
    closed = true;
    if (connection) {
      connection->close();
      // The close_notify still goes out; nothing else is reported.
      while (true) {
        auto out = connection->poll_output();
        if (auto* t = std::get_if<dtls::Transmit>(&out)) {
          if (callbacks.send_datagram) callbacks.send_datagram(std::move(t->datagram));
          continue;
        }
        // A Timeout means nothing more is waiting to go out, which ends the drain.
        if (std::holds_alternative<dtls::Timeout>(out)) break;
      }
    }
    if (timer) timer->cancel();
    early.clear();
    waiting.clear();
    snapshot_state();
  }

  // Reports at most one failure: `closed` is checked on entry and set before the callback.
  void fail(const error::Error& e) {
    if (closed) return;
    closed = true;
    snapshot_state();
    if (callbacks.on_failed) callbacks.on_failed(e);
  }

  // Hands out everything the connection has, then sets the timer.
  void pump() {
    while (connection && !closed) {
      auto out = connection->poll_output();
      if (auto* t = std::get_if<dtls::Transmit>(&out)) {
        if (callbacks.send_datagram) callbacks.send_datagram(std::move(t->datagram));
      } else if (auto* c = std::get_if<dtls::Connected>(&out)) {
        // Taken before the callback, so stats() called from there already shows the new state. The
        // lock is released by then, so that call cannot deadlock.
        snapshot_state();
        if (callbacks.on_connected) callbacks.on_connected(*c);
        // Written in the order they came; the loop goes on polling and sends them out.
        for (auto& r : waiting) write(r);
        waiting.clear();
      } else if (auto* d = std::get_if<dtls::ApplicationData>(&out)) {
        count([&](DtlsTransportStats& s) {
          ++s.records_received;
          s.bytes_received += d->data.size();
        });
        if (callbacks.on_application_data) callbacks.on_application_data(std::move(d->data));
      } else if (auto* f = std::get_if<dtls::Failed>(&out)) {
        fail(f->error);
        return;
      } else if (std::holds_alternative<dtls::Closed>(out)) {
        closed = true;
        snapshot_state();
        if (callbacks.on_closed) callbacks.on_closed();
        return;
      } else {
        // The remaining alternative: the connection has no more output for now and names the time
        // it next needs to run.
        arm(std::get<dtls::Timeout>(out).at);
        break;
      }
    }
    snapshot_state();
  }

  void arm(Instant at) {
    if (!timer) {
      // The timer belongs to this object, so a strong pointer in its task would form a cycle that
      // keeps both alive.
      std::weak_ptr<Impl> weak = shared_from_this();
      timer = DeadlineTimer::create(clock, executor, [weak] {
        auto self = weak.lock();
        if (!self || !self->connection || self->closed) return;
        self->connection->handle_timeout(self->clock.now());
        self->pump();
      });
    }
    // Instant::max() stands for no deadline and clears the timer.
    timer->set(at == Instant::max() ? std::nullopt : std::optional<Instant>(at));
  }

  template <class F>
  void count(F f) {
    // `f` runs under a non-recursive mutex, so it must not call count or snapshot_state itself.
    std::lock_guard lock(stats_mu);
    f(stats);
  }

  void snapshot_state() {
    std::lock_guard lock(stats_mu);
    if (connection) {
      stats.state = connection->state();
      stats.connection = connection->stats();
    }
    // After closing here the state reads closed even if the connection still says connected; a
    // failed state is kept.
    if (closed && stats.state != dtls::State::failed) {
      stats.state = connection && connection->state() == dtls::State::failed ? dtls::State::failed
                                                                             : dtls::State::closed;
    }
  }

  asio::any_io_executor executor;
  Clock& clock;
  DtlsCallbacks callbacks;
  std::optional<dtls::Connection> connection;
  bool started = false;
  bool closed = false;
  std::deque<Bytes> early;
  std::size_t early_bytes = 0;
  std::deque<Bytes> waiting;
  std::shared_ptr<DeadlineTimer> timer;
  mutable std::mutex stats_mu;
  DtlsTransportStats stats;
};

std::shared_ptr<DtlsTransport> DtlsTransport::create(asio::any_io_executor executor, Clock& clock,
                                                     DtlsCallbacks callbacks) {
  auto impl = std::make_shared<Impl>(std::move(executor), clock, std::move(callbacks));
  return std::shared_ptr<DtlsTransport>(new DtlsTransport(std::move(impl)));
}

// Sends no close_notify. Call close() first for that: its posted task holds the Impl until it has
// run.
DtlsTransport::~DtlsTransport() = default;

void DtlsTransport::start(dtls::Config config) {
  auto impl = impl_;
  // Posted, never run inline, so a callback that calls back into the transport cannot re-enter
  // pump. The copied pointer keeps the Impl alive if the handle goes first.
  asio::post(impl->executor, [impl, config = std::move(config)]() mutable { impl->start(std::move(config)); });
}

void DtlsTransport::receive(Bytes datagram) {
  auto impl = impl_;
  asio::post(impl->executor, [impl, d = std::move(datagram)]() mutable { impl->receive(std::move(d)); });
}

void DtlsTransport::send(std::vector<std::uint8_t> datagram) {
  auto impl = impl_;
  asio::post(impl->executor, [impl, d = std::move(datagram)]() mutable { impl->send(std::move(d)); });
}

void DtlsTransport::close() {
  auto impl = impl_;
  asio::post(impl->executor, [impl] { impl->close(); });
}

DtlsTransportStats DtlsTransport::stats() const {
  // Makes the copy consistent from any thread. The record counters are current, but the state and
  // the connection's own figures date from the last snapshot.
  std::lock_guard lock(impl_->stats_mu);
  return impl_->stats;
}

}  // namespace qs::peer
