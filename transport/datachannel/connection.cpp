// The driver around the data-channel core: one strand, one clock timer at a
// time, events fanned out to the connection's and the channels' queues, and
// the senders that wait for room in their channel's buffer. Before `start`
// there is no core: opened channels wait in `pending` without a stream id.
#include "transport/datachannel/connection.h"

#include <boost/asio/strand.hpp>

#include <atomic>
#include <list>
#include <map>

#include "base/strand.h"

namespace qs::datachannel {

// What a handle shares with the driver: its stream id once it has one.
struct ChannelRef {
  static constexpr int32_t kNone = -1;
  std::atomic<int32_t> id{kNone};
  std::optional<uint16_t> get() const {
    int32_t v = id.load();
    if (v == kNone) return std::nullopt;
    return uint16_t(v);
  }
};

struct ConnectionImpl : std::enable_shared_from_this<ConnectionImpl> {
  ConnectionImpl(asio::any_io_executor executor, Clock& c, std::shared_ptr<DatagramTransport> t,
                 ConnectionConfig config, UnboundedSender<ConnectionEvent> events, bool started)
      : strand(asio::make_strand(executor)),
        clock(c),
        transport(std::move(t)),
        send_limit(config.send_buffer_limit),
        receive_limit(config.receive_buffer_limit),
        connection_events(std::move(events)) {
    if (started) core.emplace(config.channels, c.now());
  }

  struct Pending {
    ChannelInit init;
    std::shared_ptr<ChannelRef> ref;
    UnboundedSender<ChannelEvent> events;
  };

  // Creates the core and gives the waiting channels their stream ids, in the
  // order they were opened.
  void start(const ChannelsConfig& config) {
    if (core || ended) return;
    core.emplace(config, clock.now());
    for (auto& p : pending) {
      auto id = core->open(p.init);
      if (!id) {
        p.events.send(channel_event::Closed{});
        continue;
      }
      p.ref->id = *id;
      channel_events[*id] = std::move(p.events);
    }
    pending.clear();
    step();
  }

  // Before the start: the waiting channels close, and the start never comes.
  void end_before_start() {
    ended = true;
    for (auto& p : pending) p.events.send(channel_event::Closed{});
    pending.clear();
  }

  // Closed under us: the last datagrams out, then silence.
  void close() {
    if (core && !ended) {
      core->shutdown();
      Instant now = clock.now();
      while (auto d = core->poll_transmit(now)) transport->send(std::move(*d));
    }
    end_before_start();
    for (auto& [id, events] : channel_events) events.send(channel_event::Closed{});
    channel_events.clear();
    connection_events.reset();
    for (auto& w : waiting) (void)w.second.try_send(true);
    waiting.clear();
    if (timer) timer->cancel();
    core.reset();
  }

  // Sends what the core has for the wire, hands out its events, wakes the
  // senders that now have room and sets the timer for its next deadline.
  void step() {
    if (!core) return;
    do {
      Instant now = clock.now();
      while (auto d = core->poll_transmit(now)) transport->send(std::move(*d));
      while (auto e = core->poll_event()) dispatch(std::move(*e));
    } while (forget_gone_readers());
    wake_senders();
    arm_timer();
  }

  void dispatch(Event e) {
    std::visit(
        [this](auto& ev) {
          using E = std::decay_t<decltype(ev)>;
          if constexpr (std::is_same_v<E, event::Connected>) {
            connection_events.send(connection_event::Connected{});
          } else if constexpr (std::is_same_v<E, event::IncomingChannel>) {
            if (auto channel = attach(ev.id)) connection_events.send(std::move(channel));
          } else if constexpr (std::is_same_v<E, event::ChannelOpen>) {
            to_channel(ev.id, channel_event::Open{});
          } else if constexpr (std::is_same_v<E, event::MessageReceived>) {
            const uint64_t cost = receive_cost(ev.message);
            if (to_channel(ev.id, std::move(ev.message))) held(ev.id, cost);
          } else if constexpr (std::is_same_v<E, event::BufferedAmountLow>) {
            to_channel(ev.id, channel_event::BufferedAmountLow{});
          } else if constexpr (std::is_same_v<E, event::ChannelClosed>) {
            to_channel(ev.id, channel_event::Closed{});
            channel_events.erase(ev.id);  // the channel's queue ends after Closed
            unread.erase(ev.id);
          } else if constexpr (std::is_same_v<E, event::Disconnected>) {
            connection_events.send(connection_event::Disconnected{ev.reason});
            connection_events.reset();  // nothing follows
          }
        },
        e);
  }

  // The handle of channel `id`; from now on its events go to the handle's
  // queue. None when the core no longer has the channel.
  std::shared_ptr<DataChannel> attach(uint16_t id) {
    auto info = core->info(id);
    if (!info) return nullptr;
    auto [tx, rx] = unbounded_channel<ChannelEvent>();
    channel_events[id] = std::move(tx);
    return std::make_shared<DataChannel>(shared_from_this(), bound_ref(id), *info, std::move(rx));
  }

