/*
 * Runs the exchange protocol of one data channel as a single event loop. The pump reads channel
 * events one at a time on request, the idle timer adds ticks, and ChannelTask::run takes both from
 * one queue: text messages go to one of two request handlers, binary frames into the file being
 * received. Outgoing pulls and the pasteboard watcher are separate tasks on the same strand, tied
 * to the loop by shared counters and stop flags. The transfer state has no lock, so whatever
 * touches it has to stay on that strand.
 */
#include "host/exchange/channel_task.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/channel.h"
#include "base/log.h"
#include "base/strand.h"
#include "host/exchange/exchange_v1.h"
#include "host/exchange/exchange_v2.h"
#include "host/exchange/general_pasteboard.h"
#include "host/exchange/pull_sender.h"
#include "host/exchange/watch.h"
#include "protocol/exchange.h"

namespace qs::host::exchange {

namespace {

namespace wire = protocol::exchange;
using protocol::JsonValue;
using datachannel::Message;

constexpr std::string_view kTarget = "quillstone_host::exchange";

struct ChannelEnded {};
// The number says which arming of the timer sent the tick, so the loop can tell an outdated one.
struct IdleTick {
  std::uint64_t seq = 0;
};
using TaskEvent = std::variant<datachannel::ChannelEvent, ChannelEnded, IdleTick>;

// A task spawned on the strand that can be stopped from it: the stop flag
// and the task's cancellation, the latter only while the task still runs.
class Spawned {
 public:
  template <class Executor>
  Spawned(Executor ex, Task<void> task, std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>())
      : stop_(std::move(stop)) {
    // The completion keeps the signal alive as long as the task may still
    // touch its slot.
    asio::co_spawn(ex, std::move(task),
                   asio::bind_cancellation_slot(signal_->slot(), [done = done_, signal = signal_](std::exception_ptr) {
                     *done = true;
                   }));
  }
  Spawned(Spawned&&) = default;
  Spawned& operator=(Spawned&&) = default;
  ~Spawned() { halt(); }
  std::function<void()> canceller() {
    return [signal = signal_, done = done_] {
      if (!*done) signal->emit(asio::cancellation_type::terminal);
    };
  }
  // The flag reaches a task that checks it between steps, the signal one that is suspended in a
  // wait. The pointer checks cover a moved-from object, whose shared pointers are empty.
  void halt() {
    if (stop_) stop_->store(true);
    if (signal_ && done_ && !*done_) signal_->emit(asio::cancellation_type::terminal);
  }

 private:
  std::shared_ptr<asio::cancellation_signal> signal_ = std::make_shared<asio::cancellation_signal>();
  std::shared_ptr<bool> done_ = std::make_shared<bool>(false);
  std::shared_ptr<std::atomic<bool>> stop_;
};

// Reads the channel's next event each time the task asks for one, and only
// then: while the task handles a message nothing more is read, so what the
// viewer sends meanwhile waits in the data channel (which holds the viewer
// back once its own limit is reached) and never piles up here.
Task<void> pump(std::shared_ptr<ExchangeChannel> channel, UnboundedSender<TaskEvent> queue, Receiver<bool> wanted) {
  try {
    for (;;) {
      auto asking = wanted.recv();
      // An empty result means that run has given up its end of the request queue, so nobody is
      // left to tell.
      if (!co_await std::move(asking)) co_return;
      auto next = channel->next_event();
      auto event = co_await std::move(next);
      if (!event) break;
      if (!queue.send(TaskEvent(std::move(*event)))) co_return;
    }
  } catch (const boost::system::system_error&) {
    co_return;  // stopped
  }
  // Reached only when the channel has no more events; a cancelled pump returns above without
  // queueing anything.
  queue.send(TaskEvent(ChannelEnded{}));
}

// Operations listed here go to v2_request and the rest to the handler that works on v1_. A new
// operation for the former has to be added here to reach it.
const std::set<std::string_view>& v2_ops() {
  static const std::set<std::string_view> ops{"pull", "send-start", "send-end", "batch-end", "pull-clipboard"};
  return ops;
}

std::optional<std::uint32_t> transfer_id(const JsonValue& message) {
  auto t = wire::unsigned_integer(wire::member(message, "transfer"));
  // A number beyond 32 bits is rejected, not cut: 4294967297 would otherwise name transfer 1.
  if (!t || *t > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*t);
}

class ChannelTask {
 public:
  ChannelTask(asio::strand<asio::any_io_executor> strand, std::shared_ptr<ExchangeChannel> channel,
              input::InputHandle input, SessionValues session, ExchangeServices services)
      : strand_(std::move(strand)),
        channel_(std::move(channel)),
        context_{std::move(input), std::move(services)},
        clock_(*context_.services.clock) {
    v2_.session = std::move(session);
  }

