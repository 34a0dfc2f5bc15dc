/*
 * Runs the viewer's end of one exchange channel with the host: requests and their replies,
 * transfers in both directions, and progress rows for them. A pump moves channel events into a
 * queue; one reader takes them in arrival order, together with a one-second tick, and hands text
 * to the reply, ack and ending code and binary frames to incoming transfers. Requests wait in a
 * map by id until a reply, a timeout or the end removes them. `shutdown` takes effect once and
 * fails what is still waiting. A single subscriber gets snapshots on state changes and ticks in
 * between.
 */
#include "viewer/exchange/exchange.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cctype>

#include "base/byte_order.h"
#include "base/escaped.h"
#include "protocol/exchange.h"
#include "protocol/json/wire.h"

namespace qs::viewer {

namespace wire = protocol::exchange;
using namespace exchange;

namespace {

// `Gone` means the channel ran out of events by itself, `Stop` that `ReaderState::end` was called;
// both make the reader leave its loop. `Tick` drives the idle check.
struct Gone {};
struct Tick {};
struct Stop {};
using ReaderEvent = std::variant<ChannelEvent, Gone, Tick, Stop>;

// How many of the channel's events may wait for the reader. The reader takes
// one at a time and may wait on the disk or the channel meanwhile; a host
// sending faster than that is held back by the data channel (whose receive
// window then fills) instead of by the viewer's memory.
constexpr std::size_t kReadAhead = 64;

// Moves the channel's events to the reader's queue, each after taking a
// credit the reader gives back when it takes the event.
Task<void> pump(std::shared_ptr<ExchangeChannel> channel, UnboundedSender<ReaderEvent> queue,
                Sender<std::monostate> credits) {
  try {
    for (;;) {
      // The credit comes before the event: with 64 credits not yet taken back, this send waits and
      // `next_event` isn't called, so the backlog stays in the channel.
      auto crediting = credits.send(std::monostate{});
      if (!co_await std::move(crediting)) co_return;  // the reader is gone
      auto waiting = channel->next_event();
      auto event = co_await std::move(waiting);
      if (!event) break;
      if (!queue.send(ReaderEvent(std::move(*event)))) co_return;
    }
  } catch (const boost::system::system_error&) {
    co_return;  // stopped by the exchange's end
  }
  queue.send(ReaderEvent(Gone{}));
}

// Takes a JSON value, not a number, so that a failed pull can echo whatever `transfer` the host's
// reply held, or null if it held none.
JsonValue cancel_notice(const JsonValue& transfer) {
  JsonValue v = JsonValue::object();
  v["op"] = "cancel";
  v["transfer"] = transfer;
  return v;
}

}  // namespace

// ---- the operation lock ----

Task<void> AsyncPermit::acquire() {
  Receiver<std::monostate> rx;
  {
    // The lock sits in its own block so that it is released before the wait below; a mutex held
    // across a suspension would block `release`, which needs it to wake this waiter.
    std::lock_guard lock(mu_);
    if (!held_) {
      held_ = true;
      co_return;
    }
    auto [tx, r] = channel<std::monostate>(1);
    waiting_.push_back(std::move(tx));
    rx = std::move(r);
  }
  auto receiving = rx.recv();
  (void)co_await std::move(receiving);
}

// Hands the permit to the longest waiter and leaves `held_` true, so a newcomer can't slip in
// between. A waiter whose receiver is gone fails the send and is passed over: if A holds it and B,
// then C, wait but B has been dropped, C gets it. Only with nobody left does the permit become
// free.
void AsyncPermit::release() {
  std::lock_guard lock(mu_);
  while (!waiting_.empty()) {
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    if (next.try_send(std::monostate{}) == SendResult::Sent) return;
  }
  held_ = false;
}

// A guard without an owner releases nothing. One with an owner also keeps the exchange alive, so
// the permit still exists when it is given back.
Exchange::Guard::~Guard() {
  if (owner_) owner_->permit_.release();
}

// The caller must keep the returned guard for the whole operation; dropping it lets the next
// waiter in at once.
Task<Exchange::Guard> Exchange::lock() {
  auto acquiring = permit_.acquire();
  co_await std::move(acquiring);
  co_return Guard(shared_from_this());
}

// ---- the record and its reader ----

struct Exchange::ReaderState {
  // Guards `queue`, `tick` and `ended`, which the timer callback, the reader's side and `end` may
  // touch from different threads.
  std::mutex mu;
  std::optional<UnboundedSender<ReaderEvent>> queue;
  // This and `credits` only carry the receiving ends from `start` to `reader`, which moves them
  // out into its own frame.
  std::optional<Receiver<ReaderEvent>> rx;
  std::optional<Receiver<std::monostate>> credits;
  // Shared because the signal has to outlive the pump bound to its slot: the pump's completion
  // handler and the posted emit each hold a reference.
  std::shared_ptr<asio::cancellation_signal> pump_stop = std::make_shared<asio::cancellation_signal>();
  asio::any_io_executor strand;
  Clock::TimerId tick = 0;
  bool ended = false;

