/*
 * Serves one control channel from a single coroutine, which awaits the handling of each event
 * before it takes the next, so replies follow the order of the requests. Many messages just store
 * a target in the shared media controls and, where the running capture is affected, notify it to
 * restart. Display and mute work goes through blocking or pool jobs. Pointer visibility, ticks and
 * the away timer run as separate tasks whose handles the handler keeps, and closing the channel
 * aborts them and undoes what the channel changed.
 */
#include "host/session/control.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <type_traits>

#include "base/env.h"
#include "base/numbers.h"
#include "host/audio/mute.h"
#include "host/session/away.h"
#include "host/session/blocking.h"
#include "host/session/control_send.h"
#include "host/session/pointer_visibility.h"
#include "host/session/stream_size.h"
#include "base/task_handle.h"
#include "protocol/log_text.h"
#include "transport/datachannel/connection.h"

namespace qs::host::session {

namespace asio = boost::asio;
using protocol::ControlMessage;

namespace {

constexpr std::uint32_t kMinBitrateKbps = 500;

// The mute's view of this channel: its owner while the task runs and the
// channel is open.
class ChannelMuteOwner final : public audio::MuteOwner {
 public:
  bool is_open() const override { return open.load(); }
  // Raised in `on_open` and lowered in `on_close`. It is atomic because the owner is handed to a
  // hook inside a pool job, so the question may come from another thread.
  std::atomic<bool> open{false};
};

// Missing, NaN and infinite values all print as "?". The inner braces take the precision from
// `decimals`: 12.34 with 1 gives "12.3".
std::string optional_number(const std::optional<double>& v, int decimals) {
  if (!v || !std::isfinite(*v)) return "?";
  return fmt::format("{:.{}f}", *v, decimals);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte letter counts
// once. The text is not validated.
std::size_t utf8_chars(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

class ControlHandler {
 public:
  // `media_` is bound through `cx_`, not through the moved-from parameter, so `cx_` has to be
  // declared before it. `shared.media` must not be null.
  ControlHandler(std::shared_ptr<datachannel::DataChannel> channel, ControlChannelContext cx,
                 asio::any_io_executor ex)
      : channel_(std::move(channel)), cx_(std::move(cx)), ex_(std::move(ex)), media_(*cx_.shared.media) {}

  // An empty event and `Closed` both end the loop and lead to `on_close`. Text that does not parse
  // is skipped without ending the channel.
  asio::awaitable<void> run() {
    for (;;) {
      auto next = channel_->next_event();
      auto event = co_await std::move(next);
      if (!event || std::holds_alternative<datachannel::channel_event::Closed>(*event)) break;
      if (std::holds_alternative<datachannel::channel_event::Open>(*event)) {
        auto opening = on_open();
        co_await std::move(opening);
      } else if (auto* m = std::get_if<datachannel::Message>(&*event)) {
        auto read = ControlMessage::from_json_bytes(m->as_text());
        if (!read) continue;
        auto handling = handle(*read);
        co_await std::move(handling);
      }
    }
    auto closing = on_close();
    co_await std::move(closing);
  }

 private:
  const std::string& session_id() const { return cx_.shared.session_id; }
  log::Field session_field() const { return log::field("session", protocol::escape_for_log(session_id())); }

  // A command to the input thread that must not wait; a full or closed
  // queue is ignored.
  void reset_input() {
    if (cx_.shared.input) (void)cx_.shared.input->commands.try_send(input::command::ReleaseAndRefresh{});
  }

  asio::awaitable<bool> send(const ControlMessage& message) {
    auto sending = send_control(channel_, message);
    co_return co_await std::move(sending);
  }

  // The virtual display's id is read before the job starts and captured by value. The list goes
  // out on open and again after each successful layout job, which may have changed it.
  asio::awaitable<void> send_monitors() {
    const std::optional<std::uint32_t> virtual_id = cx_.shared.display->virtual_id();
    auto list_job = [this, virtual_id] { return cx_.hooks.monitor_list(virtual_id); };
    auto listing = on_pool(list_job, std::vector<protocol::MonitorInfo>{});
    std::vector<protocol::MonitorInfo> list = co_await std::move(listing);
    ControlMessage::Monitors monitors;
    monitors.list = std::move(list);
    const ControlMessage message = std::move(monitors);
    (void)co_await send(message);
  }

  // The checks on `visibility_` and `ticks_` keep a repeated open event from starting second
  // tasks. The stream configuration is sent before the monitor list.
  asio::awaitable<void> on_open() {
    mute_owner_->open = true;
    if (cx_.shared.caps.local_cursor && !visibility_)
      visibility_ = TaskHandle::spawn(ex_, pointer_visibility_task(channel_, session_id(), cx_.hooks, *cx_.clock));
    if (!ticks_) {
      // This pointer shares ownership of the whole media object but points at one member. The tick
      // task thus keeps the media controls alive and sees each display that `display_choice`
      // stores later.
      std::shared_ptr<const std::atomic<std::uint32_t>> selected(cx_.shared.media, &media_.selected_display);
      ticks_ = TaskHandle::spawn(ex_, tick_task(channel_, selected, pointer_follow_, cx_.hooks, *cx_.clock));
    }
    auto checking = on_pool(cx_.hooks.pad_support_job, false);
    const bool controllers = co_await std::move(checking);
    ControlMessage::StreamConfig config;
    config.max_bitrate_kbps = cx_.shared.limits.bitrate_kbps;
    config.adaptive_bitrate = true;
    config.local_cursor = cx_.shared.caps.local_cursor;
    config.input_telemetry = true;
    config.motion_transport = 1;
    config.adaptive_resolution = true;
    config.display_resize = !cx_.synthetic;
    config.video_transport = 1;
    config.all_displays = false;
    config.controllers = controllers;
    config.host_mute = true;
    const ControlMessage message = config;
    (void)co_await send(message);
    auto listing = send_monitors();
    co_await std::move(listing);
  }

  asio::awaitable<void> on_close() {
    visibility_.abort();
    // Exceptions become a failed result inside the job, so a display that cannot be restored costs
    // a warning and the cleanup steps below still run.
    auto undo_job = [this]() -> Result<void> {
      try {
        return cx_.shared.display->undo_layout_match();
      } catch (const std::exception& e) {
        return fail(e.what());
      }
    };
    auto undoing = run_blocking(undo_job);
    if (auto undone = co_await std::move(undoing); !undone)
      QS_WARN(kTarget, "display restore after control channel closure: {}", undone.error().to_string());
    reset_input();
    // Comes after the layout has been undone, so that the new capture starts from the restored
    // display.
    media_.restart_capture->notify();
    mute_owner_->open = false;
    pointer_follow_->store(false);
    away_.abort();
    ticks_.abort();
  }

  asio::awaitable<void> handle(const ControlMessage& message) {
    if (auto* q = std::get_if<ControlMessage::Quality>(&message)) {
      quality(*q);
    } else if (auto* c = std::get_if<ControlMessage::VideoCodec>(&message)) {
      video_codec(*c);
    } else if (auto* t = std::get_if<ControlMessage::VideoTransport>(&message)) {
      video_transport(*t);
    } else if (std::holds_alternative<ControlMessage::VideoKeyframe>(message)) {
      media_.keyframe_wanted->store(true);
    } else if (auto* f = std::get_if<ControlMessage::VideoFeedback>(&message)) {
      // Reported loss matters only while video travels as shards; over RTP the parity is left
      // alone.
      if (cx_.shared.video_slot->active.load()) cx_.shared.video_slot->parity_percent = parity_for_loss(f->shard_loss);
    } else if (auto* l = std::get_if<ControlMessage::DisplayLayout>(&message)) {
      auto laying = display_layout(*l);
      co_await std::move(laying);
    } else if (auto* m = std::get_if<ControlMessage::Monitor>(&message)) {
      auto choosing = display_choice(m->index);
      co_await std::move(choosing);
    } else if (auto* h = std::get_if<ControlMessage::HostMute>(&message)) {
      auto muting = host_mute(h->on);
      co_await std::move(muting);
    } else if (auto* a = std::get_if<ControlMessage::ViewerAway>(&message)) {
      viewer_away(a->away);
    } else if (auto* pf = std::get_if<ControlMessage::PointerFollow>(&message)) {
      pointer_follow_->store(pf->on);
    } else if (auto* s = std::get_if<ControlMessage::ViewerStats>(&message)) {
      viewer_stats(*s);
    } else if (auto* cb = std::get_if<ControlMessage::Clipboard>(&message)) {
      QS_DEBUG(kTarget, "clipboard text received ({} chars); clipboard sync not wired yet", utf8_chars(cb->text));
    } else if (auto* ping = std::get_if<ControlMessage::Ping>(&message)) {
      const ControlMessage pong = ControlMessage::Pong{ping->sent_at};
      (void)co_await send(pong);
    }
  }

  // Bitrate is stored without a restart. Only a changed frame rate or height can lead to one, and
  // then only if the running capture does not already fit.
  void quality(const ControlMessage::Quality& q) {
    media_.quality_changed->notify();
    const auto& caps = cx_.shared.caps;
    const auto& limits = cx_.shared.limits;
    // The base is at least 1 even if a limit is 0. With a ceiling of 120 and a viewer maximum of
    // 60, a request for 90 gives 60; a request for 0 gives 1.
    const std::uint32_t base = std::max(1u, std::min(limits.fps_ceiling, caps.max_fps));
    const std::uint32_t fps = q.max_fps == 0 ? 1 : std::min(base, q.max_fps);
    const std::uint32_t old_fps = media_.fps_target.exchange(fps);
    // The floor also lifts the upper bound, because `std::clamp` is undefined when the bounds are
    // reversed. A session limit of 300 gives the range 500 to 500.
    const std::uint32_t top = std::max(kMinBitrateKbps, limits.bitrate_kbps);
    media_.bitrate_target_kbps = std::clamp(q.max_bitrate_kbps, kMinBitrateKbps, top);
    bool height_changed = false;
    if (q.max_height) {
      const std::uint32_t height = height_limit(*q.max_height, height_ceiling(limits.height_ceiling, caps.max_height));
      // `exchange` returns the old target, so repeating the same height neither logs nor counts as
      // a change.
      if (media_.height_target.exchange(height) != height) {
        log_session(log::Level::info, "viewer changes the stream size",
                    {session_field(), log::field("height", height), log::field("kbps", q.max_bitrate_kbps),
                     log::field("reason", q.reason ? protocol::escape_for_log(*q.reason) : "viewer request")});
        height_changed = true;
      }
    }
    if (fps == old_fps && !height_changed) return;
    RunningCapture running;
    {
      // Copied under the lock, so that the size, rate and sizing mode used below belong to the
      // same capture.
      std::lock_guard lock(media_.running_capture_lock);
      running = media_.running_capture;
    }
    const std::uint32_t target = media_.height_target.load(), cap = media_.height_cap.load();
    // A cap of 0 means none. With a target of 1440 and a cap of 1080 the fit is computed for 1080.
    const auto fit = capture_fit(running, cap != 0 ? std::min(target, cap) : target);
    // A lower frame rate alone does not restart: a capture running at 60 goes on when 30 is asked
    // for. A higher rate, another output height or an unknown sizing does.
    if (!fit || fps > running.fps || fit->height != running.height) media_.restart_capture->notify();
  }

  void video_codec(const ControlMessage::VideoCodec& c) {
    const std::string_view codec = c.codec;
    // ASCII case is ignored, so "H264" matches too, and every other name lifts the restriction.
    // The length is compared first because `std::equal` reads as many characters from the literal
    // as `codec` has.
    const bool h264 = codec.size() == 4 && std::equal(codec.begin(), codec.end(), "h264", [](char a, char b) {
                        return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
                      });
    if (media_.force_h264.exchange(h264) == h264) return;
    log_session(log::Level::info, "the viewer chose the video codec",
                {session_field(), log::field("codec", protocol::escape_for_log(codec))});
    media_.restart_capture->notify();
  }

  void video_transport(const ControlMessage::VideoTransport& t) {
    auto& slot = *cx_.shared.video_slot;
    bool shards = false;
    // Shards need both the request and a channel in the slot. A request for "datachannel" without
    // one ends up as RTP, as does any other name.
    if (t.transport == "datachannel") {
      std::lock_guard lock(slot.lock);
      shards = slot.channel != nullptr;
    }
    if (slot.active.exchange(shards) == shards) return;
    log_session(log::Level::info, "video transport",
                {session_field(), log::field("transport", shards ? "datachannel" : "rtp")});
    // Frames after the switch arrive by another path, so a keyframe gives the decoder a point to
    // start from that needs no earlier frame.
    media_.keyframe_wanted->store(true);
  }

  // The viewer gets exactly one result per handled request, matched by `request_id`: an error text
  // on failure, or the size if the outcome has one. On success the fresh monitor list goes out
  // before the result.
  asio::awaitable<void> display_layout(const ControlMessage::DisplayLayout& l) {
    const LayoutRequest request{l.mode, media_.selected_display.load(), l.width, l.height,
                                std::min(cx_.shared.limits.height_ceiling, cx_.shared.caps.max_height)};
    // `request` is copied into the job, so the selected display and the height limit are those of
    // the moment the message was handled.
    auto job = [this, request]() -> Result<LayoutOutcome> {
      try {
        return cx_.shared.display->apply_layout(request);
      } catch (const std::exception& e) {
        return fail(fmt::format("display layout failed: {}", e.what()));
      }
    };
    auto applying = run_blocking(job);
    const Result<LayoutOutcome> outcome = co_await std::move(applying);
    ControlMessage::DisplayLayoutResult result;
    result.request_id = l.request_id;
    if (outcome) {
      reset_input();
      if (outcome->restart) media_.restart_capture->notify();
      auto listing = send_monitors();
      co_await std::move(listing);
      if (outcome->size) {
        result.width = outcome->size->first;
        result.height = outcome->size->second;
      }
    } else {
      result.error = outcome.error().text();
    }
    const ControlMessage message = result;
    (void)co_await send(message);
  }

  asio::awaitable<void> display_choice(std::uint32_t index) {
    auto choosing = on_pool_void([this, index] { cx_.shared.display->choose_display(index); });
    co_await std::move(choosing);
    reset_input();
    // Stored before the notification, so that a capture restarted by it finds the new index.
    media_.selected_display = index;
    media_.restart_capture->notify();
  }

  asio::awaitable<void> host_mute(bool on) {
    // The hook receives shared ownership, so it may keep the owner longer than this handler
    // exists; `is_open` then answers false once `on_close` has run.
    auto owner = std::static_pointer_cast<audio::MuteOwner>(mute_owner_);
    auto muting = on_pool_void([this, owner, on] { cx_.hooks.host_mute(owner, on); });
    co_await std::move(muting);
  }

  void viewer_away(bool away) {
    if (away) {
      log_session(log::Level::info, "the viewer went to the background", {session_field()});
      away_ = TaskHandle::spawn(ex_, viewer_away_timer(session_id(), cx_.shared.session_end, *cx_.clock));
    } else if (away_) {
      away_.abort();
      log_session(log::Level::info, "the viewer is back", {session_field()});
    }
  }

  void viewer_stats(const ControlMessage::ViewerStats& s) {
    // The decoder name is the viewer's own text and is therefore escaped, as `log_session` expects
    // of its callers. Values the viewer left out appear as "?".
    log_session(log::Level::info,
                fmt::format("viewer, last {:.0f} s: {:.1f} fps decoded, {} dropped, {} freezes ({} ms), {:.1f}% packets "
                            "lost, jitter buffer {} ms, rtt {} ms, audio concealed {}%, decoder {}",
                            s.seconds, s.fps, s.frames_dropped, s.freezes, s.freeze_ms, s.loss_pct,
                            optional_number(s.jitter_buffer_ms, 0), optional_number(s.rtt_ms, 0),
                            optional_number(s.audio_concealed_pct, 1), protocol::escape_for_log(s.decoder)),
                {session_field()});
  }

  std::shared_ptr<datachannel::DataChannel> channel_;
  ControlChannelContext cx_;
  asio::any_io_executor ex_;
  MediaControls& media_;
  // Shared with the tick task, which reads the switch that `handle` sets, so neither depends on
  // the other's lifetime.
  std::shared_ptr<std::atomic<bool>> pointer_follow_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ChannelMuteOwner> mute_owner_ = std::make_shared<ChannelMuteOwner>();
  TaskHandle visibility_;
  TaskHandle ticks_;
  TaskHandle away_;
};

}  // namespace

// Applies the running capture's own sizing mode to its source size, so the result can be compared
// with what that capture delivers now. The software box adjusts the height alone, which is the
// side `quality` compares.
std::optional<platform::PixelSize> capture_fit(const RunningCapture& r, std::uint32_t h) {
  const platform::PixelSize source{r.source_width, r.source_height};
  platform::PixelSize out;
  switch (r.sizing) {
    case Sizing::to_height:
      out = scaled_to_height(source, h);
      break;
    case Sizing::pixel_budget:
      out = pixel_budget_size(source, h);
      break;
    case Sizing::unknown:
      return std::nullopt;
  }
  if (r.software_box) out.height = software_fitted_height(out);
  return out;
}

std::uint8_t parity_for_loss(double shard_loss) {
  if (!std::isfinite(shard_loss)) return 20;
  const double p = std::round(std::clamp(shard_loss, 0.0, 1.0) * 400.0 + 20.0);
  return static_cast<std::uint8_t>(std::clamp(p, 20.0, 60.0));
}

// Keeps the address of `clock`, which must outlive the channel task.
ControlChannelContext control_context(SessionShared shared, SessionHooks hooks, Clock& clock) {
  return ControlChannelContext{std::move(shared), std::move(hooks), &clock,
                               env_present("QUILLSTONE_SYNTHETIC")};
}

// The handler lives in this coroutine's frame and `run` is awaited to its end, so the jobs that
// capture `this` and are awaited inside it find it alive.
asio::awaitable<void> control_channel_task(std::shared_ptr<datachannel::DataChannel> channel,
                                           ControlChannelContext cx) {
  auto ex = co_await asio::this_coro::executor;
  ControlHandler handler(std::move(channel), std::move(cx), ex);
  auto running = handler.run();
  co_await std::move(running);
}

}  // namespace qs::host::session