  // False when no handle takes the channel's events (any more).
  bool to_channel(uint16_t id, ChannelEvent e) {
    auto it = channel_events.find(id);
    return it != channel_events.end() && it->second.send(std::move(e));
  }

  static uint64_t receive_cost(const Message& m) { return m.data.size() + kReceiveOverhead; }

  // A message now waits in the handle's queue: at the limit the channel
  // stops taking messages from the association.
  void held(uint16_t id, uint64_t cost) {
    uint64_t& n = unread[id];
    n += cost;
    if (n >= receive_limit && core) core->set_reading(id, false);
  }

  // The handle read a message.
  void released(uint16_t id, uint64_t cost) {
    auto it = unread.find(id);
    if (it == unread.end()) return;
    it->second -= std::min(it->second, cost);
    if (it->second >= receive_limit || !core) return;
    core->set_reading(id, true);
    step();
  }

  // A handle dropped with messages unread holds its channel back no more:
  // what comes next is dropped as for any channel without a reader. True
  // when a channel was let go (it may have new events).
  bool forget_gone_readers() {
    bool any = false;
    for (auto it = unread.begin(); it != unread.end();) {
      auto events = channel_events.find(it->first);
      if (events != channel_events.end() && !events->second.is_closed()) {
        ++it;
        continue;
      }
      core->set_reading(it->first, true);
      it = unread.erase(it);
      any = true;
    }
    return any;
  }

  static std::shared_ptr<ChannelRef> bound_ref(uint16_t id) {
    auto ref = std::make_shared<ChannelRef>();
    ref->id = id;
    return ref;
  }

  bool has_room(std::optional<uint16_t> id) const {
    if (!core || !id) return true;  // the send then fails
    auto info = core->info(*id);
    if (!info || info->state != ChannelState::Open) return true;
    auto amount = core->buffered_amount(*id);
    return !amount || *amount < send_limit;
  }

  void wake_senders() {
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (has_room(it->first)) {
        (void)it->second.try_send(true);
        it = waiting.erase(it);
      } else {
        ++it;
      }
    }
  }

  void arm_timer() {
    if (!timer) {
      std::weak_ptr<ConnectionImpl> weak = shared_from_this();
      timer = DeadlineTimer::create(clock, strand, [weak] {
        auto self = weak.lock();
        if (!self || !self->core) return;
        self->core->handle_timeout(self->clock.now());
        self->step();
      });
    }
    timer->set(core->poll_timeout());
  }

  asio::strand<asio::any_io_executor> strand;
  Clock& clock;
  std::shared_ptr<DatagramTransport> transport;
  std::optional<Channels> core;
  std::vector<Pending> pending;
  bool ended = false;  // shut down before the start
  uint64_t send_limit;
  uint64_t receive_limit;
  // Bytes (with their overhead) of messages waiting in each handle's queue.
  std::map<uint16_t, uint64_t> unread;
  UnboundedSender<ConnectionEvent> connection_events;
  std::map<uint16_t, UnboundedSender<ChannelEvent>> channel_events;
  std::list<std::pair<std::optional<uint16_t>, Sender<bool>>> waiting;
  std::shared_ptr<DeadlineTimer> timer;
};

namespace {

// Runs `f` on the connection's strand and gives its result to the caller.
template <class F>
Task<std::invoke_result_t<F&>> on_strand(const std::shared_ptr<ConnectionImpl>& impl, F f) {
  return run_on(impl->strand, std::move(f));
}

}  // namespace

DataChannel::DataChannel(std::shared_ptr<ConnectionImpl> connection, std::shared_ptr<ChannelRef> ref, ChannelInfo info,
                         Receiver<ChannelEvent> events)
    : connection_(std::move(connection)), ref_(std::move(ref)), info_(std::move(info)), events_(std::move(events)) {}

std::optional<uint16_t> DataChannel::id() const { return ref_->get(); }

Task<Result<void>> DataChannel::send(Message message) {
  struct Attempt {
    Result<void> result;
    std::optional<Receiver<bool>> wait;
  };
  auto impl = connection_;
  auto ref = ref_;
  // Named (co_await temporaries: see base/async.h).
  auto attempt = [impl, ref, &message]() {
    Attempt out;
    auto id = ref->get();
    if (!impl->core || !id) {
      out.result = fail("the channel is not open");
      return out;
    }
    if (!impl->has_room(id)) {
      auto [tx, rx] = channel<bool>(1);
      impl->waiting.emplace_back(id, std::move(tx));
      out.wait.emplace(std::move(rx));
      return out;
    }
    out.result = impl->core->send(*id, message);
    impl->step();
    return out;
  };
  while (true) {
    auto step = on_strand(impl, attempt);
    Attempt a = co_await std::move(step);
    if (!a.wait) co_return a.result;
    (void)co_await a.wait->recv();
  }
}

Task<std::optional<ChannelEvent>> DataChannel::next_event() {
  auto receiving = events_.recv();
  auto event = co_await std::move(receiving);
  if (event && connection_) {  // (a test's handle may have no connection)
    if (auto* m = std::get_if<Message>(&*event)) {
      auto impl = connection_;
      auto ref = ref_;
      asio::post(impl->strand, [impl, ref, cost = ConnectionImpl::receive_cost(*m)] {
        if (auto id = ref->get()) impl->released(*id, cost);
      });
    }
  }
  co_return event;
}

