// The session event task and the `video-v1` watch.
#include "host/session/events.h"

#include <algorithm>

#include "base/log.h"
#include "base/task_handle.h"
#include "host/session/path_report.h"
#include "host/session/session_log.h"
#include "protocol/log_text.h"

namespace qs::host::session {
namespace {

using peer::PeerConnectionState;

// An empty result means the event stream has ended, which counts as closed too.
bool closed_event(const std::optional<datachannel::ChannelEvent>& e) {
  return !e || std::holds_alternative<datachannel::channel_event::Closed>(*e);
}

// Handles one event at a time and waits for its step to finish before it takes the next, so the
// members need no lock. It owns the handles of the tasks it starts.
class EventTask {
 public:
  explicit EventTask(EventContext ctx) : ctx_(std::move(ctx)) {}
  ~EventTask() {
    // Aborted or ended: nothing it started outlives it, and no timer stays armed.
    clear_deadline();
    abort_all();
  }

  // Ends in one of two ways. A closed queue or HandlerGone aborts the tasks and returns without a
  // teardown; a failed or closed connection, or a missed deadline, runs the teardown, which sets
  // ended_.
  Task<void> run() {
    while (!ended_) {
      auto next = co_await ctx_.events.recv();
      if (!next || std::holds_alternative<event::HandlerGone>(*next)) {
        abort_all();
        co_return;
      }
      SessionEvent ev = std::move(*next);
      if (auto* c = std::get_if<event::LocalCandidate>(&ev)) {
        auto step = on_local_candidate(std::move(c->candidate));
        co_await std::move(step);
      } else if (auto* s = std::get_if<event::ConnectionState>(&ev)) {
        auto step = on_state(s->state);
        co_await std::move(step);
      } else if (auto* d = std::get_if<event::DataChannel>(&ev)) {
        on_data_channel(std::move(d->channel));
      } else if (auto* due = std::get_if<event::RecoveryDue>(&ev)) {
        // Cancelling the timer cannot take back an event already queued, so the generation
        // decides. A first disconnect arms generation 1 and the reconnect moves it to 2; a late
        // RecoveryDue of 1 is then dropped.
        if (!deadline_ || due->generation != deadline_generation_) continue;
        log("connection did not recover within 15s");
        // A missed deadline takes the same path as a failed connection, and the teardown there
        // ends the loop.
        auto step = on_state(PeerConnectionState::Failed);
        co_await std::move(step);
      }
    }
  }

 private:
  void log(std::string_view message, log::Level level = log::Level::info) {
    log_session(level, message, ctx_.session_id);
  }

  // --- data channels ---------------------------------------------------------

  void on_data_channel(std::shared_ptr<datachannel::DataChannel> channel) {
    if (!channel) return;
    const std::string label = channel->label();
    // The viewer picks the label, so it is escaped before it goes into the log.
    QS_DEBUG(kTarget, "data channel {} from the viewer", protocol::escape_for_log(label));
    const ChannelTasks& tasks = ctx_.hooks.channels;
    if (label == "input") {
      start_channel(tasks.input, std::move(channel));
    } else if (label == "motion-v1") {
      start_channel(tasks.motion, std::move(channel));
    } else if (label == "control") {
      // Publishes a copy first, because the next line moves the pointer into the channel's task.
      ctx_.shared->control->publish(channel);
      start_channel(tasks.control, std::move(channel));
    } else if (label == "exchange") {
      start_channel(tasks.exchange, std::move(channel));
    } else if (label == "video-v1") {
      {
        // The slot is filled before the watch task is spawned, so the watch's clearing on close
        // cannot come ahead of it. The lock covers just the store.
        std::lock_guard lock(ctx_.shared->video_slot->lock);
        ctx_.shared->video_slot->channel = channel;
      }
      auto watch = watch_task(std::move(channel), ctx_.shared->video_slot, ctx_.shared->keyframe_wanted);
      keep_channel_task(TaskHandle::spawn(ctx_.executor, std::move(watch)));
    } else {
      QS_DEBUG(kTarget, "unexpected data channel {}", protocol::escape_for_log(label));
    }
  }