  // Once `end` has dropped the queue, late events such as a tick already under way are discarded.
  void push(ReaderEvent e) {
    std::lock_guard lock(mu);
    if (queue) queue->send(std::move(e));
  }

  // The one-second tick, re-armed from its own deadline.
  static void arm(const std::weak_ptr<ReaderState>& weak, Clock& clock, Instant at) {
    // The timer holds only a weak reference, so ticking doesn't keep the state alive. Each
    // deadline is counted from the previous deadline, not from when the callback ran: after 1 s
    // come 2 s and 3 s even if a callback is late.
    auto st = weak.lock();
    if (!st) return;
    std::lock_guard lock(st->mu);
    if (st->ended) return;
    st->tick = clock.schedule(at, [weak, &clock, at] {
      if (auto s = weak.lock()) s->push(Tick{});
      arm(weak, clock, at + std::chrono::seconds(1));
    });
  }

  // Ends the pump, the tick and the queue (the reader then sees Stop).
  void end(Clock& clock) {
    {
      // `ended` is set under the same lock that `arm` takes, so a callback racing with this can't
      // schedule another tick after the cancel.
      std::lock_guard lock(mu);
      if (ended) return;
      ended = true;
      clock.cancel(tick);
      if (queue) queue->send(ReaderEvent(Stop{}));
      queue.reset();
    }
    // The pump runs on this strand, and a cancellation signal must not be emitted while its slot
    // is in use elsewhere, so the emit is posted there instead of being called from the current
    // thread.
    asio::post(strand, [signal = pump_stop] { signal->emit(asio::cancellation_type::terminal); });
  }
};

Exchange::Exchange(std::shared_ptr<ExchangeChannel> channel, UnboundedSender<ClipboardChange> changes,
                   ExchangeServices services)
    : channel_(std::move(channel)), services_(std::move(services)), changes_(std::move(changes)) {}

Exchange::~Exchange() = default;

// Queue, credits and `reader_` are in place before either coroutine is spawned. The queue has two
// producers, the pump and the state (ticks and `Stop`), so the sender is copied into the state
// first and moved into the pump last.
std::shared_ptr<Exchange> Exchange::start(asio::any_io_executor executor, std::shared_ptr<ExchangeChannel> channel,
                                          UnboundedSender<ClipboardChange> changes, ExchangeServices services) {
  std::shared_ptr<Exchange> ex(new Exchange(std::move(channel), std::move(changes), std::move(services)));
  auto state = std::make_shared<ReaderState>();
  state->strand = asio::make_strand(executor);
  ex->executor_ = state->strand;
  auto [tx, rx] = unbounded_channel<ReaderEvent>();
  state->queue = tx;
  state->rx.emplace(std::move(rx));
  auto [credits_tx, credits_rx] = qs::channel<std::monostate>(kReadAhead);
  state->credits.emplace(std::move(credits_rx));
  ex->reader_ = state;
  auto pumping = pump(ex->channel_, std::move(tx), std::move(credits_tx));
  asio::co_spawn(state->strand, std::move(pumping),
                 asio::bind_cancellation_slot(state->pump_stop->slot(),
                                              [signal = state->pump_stop, end = escaped::task_end()](
                                                  std::exception_ptr e) { end(e); }));
  state->push(Tick{});  // the first tick is immediate
  ReaderState::arm(state, ex->clock(), ex->clock().now() + std::chrono::seconds(1));
  auto reading = ex->reader(state);
  asio::co_spawn(state->strand, std::move(reading), escaped::task_end());
  return ex;
}

// `self` keeps the exchange alive until the loop ends. Each handler is awaited before the next
// event is taken, so messages, frames and ticks are handled strictly one after another, and a slow
// disk write holds back everything behind it.
Task<void> Exchange::reader(std::shared_ptr<ReaderState> state) {
  auto self = shared_from_this();
  Receiver<ReaderEvent> rx = std::move(*state->rx);
  state->rx.reset();
  // Dropped with this frame: a pump waiting for a credit then ends.
  Receiver<std::monostate> credits = std::move(*state->credits);
  state->credits.reset();
  for (;;) {
    auto receiving = rx.recv();
    auto event = co_await std::move(receiving);
    // Events still queued when the exchange closes are thrown away, not handled.
    if (closed_.load() || !event) break;  // the closed signal first
    if (std::holds_alternative<Gone>(*event) || std::holds_alternative<Stop>(*event)) break;
    if (std::holds_alternative<Tick>(*event)) {
      auto ticking = on_tick();
      co_await std::move(ticking);
      continue;
    }
    (void)credits.try_recv();  // taken: the pump may fetch one more
    auto& ce = std::get<ChannelEvent>(*event);
    if (std::holds_alternative<datachannel::channel_event::Closed>(ce)) break;
    auto* m = std::get_if<datachannel::Message>(&ce);
    if (!m) continue;  // open, buffered-amount low: nothing to do
    if (m->binary) {
      auto handling = on_binary(std::move(m->data));
      co_await std::move(handling);
    } else {
      std::string text(m->as_text());
      auto handling = on_text(text);
      co_await std::move(handling);
    }
  }
  // Every way out of the loop ends the exchange. If a shutdown elsewhere caused the exit, this
  // call does nothing.
  shutdown();
}

// Returns at once if the exchange has already ended; otherwise it reads the value again after each
// change until it is true.
Task<void> Exchange::closed() {
  auto [value, version] = closed_signal_.get();
  while (!value) {
    auto waiting = closed_signal_.changed(version);
    version = co_await std::move(waiting);
    value = closed_signal_.value();
  }
}

Task<void> Exchange::ready_notified() {
  auto waiting = ready_notify_.wait();
  co_await std::move(waiting);
}

Limits Exchange::limits() const {
  std::lock_guard lock(limits_mu_);
  return limits_;
}

// Revision and list are copied under one lock, matching how `on_text` writes them, so the caller
// never pairs a new revision with an old list.
std::pair<std::uint64_t, std::vector<RemoteFile>> Exchange::remote_files() {
  std::lock_guard lock(remote_files_mu_);
  return {remote_revision_, remote_files_};
}

ClipboardDigests Exchange::digests() {
  std::lock_guard lock(digests_mu_);
  return digests_;
}

// ---- messages from the host ----

Task<void> Exchange::on_text(std::string_view text) {
  auto parsed = protocol::parse_value(text);
  if (!parsed || closed_.load()) co_return;
  const JsonValue& m = *parsed;
  if (!m.is_object()) co_return;
  // The capabilities are stored before `ready_` is set, because `request_with` lets requests
  // through on that flag and they must not run with the former version or limits.
  if (auto r = wire::member(m, "ready"); r && r->is_boolean() && r->get<bool>()) {
    const Capabilities caps = read_capabilities(m);
    version_.store(caps.version);
    {
      std::lock_guard lock(limits_mu_);
      limits_ = caps.limits;
    }
    clipboard_events_.store(caps.clipboard_events);
    ready_.store(true);
    ready_notify_.notify();
    changed();
    co_return;
  }
  const std::string* event = wire::string_value(wire::member(m, "event"));
  if (event && *event == "clipboard-changed") {
    auto files = read_remote_files(text);
    ClipboardChange change;
    {
      std::lock_guard lock(remote_files_mu_);
      change.revision = ++remote_revision_;
      remote_files_ = std::move(files);
    }
    if (auto d = wire::string_value(wire::member(m, "digest"))) change.digest = *d;
    change.size = wire::unsigned_integer(wire::member(m, "size"));
    changes_.send(std::move(change));
    changed();
    co_return;
  }
  // The waiter leaves the map before its reply is handled. From then on the reply timer finds
  // nothing to drop, so a slow step here, such as creating the part file, can't turn into a
  // timeout.
  if (auto id = wire::unsigned_integer(wire::member(m, "id"))) {
    std::optional<Waiter> waiter;
    {
      std::lock_guard lock(waiters_mu_);
      if (auto it = waiters_.find(*id); it != waiters_.end()) {
        waiter.emplace(std::move(it->second));
        waiters_.erase(it);
      }
    }
    const JsonValue* result = wire::member(m, "result");
    const JsonValue null_result;
    const JsonValue& res = result ? *result : null_result;
    if (!waiter) {
      // Nobody waits for this reply any more, for example after a timeout, but the host may have
      // opened a transfer for it. The cancel tells the host to drop it.
      if (auto t = wire::unsigned_integer(wire::member(res, "transfer"))) {
        auto notice = cancel_notice(JsonValue(*t));
        auto sending = notify(std::move(notice));
        co_await std::move(sending);
      }
      co_return;
    }
    auto ok = wire::member(m, "ok");
    Result<JsonValue> outcome = res;
    // Anything but a literal `ok: true` counts as failure, including a missing or non-boolean
    // `ok`.
    if (!(ok && ok->is_boolean() && ok->get<bool>())) {
      const std::string* error = wire::string_value(wire::member(m, "error"));
      outcome = fail(error ? *error : std::string(kFailedText));
    } else if (waiter->pull) {
      // Creating the folder and the part file runs on the blocking pool.
      Pull pull = std::move(*waiter->pull);
      waiter->pull.reset();
      // Capturing `res` and `pull` by reference works because both live in this coroutine's frame,
      // which stays suspended until the job is done.
      auto registering = [this, &res, &pull]() { return register_pull(res, std::move(pull)); };
      auto job = run_blocking(std::move(registering));
      auto registered = co_await std::move(job);
      if (!registered) {
        const JsonValue* t = wire::member(res, "transfer");
        auto notice = cancel_notice(t ? *t : JsonValue(nullptr));
        auto sending = notify(std::move(notice));
        co_await std::move(sending);
        outcome = fail(std::move(registered).error());
      }
    } else if (waiter->send) {
      auto registered = register_send(res, std::move(*waiter->send));
      waiter->send.reset();
      if (!registered) outcome = fail(std::move(registered).error());
    }
    (void)waiter->reply.try_send(std::move(outcome));
    co_return;
  }
  auto transfer = wire::unsigned_integer(wire::member(m, "transfer"));
  // Binary frames carry the transfer id in four bytes, so a larger number can't name a transfer
  // and is ignored, not cut down.
  if (!transfer || *transfer > 0xFFFFFFFFull) co_return;
  const auto id = static_cast<std::uint32_t>(*transfer);
  const std::string* op = wire::string_value(wire::member(m, "op"));
  if (event && *event == "ack") {
    auto offset = wire::unsigned_integer(wire::member(m, "offset"));
    std::lock_guard lock(outgoing_mu_);
    if (auto it = outgoing_.find(id); it != outgoing_.end() && offset) {
      auto& o = *it->second;
      // An ack may neither go back nor pass what was sent. With 100 acknowledged and 300 sent, an
      // offset of 200 is taken, while 50 or 400 is ignored.
      if (o.acked.load() <= *offset && *offset <= o.sent.load()) o.acked.store(*offset);
    }
    co_return;
  }
  if (event && *event == "done") {
    std::shared_ptr<Incoming> incoming;
    {
      // Taking the transfer out of the map first means that later frames, ticks and cancels for
      // this id no longer find it while the finish runs on the blocking pool.
      std::lock_guard lock(incoming_mu_);
      if (auto it = incoming_.find(id); it != incoming_.end()) {
        incoming = std::move(it->second);
        incoming_.erase(it);
      }
    }
    if (!incoming) co_return;
    const std::string* sha = wire::string_value(wire::member(m, "sha256"));
    std::string digest = sha ? *sha : std::string();
    // The reply slot and the size are read out now because `finish` below is given the whole
    // `Incoming` by move.
    auto result_slot = std::move(incoming->result);
    const bool empty_item = incoming->size == 0;
    auto finishing = [this, incoming, digest]() { return Incoming::finish(std::move(*incoming), digest, services_); };
    auto running = run_blocking(std::move(finishing));
    Result<Received> outcome = co_await std::move(running);
    if (outcome) {
      update(id, std::nullopt, "done");
    } else {
      update(id, std::nullopt, "error", outcome.error().text());
      auto notice = cancel_notice(JsonValue(id));
      auto sending = notify(std::move(notice));
      co_await std::move(sending);
    }
    // An item of size 0 is acknowledged here at offset 0, once its finish has run and whatever the
    // outcome.
    if (empty_item) {
      auto sending = send_notice(wire::ack_text(id, 0));
      co_await std::move(sending);
    }
    // Comes last, since it moves `outcome` away and the error text is needed above; the waiting
    // caller therefore resumes after the progress row is final.
    if (result_slot) (void)result_slot->try_send(std::move(outcome));
    co_return;
  }
  // The id alone doesn't say which direction is meant, so both are tried. `fail_receive` also
  // closes the progress row of a send. A cancel without an error text gets the standard cancelled
  // message, which marks the row "cancelled" instead of "error".
  if (op && *op == "cancel") {
    const std::string* error = wire::string_value(wire::member(m, "error"));
    std::string message = error ? *error : std::string(kCancelledText);
    {
      std::lock_guard lock(outgoing_mu_);
      if (auto it = outgoing_.find(id); it != outgoing_.end()) it->second->set_error(message);
    }
    fail_receive(id, message);
  }
}

Task<void> Exchange::on_binary(std::vector<std::uint8_t> message) {
  if (closed_.load() || message.size() < 4) co_return;
  // The first four bytes are the transfer id, high byte first: 0, 0, 1, 2 gives 258. Shorter
  // messages and unknown ids are dropped silently.
  const std::uint32_t id = big_endian::get32(message, 0);
  std::shared_ptr<Incoming> incoming;
  {
    std::lock_guard lock(incoming_mu_);
    if (auto it = incoming_.find(id); it != incoming_.end()) incoming = it->second;
  }
  if (!incoming) co_return;
  const Instant now = clock().now();
  // The part-file write runs on the blocking pool; the reader waits for it,
  // so frames are still taken one at a time and in order.
  auto receiving = [incoming, &message, now]() { return incoming->receive(message, now); };
  auto running = run_blocking(std::move(receiving));
  Result<Incoming::Due> due = co_await std::move(running);
  if (!due) {
    auto cancelling = cancel_with(id, due.error().text());
    co_await std::move(cancelling);
    co_return;
  }
  {
    std::lock_guard lock(incoming_mu_);
    auto it = incoming_.find(id);
    // The transfer may have been ended by another thread during the write, and the id may even
    // belong to a new one, hence the pointer comparison. Without this check `update` would set a
    // finished row back to "active".
    if (it == incoming_.end() || it->second != incoming) co_return;  // ended meanwhile
  }
  const std::uint64_t total = incoming->received;
  update(id, total, "active");
  if (*due == Incoming::Due::Ack) {
    auto sending = send_notice(wire::ack_text(id, total));
    co_await std::move(sending);
  }
}

Task<void> Exchange::on_tick() {
  // Ids are collected first because `cancel_with` waits on the channel and, through
  // `fail_receive`, takes `incoming_mu_` and erases from the map being walked here.
  std::vector<std::uint32_t> idle;
  const Instant now = clock().now();
  {
    std::lock_guard lock(incoming_mu_);
    // The cast drops fractions, so more than 59 means a full 60 seconds: 59.9 s counts as 59 and
    // is kept, 60.0 s is cancelled.
    for (auto& [id, in] : incoming_)
      if (std::chrono::duration_cast<std::chrono::seconds>(now - in->active).count() > 59) idle.push_back(id);
  }
  for (auto id : idle) {
    auto cancelling = cancel_with(id, std::string(kTimedOutText));
    co_await std::move(cancelling);
  }
}

// ---- requests and notifications ----

Task<Result<JsonValue>> Exchange::request_with(JsonValue request, std::optional<StartSend> send,
                                               std::optional<Pull> pull) {
  // An exchange that is closed, or whose capabilities haven't arrived, refuses before an id is
  // used up.
  if (!ready_.load() || closed_.load()) co_return fail(std::string(kOldHostText));
  const std::uint64_t id = ++next_id_;
  request["id"] = id;
  auto [tx, rx] = channel<Result<JsonValue>>(1);
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(waiters_mu_);
    // `shutdown` sets `closed_` before it empties the map under this lock. So either the flag is
    // seen here or the new waiter is swept up there; without the second check a request could be
    // added after the sweep. The waiter also has to be in the map before the text is sent, or a
    // quick reply would find none.
    if (closed_.load()) co_return fail(std::string(kSessionEndedText));
    waiters_.erase(id);
    waiters_.emplace(id, Waiter{std::move(send), std::move(pull), std::move(tx), timed_out});
  }
  std::string text = to_text(request);
  auto sending = channel_->send_text(std::move(text));
  auto sent = co_await std::move(sending);
  if (!sent) {
    {
      // Declared before the lock, so the waiter is destroyed after the lock is released. The block
      // ends before `shutdown`, which takes the same mutex.
      std::optional<Waiter> dropped;
      std::lock_guard lock(waiters_mu_);
      if (auto it = waiters_.find(id); it != waiters_.end()) {
        dropped.emplace(std::move(it->second));
        waiters_.erase(it);
      }
    }
    shutdown();
    co_return fail("exchange send failed: " + sent.error().text());
  }
  std::weak_ptr<Exchange> weak = weak_from_this();
  // Dropping the waiter destroys the sending end of the reply channel, which wakes the receive
  // below empty-handed. `timed_out` is set before that and only if the waiter was still there, so
  // an empty result with the flag unset means the session ended.
  const auto timer = clock().schedule(clock().now() + kReplyWait, [weak, id, timed_out] {
    auto self = weak.lock();
    if (!self) return;
    std::optional<Waiter> dropped;
    {
      std::lock_guard lock(self->waiters_mu_);
      if (auto it = self->waiters_.find(id); it != self->waiters_.end()) {
        timed_out->store(true);
        dropped.emplace(std::move(it->second));
        self->waiters_.erase(it);
      }
    }
  });
  auto receiving = rx.recv();
  auto reply = co_await std::move(receiving);
  clock().cancel(timer);
  if (reply) co_return std::move(*reply);
  if (timed_out->load()) co_return fail(std::string(kTimedOutText));
  co_return fail(std::string(kSessionEndedText));
}

