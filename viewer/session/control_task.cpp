/*
 * Applies what the host sends on the control channel to the session's shared values, and sends
 * back answers, pings and queued messages. control_task funnels channel events, ticks and, after
 * the first Open, queued messages into a single queue, so ControlState is used by one coroutine
 * and its own fields need no lock. Messages waiting at the first Open go through on_queued first,
 * so that on_open can return the held ones inside the burst. on_tick proposes a ping, ping_sent
 * records it once sent, and pong turns the matching answer into a round-trip time.
 */
#include "viewer/session/control_task.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "base/log.h"
#include "base/task_handle.h"
#include "base/task_set.h"
#include "base/truncate.h"
#include "viewer/media/displays.h"
#include "viewer/session/sources.h"

namespace qs::viewer::session {

namespace {

constexpr std::string_view kTarget = "quillstone_client::session";
constexpr std::uint32_t kMinBitrateKbps = 500;

// The shared cells hold tenths of a millisecond: 12.34 ms is stored as 123, and pong divides by 10
// to get back to milliseconds.
std::uint32_t tenths(double ms) { return trunc_saturating<std::uint32_t>(ms * 10); }

}  // namespace

ControlState::ControlState(std::shared_ptr<QualityShared> quality, Options options, SharedU32 rtt_tenths,
                           SharedU32 host_frame_age_tenths)
    : quality_(std::move(quality)),
      options_(std::move(options)),
      rtt_tenths_(std::move(rtt_tenths)),
      host_frame_age_tenths_(std::move(host_frame_age_tenths)) {}

std::vector<protocol::ControlMessage> ControlState::on_open() {
  open_ = true;
  std::vector<protocol::ControlMessage> out;
  if (options_.hevc && quality_->prefer_h264.load()) out.emplace_back(protocol::control::VideoCodec{"h264"});
  // The moved-from entries are cleared, so a second Open event would repeat the codec and quality
  // messages but not these.
  for (auto& m : held_) out.push_back(std::move(m));
  held_.clear();
  protocol::control::Quality q;
  q.max_height = quality_->height.load();
  q.max_fps = quality_->fps.load();
  // The floor is applied last and wins over both limits: a cap of 8000 under an option limit of
  // 20000 gives 8000, while a cap of 200 gives 500.
  q.max_bitrate_kbps = std::max(std::min(quality_->bandwidth_cap.load(), options_.max_bitrate_kbps), kMinBitrateKbps);
  out.emplace_back(std::move(q));
  return out;
}

std::optional<protocol::ControlMessage> ControlState::on_queued(protocol::ControlMessage message) {
  if (open_) return message;
  if (!std::holds_alternative<protocol::control::Quality>(message)) held_.push_back(std::move(message));
  return std::nullopt;
}

ControlState::Read ControlState::on_message(std::string_view bytes, double now_ms) {
  Read r;
  auto parsed = protocol::ControlMessage::from_json_bytes(bytes);
  if (!parsed) return r;
  const protocol::ControlMessage& m = *parsed;
  if (const auto* c = std::get_if<protocol::control::StreamConfig>(&m)) {
    stream_config(*c, r.replies);
  } else if (const auto* v = std::get_if<protocol::control::HostVideo>(&m)) {
    host_video(*v);
  } else if (const auto* list = std::get_if<protocol::control::Monitors>(&m)) {
    monitors(list->list);
  } else if (const auto* ping = std::get_if<protocol::control::Ping>(&m)) {
    // The host's timestamp goes back unchanged, as it belongs to the host's time base and is not
    // comparable with now_ms.
    r.replies.emplace_back(protocol::control::Pong{ping->sent_at});
  } else if (const auto* p = std::get_if<protocol::control::Pong>(&m)) {
    pong(p->sent_at, now_ms);
  }
  // Moved last, because m and the pointers taken from it refer into parsed.
  r.message = std::move(*parsed);
  return r;
}

void ControlState::stream_config(const protocol::control::StreamConfig& c,
                                 std::vector<protocol::ControlMessage>& replies) {
  quality_->input_telemetry.store(c.input_telemetry);
  // A host that states host_mute decides for itself; for one that leaves it out, the non_mac_host
  // option decides.
  const bool can_mute = c.host_mute.value_or(options_.non_mac_host);
  quality_->host_mute_supported.store(can_mute);
  if (can_mute) replies.emplace_back(protocol::control::HostMute{quality_->mute_host.load()});
  // Without adaptive bitrate the cell keeps the value it had.
  if (c.adaptive_bitrate) quality_->host_max_kbps.store(std::max(c.max_bitrate_kbps, kMinBitrateKbps));
  std::lock_guard lock(quality_->monitor_lock);
  quality_->all_displays_allowed = c.all_displays;
}

void ControlState::host_video(const protocol::control::HostVideo& v) {
  host_frame_age_tenths_->store(tenths(v.frame_age_ms));
  quality_->host_transport_kbps.store(v.transport_kbps.value_or(kUnknownCell));
  // A missing, infinite, NaN or negative time is stored as kUnknownCell, so readers can tell it
  // from a real 0 ms.
  const bool encode_known = v.encode_ms && std::isfinite(*v.encode_ms) && *v.encode_ms >= 0;
  quality_->host_encode_tenths.store(encode_known ? tenths(*v.encode_ms) : kUnknownCell);
}

std::optional<displays::Choice> reselect(std::optional<displays::Choice> current,
                                         const std::vector<protocol::MonitorInfo>& list, bool all_allowed) {
  if (list.empty()) return std::nullopt;
  const auto first = displays::Choice::one(list.front().index);
  if (!current) return first;
  if (current->is_all()) {
    if (list.size() < 2 || !all_allowed) return first;
    const auto desktop = displays::desktop_pixels(list);
    if (desktop && (desktop->width > displays::kMaxAllDisplays || desktop->height > displays::kMaxAllDisplays))
      return first;
    return current;
  }
  // The dereference relies on the all-displays case having returned above. With monitors 3 and 5
  // listed, a choice of 5 is kept and a choice of 4 becomes 3.
  const bool listed = std::any_of(list.begin(), list.end(),
                                  [&](const protocol::MonitorInfo& m) { return m.index == *current->monitor; });
  return listed ? current : first;
}

void ControlState::monitors(const std::vector<protocol::MonitorInfo>& list) {
  {
    // The list and the selection change under one lock, so Controller::select_monitor cannot see
    // the new list beside a selection made for the old one.
    std::lock_guard lock(quality_->monitor_lock);
    quality_->monitors = list;
    quality_->selection = reselect(quality_->selection, list, quality_->all_displays_allowed);
  }
  // Taken again: the height is worked out on what the list holds now.
  std::lock_guard lock(quality_->monitor_lock);
  // select_monitor may run between the two locked blocks, so this reads the selection afresh. When
  // no height can be worked out, the previous one stays.
  if (auto h = displays::source_height(quality_->selection, quality_->monitors)) quality_->source_height.store(*h);
}

void ControlState::pong(double sent_at, double now_ms) {
  // An answer may differ from the recorded time by less than 1 ms, so 5000 still matches a ping
  // sent at 5000.4. The negated comparison also turns away NaN, and a repeated answer finds
  // nothing outstanding.
  if (!outstanding_ || !(std::fabs(*outstanding_ - sent_at) < 1)) return;
  // Cleared before the sample is judged, so an answer too slow to count still lets the next tick
  // send a ping.
  outstanding_.reset();
  const double sample = std::max(now_ms - sent_at, 0.0);
  if (!(sample <= kRttSampleLimitMs)) return;
  const double prev = rtt_tenths_->load() / 10.0;
  // A stored 0 means there is no sample yet, and the first one is taken whole. After that a new
  // sample weighs a fifth: 60 ms after 40.0 ms gives 12 + 32 = 44 ms, stored as 440.
  const double rtt = prev == 0 ? sample : 0.2 * sample + 0.8 * prev;
  rtt_tenths_->store(tenths(rtt));
}

std::optional<protocol::ControlMessage> ControlState::on_tick(double now_ms) const {
  // One ping is outstanding at a time. Once it is replaced, a late answer to the old one no longer
  // matches in pong.
  if (outstanding_ && !(now_ms - *outstanding_ > kPingStaleMs)) return std::nullopt;
  return protocol::ControlMessage(protocol::control::Ping{now_ms});
}

namespace {

struct QueueClosed {};
struct Tick {};
using ChannelEnd = std::monostate;
using LoopEvent = std::variant<datachannel::ChannelEvent, ChannelEnd, protocol::ControlMessage, QueueClosed, Tick>;

// Sends one message as compact JSON text; false when the send failed.
Task<bool> send(const std::shared_ptr<datachannel::DataChannel>& channel, const protocol::ControlMessage& message) {
  std::string text;
  message.serialize(text);
  auto sending = channel->send(datachannel::Message::text(text));
  auto r = co_await std::move(sending);
  co_return r.has_value();
}

// Ends in one of two ways: the senders are gone, which the loop learns from QueueClosed, or the
// loop's own queue no longer accepts events.
Task<void> pump_queue(Receiver<protocol::ControlMessage> queue, UnboundedSender<LoopEvent> to) {
  while (auto m = co_await queue.recv())
    if (!to.send(LoopEvent(std::move(*m)))) co_return;
  to.send(LoopEvent(QueueClosed{}));
}

}  // namespace

Task<void> control_task(ControlTaskInputs in) {
  Clock& clock = *in.clock;
  const Instant started = clock.now();
  auto ms_since_start = [&] { return std::chrono::duration<double, std::milli>(clock.now() - started).count(); };
  ControlState state(in.quality, in.options, in.rtt_tenths, in.host_frame_age_tenths);

  auto [tx, rx] = unbounded_channel<LoopEvent>();
  const auto ex = co_await asio::this_coro::executor;
  auto wrap_event = [](std::optional<datachannel::ChannelEvent> e) -> LoopEvent {
    if (!e) return ChannelEnd{};
    return LoopEvent(std::move(*e));
  };
  auto gate = std::make_shared<TickGate>();
  TaskHandle events = TaskHandle::spawn(ex, pump_channel(in.channel, tx, wrap_event));
  // The control queue joins the loop's queue once the channel is open: what
  // waits in it then belongs to the opening burst, taken straight from it.
  TaskHandle queue_pump;
  bool queue_joined = false;
  TaskHandle ticks = TaskHandle::spawn(ex, pump_ticks(clock, std::chrono::seconds(1), gate, tx, LoopEvent(Tick{})));

  for (;;) {
    std::optional<LoopEvent> next = co_await rx.recv();
    if (!next || std::holds_alternative<ChannelEnd>(*next) || std::holds_alternative<QueueClosed>(*next)) break;

    if (auto* queued = std::get_if<protocol::ControlMessage>(&*next)) {
      // The result of the send is ignored: a message that fails is dropped, and the loop runs on
      // until the channel's end is reported.
      if (auto out = state.on_queued(std::move(*queued))) co_await send(in.channel, *out);
      continue;
    }
    if (std::holds_alternative<Tick>(*next)) {
      gate->take();
      const double now = ms_since_start();
      if (auto ping = state.on_tick(now)) {
        // Recorded only after a successful send, so a failed ping is tried again at the next tick.
        // The time is the one inside the ping, which pong compares with the answer.
        if (co_await send(in.channel, *ping)) state.ping_sent(now);
      }
      continue;
    }
    auto& event = std::get<datachannel::ChannelEvent>(*next);
    if (std::holds_alternative<datachannel::channel_event::Closed>(event)) break;
    if (std::holds_alternative<datachannel::channel_event::Open>(event)) {
      QS_DEBUG(kTarget, "control channel open");
      // Messages already waiting are fed in while the state is not yet open, so they are held for
      // the burst below. The flag keeps a second Open from using in.queue after it was moved into
      // the pump.
      if (!queue_joined) {
        queue_joined = true;
        while (auto m = in.queue.try_recv()) state.on_queued(std::move(*m));
        queue_pump = TaskHandle::spawn(ex, pump_queue(std::move(in.queue), tx));
      }
      for (const auto& m : state.on_open()) co_await send(in.channel, m);
      continue;
    }
    if (auto* message = std::get_if<datachannel::Message>(&event)) {
      // The shared values are updated and the replies sent before the sink sees the message, so
      // the sink can rely on the new values.
      auto read = state.on_message(message->as_text(), ms_since_start());
      for (const auto& reply : read.replies) co_await send(in.channel, reply);
      if (read.message) in.sink->control(*read.message);
    }
  }
}

}  // namespace qs::viewer::session
