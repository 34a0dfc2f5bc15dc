/*
 * Serves the viewer's input and motion channels: it parses each message, checks its limits, counts
 * it and forwards it to the input command queue. Each channel task reads a single queue, which
 * pumps fill with channel events, minute ticks and, for the input channel, controller statuses and
 * finished probes. Both channels share one motion tracker, whose lock keeps their motion and edges
 * in one order. Probes are answered by a separate task, which waits on the blocking pool and sends
 * an acknowledgement. When the input channel ends, it closes the tracker and raises the input
 * generation, while the end of the motion channel does neither.
 */
#include "host/session/input_channels.h"

#include <boost/asio/this_coro.hpp>

#include <cmath>
#include <type_traits>
#include <variant>

#include "base/async.h"
#include "base/numbers.h"
#include "base/task_set.h"
#include "host/gamepad/status_broadcast.h"
#include "protocol/input_channel.h"
#include "host/session/control_send.h"
#include "base/task_handle.h"
#include "protocol/log_text.h"
#include "transport/datachannel/connection.h"

namespace qs::host::session {

namespace asio = boost::asio;
using protocol::InputMessage;

namespace {

// These limits are inclusive: a key field of 64 bytes passes and one of 65 is refused. For the
// pads, the button and axis limits count entries.
constexpr std::size_t kMaxKeyField = 64;
constexpr std::size_t kMaxPadButtons = 32;
constexpr std::size_t kMaxPadAxes = 16;
constexpr std::size_t kMaxPadKind = 8;

template <class T>
bool holds(const InputMessage& m) {
  return std::holds_alternative<T>(m);
}

// Microseconds of a reported time in ms: only finite, non-negative values.
std::optional<std::uint64_t> micros(double ms) {
  // The finite test is needed for NaN, which would pass the comparison with zero.
  if (!std::isfinite(ms) || ms < 0) return std::nullopt;
  // 1.5 ms becomes 1500. The result is optional because the checked rounding can refuse a value
  // that does not fit.
  return round_checked<std::uint64_t>(ms * 1000.0);
}

// The edge's motion, its event and then a held motion the new epoch reached,
// each to `sink` in that order; an edge that does not fit is dropped whole.
void apply_edge(input::MotionState& st, const qs::input::Edge& edge, InputCounters& counters, const EventSink& sink) {
  // With epoch 4 current, an edge of epoch 3 or 5 changes nothing. This and the next two checks
  // come before the first emit, so a refused edge leaves no half-applied state.
  if (edge.epoch != st.current_epoch) return;
  if (edge.motion && (!input::motion_in_limits(*edge.motion) || edge.motion->epoch != edge.epoch)) return;
  // An edge carries its position in its motion field, so motion events are refused here. A probe
  // is refused too, because it is answered by the caller and does not go through the sink.
  if (edge.event && (holds<InputMessage::Probe>(*edge.event) || holds<InputMessage::MouseMove>(*edge.event) ||
                     holds<InputMessage::MouseRelative>(*edge.event)))
    return;
  // Only what is really passed on is counted, so the log line's accepted events leave out refused
  // ones.
  auto emit = [&](std::optional<InputMessage> e) {
    if (!e) return;
    counters.count(*e);
    sink(std::move(*e));
  };
  // Motion goes out ahead of the event, so that a click lands where the pointer was when it was
  // made.
  if (edge.motion) emit(input::accept_motion(st, *edge.motion));
  emit(edge.event);
  // Comes last because the event above still belongs to the old epoch; motion held for the new one
  // must not overtake it.
  emit(input::advance_epoch(st));
}

// The channel tasks' one queue: the channel's events, the minute tick, the
// controller statuses and the end of a probe answer.
struct EventsEnded {};
struct Tick {};
struct ProbeDone {};
struct PadUpdate {
  gamepad::PadStatus status;
};
using LoopItem = std::variant<datachannel::ChannelEvent, EventsEnded, Tick, PadUpdate, ProbeDone>;

// The end of the channel is sent as an item of its own, so the reader meets it after every event
// queued before it. A failed send means the reader is gone, and the pump stops.
asio::awaitable<void> pump_channel(std::shared_ptr<datachannel::DataChannel> channel, UnboundedSender<LoopItem> tx) {
  for (;;) {
    auto next = channel->next_event();
    auto event = co_await std::move(next);
    if (!event) break;
    if (!tx.send(LoopItem{std::move(*event)})) co_return;
  }
  tx.send(LoopItem{EventsEnded{}});
}

// A tick every minute, the first one a minute after the start; missed ticks
// are skipped.
asio::awaitable<void> pump_ticks(Clock& clock, UnboundedSender<LoopItem> tx) {
  // One tick is awaited and dropped before the loop, so the first Tick sent belongs to the
  // interval's second one.
  Interval ticker(clock, kStatsPeriod);
  (void)co_await ticker.tick();
  for (;;) {
    (void)co_await ticker.tick();
    if (!tx.send(LoopItem{Tick{}})) co_return;
  }
}

asio::awaitable<void> answer_probe(std::future<input::ProbeAnswer> answer, double sent_at,
                                   std::shared_ptr<InputCounters> counters,
                                   std::shared_ptr<datachannel::DataChannel> channel, Duration timeout,
                                   UnboundedSender<LoopItem> tx) {
  auto replying = session::reply_task(std::move(answer), sent_at, std::move(counters), std::move(channel), timeout);
  co_await std::move(replying);
  // Sent whether or not an answer came, so a timed-out probe does not block the ones after it.
  tx.send(LoopItem{ProbeDone{}});
}

// The queue of one channel task with the channel's events and the minute
// tick pumped into it; the pumps stop when the feed goes.
struct ChannelFeed {
  ChannelFeed(const asio::any_io_executor& ex, const std::shared_ptr<datachannel::DataChannel>& channel,
              Clock& clock)
      : queue(unbounded_channel<LoopItem>()),
        events(TaskHandle::spawn(ex, pump_channel(channel, queue.first))),
        ticks(TaskHandle::spawn(ex, pump_ticks(clock, queue.first))) {}
  UnboundedSender<LoopItem>& sender() { return queue.first; }
  asio::awaitable<std::optional<LoopItem>> next() { return queue.second.recv(); }