// Best effort: nothing is sent once the exchange is closed, and a failed send is ignored, unlike
// in `request_with`, where it ends the exchange.
Task<void> Exchange::send_notice(std::string text) {
  if (closed_.load()) co_return;
  auto sending = channel_->send_text(std::move(text));
  (void)co_await std::move(sending);
}

Task<void> Exchange::notify(JsonValue value) {
  auto sending = send_notice(to_text(value));
  co_await std::move(sending);
}

// The local side is failed first and the host told afterwards, so a slow channel doesn't delay the
// local result.
Task<void> Exchange::cancel_with(std::uint32_t id, std::string message) {
  {
    std::lock_guard lock(outgoing_mu_);
    if (auto it = outgoing_.find(id); it != outgoing_.end()) it->second->set_error(message);
  }
  fail_receive(id, message);
  auto notice = cancel_notice(JsonValue(id));
  auto sending = notify(std::move(notice));
  co_await std::move(sending);
}

// Returns at once; the cancelling runs later on the exchange's strand, and transfers registered
// after the ids are gathered aren't among those cancelled.
void Exchange::cancel_all() {
  generation_.fetch_add(1);
  std::vector<std::uint32_t> ids;
  {
    std::lock_guard lock(incoming_mu_);
    for (auto& [id, in] : incoming_) ids.push_back(id);
  }
  {
    std::lock_guard lock(outgoing_mu_);
    for (auto& [id, o] : outgoing_) ids.push_back(id);
  }
  // The lambda captures nothing and gets everything as parameters, which are kept in the
  // coroutine's frame. Captures would die with `run` when this function returns, while the
  // coroutine is still running.
  auto run = [](std::shared_ptr<Exchange> self, std::vector<std::uint32_t> ids) -> Task<void> {
    for (auto id : ids) {
      auto cancelling = self->cancel_with(id, std::string(kCancelledText));
      co_await std::move(cancelling);
    }
  };
  asio::co_spawn(executor_, run(shared_from_this(), std::move(ids)), escaped::task_end());
}

