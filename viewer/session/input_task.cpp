/*
 * Carries the viewer's input to the host over the input and motion-v1 channels and times the
 * host's input worker with probes. Both channels must open before the input queue is read; if one
 * closes or the deadline passes first, the task closes both and reports a failure. After that,
 * batches, channel events, timers and ticks arrive on one queue, so the transport and the probe
 * belong to one coroutine. Handlers mostly fill outgoing, which the top of the loop sends before
 * it waits for the next event.
 */
#include "viewer/session/input_task.h"

#include <array>
#include <chrono>
#include <cmath>
#include <utility>
#include <variant>

#include "base/log.h"
#include "base/task_handle.h"
#include "protocol/control.h"
#include "viewer/media/motion_transport.h"
#include "viewer/session/sources.h"

namespace qs::viewer::session {

namespace {

constexpr std::string_view kTarget = "quillstone_client::session";
constexpr std::string_view kInput = "input";
constexpr std::string_view kMotion = "motion-v1";

}  // namespace

// Accepts an answer only for the outstanding probe and clears it, so a duplicate gives nothing.
// With a probe sent at 5000, an answer read at 5012.5 gives 12.5 ms. One that comes after
// kProbeGiveUpMs is refused and leaves sent_at set, so the next tick still reports the probe as
// lost.
std::optional<double> InputProbe::answered(double answer_sent_at, double now) {
  if (!sent_at || !std::isfinite(answer_sent_at) || !std::isfinite(now)) return std::nullopt;
  if (answer_sent_at != *sent_at || !(now - answer_sent_at < kProbeGiveUpMs)) return std::nullopt;
  sent_at.reset();
  return std::max(now - answer_sent_at, 0.0);
}

void close_input_channels(const std::shared_ptr<datachannel::DataChannel>& input,
                          const std::shared_ptr<datachannel::DataChannel>& motion) {
  // Closing only queues the stream reset; it cannot fail here.
  if (input) input->close();
  if (motion) motion->close();
}

namespace {

// The sources of the task's one queue.
struct FromInput {
  std::optional<datachannel::ChannelEvent> event;  // none: the events ended
};
struct FromMotion {
  std::optional<datachannel::ChannelEvent> event;
};
struct Batch {
  std::vector<protocol::InputMessage> messages;
};
struct QueueClosed {};
struct OpenDeadline {};
// Carries the instant its timer was armed for, so the loop can tell the current timer from one
// already replaced.
struct CheckpointDue {
  Instant at;
};
struct Tick {};
using Event = std::variant<FromInput, FromMotion, Batch, QueueClosed, OpenDeadline, CheckpointDue, Tick>;

// The input queue in batches: one message waited for, then every further
// one already queued, so that motion coalescing sees a burst together.
Task<void> pump_batches(Receiver<protocol::InputMessage> from, UnboundedSender<Event> to) {
  for (;;) {
    auto first = co_await from.recv();
    if (!first) break;
    Batch b;
    b.messages.push_back(std::move(*first));
    while (auto more = from.try_recv()) b.messages.push_back(std::move(*more));
    if (!to.send(Event(std::move(b)))) co_return;
  }
  // Queued behind the last batch, so the loop handles the input that is left before it ends.
  to.send(Event(QueueClosed{}));
}

// A one-shot timer for both the opening deadline and the checkpoints. Aborting its task stops an
// event still to come, not one already on the queue.
Task<void> send_at(Clock& clock, Instant at, UnboundedSender<Event> to, Event e) {
  co_await async_sleep_until(clock, at);
  to.send(std::move(e));
}

bool is_end(const std::optional<datachannel::ChannelEvent>& e) {
  return !e || std::holds_alternative<datachannel::channel_event::Closed>(*e);
}

bool is_open(const std::optional<datachannel::ChannelEvent>& e) {
  return e && std::holds_alternative<datachannel::channel_event::Open>(*e);
}

Task<Result<void>> send_text(const std::shared_ptr<datachannel::DataChannel>& channel, const std::string& text) {
  auto sending = channel->send(datachannel::Message::text(text));
  co_return co_await std::move(sending);
}

// Waits for both channels on the task's queue; the error text when they do
// not both open within the deadline.
Task<std::optional<std::string>> wait_for_input_channels(Receiver<Event>& rx) {
  bool input_open = false;
  bool motion_open = false;
  // The channels may open in either order; each event sets label and open for its own channel, and
  // the checks below serve both.
  while (!input_open || !motion_open) {
    auto next = co_await rx.recv();
    if (!next) co_return std::string("input channels did not open in time");
    if (std::holds_alternative<OpenDeadline>(*next)) co_return std::string("input channels did not open in time");
    const std::optional<datachannel::ChannelEvent>* e = nullptr;
    std::string_view label;
    bool* open = nullptr;
    if (auto* i = std::get_if<FromInput>(&*next)) {
      e = &i->event, label = kInput, open = &input_open;
    } else if (auto* m = std::get_if<FromMotion>(&*next)) {
      e = &m->event, label = kMotion, open = &motion_open;
    } else {
      continue;  // input queued meanwhile stays unread until the loop runs
    }
    // Other events, such as a message that comes before both channels are open, are dropped here.
    if (is_end(*e)) co_return std::string(label) + " channel closed before input was ready";
    if (is_open(*e)) {
      *open = true;
      QS_INFO(kTarget, "input channel open channel={}", label);
    }
  }
  co_return std::nullopt;
}

}  // namespace

Task<void> input_session_task(InputTaskInputs in) {
  Clock& clock = *in.clock;
  auto [tx, rx] = unbounded_channel<Event>();
  const auto ex = co_await asio::this_coro::executor;

  auto wrap_input = [](std::optional<datachannel::ChannelEvent> e) { return Event(FromInput{std::move(e)}); };
  auto wrap_motion = [](std::optional<datachannel::ChannelEvent> e) { return Event(FromMotion{std::move(e)}); };
  TaskHandle input_events = TaskHandle::spawn(ex, pump_channel(in.input, tx, wrap_input));
  TaskHandle motion_events = TaskHandle::spawn(ex, pump_channel(in.motion, tx, wrap_motion));
  TaskHandle deadline =
      TaskHandle::spawn(ex, send_at(clock, clock.now() + kInputOpenDeadline, tx, Event(OpenDeadline{})));

  if (auto failed = co_await wait_for_input_channels(rx)) {
    close_input_channels(in.input, in.motion);
    QS_WARN(kTarget, "input transport stopped: {}", *failed);
    in.failures.send("Connection closed: input stopped (" + *failed + ")");
    co_return;
  }
  // If the deadline fired just before this, its event may still be queued; the main loop has no
  // branch for it and passes over it.
  deadline.abort();
  QS_INFO(kTarget, "input transport ready");

  // Probe times count from here. Sending and answering must use this same base, since the host's
  // ack is matched against the time sent.
  const Instant started = clock.now();
  auto ms_since_start = [&] { return std::chrono::duration<double, std::milli>(clock.now() - started).count(); };
  auto gate = std::make_shared<TickGate>();
  TaskHandle queue = TaskHandle::spawn(ex, pump_batches(std::move(in.queue), tx));
  TaskHandle ticks = TaskHandle::spawn(ex, pump_ticks(clock, std::chrono::seconds(1), gate, tx, Event(Tick{})));
  TaskHandle checkpoint_timer;
  std::optional<Instant> checkpoint_armed;

  MotionTransport transport;
  InputProbe probe;
  std::vector<input::Outgoing> outgoing;

  for (;;) {
    // The transport's checkpoint deadline is one more source while it has one.
    if (transport.checkpoint_at() != checkpoint_armed) {
      checkpoint_armed = transport.checkpoint_at();
      // Aborted even when the transport has no deadline left, or the old timer would wake the loop
      // for nothing.
      checkpoint_timer.abort();
      if (checkpoint_armed)
        checkpoint_timer = TaskHandle::spawn(ex, send_at(clock, *checkpoint_armed, tx, Event(CheckpointDue{*checkpoint_armed})));
    }
    if (!outgoing.empty()) {
      // Each send is awaited before the next, which keeps the texts in the order they were made. A
      // failed one is logged and not retried, and the rest still go out.
      for (const auto& o : outgoing) {
        const auto& channel = o.channel == input::Outgoing::Channel::Motion ? in.motion : in.input;
        if (auto r = co_await send_text(channel, o.text); !r)
          QS_WARN(kTarget, "input send failed: {}", r.error().to_string());
      }
      outgoing.clear();
      continue;  // the deadline may have moved
    }

    auto next = co_await rx.recv();
    if (!next || std::holds_alternative<QueueClosed>(*next)) break;

    if (auto* batch = std::get_if<Batch>(&*next)) {
      const Instant now = clock.now();
      for (auto& m : batch->messages) {
        auto made = transport.send(std::move(m), now);
        outgoing.insert(outgoing.end(), made.begin(), made.end());
      }
      // Taken once after the whole batch, so motion gathered from a burst adds at most one text
      // here, behind those send returned for the single messages.
      if (auto motion = transport.take_motion()) outgoing.push_back({input::Outgoing::Channel::Motion, *motion});
      if (auto cp = transport.checkpoint(now)) outgoing.push_back({input::Outgoing::Channel::Input, *cp});
    } else if (auto* due = std::get_if<CheckpointDue>(&*next)) {
      // The armed timer has now run out. Forgetting it lets the top of the loop start a new one
      // even if the transport still names the same instant; an event from a replaced timer leaves
      // the current one alone.
      if (checkpoint_armed == due->at) checkpoint_armed.reset();
      if (auto cp = transport.checkpoint(clock.now())) outgoing.push_back({input::Outgoing::Channel::Input, *cp});
    } else if (auto* from_input = std::get_if<FromInput>(&*next)) {
      if (is_end(from_input->event)) {
        QS_INFO(kTarget, "input channel closed");
        break;
      }
      // The event can be dereferenced because is_end has already caught the empty case.
      const auto* message = std::get_if<datachannel::Message>(&*from_input->event);
      if (!message) continue;
      auto read = protocol::ControlMessage::from_json_bytes(message->as_text());
      if (!read) continue;
      if (std::holds_alternative<protocol::control::Gamepad>(*read)) {
        in.sink->control(*read);
      } else if (const auto* ack = std::get_if<protocol::control::InputAck>(&*read)) {
        const bool figures_sound = std::isfinite(ack->queue_ms) && ack->queue_ms >= 0 &&
                                   std::isfinite(ack->inject_ms) && ack->inject_ms >= 0;
        // Dropped before the probe is asked, so an ack with bad figures leaves the probe
        // outstanding and a sound one can still answer it.
        if (!figures_sound) continue;
        if (auto rtt = probe.answered(ack->sent_at, ms_since_start())) {
          in.sink->status(status::InputTiming{std::array<double, 3>{*rtt, ack->queue_ms, ack->inject_ms}});
          QS_INFO(kTarget, "input worker acknowledged probe rtt_ms={} queue_ms={} inject_ms={}", *rtt, ack->queue_ms,
                  ack->inject_ms);
        }
      }
    } else if (auto* from_motion = std::get_if<FromMotion>(&*next)) {
      if (is_end(from_motion->event)) {
        QS_INFO(kTarget, "motion-v1 channel closed");
        break;
      }
    } else if (std::holds_alternative<Tick>(*next)) {
      gate->take();
      // ControlState::stream_config sets this flag from the host's configuration. Forgetting the
      // probe while it is off means a late ack is ignored and measuring starts afresh when it
      // comes back on.
      if (!in.quality->input_telemetry.load()) {
        probe.sent_at.reset();
        continue;
      }
      // Rounded down to whole milliseconds because InputProbe::answered compares the returned time
      // for exact equality: 5000.7 is sent and recorded as 5000.
      const double now = std::floor(ms_since_start());
      if (probe.sent_at) {
        const double waited = now - *probe.sent_at;
        if (waited < kProbeGiveUpMs) continue;
        // An empty timing tells the sink that there is no current figure; a new probe then goes
        // out in this same tick.
        in.sink->status(status::InputTiming{std::nullopt});
        QS_WARN(kTarget, "input worker probe not acknowledged; trying again wait_ms={}", waited);
      }
      std::string text;
      protocol::InputMessage(protocol::input::Probe{now}).serialize(text);
      // On failure sent_at keeps its old state, either empty or already past the limit, so the
      // next tick tries again.
      if (auto r = co_await send_text(in.input, text); r)
        probe.sent_at = now;
      else
        QS_WARN(kTarget, "input probe send failed: {}", r.error().to_string());
    }
  }

  // Reached when either channel closes and also when the input queue's senders are gone, so these
  // cases report the same text.
  close_input_channels(in.input, in.motion);
  in.failures.send("Connection closed: the input channel closed");
}

}  // namespace qs::viewer::session