  // Must stay the first member: the two pumps copy its sender while they are being built, and
  // members are destroyed in reverse, so the pump handles go before the queue.
  std::pair<UnboundedSender<LoopItem>, Receiver<LoopItem>> queue;
  TaskHandle events;
  TaskHandle ticks;
};

void log_channel_open(const std::string& session_id, std::string_view label) {
  log_session(log::Level::info, "input channel open",
              {log::field("session", protocol::escape_for_log(session_id)), log::field("channel", label)});
}

// Takes the tracker's lock because the other channel's task may be using the same state. Closing
// twice does no harm.
void close_tracker(MotionTracker& tracker) {
  std::lock_guard lock(tracker.lock);
  tracker.state.closed = true;
}

}  // namespace

// Gamepad events count as other, and any kind not named here falls under motion.
void InputCounters::count(const InputMessage& e) {
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, InputMessage::KeyDown> || std::is_same_v<T, InputMessage::KeyUp>)
          ++key;
        else if constexpr (std::is_same_v<T, InputMessage::MouseDown> || std::is_same_v<T, InputMessage::MouseUp>)
          ++button;
        else if constexpr (std::is_same_v<T, InputMessage::Gamepad>)
          ++other;
        else if constexpr (std::is_same_v<T, InputMessage::Probe>)
          ++probes;
        else
          ++motion;  // mm, mr, mw
      },
      e);
}

// Raises the cell to the value but never lowers it. A failed exchange reloads seen: with 500 in
// the cell and 800 to store, another writer's 900 arriving first makes seen 900, and the loop ends
// with 900 kept.
void raise_to(std::atomic<std::uint64_t>& cell, std::uint64_t value) {
  std::uint64_t seen = cell.load();
  while (value > seen && !cell.compare_exchange_weak(seen, value)) {
  }
}

ChannelStats::ChannelStats(std::string session_id, std::string label, Clock& clock)
    : session_id_(std::move(session_id)),
      label_(std::move(label)),
      clock_(clock),
      last_line_(clock.now()),
      counters_(std::make_shared<InputCounters>()) {}

// Logs before the strings are moved away. The object is built directly in the caller's variable,
// so no temporary is destroyed and logs an extra closing line.
ChannelStats ChannelStats::attach(std::string session_id, std::string label, Clock& clock) {
  log_session(log::Level::info, "input channel attached",
              {log::field("session", protocol::escape_for_log(session_id)), log::field("channel", label)});
  return ChannelStats(std::move(session_id), std::move(label), clock);
}

// Writing the last line here covers every way out, including a task that is aborted.
ChannelStats::~ChannelStats() { log_input_stats(*this, end_reason_); }