// Removing the entry under the lock lets only one caller deliver a result for it. With no incoming
// transfer for the id it still updates the progress row, which `on_text` and `cancel_with` rely on
// for sends.
void Exchange::fail_receive(std::uint32_t id, std::string_view message) {
  std::shared_ptr<Incoming> incoming;
  {
    std::lock_guard lock(incoming_mu_);
    if (auto it = incoming_.find(id); it != incoming_.end()) {
      incoming = std::move(it->second);
      incoming_.erase(it);
    }
  }
  if (incoming && incoming->result) {
    (void)incoming->result->try_send(ReceivedResult(fail(std::string(message))));
    incoming->result.reset();
  }
  incoming.reset();  // drops the part file, unless a frame write still holds it
  update(id, std::nullopt, message == kCancelledText ? "cancelled" : "error", std::string(message));
}

void Exchange::shutdown() {
  // The exchange makes repeated and simultaneous calls harmless. The flag has to be set before the
  // maps are swept, because `request_with` and `register_send` test it under the maps' locks.
  if (closed_.exchange(true)) return;
  ready_.store(false);
  generation_.fetch_add(1);
  std::map<std::uint64_t, Waiter> waiters;
  {
    std::lock_guard lock(waiters_mu_);
    waiters.swap(waiters_);
  }
  waiters.clear();  // each waiting request fails with "Session ended"
  std::vector<std::uint32_t> ids;
  {
    std::lock_guard lock(incoming_mu_);
    for (auto& [id, in] : incoming_) ids.push_back(id);
  }
  // Called after the lock is released, since `fail_receive` takes it again for each id.
  for (auto id : ids) fail_receive(id, kSessionEndedText);
  std::vector<std::uint32_t> sends;
  {
    std::lock_guard lock(outgoing_mu_);
    for (auto& [id, o] : outgoing_) {
      o->set_error(std::string(kSessionEndedText));
      sends.push_back(id);
    }
  }
  for (auto id : sends) update(id, std::nullopt, "error", std::string(kSessionEndedText));
  changed();
  // Published only after requests and transfers have failed, so whoever waits in `closed` wakes to
  // final states.
  closed_signal_.publish(true);
  if (reader_) reader_->end(clock());
}