  void start_channel(const ChannelTask& body, std::shared_ptr<datachannel::DataChannel> channel) {
    // With no hook set, the channel is still read to its end by the draining task.
    Task<void> task = body ? body(std::move(channel), ctx_.shared) : drain_channel(std::move(channel), ctx_.shared);
    keep_channel_task(TaskHandle::spawn(ctx_.executor, std::move(task)));
  }

  void keep_channel_task(TaskHandle h) {
    // Finished handles are swept whenever a task is added, so the list does not grow with each
    // channel ever opened.
    std::erase_if(channel_tasks_, [](const TaskHandle& t) { return t.finished(); });
    channel_tasks_.push_back(std::move(h));
  }

  // --- connection state --------------------------------------------------------

  Task<void> on_state(PeerConnectionState state) {
    log(fmt::format("peer connection {}", peer::to_string(state)));
    auto& status = *ctx_.shared->connection_status;
    switch (state) {
      case PeerConnectionState::Connected:
        status = kConnected;
        on_connected();
        break;
      case PeerConnectionState::Disconnected:
        status = kDisconnected;
        on_disconnected();
        break;
      case PeerConnectionState::Failed:
      case PeerConnectionState::Closed: {
        auto down = teardown();
        co_await std::move(down);
        break;
      }
      // Other states are only logged and leave the shared status as it was.
      default:
        break;
    }
  }

  void on_connected() {
    // An armed deadline marks this as a reconnect: media is still running and needs just a
    // keyframe and a new path report.
    if (deadline_) {
      clear_deadline();
      log("connection recovered");
      ctx_.shared->keyframe_wanted->store(true);
      start_path_report(true);
      return;
    }
    if (media_started_) return;
    auto pc = ctx_.pc.lock();
    // With the connection gone, media_started_ stays false, so a later connected state can still
    // start media.
    if (!pc) return;
    start_path_report(false);
    // Set even when there is no media hook, so a repeated connected state does not start a second
    // path report.
    media_started_ = true;
    if (ctx_.hooks.media) {
      MediaStart start{ctx_.shared, ctx_.video, ctx_.audio, ctx_.pc};
      media_ = TaskHandle::spawn(ctx_.executor, ctx_.hooks.media(std::move(start)));
    }
  }

  void on_disconnected() {
    // Held input is released right away rather than after the recovery window, since the viewer's
    // key-up events may not arrive.
    if (auto& input = ctx_.shared->input) (void)input->send_or_wake(input::command::ReleaseAll{});
    // A repeated disconnect does not extend the window: with reports at 0 s and 10 s, the deadline
    // stays at 15 s.
    if (deadline_) return;
    deadline_ = ctx_.clock->now() + kRecoveryWindow;
    const std::uint64_t generation = ++deadline_generation_;
    // The callback only queues an event and holds its own sender and generation, not this object,
    // so the deadline is handled in the run loop like any other event.
    timer_ = ctx_.clock->schedule(*deadline_, [tx = ctx_.deadline_events, generation]() mutable {
      tx.send(event::RecoveryDue{generation});
    });
  }

  // Can be called with nothing armed. The generation moves on each time, which makes any queued
  // RecoveryDue stale.
  void clear_deadline() {
    if (timer_) ctx_.clock->cancel(*timer_);
    timer_.reset();
    deadline_.reset();
    ++deadline_generation_;
  }

  void start_path_report(bool after_reconnect) {
    auto pc = ctx_.pc.lock();
    if (!pc) return;
    // Only one report is kept at a time; a reconnect replaces one still running.
    path_report_.abort();
    Task<void> task = ctx_.hooks.path_report
                          ? ctx_.hooks.path_report(ctx_.session_id, std::move(pc), after_reconnect)
                          : report_connection_path(ctx_.session_id, stats_of(std::move(pc)), after_reconnect,
                                                   *ctx_.clock);
    path_report_ = TaskHandle::spawn(ctx_.executor, std::move(task));
  }