void log_input_stats(ChannelStats& stats, std::string_view reason) {
  auto& c = *stats.counters_;
  // Each exchange reads and clears in one step, so a count added meanwhile goes into this line or
  // the next and is not lost.
  const std::uint64_t packets = c.packets.exchange(0), key = c.key.exchange(0), button = c.button.exchange(0),
                      motion = c.motion.exchange(0), other = c.other.exchange(0), probes = c.probes.exchange(0),
                      acks = c.acknowledgements.exchange(0), queue_us = c.max_queue_us.exchange(0),
                      inject_us = c.max_inject_us.exchange(0);
  const Instant now = stats.clock_.now();
  const double seconds = std::chrono::duration<double>(now - stats.last_line_).count();
  stats.last_line_ = now;
  // Tested only after the counters and the start time are reset, so turning the log on later does
  // not bring in old counts.
  if (!log::enabled(kTarget, log::Level::info)) return;
  log_session(log::Level::info,
              fmt::format("input channel {}: {} packets, {} accepted events ({} key, {} button, {} motion, {} other), "
                          "{} probes, {} worker acknowledgements, max queue {:.1f} ms, max last injection {:.1f} ms "
                          "over {:.1f} s",
                          reason, packets, key + button + motion + other, key, button, motion, other, probes, acks,
                          static_cast<double>(queue_us) / 1000.0, static_cast<double>(inject_us) / 1000.0, seconds),
              {log::field("session", protocol::escape_for_log(stats.session_id_)),
               log::field("channel", stats.label_)});
}

protocol::ControlMessage gamepad_message(const gamepad::PadStatus& status) {
  protocol::ControlMessage::Gamepad g;
  std::visit(
      [&g](const auto& st) {
        using T = std::decay_t<decltype(st)>;
        if constexpr (std::is_same_v<T, gamepad::pad_status::Ready>) {
          g.slot = st.slot;
          g.state = "ready";
          g.player = st.player;
        } else if constexpr (std::is_same_v<T, gamepad::pad_status::Unavailable>) {
          // This status brings no slot of its own, so slot 0 is sent with the reason.
          g.slot = 0;
          g.state = "unavailable";
          g.reason = st.reason;
        } else {
          // Every remaining status kind is reported as failed and must have a slot and a reason to
          // compile.
          g.slot = st.slot;
          g.state = "failed";
          g.reason = st.reason;
        }
      },
      status);
  return g;
}

InputChannelContext input_channel_context(const SessionShared& shared, Clock& clock) {
  std::optional<input::InputHandle> handle = shared.input;
  // Without an input handle, the tasks get a stand-alone one whose receiver is already closed, so
  // they can use it without a check and nothing reads what they send.
  if (!handle) {
    auto [tx, rx] = input::make_command_channel<input::InputCommand>(1);
    rx.close();
    handle.emplace(input::InputHandle{std::move(tx), std::make_shared<std::atomic<std::uint64_t>>(0)});
  }
  return InputChannelContext{std::move(*handle), shared.motion, shared.stop, shared.session_id, &clock};
}

// Limits apply to buttons, keys and gamepads; the other kinds, probes and motion among them, pass
// unchecked. Mouse buttons 0 to 4 are accepted.
bool event_in_limits(const InputMessage& event) {
  return std::visit(
      [](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, InputMessage::MouseDown> || std::is_same_v<T, InputMessage::MouseUp>)
          return m.b < 5;
        else if constexpr (std::is_same_v<T, InputMessage::KeyDown> || std::is_same_v<T, InputMessage::KeyUp>)
          return m.code.size() <= kMaxKeyField && m.key.size() <= kMaxKeyField;
        else if constexpr (std::is_same_v<T, InputMessage::Gamepad>)
          return m.b.size() <= kMaxPadButtons && m.a.size() <= kMaxPadAxes && (!m.k || m.k->size() <= kMaxPadKind);
        else
          return true;
      },
      event);
}

void forward_input_event(input::InputHandle& input, InputMessage event) {
  if (!event_in_limits(event)) return;
  input.forward_event(std::move(event));
}

