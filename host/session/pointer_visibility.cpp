/*
 * Samples the host's pointer on a ticker and sends the viewer a message when there is a new image
 * or a visibility change. Each sample is taken on the pool and awaited before the next tick, so
 * samples never overlap. What was last sent is remembered only after a successful send; a failed
 * send ends the loop.
 */
#include "host/session/pointer_visibility.h"

#include "base/async.h"
#include "base/encoding.h"
#include "host/input/window_server.h"
#include "host/session/blocking.h"
#include "host/session/control_send.h"
#include "protocol/log_text.h"

namespace qs::host::session {

namespace {

enum class Seen { visible, hidden, unknown };

}  // namespace

asio::awaitable<void> pointer_visibility_task(std::shared_ptr<datachannel::DataChannel> channel,
                                              std::string session_id, SessionHooks hooks, Clock& clock) {
  hooks.reset_cursor_visibility();
  input::warn_no_pointer_flags();
  log_session(log::Level::info, "pointer visibility fallback: typing heuristic",
              {log::field("session", protocol::escape_for_log(session_id))});
  std::optional<std::uint64_t> last_id;
  Seen last_visible = Seen::unknown;
  Interval ticker(clock, kCursorPeriod);
  for (;;) {
    (void)co_await ticker.tick();
    // `hooks` is captured by reference, which holds because the job is awaited within this
    // iteration.
    auto sample_job = [&hooks, last_id] { return hooks.cursor_sample_job(last_id); };
    auto sampling = on_pool(sample_job, std::optional<capture::CursorSample>());
    auto s = co_await std::move(sampling);
    if (!s) continue;
    const Seen visible = s->visible ? Seen::visible : Seen::hidden;
    protocol::ControlMessage::Cursor msg{s->visible, std::nullopt, s->hot_x, s->hot_y, s->width, s->height};
    // An image is sent regardless of visibility. As `last_visible` starts as unknown, the first
    // sample is sent even without one.
    if (s->png)
      msg.png = base64_encode(*s->png);
    else if (visible == last_visible)
      continue;
    const protocol::ControlMessage message = msg;
    auto sending = send_control(channel, message);
    if (!co_await std::move(sending)) break;
    if (s->png) last_id = s->id;
    last_visible = visible;
  }
  log_session(log::Level::info, "pointer stream ended",
              {log::field("session", protocol::escape_for_log(session_id)), log::field("app_hides", 0),
               log::field("obscure_hides_ignored", 0)});
}

}  // namespace qs::host::session