  Task<void> teardown() {
    // The stop flag goes up before the first wait, so channel tasks can see it while the display
    // is being restored.
    ctx_.shared->stop->store(true);
    clear_deadline();
    {
      // This copy keeps the display alive for the job, and the job may refer to it because this
      // frame waits for the job to end.
      auto display = ctx_.shared->display;
      auto job = [&display] { restore_display_job(*display); };
      try {
        auto restore = run_blocking(std::move(job));
        co_await std::move(restore);
      } catch (...) {
        // A failed restore does not keep the session (the pool job cannot
        // be cancelled, so this is the job's own failure).
      }
    }
    // None of these sends waits, so a full command queue cannot hold up the teardown. The
    // generation is raised even if a send does not get through.
    if (auto& input = ctx_.shared->input) {
      (void)input->commands.try_send(input::command::ReleaseAndRefresh{});
      input->bump_generation();
      (void)input->commands.try_send(input::command::Wake{});
    }
    // The tasks are aborted before the session id goes out, so the receiver of the id is told only
    // after that.
    abort_all();
    std::string id = ctx_.session_id;
    auto send = ctx_.session_end.send(std::move(id));
    (void)co_await std::move(send);
    ended_ = true;
  }

  // Runs in the teardown and again in the destructor; a second call finds the channel list empty.
  void abort_all() {
    media_.abort();
    path_report_.abort();
    for (auto& t : channel_tasks_) t.abort();
    channel_tasks_.clear();
  }

  // --- candidates ---------------------------------------------------------------

  Task<void> on_local_candidate(protocol::IceCandidateInit candidate) {
    std::optional<ExtraCandidate> extra;
    if (ctx_.hints) extra = extra_candidate(*ctx_.hints, candidate.candidate);
    if (extra) log(fmt::format("announcing {} for {}", extra->announced.to_string(), extra->description));
    std::optional<protocol::IceCandidateInit> second;
    // Built before the candidate is moved into the first message, as it copies the mid, line index
    // and username fragment from it.
    if (extra)
      second = protocol::IceCandidateInit{extra->line, candidate.sdp_mid, candidate.sdp_m_line_index,
                                          candidate.username_fragment};
    protocol::SignalMessage first(protocol::signal::Ice{"host", ctx_.session_id, std::move(candidate)});
    // The gathered candidate goes first and the extra one follows it. A failed send is ignored.
    auto send = ctx_.signals.send(std::move(first));
    (void)co_await std::move(send);
    if (second) {
      protocol::SignalMessage more(protocol::signal::Ice{"host", ctx_.session_id, std::move(*second)});
      auto send_more = ctx_.signals.send(std::move(more));
      (void)co_await std::move(send_more);
    }
  }

  EventContext ctx_;
  bool ended_ = false;
  // Set exactly while the connection is lost, so it also tells a reconnect from a first connect.
  std::optional<Instant> deadline_;
  std::uint64_t deadline_generation_ = 0;
  std::optional<Clock::TimerId> timer_;
  TaskHandle media_;
  // Never reset, so media starts at most once in a session.
  bool media_started_ = false;
  TaskHandle path_report_;
  std::vector<TaskHandle> channel_tasks_;
};

}  // namespace

Task<void> drain_channel(std::shared_ptr<datachannel::DataChannel> channel, std::shared_ptr<SessionShared>) {
  for (;;) {
    auto e = co_await channel->next_event();
    if (closed_event(e)) co_return;
  }
}

ChannelTasks draining_channel_tasks() { return {drain_channel, drain_channel, drain_channel, drain_channel}; }

Task<void> run_events(EventContext ctx) {
  // The coroutine frame owns the task object, so destroying the frame early still runs the
  // destructor's clean-up.
  auto task = std::make_unique<EventTask>(std::move(ctx));
  co_await task->run();
}

Task<void> watch_task(std::shared_ptr<datachannel::DataChannel> channel, std::shared_ptr<VideoChannelSlot> slot,
                      std::shared_ptr<std::atomic<bool>> keyframe_wanted) {
  for (;;) {
    auto e = co_await channel->next_event();
    if (closed_event(e)) break;
  }
  {
    std::lock_guard lock(slot->lock);
    slot->channel.reset();
  }
  // The exchange reads and clears the flag in one step; a keyframe is requested only if video was
  // using this channel.
  if (slot->active.exchange(false)) keyframe_wanted->store(true);
}

}  // namespace qs::host::session
