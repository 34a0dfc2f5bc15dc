// The driver around the data-channel core: one strand, one clock timer at a
// time, events fanned out to the connection's and the channels' queues, and
// the senders that wait for room in their channel's buffer.
#include "transport/datachannel/connection.h"

#include <boost/asio/strand.hpp>

#include <list>
#include <map>

namespace qs::datachannel {

struct ConnectionImpl : std::enable_shared_from_this<ConnectionImpl> {
  ConnectionImpl(asio::any_io_executor executor, Clock& c, std::shared_ptr<DatagramTransport> t,
                 ConnectionConfig config, UnboundedSender<ConnectionEvent> events)
      : strand(asio::make_strand(executor)),
        clock(c),
        transport(std::move(t)),
        core(config.channels, c.now()),
        send_limit(config.send_buffer_limit),
        connection_events(std::move(events)) {}

  ~ConnectionImpl() {
    if (timer) clock.cancel(*timer);
  }

  // Sends what the core has for the wire, hands out its events, wakes the
  // senders that now have room and sets the timer for its next deadline.
  void step() {
    Instant now = clock.now();
    while (auto d = core.poll_transmit(now)) transport->send(std::move(*d));
    while (auto e = core.poll_event()) dispatch(std::move(*e));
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
            to_channel(ev.id, std::move(ev.message));
          } else if constexpr (std::is_same_v<E, event::BufferedAmountLow>) {
            to_channel(ev.id, channel_event::BufferedAmountLow{});
          } else if constexpr (std::is_same_v<E, event::ChannelClosed>) {
            to_channel(ev.id, channel_event::Closed{});
            channel_events.erase(ev.id);  // the channel's queue ends after Closed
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
    auto info = core.info(id);
    if (!info) return nullptr;
    auto [tx, rx] = unbounded_channel<ChannelEvent>();
    channel_events[id] = std::move(tx);
    return std::make_shared<DataChannel>(shared_from_this(), *info, std::move(rx));
  }

  void to_channel(uint16_t id, ChannelEvent e) {
    auto it = channel_events.find(id);
    if (it != channel_events.end()) it->second.send(std::move(e));
  }

  bool has_room(uint16_t id) const {
    auto info = core.info(id);
    if (!info || info->state != ChannelState::Open) return true;  // the send then fails
    auto amount = core.buffered_amount(id);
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
    std::optional<Instant> next = core.poll_timeout();
    if (next == deadline) return;
    if (timer) clock.cancel(*timer);
    timer.reset();
    deadline = next;
    if (!next) return;
    std::weak_ptr<ConnectionImpl> weak = shared_from_this();
    auto id = std::make_shared<Clock::TimerId>();
    *id = clock.schedule(*next, [weak, id] {
      auto self = weak.lock();
      if (!self) return;
      asio::post(self->strand, [self, id] {
        if (self->timer != *id) return;  // replaced meanwhile
        self->timer.reset();
        self->deadline.reset();
        self->core.handle_timeout(self->clock.now());
        self->step();
      });
    });
    timer = *id;
  }

  asio::strand<asio::any_io_executor> strand;
  Clock& clock;
  std::shared_ptr<DatagramTransport> transport;
  Channels core;
  uint64_t send_limit;
  UnboundedSender<ConnectionEvent> connection_events;
  std::map<uint16_t, UnboundedSender<ChannelEvent>> channel_events;
  std::list<std::pair<uint16_t, Sender<bool>>> waiting;
  std::optional<Clock::TimerId> timer;
  std::optional<Instant> deadline;
};

namespace {

// `f` as a coroutine. It is held by a shared pointer: GCC 12 mishandles
// closures with strings in them as coroutine parameters.
template <class F>
Task<std::invoke_result_t<F&>> call(std::shared_ptr<F> f) {
  co_return (*f)();
}

// Runs `f` on the connection's strand and gives its result to the caller.
template <class F>
Task<std::invoke_result_t<F&>> on_strand(const std::shared_ptr<ConnectionImpl>& impl, F f) {
  return asio::co_spawn(impl->strand, call(std::make_shared<F>(std::move(f))), asio::use_awaitable);
}

}  // namespace

DataChannel::DataChannel(std::shared_ptr<ConnectionImpl> connection, ChannelInfo info, Receiver<ChannelEvent> events)
    : connection_(std::move(connection)), info_(std::move(info)), events_(std::move(events)) {}

Task<Result<void>> DataChannel::send(Message message) {
  struct Attempt {
    Result<void> result;
    std::optional<Receiver<bool>> wait;
  };
  auto impl = connection_;
  uint16_t id = info_.id;
  // Named: GCC 12 destroys a closure temporary inside co_await twice.
  auto attempt = [impl, id, &message]() {
    Attempt out;
    if (!impl->has_room(id)) {
      auto [tx, rx] = channel<bool>(1);
      impl->waiting.emplace_back(id, std::move(tx));
      out.wait.emplace(std::move(rx));
      return out;
    }
    out.result = impl->core.send(id, message);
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

Task<std::optional<ChannelEvent>> DataChannel::next_event() { return events_.recv(); }

Task<uint64_t> DataChannel::buffered_amount() {
  auto impl = connection_;
  uint16_t id = info_.id;
  return on_strand(impl, [impl, id] { return impl->core.buffered_amount(id).value_or(0); });
}

Task<Result<void>> DataChannel::set_buffered_amount_low_threshold(uint64_t threshold) {
  auto impl = connection_;
  uint16_t id = info_.id;
  return on_strand(impl, [impl, id, threshold] { return impl->core.set_buffered_amount_low_threshold(id, threshold); });
}

void DataChannel::close() {
  auto impl = connection_;
  uint16_t id = info_.id;
  asio::post(impl->strand, [impl, id] {
    (void)impl->core.close(id);
    impl->step();
  });
}

Connection::Connection(std::shared_ptr<ConnectionImpl> impl, Receiver<ConnectionEvent> events)
    : impl_(std::move(impl)), events_(std::move(events)) {}

Connection::~Connection() = default;

std::shared_ptr<Connection> Connection::create(asio::any_io_executor executor, Clock& clock,
                                               std::shared_ptr<DatagramTransport> transport, ConnectionConfig config) {
  auto [tx, rx] = unbounded_channel<ConnectionEvent>();
  auto impl = std::make_shared<ConnectionImpl>(std::move(executor), clock, std::move(transport), config, std::move(tx));
  asio::post(impl->strand, [impl] { impl->step(); });  // a client's INIT
  return std::shared_ptr<Connection>(new Connection(std::move(impl), std::move(rx)));
}

void Connection::receive(std::vector<uint8_t> datagram) {
  auto impl = impl_;
  asio::post(impl->strand, [impl, d = std::move(datagram)] {
    impl->core.handle_datagram(impl->clock.now(), d);
    impl->step();
  });
}

Task<Result<std::shared_ptr<DataChannel>>> Connection::open(ChannelInit init) {
  auto impl = impl_;
  return on_strand(impl, [impl, init = std::move(init)]() -> Result<std::shared_ptr<DataChannel>> {
    auto id = impl->core.open(init);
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
    impl->core.shutdown();
    impl->step();
  });
}

Task<ChannelsStats> Connection::stats() {
  auto impl = impl_;
  return on_strand(impl, [impl] { return impl->core.stats(); });
}

}  // namespace qs::datachannel