// Holds the average rate since `start` to 524288 bytes a second by sleeping off the lead. For
// 1048576 bytes the target is 1048576 / 524.288 / 1000 = 2 s; if 0.5 s has passed it sleeps 1.5 s,
// and if 2 s or more has passed it returns at once.
Task<void> Exchange::pace(Instant start, std::uint64_t bytes) {
  const double target = static_cast<double>(bytes) / 524.288 / 1000.0;
  const auto target_d = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(target));
  const Duration elapsed = clock().now() - start;
  if (elapsed >= target_d) co_return;
  auto sleeping = sleep_for(clock(), target_d - elapsed);
  co_await std::move(sleeping);
}

// Judges by the error's wording, compared in lower case, and only for version 2; with any other
// version the answer is false whatever the text says.
bool Exchange::large_clipboard(const Error& error) const {
  if (version_.load() != 2) return false;
  std::string t = error.text();
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view needle : {"32 kb", "8 mb", "too large", "exceeds"})
    if (t.find(needle) != std::string::npos) return true;
  return false;
}

// A match with either the sent or the received digest is enough, and an unset digest matches
// nothing. With `enabled` false nothing counts as known.
bool Exchange::known_content(bool enabled, std::string_view signature) {
  if (!enabled) return false;
  std::lock_guard lock(digests_mu_);
  return (digests_.sent && *digests_.sent == signature) || (digests_.received && *digests_.received == signature);
}