  Task<void> run() {
    auto [tx, rx] = unbounded_channel<TaskEvent>();
    auto [want_tx, want_rx] = unbounded_channel<bool>();
    queue_ = tx;
    // Declared after both queues, so it is destroyed, and thereby stopped, before them when run
    // ends.
    Spawned reader(strand_, pump(channel_, tx, std::move(want_rx)));
    bool asked = false;  // the reader is fetching the next event
    for (;;) {
      arm_idle();
      if (!asked) asked = want_tx.send(true);
      auto receiving = rx.recv();
      auto event = co_await std::move(receiving);
      if (!event) break;
      // A tick does not answer the request to the reader, which stays open. Asking again would let
      // the pump read one event ahead of the loop.
      if (!std::holds_alternative<IdleTick>(*event)) asked = false;
      if (auto* tick = std::get_if<IdleTick>(&*event)) {
        // Cancelling a timer does not remove a tick it has already queued. If tick 7 waits behind
        // a message, the loop has armed number 8 by the time it sees the tick and ignores it.
        if (tick->seq == idle_seq_) drop_idle_state();
        continue;
      }
      if (std::holds_alternative<ChannelEnded>(*event)) break;
      auto& ce = std::get<datachannel::ChannelEvent>(*event);
      if (std::holds_alternative<datachannel::channel_event::Closed>(ce)) break;
      if (std::holds_alternative<datachannel::channel_event::Open>(ce)) {
        auto opening = on_open();
        co_await std::move(opening);
        continue;
      }
      if (auto* m = std::get_if<Message>(&ce)) {
        remove_finished();
        if (m->binary) {
          auto framing = on_frame(m->data);
          co_await std::move(framing);
          continue;
        }
        auto dispatching = on_text(m->as_text());
        if (!co_await std::move(dispatching)) break;
      }
    }
    // Ends what would otherwise go on after the loop: the timer, the watcher and the senders,
    // which stop when their entries are destroyed.
    clock_.cancel(idle_timer_);
    watch_.reset();
    v2_.outgoing.clear();
  }

 private:
  // Outgoing pulls are not counted, so the idle rule neither waits for them nor stops them.
  bool state_held() const { return v1_.file || v1_.upload || v1_.snapshot || v2_.incoming || v2_.batch; }

  // Every event starts the 60 s anew.
  void arm_idle() {
    clock_.cancel(idle_timer_);
    const std::uint64_t seq = ++idle_seq_;
    // The callback owns a copy of the queue and touches no member, so the state itself changes
    // only in the loop.
    idle_timer_ = clock_.schedule(clock_.now() + kIdleDrop, [queue = queue_, seq]() mutable {
      queue.send(TaskEvent(IdleTick{seq}));
    });
  }

  void drop_idle_state() {
    if (!state_held()) return;
    QS_DEBUG(kTarget, "exchange idle: dropping unfinished transfers");
    v2_.incoming.reset();
    v2_.batch.reset();
    v1_ = V1State{};
  }

  void remove_finished() {
    // kFinishedOffset in the acknowledged counter marks a transfer that is over. It is not an
    // offset, and on_ack never overwrites it.
    std::erase_if(v2_.outgoing, [](const auto& e) { return e.second.acknowledged->load() == kFinishedOffset; });
  }

  Task<Result<void>> send_text(std::string text) {
    auto sending = channel_->send(Message::text(text));
    co_return co_await std::move(sending);
  }

  Task<void> on_open() {
    auto sending = send_text(wire::capabilities_text());
    (void)co_await std::move(sending);
    const std::int64_t count = platform::pasteboard_change_count(context_.services.pasteboard.get());
    // Stops an earlier watcher before its successor is set up, so a repeated Open event does not
    // leave two running. The count read above is the new watcher's starting point.
    watch_.reset();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    watch_.emplace(strand_, tick_task(channel_, count, v2_.copied, context_.services, stop), stop);
  }