// Handles one message and returns a value only for a bare probe, which the caller must answer.
// Everything else accepted goes to the sink, and a message that is too long, unreadable or over
// the limits is dropped.
std::optional<InputMessage::Probe> take_input_message(MotionTracker& tracker, InputCounters& counters,
                                                      std::string_view bytes, const EventSink& sink) {
  // Counted before any check, so packets can exceed accepted events in the log line.
  ++counters.packets;
  if (bytes.size() > qs::input::kMaxInputMessage) return std::nullopt;
  auto read = qs::input::Incoming::deserialize(bytes);
  if (!read) return std::nullopt;
  if (auto* bare = std::get_if<InputMessage>(&*read)) {
    if (!event_in_limits(*bare)) return std::nullopt;
    counters.count(*bare);
    // The probe has already been counted, but it does not reach the sink.
    if (auto* probe = std::get_if<InputMessage::Probe>(bare)) return *probe;
    sink(std::move(*bare));
    return std::nullopt;
  }
  auto& packet = std::get<qs::input::Packet>(*read);
  if (auto* edge = std::get_if<qs::input::Edge>(&packet)) {
    // An event over the limits drops the whole edge, its motion included, before the tracker is
    // touched.
    if (edge->event && !event_in_limits(*edge->event)) return std::nullopt;
    // The lock is held through the sink calls, so events from both channels are forwarded in the
    // order the tracker accepted them.
    std::lock_guard lock(tracker.lock);
    apply_edge(tracker.state, *edge, counters, sink);
  } else {
    std::lock_guard lock(tracker.lock);
    // A checkpoint brings only motion, and nothing is forwarded if the tracker does not accept it.
    if (auto e = input::accept_motion(tracker.state, std::get<qs::input::Checkpoint>(packet).motion)) {
      counters.count(*e);
      sink(std::move(*e));
    }
  }
  return std::nullopt;
}

// Reads motion and nothing else, under its own size limit, so keys and buttons cannot come in by
// this channel.
void take_motion_message(MotionTracker& tracker, InputCounters& counters, std::string_view bytes,
                         const EventSink& sink) {
  ++counters.packets;
  if (bytes.size() > qs::input::kMaxMotionMessage) return;
  auto motion = qs::input::read_motion(bytes);
  if (!motion) return;
  std::lock_guard lock(tracker.lock);
  if (auto e = input::accept_motion(tracker.state, *motion)) {
    counters.count(*e);
    sink(std::move(*e));
  }
}

asio::awaitable<void> read_input_channel(std::shared_ptr<datachannel::DataChannel> channel, InputChannelContext cx) {
  auto ex = co_await asio::this_coro::executor;
  // Refers to cx in this coroutine's frame, so the sink must not outlive the task.
  const EventSink forward = [&cx](InputMessage e) { forward_input_event(cx.input, std::move(e)); };
  {
    // The inner block ends before the generation is raised: the probe, status and feed handles go
    // first, and the stats then write their closing line.
    auto stats = ChannelStats::attach(cx.session_id, "input", *cx.clock);
    ChannelFeed feed(ex, channel, *cx.clock);
    auto& tx = feed.sender();
    TaskHandle statuses;
    if (cx.input.pad_status)
      statuses = TaskHandle::spawn(ex, pump(cx.input.pad_status->subscribe(), tx,
                                            [](gamepad::PadStatus s) { return LoopItem{PadUpdate{std::move(s)}}; }));
    TaskHandle probe;
    bool probe_pending = false;

    auto answer = [&](const InputMessage::Probe& p) {
      // One probe is in flight at a time. Another that arrives meanwhile is counted but gets no
      // answer.
      if (probe_pending) return;
      std::promise<input::ProbeAnswer> reply;
      auto answered = reply.get_future();
      // If the command queue does not take the probe, the pending flag stays clear and the next
      // probe can try again.
      if (cx.input.commands.try_send(input::command::Probe{std::move(reply), cx.clock->now()}) !=
          input::SendResult::Sent)
        return;
      probe_pending = true;
      probe = TaskHandle::spawn(
          ex, answer_probe(std::move(answered), p.sent_at, stats.counters(), channel, cx.probe_timeout, tx));
    };

    bool reading = true;
    while (reading) {
      auto next = feed.next();
      auto item = co_await std::move(next);
      if (!item) break;
      std::visit(
          [&](auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Tick>) {
              log_input_stats(stats, "last minute");
            } else if constexpr (std::is_same_v<T, ProbeDone>) {
              probe_pending = false;
            } else if constexpr (std::is_same_v<T, PadUpdate>) {
              // Controller statuses go back to the viewer as control messages on this same
              // channel.
              spawn_send_control(ex, channel, gamepad_message(v.status));
            } else if constexpr (std::is_same_v<T, EventsEnded>) {
              // The stream ended without a Closed event, so the end reason stays as it was.
              close_tracker(*cx.tracker);
              reading = false;
            } else {
              if (std::holds_alternative<datachannel::channel_event::Open>(v)) {
                log_channel_open(cx.session_id, "input");
              } else if (std::holds_alternative<datachannel::channel_event::Closed>(v)) {
                close_tracker(*cx.tracker);
                stats.set_end_reason("closed");
                reading = false;
              } else if (auto* m = std::get_if<datachannel::Message>(&v)) {
                // Tested before the message is read, so nothing is forwarded once the stop flag
                // has been seen.
                if (cx.stop && cx.stop->load()) {
                  close_tracker(*cx.tracker);
                  stats.set_end_reason("host stopped");
                  reading = false;
                  return;
                }
                if (auto p = take_input_message(*cx.tracker, *stats.counters(), m->as_text(), forward)) answer(*p);
              }
            }
          },
          *item);
    }
  }
  // What this channel queued is discarded; held input is released.
  cx.input.bump_generation();
  (void)cx.input.commands.try_send(input::command::Wake{});
}