// ---- progress ----

Result<void> Exchange::register_send(const JsonValue& result, StartSend start) {
  // Zero and values over 32 bits are refused. The id must be free in both directions, because
  // progress rows and cancels are looked up by id alone.
  auto t = wire::unsigned_integer(wire::member(result, "transfer"));
  if (!t || *t < 1 || *t > 0xFFFFFFFFull) return fail(std::string(kInvalidTransferReplyText));
  const auto id = static_cast<std::uint32_t>(*t);
  {
    std::lock_guard lock(outgoing_mu_);
    if (outgoing_.count(id)) return fail(std::string(kInvalidTransferReplyText));
  }
  {
    std::lock_guard lock(incoming_mu_);
    if (incoming_.count(id)) return fail(std::string(kInvalidTransferReplyText));
  }
  {
    std::lock_guard lock(outgoing_mu_);
    // Tested under `outgoing_mu_` for the same reason as in `request_with`: `shutdown` sets the
    // flag before walking this map, so a send is either refused here or failed there.
    if (closed_.load()) return fail(std::string(kSessionEndedText));
    outgoing_[id] = start.outgoing;
  }
  start_progress(id, std::move(start.name), start.size, "send");
  return {};
}

void Exchange::start_progress(std::uint32_t id, std::string name, std::uint64_t size, std::string_view direction) {
  {
    std::lock_guard lock(transfers_mu_);
    if (closed_.load()) return;
    // At 20 rows the earliest one that isn't active makes room: with rows 1 and 2 active and row 3
    // done, row 3 goes. If all are active nothing is removed and the list grows past 20.
    if (transfers_.size() >= 20) {
      auto it = std::find_if(transfers_.begin(), transfers_.end(),
                             [](const TransferProgress& r) { return r.state != "active"; });
      if (it != transfers_.end()) transfers_.erase(it);
    }
    TransferProgress row;
    row.id = id;
    row.name = std::move(name);
    row.size = size;
    row.started = clock().now();
    row.direction = direction == "receive" ? "receive" : "send";
    transfers_.push_back(std::move(row));
  }
  changed();
}