  // False when the task must end.
  Task<bool> on_text(std::string_view text) {
    // An oversized message ends the whole task, whereas text that does not parse is merely
    // ignored.
    if (text.size() > kMaxTextMessage) co_return false;
    auto parsed = protocol::parse_value(text);
    if (!parsed) co_return true;
    const JsonValue& msg = *parsed;
    const JsonValue* ok = wire::member(msg, "ok");
    // A refusal from the other side cancels the transfer it names and gets no reply.
    if (ok && ok->is_boolean() && !ok->get<bool>()) {
      if (auto t = transfer_id(msg)) cancel_transfer(v2_, *t);
      co_return true;
    }
    const std::string* event = wire::string_value(wire::member(msg, "event"));
    if (event && *event == "ack") {
      on_ack(msg);
      co_return true;
    }
    const std::string* op = wire::string_value(wire::member(msg, "op"));
    if (op && *op == "cancel") {
      // {"op":"cancel","transfer":7} is finished here without a reply. With an "id" as well, the
      // transfer is cancelled and the message goes on to handle_request, which produces the reply.
      // A number beyond 32 bits cancels nothing.
      if (auto t = wire::unsigned_integer(wire::member(msg, "transfer"))) {
        if (*t <= 0xFFFFFFFFull) cancel_transfer(v2_, static_cast<std::uint32_t>(*t));
        const JsonValue* id = wire::member(msg, "id");
        if (!id || id->is_null()) co_return true;
      }
    }
    const auto id = wire::unsigned_integer(wire::member(msg, "id"));
    // Replies are matched by id, so a request without a usable one is ignored.
    if (!id) co_return true;
    if (op && v2_ops().contains(*op)) {
      auto handling = v2_request(msg, *id);
      co_return co_await std::move(handling);
    }
    auto handling = handle_request(msg, v1_, v2_, context_);
    auto outcome = co_await std::move(handling);
    auto replying = send_text(outcome ? wire::success_reply(*id, *outcome) : wire::failure_reply(*id, outcome.error().text()));
    // A reply that cannot be sent ends the loop.
    co_return (co_await std::move(replying)).has_value();
  }

  void on_ack(const JsonValue& msg) {
    const auto t = transfer_id(msg);
    const auto offset = wire::unsigned_integer(wire::member(msg, "offset"));
    if (!t || !offset) return;
    auto it = v2_.outgoing.find(*t);
    if (it == v2_.outgoing.end()) return;
    const std::uint64_t acked = it->second.acknowledged->load();
    // Acknowledgements may only move forward, and not past what was sent: with 100 acknowledged
    // and 300 sent, 100 to 300 is accepted while 99 and 301 are ignored.
    if (acked == kFinishedOffset || *offset < acked || *offset > it->second.sent->load()) return;
    it->second.acknowledged->store(*offset);
  }

  Task<bool> v2_request(const JsonValue& msg, std::uint64_t id) {
    // This refusal stands unless the check below passes: no such request is handled while v1_
    // holds a file or an upload.
    Result<JsonValue> outcome = fail("Wait for the current transfer to finish.");
    if (!v1_.file && !v1_.upload) {
      auto handling = exchange_v2::handle_request(v2_, msg, context_);
      outcome = co_await std::move(handling);
    }
    // Taken out as it is read, so it is sent once. It goes out before the reply and carries offset
    // 0, as nothing has been received yet.
    if (auto ack = std::exchange(v2_.pending_ack, std::nullopt)) {
      auto acking = send_text(wire::ack_text(*ack, 0));
      (void)co_await std::move(acking);
    }
    auto replying = send_text(outcome ? wire::success_reply(id, *outcome) : wire::failure_reply(id, outcome.error().text()));
    if (!co_await std::move(replying)) co_return false;
    remove_finished();
    // Started only after the reply has gone out, so the viewer has its answer before the first
    // data. If the reply fails, the return above skips the start.
    if (auto pull = std::exchange(v2_.pending_pull, std::nullopt)) start_pull(std::move(*pull));
    co_return true;
  }

  void start_pull(PendingPull pull) {
    const std::uint32_t id = pull.transfer;
    auto acknowledged = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Erasing an entry with the same number stops its sender. It is also needed because emplace
    // below would leave an existing entry as it is.
    v2_.outgoing.erase(id);
    auto sender = std::make_shared<Spawned>(
        strand_, exchange_v2::pull_sender(std::move(pull), acknowledged, sent, channel_, v2_.session, stop, clock_),
        stop);
    OutgoingTransfer t;
    t.acknowledged = acknowledged;
    t.sent = sent;
    t.stop = stop;
    // This function holds the sender task, so the map entry keeps it alive, and destroying the
    // entry stops it.
    t.cancel = [sender] { sender->halt(); };
    v2_.outgoing.emplace(id, std::move(t));
  }