asio::awaitable<void> input_channel_task(std::shared_ptr<datachannel::DataChannel> channel, InputChannelContext cx) {
  // Copied before cx is moved into the reader, as the closer needs the tracker afterwards.
  auto tracker = cx.tracker;
  // An aborted coroutine does not reach the reader's own closing steps, but its locals are still
  // destroyed, so the tracker is closed either way.
  struct Closer {
    std::shared_ptr<MotionTracker> tracker;
    ~Closer() { close_tracker(*tracker); }
  } closer{tracker};
  auto reading = read_input_channel(std::move(channel), std::move(cx));
  co_await std::move(reading);
}

// Leaves the tracker open and the input generation alone when it ends, so the input channel goes
// on without it.
asio::awaitable<void> motion_channel_task(std::shared_ptr<datachannel::DataChannel> channel, InputChannelContext cx) {
  auto ex = co_await asio::this_coro::executor;
  const EventSink forward = [&cx](InputMessage e) { forward_input_event(cx.input, std::move(e)); };
  auto stats = ChannelStats::attach(cx.session_id, "motion-v1", *cx.clock);
  ChannelFeed feed(ex, channel, *cx.clock);
  for (;;) {
    auto next = feed.next();
    auto item = co_await std::move(next);
    if (!item || std::holds_alternative<EventsEnded>(*item)) co_return;
    if (std::holds_alternative<Tick>(*item)) {
      log_input_stats(stats, "last minute");
      continue;
    }
    auto* event = std::get_if<datachannel::ChannelEvent>(&*item);
    if (!event) continue;
    // Read for each channel event, not just messages, so a Closed event after the stop is also
    // logged as host stopped.
    if (cx.stop && cx.stop->load()) {
      stats.set_end_reason("host stopped");
      co_return;
    }
    if (std::holds_alternative<datachannel::channel_event::Open>(*event)) {
      log_channel_open(cx.session_id, "motion-v1");
    } else if (std::holds_alternative<datachannel::channel_event::Closed>(*event)) {
      stats.set_end_reason("closed");
      co_return;
    } else if (auto* m = std::get_if<datachannel::Message>(event)) {
      take_motion_message(*cx.tracker, *stats.counters(), m->as_text(), forward);
    }
  }
}

}  // namespace qs::host::session

namespace qs::host::session {

// Waits for the input thread's answer and acknowledges it to the viewer. With no answer in time,
// or a dropped probe, it sends nothing and counts nothing.
boost::asio::awaitable<void> reply_task(std::future<input::ProbeAnswer> answer, double sent_at,
                                        std::shared_ptr<InputCounters> counters,
                                        std::shared_ptr<datachannel::DataChannel> channel, Duration timeout) {
  // Waiting on a future blocks its thread, so this runs on the blocking pool. It may refer to the
  // answer because this frame waits for the result.
  auto wait = [&answer, timeout]() -> std::optional<input::ProbeAnswer> {
    if (answer.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return std::nullopt;  // the thread dropped the probe unanswered
    }
  };
  auto reply = co_await run_blocking(wait);
  if (!reply) co_return;
  ++counters->acknowledgements;
  // An invalid time leaves the maximum as it was, though the answer is still acknowledged.
  if (auto us = session::micros(reply->queue_ms)) session::raise_to(counters->max_queue_us, *us);
  if (auto us = session::micros(reply->inject_ms)) session::raise_to(counters->max_inject_us, *us);
  protocol::ControlMessage::InputAck ack;
  ack.sent_at = sent_at;
  // Only NaN and infinities become 0 here; a negative time is sent as it is, although the maximum
  // above leaves it out.
  ack.queue_ms = std::isfinite(reply->queue_ms) ? reply->queue_ms : 0.0;
  ack.inject_ms = std::isfinite(reply->inject_ms) ? reply->inject_ms : 0.0;
  auto ex = co_await boost::asio::this_coro::executor;
  // The acknowledgement is sent by a task of its own, so the probe counts as done without waiting
  // for the send.
  session::spawn_send_control(ex, std::move(channel), ack);
}

}  // namespace qs::host::session