namespace {
// Any text other than the three endings becomes "active". The returned view points to a literal,
// so it doesn't depend on the argument's lifetime.
std::string_view state_text(std::string_view s) {
  if (s == "done") return "done";
  if (s == "error") return "error";
  if (s == "cancelled") return "cancelled";
  return "active";
}
}  // namespace

// Does nothing if the row is gone or was never made. Without `bytes` the count stays, while
// `error` is replaced each time, also by nothing.
void Exchange::update(std::uint32_t id, std::optional<std::uint64_t> bytes, std::string_view state,
                      std::optional<std::string> error) {
  bool state_changed = false;
  {
    std::lock_guard lock(transfers_mu_);
    auto it = std::find_if(transfers_.begin(), transfers_.end(), [id](const TransferProgress& r) { return r.id == id; });
    if (it == transfers_.end()) return;
    state_changed = it->state != state;
    if (bytes) it->bytes = *bytes;
    // Tests the old state, before it is overwritten: the update that ends a transfer still
    // computes a last speed, which later calls and `snapshot` then leave alone.
    if (it->state == "active") it->speed = speed_of(it->bytes, it->started, clock().now());
    it->state = state_text(state);
    it->error = std::move(error);
  }
  // Byte counts alone push nothing; the subscriber sees them through its 200 ms ticks. The row
  // lock is released by now, as `changed` takes it again through `snapshot`.
  if (state_changed) changed();
}