  Task<void> on_frame(std::span<const std::uint8_t> bytes) {
    const auto frame_id = wire::frame_transfer(bytes);
    auto outcome = take_frame(bytes);
    if (!outcome) {
      // Only a frame of the current transfer ends it. While transfer 7 is being received, a stray
      // frame for 9 is answered with a cancel for 9 and 7 goes on.
      if (v2_.incoming && frame_id && *frame_id == v2_.incoming->transfer) v2_.incoming.reset();
      auto sending = send_text(wire::cancel_text(outcome.error().text(), frame_id));
      (void)co_await std::move(sending);
      co_return;
    }
    // True means take_frame has just moved the acknowledged count forward, and that count is what
    // is sent.
    if (*outcome) {
      auto sending = send_text(wire::ack_text(v2_.incoming->transfer, v2_.incoming->acknowledged));
      (void)co_await std::move(sending);
    }
  }

  // Writes one frame of the item being received; true when an
  // acknowledgement is due.
  Result<bool> take_frame(std::span<const std::uint8_t> bytes) {
    if (!v2_.incoming) return fail("There is no file being sent.");
    // Has to come before decoding, because the decoded frame is used without a check of its own.
    if (bytes.size() < wire::kFrameHeaderSize || bytes.size() > wire::kFrameHeaderSize + wire::kMaxFramePayload)
      return fail("This file frame is invalid.");
    const auto frame = *wire::decode_frame(bytes);
    auto& in = *v2_.incoming;
    // Frames of a transfer must arrive without gaps or repeats: after frame 4 only frame 5 is
    // accepted. The expected number moves on only after the write has succeeded.
    if (frame.transfer != in.transfer || frame.number != in.next_frame || frame.payload.empty())
      return fail("The file frames arrived in the wrong order.");
    QS_TRY(write_file_chunk(in.file, frame.offset, frame.payload));
    in.next_frame += 1;
    const std::uint64_t received = in.file.received();
    // Due once kAckEvery bytes or more have come in since the last acknowledgement, and in any
    // case when the file is complete, so a short last part is acknowledged too.
    if (received - in.acknowledged > kAckEvery - 1 || received == in.file.declared_size()) {
      in.acknowledged = received;
      return true;
    }
    return false;
  }

  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<ExchangeChannel> channel_;
  Context context_;
  // Taken from context_ during construction, so it must stay declared after it; members are
  // initialized in the order of declaration.
  Clock& clock_;
  V1State v1_;
  TransferState v2_;
  std::optional<Spawned> watch_;
  UnboundedSender<TaskEvent> queue_;
  Clock::TimerId idle_timer_ = 0;
  std::uint64_t idle_seq_ = 0;
};

// The data channel's events and sends, as they are.
class DataChannelAdapter final : public ExchangeChannel {
 public:
  explicit DataChannelAdapter(std::shared_ptr<datachannel::DataChannel> channel) : channel_(std::move(channel)) {}
  Task<std::optional<datachannel::ChannelEvent>> next_event() override {
    auto next = channel_->next_event();
    co_return co_await std::move(next);
  }
  Task<Result<void>> send(Message message) override {
    auto sending = channel_->send(std::move(message));
    co_return co_await std::move(sending);
  }

 private:
  std::shared_ptr<datachannel::DataChannel> channel_;
};

}  // namespace

std::shared_ptr<ExchangeChannel> exchange_channel(std::shared_ptr<datachannel::DataChannel> channel) {
  return std::make_shared<DataChannelAdapter>(std::move(channel));
}

Task<void> channel_task(std::shared_ptr<ExchangeChannel> channel, input::InputHandle input, SessionValues session,
                        ExchangeServices services) {
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  // Owned by this coroutine, which waits for run to finish, so the object outlives the loop that
  // uses its members.
  auto task = std::make_unique<ChannelTask>(strand, std::move(channel), std::move(input), std::move(session),
                                            std::move(services));
  auto running = await_on(strand, task->run());
  co_await std::move(running);
}

Task<void> channel_task(std::shared_ptr<datachannel::DataChannel> channel, input::InputHandle input,
                        SessionValues session) {
  ExchangeServices services;
  // Without a pasteboard the services keep their default and the task runs all the same.
  if (auto pasteboard = general_pasteboard()) services.pasteboard = std::move(*pasteboard);
  auto running = channel_task(exchange_channel(std::move(channel)), std::move(input), std::move(session),
                              std::move(services));
  co_await std::move(running);
}

}  // namespace qs::host::exchange