Task<uint64_t> DataChannel::buffered_amount() {
  auto impl = connection_;
  auto ref = ref_;
  return on_strand(impl, [impl, ref]() -> uint64_t {
    auto id = ref->get();
    if (!impl->core || !id) return 0;
    return impl->core->buffered_amount(*id).value_or(0);
  });
}

Task<Result<void>> DataChannel::set_buffered_amount_low_threshold(uint64_t threshold) {
  auto impl = connection_;
  auto ref = ref_;
  return on_strand(impl, [impl, ref, threshold]() -> Result<void> {
    auto id = ref->get();
    if (!impl->core || !id) return fail("the channel is not open");
    return impl->core->set_buffered_amount_low_threshold(*id, threshold);
  });
}

void DataChannel::close() {
  auto impl = connection_;
  auto ref = ref_;
  asio::post(impl->strand, [impl, ref] {
    auto id = ref->get();
    if (!id) {
      // Still waiting for the start: it never gets a stream.
      for (auto it = impl->pending.begin(); it != impl->pending.end(); ++it) {
        if (it->ref != ref) continue;
        it->events.send(channel_event::Closed{});
        impl->pending.erase(it);
        break;
      }
      return;
    }
    if (!impl->core) return;
    (void)impl->core->close(*id);
    impl->step();
  });
}

Connection::Connection(std::shared_ptr<ConnectionImpl> impl, Receiver<ConnectionEvent> events)
    : impl_(std::move(impl)), events_(std::move(events)) {}

Connection::~Connection() = default;

std::shared_ptr<Connection> Connection::create(asio::any_io_executor executor, Clock& clock,
                                               std::shared_ptr<DatagramTransport> transport, ConnectionConfig config) {
  auto [tx, rx] = unbounded_channel<ConnectionEvent>();
  auto impl =
      std::make_shared<ConnectionImpl>(std::move(executor), clock, std::move(transport), config, std::move(tx), true);
  asio::post(impl->strand, [impl] { impl->step(); });  // a client's INIT
  return std::shared_ptr<Connection>(new Connection(std::move(impl), std::move(rx)));
}

std::shared_ptr<Connection> Connection::create_unstarted(asio::any_io_executor executor, Clock& clock,
                                                         std::shared_ptr<DatagramTransport> transport,
                                                         ConnectionConfig config) {
  auto [tx, rx] = unbounded_channel<ConnectionEvent>();
  auto impl =
      std::make_shared<ConnectionImpl>(std::move(executor), clock, std::move(transport), config, std::move(tx), false);
  return std::shared_ptr<Connection>(new Connection(std::move(impl), std::move(rx)));
}

void Connection::start(ChannelsConfig channels) {
  auto impl = impl_;
  asio::post(impl->strand, [impl, channels] { impl->start(channels); });
}

void Connection::receive(std::vector<uint8_t> datagram) {
  auto impl = impl_;
  asio::post(impl->strand, [impl, d = std::move(datagram)] {
    if (!impl->core) return;  // nothing can come before the start
    impl->core->handle_datagram(impl->clock.now(), d);
    impl->step();
  });
}

Task<Result<std::shared_ptr<DataChannel>>> Connection::open(ChannelInit init) {
  auto impl = impl_;
  return on_strand(impl, [impl, init = std::move(init)]() -> Result<std::shared_ptr<DataChannel>> {
    if (!impl->core) {
      auto [tx, rx] = unbounded_channel<ChannelEvent>();
      if (impl->ended) return fail("the association has ended");
      QS_TRY(check(init.reliability));
      if (init.label.size() > UINT16_MAX || init.protocol.size() > UINT16_MAX)
        return fail("channel label or protocol longer than 65535 bytes");
      ChannelInfo info;
      info.label = init.label;
      info.protocol = init.protocol;
      info.reliability = init.reliability;
      info.priority = init.priority;
      info.negotiated = init.negotiated_id.has_value();
      auto ref = std::make_shared<ChannelRef>();
      impl->pending.push_back({init, ref, std::move(tx)});
      return std::make_shared<DataChannel>(impl, ref, std::move(info), std::move(rx));
    }
    auto id = impl->core->open(init);
    if (!id) return fail(id.error());
    auto channel = impl->attach(*id);
    impl->step();
    return channel;
  });
}

Task<std::optional<ConnectionEvent>> Connection::next_event() { return events_.recv(); }

void Connection::shutdown() {
  auto impl = impl_;
  asio::post(impl->strand, [impl] {
    if (!impl->core) {
      impl->end_before_start();
      return;
    }
    impl->core->shutdown();
    impl->step();
  });
}

void Connection::close() {
  auto impl = impl_;
  asio::post(impl->strand, [impl] { impl->close(); });
}

Task<ChannelsStats> Connection::stats() {
  auto impl = impl_;
  return on_strand(impl, [impl] { return impl->core ? impl->core->stats() : ChannelsStats{}; });
}

}  // namespace qs::datachannel