// Callers must hold neither `remote_files_mu_` nor `transfers_mu_`, because `snapshot` locks both
// while `subscriber_mu_` is held.
void Exchange::changed() {
  std::lock_guard lock(subscriber_mu_);
  if (subscriber_) subscriber_->send(std::optional<TransferSnapshot>(snapshot()));
}

TransferSnapshot Exchange::snapshot() {
  TransferSnapshot s;
  {
    // Both locks are held together, files before rows, so the copy shows one moment. Code that
    // needs both must keep this order to avoid a deadlock.
    std::lock_guard files(remote_files_mu_);
    s.revision = remote_revision_;
    s.files = remote_files_;
    std::lock_guard rows(transfers_mu_);
    s.transfers = transfers_;
  }
  const Instant now = clock().now();
  // Active rows get their speed worked out for the present moment, since the stored value dates
  // from the last update and would stand still in a stalled transfer.
  for (auto& r : s.transfers)
    if (r.state == "active") r.speed = speed_of(r.bytes, r.started, now);
  s.available = ready_.load() && !closed_.load();
  s.sync_supported = clipboard_events_.load();
  return s;
}

struct TransferUpdates::Ticker {
  std::mutex mu;
  std::optional<UnboundedSender<std::optional<TransferSnapshot>>> ticks;
  // True while a tick lies unread in the queue. The timer sets it and `next` clears it, so a slow
  // reader finds one tick waiting, not a pile.
  bool pending = false;
  Clock::TimerId timer = 0;
  Clock* clock = nullptr;

  static void arm(const std::weak_ptr<Ticker>& weak, Instant at) {
    auto t = weak.lock();
    if (!t) return;
    std::lock_guard lock(t->mu);
    if (!t->ticks) return;
    t->timer = t->clock->schedule(at, [weak, at] {
      auto t = weak.lock();
      if (!t) return;
      Instant next = at + std::chrono::milliseconds(200);
      {
        std::lock_guard lock(t->mu);
        if (!t->ticks) return;
        if (!t->pending) {  // a tick still unread: this one is skipped
          t->pending = true;
          t->ticks->send(std::nullopt);
        }
        // Deadlines missed by a late callback are skipped, keeping the 200 ms grid. For a deadline
        // of 1000 ms handled at 1450 ms, `next` goes from 1200 over 1400 to 1600.
        const Instant now = t->clock->now();
        while (next <= now) next += std::chrono::milliseconds(200);
      }
      // Outside the block above, because `arm` locks `mu` itself.
      arm(weak, next);
    });
  }
};

// There is one subscriber slot, so a new subscription replaces the former one, which then gets no
// more pushed snapshots, only its own ticks. `changed` runs before the object is built, so the
// first snapshot is queued ahead of the first tick.
TransferUpdates Exchange::subscribe() {
  auto [tx, rx] = unbounded_channel<std::optional<TransferSnapshot>>();
  {
    std::lock_guard lock(subscriber_mu_);
    subscriber_ = tx;
  }
  changed();
  return TransferUpdates(shared_from_this(), std::move(rx), std::move(tx));
}

TransferUpdates::TransferUpdates(std::shared_ptr<Exchange> exchange, Receiver<std::optional<TransferSnapshot>> rx,
                                 UnboundedSender<std::optional<TransferSnapshot>> ticks)
    : exchange_(std::move(exchange)), rx_(std::move(rx)), ticker_(std::make_shared<Ticker>()) {
  ticker_->clock = &exchange_->clock();
  ticker_->ticks = std::move(ticks);
  {
    std::lock_guard lock(ticker_->mu);
    ticker_->pending = true;  // the first tick is immediate
    ticker_->ticks->send(std::nullopt);
  }
  Ticker::arm(ticker_, ticker_->clock->now() + std::chrono::milliseconds(200));
}

TransferUpdates::~TransferUpdates() {
  if (!ticker_) return;
  // Cancelling and dropping the sender under the lock covers a callback already under way: it
  // finds `ticks` empty and neither sends nor arms again.
  std::lock_guard lock(ticker_->mu);
  ticker_->clock->cancel(ticker_->timer);
  ticker_->ticks.reset();
}

// A pushed snapshot is returned as it was when queued, so state changes arrive one by one; a tick,
// or a closed queue, gives a fresh one instead.
Task<TransferSnapshot> TransferUpdates::next() {
  for (;;) {
    auto receiving = rx_.recv();
    auto got = co_await std::move(receiving);
    if (!got) co_return exchange_->snapshot();
    if (*got) co_return std::move(**got);
    {
      std::lock_guard lock(ticker_->mu);
      // Cleared before the snapshot is taken, so the timer may queue the next tick from here on.
      ticker_->pending = false;
    }
    co_return exchange_->snapshot();
  }
}

}  // namespace qs::viewer
