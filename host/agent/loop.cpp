// The agent loop: one pass handles one ready source, chosen fairly; the
// status tick, the memory tick, the heartbeat timer and its results, and the
// shutdown watch are handled here, the viewer-facing sources in viewers.cpp.
#include <poll.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <csignal>
#include <random>

#include "base/epoch_time.h"
#include "base/log.h"
#include "host/agent/loop_state.h"
#include "host/account/removed.h"
#include "protocol/log_text.h"

namespace qs::host::agent::detail {
namespace {

using boost::system::error_code;
using namespace std::chrono_literals;

constexpr Duration kStatusPeriod = 2s;
constexpr Duration kMemoryPeriod = 60s;
// Caps the wait after a failed or rejected beat: an interval of 60 s is cut to 20 s, while one of
// 5 s stays 5 s.
constexpr Duration kRetryAtMost = 20s;
// A change in reachability brings the next beat forward only when the last one is at least this
// old, so a mapping that keeps changing cannot cause a beat on every 2 s tick.
constexpr Duration kEarlyBeatAfter = 10s;
constexpr Duration kWarnEvery = 600s;
constexpr Duration kStdinPoll = 100ms;
constexpr std::uint64_t kMiB = 1048576;

// Makes an awaited operation report failure through `ec` instead of throwing. It keeps a
// reference, so `ec` must live until the await has finished.
auto no_throw(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Takes one value at a time from `from` and hands it to the loop; the next
// one only after the loop has finished with it (an ack).
template <class T, class Wrap, class OnEnd>
Task<void> taker(Receiver<T> from, UnboundedSender<Event> events, Receiver<bool> acks, Wrap wrap, OnEnd on_end) {
  // With throwing off, a cancelled helper leaves through its own error checks and still reaches
  // the HelperDone at the end. stop_helpers counts those events and would otherwise wait forever.
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    error_code ec;
    auto value = co_await from.async_recv(no_throw(ec));
    if (ec) break;
    // An empty value means the queue has closed. The caller's `on_end` decides what the loop is
    // told, and no ack is awaited because nothing more will be taken.
    if (!value) {
      events.send(on_end());
      break;
    }
    events.send(wrap(std::move(*value)));
    // The loop has a single pending slot for this source, so taking a second value before the ack
    // could overwrite one that has not been handled.
    auto ack = co_await acks.async_recv(no_throw(ec));
    if (ec || !ack) break;
  }
  events.send(HelperDone{});
}

// Supervised: standard input's hang-up, error or a bad descriptor stops the
// agent; readable data alone does not.
Task<void> stdin_watch(Clock& clock, int fd, UnboundedSender<Event> events,
                       std::shared_ptr<std::atomic<bool>> stopping) {
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!stopping->load()) {
    pollfd p{fd, POLLIN, 0};
    // A zero timeout keeps poll from blocking the executor. The waiting is done by the sleep
    // below, so a hang-up is noticed after roughly 100 ms at the latest when the executor is free.
    const int n = ::poll(&p, 1, 0);
    // The system reports hang-up, error and a bad descriptor even though only POLLIN was asked
    // for. An interrupted call counts as no news and is repeated on the next round.
    if ((n < 0 && errno != EINTR) || (n > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)) {
      events.send(StopNow{});
      break;
    }
    error_code ec;
    co_await async_sleep_until(clock, clock.now() + kStdinPoll, no_throw(ec));
    if (ec) break;
  }
  events.send(HelperDone{});
}

// Waits for one signal only. stop_helpers ends it by cancelling the signal set, which sets `ec`,
// so a cancelled wait reports HelperDone without asking for a stop.
Task<void> sigint_watch(asio::signal_set& signals, UnboundedSender<Event> events) {
  error_code ec;
  co_await signals.async_wait(no_throw(ec));
  if (!ec) events.send(StopNow{});
  events.send(HelperDone{});
}

Task<void> stop_request_watch(Receiver<bool> requests, UnboundedSender<Event> events) {
  co_await asio::this_coro::throw_if_cancelled(false);
  error_code ec;
  auto v = co_await requests.async_recv(no_throw(ec));
  // Only a received value stops the agent, whatever its truth value; a closed queue or a cancelled
  // wait does not.
  if (!ec && v) events.send(StopNow{});
  events.send(HelperDone{});
}

// Runs detached and is not counted in `helpers_`, so it owns its input and its sender and touches
// no loop state. An exception also becomes a HeartbeatDone; without one `heartbeat_running` would
// stay true and no further beat would start.
Task<void> heartbeat_task(std::function<Task<Result<account::HeartbeatResponse>>(HeartbeatInput)> beat,
                          HeartbeatInput input, UnboundedSender<Event> events) {
  try {
    auto call = beat(std::move(input));  // apart from its co_await: see base/async.h
    auto outcome = co_await std::move(call);
    events.send(HeartbeatDone{std::move(outcome), {}});
  } catch (const std::exception& e) {
    events.send(HeartbeatDone{std::nullopt, e.what()});
  }
}

// Works on copies, so the callers keep their check times. Two values that differ only in
// `checked_at_ms`, say 1000 and 3000, count as the same.
bool differs_beyond_check_time(local::reachability::Reachability a, local::reachability::Reachability b) {
  a.checked_at_ms = b.checked_at_ms = 0;
  return a != b;
}

// Helpers and timers only send events; absorb parks them in the pending slots, pick chooses a
// ready source and handle does the work. Handlers are awaited one at a time, so they never overlap
// each other, though other tasks may run while one is suspended.
class Loop {
 public:
  Loop(AgentState& state, asio::any_io_executor executor) : s_(state), ex_(std::move(executor)) {
    auto [tx, rx] = unbounded_channel<Event>();
    events_tx_ = std::move(tx);
    events_ = std::move(rx);
    if (s_.options.random) {
      random_ = s_.options.random;
    } else {
      // The engine sits behind a shared pointer so that copies of the function advance one common
      // sequence.
      auto engine = std::make_shared<std::minstd_rand>(std::random_device{}());
      random_ = [engine] { return static_cast<std::uint32_t>((*engine)()); };
    }
  }

  Task<Result<void>> run(Receiver<protocol::SignalMessage> session_signals, Receiver<std::string> session_ends) {
    start_helpers(std::move(session_signals), std::move(session_ends));
    Ending ending;
    while (!ending) {
      while (auto ev = events_.try_recv()) absorb(std::move(*ev));
      const auto source = pick();
      if (!source) {
        // Nothing is pending here, so only an event or one of three deadlines can make a source
        // ready. With the status tick due at 102 s, the heartbeat at 115 s and the memory tick at
        // 160 s, the alarm is set for 102 s.
        const Instant wake_at = std::min({s_.next_status_tick, s_.next_memory_tick, s_.heartbeat_deadline});
        UnboundedSender<Event> alarm_tx = events_tx_;
        // The alarm posts into the same queue as the helpers, so a single receive waits for both.
        const auto alarm = s_.clock.schedule(wake_at, [alarm_tx]() mutable { alarm_tx.send(Wake{}); });
        auto ev = co_await events_.recv();
        // If an event came first the alarm is no longer needed. A Wake already queued does no
        // harm: absorb ignores it and the loop just looks again.
        s_.clock.cancel(alarm);
        if (ev) absorb(std::move(*ev));
        continue;
      }
      ending = co_await handle(*source);
      if (ending) break;
      // Handling a source may have connected or ended a viewer; writing now spares readers of the
      // status the wait for the next tick.
      const std::uint32_t viewers = viewers_now(s_);
      if (viewers != s_.status.viewers) {
        s_.status.viewers = viewers;
        co_await s_.options.write_status(s_.status);
      }
    }
    co_await stop_helpers();
    co_return std::move(*ending);
  }

 private:
  template <class T, class Wrap, class OnEnd>
  Sender<bool> spawn_taker(Receiver<T> from, Wrap wrap, OnEnd on_end) {
    // One place is enough, because a taker has at most one value outstanding and so at most one
    // ack on its way.
    auto [ack_tx, ack_rx] = channel<bool>(1);
    spawn_helper(taker(std::move(from), events_tx_, std::move(ack_rx), std::move(wrap), std::move(on_end)));
    return std::move(ack_tx);
  }

  void spawn_helper(Task<void> task) {
    // Each signal has its own heap allocation because its slot points back to it; growing the
    // vector must not move it while a helper is running.
    stops_.push_back(std::make_unique<asio::cancellation_signal>());
    ++helpers_;
    asio::co_spawn(ex_, std::move(task), asio::bind_cancellation_slot(stops_.back()->slot(), asio::detached));
  }

  void start_helpers(Receiver<protocol::SignalMessage> session_signals, Receiver<std::string> session_ends) {
    signal_ack_ = spawn_taker(
        std::move(session_signals), [](protocol::SignalMessage m) { return Event(SessionSignal{std::move(m)}); },
        [] { return Event(Wake{}); });
    end_ack_ = spawn_taker(
        std::move(session_ends), [](std::string id) { return Event(SessionEnded{std::move(id)}); },
        [] { return Event(Wake{}); });
    // This moves the incoming queue out of the state, so `signaling` must be set and the helpers
    // can be started only once. Unlike the session queues, its end is passed on as an event, for
    // on_incoming to judge.
    incoming_ack_ = spawn_taker(
        std::move(s_.signaling->incoming),
        [](protocol::JsonValue v) { return Event(IncomingSignal{std::move(v)}); },
        [] { return Event(IncomingSignal{std::nullopt}); });
    if (s_.options.watch_sigint) {
      sigint_.emplace(ex_, SIGINT);
      // Counted by hand because this helper is stopped through the signal set and has no entry in
      // `stops_`.
      ++helpers_;
      asio::co_spawn(ex_, sigint_watch(*sigint_, events_tx_), asio::detached);
    }
    if (s_.supervised) spawn_helper(stdin_watch(s_.clock, s_.options.stdin_fd, events_tx_, stopping_));
    if (s_.options.stop_requests) spawn_helper(stop_request_watch(std::move(*s_.options.stop_requests), events_tx_));
  }

  // Stops every helper and waits until each has ended, so none outlives the
  // state it reads.
  Task<void> stop_helpers() {
    // A helper that was about to resume when the signal went out sees the flag.
    stopping_->store(true);
    for (auto& stop : stops_) stop->emit(asio::cancellation_type::terminal);
    if (sigint_) {
      error_code ignored;
      sigint_->cancel(ignored);
    }
    // A taker that was just resuming with a value when it was cancelled would go on to wait for an
    // ack. Dropping the sending ends lets that wait end too.
    signal_ack_.reset();
    end_ack_.reset();
    incoming_ack_.reset();
    // Helpers that finished earlier were already subtracted in absorb. Any other event arriving
    // now, including a heartbeat result, is discarded.
    while (helpers_ > 0) {
      auto ev = co_await events_.recv();
      if (!ev) break;
      if (std::holds_alternative<HelperDone>(*ev)) --helpers_;
    }
  }

  // Stores events without acting on them, so draining the queue cannot starve the timers.
  // Overwriting a slot loses nothing: takers wait for their ack, and only one heartbeat runs at a
  // time.
  void absorb(Event ev) {
    std::visit(
        [this](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, SessionSignal>) {
            pending_signal_ = std::move(e.message);
          } else if constexpr (std::is_same_v<T, SessionEnded>) {
            pending_end_ = std::move(e.session_id);
          } else if constexpr (std::is_same_v<T, IncomingSignal>) {
            pending_incoming_ = std::move(e);
          } else if constexpr (std::is_same_v<T, HeartbeatDone>) {
            pending_heartbeat_ = std::move(e);
          } else if constexpr (std::is_same_v<T, StopNow>) {
            stop_ = true;
          } else if constexpr (std::is_same_v<T, HelperDone>) {
            --helpers_;
          }
        },
        ev);
  }

  bool ready(Source source) const {
    const Instant now = s_.clock.now();
    switch (source) {
      case kStatusTick: return now >= s_.next_status_tick;
      case kMemoryTick: return now >= s_.next_memory_tick;
      case kHeartbeatTimer: return now >= s_.heartbeat_deadline;
      case kHeartbeatTasks: return pending_heartbeat_.has_value();
      case kSessionSignals: return pending_signal_.has_value();
      case kSessionEnds: return pending_end_.has_value();
      case kIncoming: return pending_incoming_.has_value();
      case kShutdown: return stop_;
      case kSourceCount: break;
    }
    return false;
  }

  std::optional<Source> pick() {
    // The random start keeps a source that is always ready from shutting out the rest. A draw of
    // 14 gives 14 % 8 = 6, so the order is kIncoming, kShutdown, then kStatusTick and onwards.
    const std::size_t first = random_() % kSourceCount;
    for (std::size_t i = 0; i < kSourceCount; ++i) {
      const auto source = static_cast<Source>((first + i) % kSourceCount);
      if (ready(source)) return source;
    }
    return std::nullopt;
  }

  // An empty Ending lets the loop continue; one with a value stops it, whether that value is
  // success or failure.
  Task<Ending> handle(Source source) {
    switch (source) {
      case kStatusTick:
        co_await status_tick();
        break;
      case kMemoryTick:
        co_return co_await memory_tick();
      case kHeartbeatTimer:
        heartbeat_timer();
        break;
      case kHeartbeatTasks: {
        HeartbeatDone done = std::move(*pending_heartbeat_);
        pending_heartbeat_.reset();
        auto step = heartbeat_done(std::move(done));
        co_return co_await std::move(step);
      }
      case kSessionSignals: {
        protocol::SignalMessage message = std::move(*pending_signal_);
        pending_signal_.reset();
        auto step = on_session_signal(s_, std::move(message));
        co_await std::move(step);
        // The ack follows the handler's completion, which keeps messages of this queue in order
        // and holds back the next one until now.
        signal_ack_.try_send(true);
        break;
      }
      case kSessionEnds: {
        std::string id = std::move(*pending_end_);
        pending_end_.reset();
        auto step = on_session_end(s_, std::move(id));
        co_await std::move(step);
        end_ack_.try_send(true);
        break;
      }
      case kIncoming: {
        IncomingSignal signal = std::move(*pending_incoming_);
        pending_incoming_.reset();
        auto step = on_incoming(s_, std::move(signal));
        auto ending = co_await std::move(step);
        incoming_ack_.try_send(true);
        co_return ending;
      }
      case kShutdown:
        co_return co_await shutdown();
      case kSourceCount:
        break;
    }
    co_return Ending();
  }

  // --- status tick ---------------------------------------------------------

  Task<void> status_tick() {
    // Ticks missed while the loop was busy come back to back.
    s_.next_status_tick += kStatusPeriod;
    s_.status.viewers = viewers_now(s_);
    s_.status.signaling_ready = s_.signaling->ready->load();
    s_.status.reachability = s_.options.neighbours.port_mapping->current();
    co_await s_.options.write_status(s_.status);
    const Instant now = s_.clock.now();
    // While a beat is running the change is left for a later tick: heartbeat_timer would only push
    // the deadline on by a full interval and return. With the last beat at 100 s and a change at
    // 104 s, the early beat comes with the first tick at or after 110 s.
    if (!s_.heartbeat_running && s_.last_heartbeat &&
        differs_beyond_check_time(s_.status.reachability, s_.last_heartbeat->reachability) &&
        now - s_.last_heartbeat->at >= kEarlyBeatAfter) {
      s_.heartbeat_deadline = now;
    }
  }

  // --- memory tick ---------------------------------------------------------

  Task<Ending> memory_tick() {
    const Instant now = s_.clock.now();
    // After a late tick the next one comes a full period later.
    s_.next_memory_tick = std::max(now, s_.next_memory_tick) + kMemoryPeriod;
    const auto footprint = co_await s_.options.footprint();
    // Without a reading this check is skipped; the next one is already scheduled.
    if (!footprint) co_return Ending();
    const bool in_session = viewers_now(s_) == 1;
    s_.memory_peak = std::max(s_.memory_peak, *footprint);
    const auto& t = s_.options.thresholds;
    // With the default thresholds, 3,000 MB restarts an idle host but only warns during a session,
    // while 4,096 MB restarts it in both cases.
    if (*footprint >= t.session_limit || (!in_session && *footprint >= t.limit)) {
      const std::uint64_t limit = in_session ? t.session_limit : t.limit;
      QS_ERROR(kTarget, "host memory {} MB is above its {} MB limit; restarting to free it", *footprint / kMiB,
               limit / kMiB);
      // The viewer's bye and the status write must come before `restart_host`, which may end the
      // process. If it returns, the loop ends with a failure instead.
      co_await end_current_session(s_, true);
      co_await clear_viewers(s_);
      s_.options.restart_host();
      co_return Ending(fail(std::string(kRestartedText)));
    }
    if (*footprint >= t.warn) {
      // The first high reading warns at once; later ones stay silent until 600 s have passed since
      // the last warning.
      if (s_.last_memory_warning && s_.clock.now() - *s_.last_memory_warning < kWarnEvery) co_return Ending();
      s_.last_memory_warning = s_.clock.now();
      QS_WARN(memory::kTarget, "host memory is high: {} MB (peak {} MB){}", *footprint / kMiB, s_.memory_peak / kMiB,
              in_session ? ", during a session" : "");
    }
    co_return Ending();
  }

  // --- heartbeat -------------------------------------------------------------

  void heartbeat_timer() {
    const Instant now = s_.clock.now();
    // The deadline moves even when a beat is still running; otherwise the timer would stay ready
    // and the loop would spin on it.
    s_.heartbeat_deadline = now + s_.heartbeat_interval;
    if (s_.heartbeat_running) return;
    const auto reach = s_.options.neighbours.port_mapping->current();
    // Records what this beat carries and when it started, which is what status_tick compares
    // against, whether or not the beat succeeds.
    s_.last_heartbeat = LastHeartbeat{now, reach};
    s_.heartbeat_running = true;
    HeartbeatInput input{s_.service_client, s_.pairing, reach, s_.account_wanted};
    asio::co_spawn(ex_, heartbeat_task(s_.options.heartbeat, std::move(input), events_tx_), asio::detached);
  }

  Task<Ending> heartbeat_done(HeartbeatDone done) {
    s_.heartbeat_running = false;
    const Instant now = s_.clock.now();
    // A task that ended without a result is turned into an ordinary failure, so it takes the same
    // retry path.
    if (!done.outcome) done.outcome.emplace(fail(Error("heartbeat task stopped", Error(done.how_it_ended))));
    auto& outcome = *done.outcome;
    if (!outcome) {
      const Error& error = outcome.error();
      if (account::holds_removed(error)) {
        auto step = removal(error);
        co_return co_await std::move(step);
      }
      s_.status.last_error = "Account status could not be updated: " + error.text();
      QS_WARN(kTarget, "heartbeat failed: {}", protocol::escape_for_log(error.to_string()));
      s_.heartbeat_deadline = now + std::min<Duration>(s_.heartbeat_interval, kRetryAtMost);
      co_return Ending();
    }
    const account::HeartbeatResponse& reply = *outcome;
    if (!reply.ok) {
      QS_WARN(kTarget, "heartbeat rejected");
      s_.heartbeat_deadline = now + std::min<Duration>(s_.heartbeat_interval, kRetryAtMost);
      co_return Ending();
    }
    s_.status.last_heartbeat_ms = wall_ms(s_.clock);
    s_.status.last_error.reset();
    if (auto email = account::account_email_to_save(reply, s_.account_email)) {
      auto save = s_.options.save_account_email(s_.pairing.device_id, *email);
      auto saved = co_await std::move(save);
      // The address is remembered only once it is saved. If none was known before, a failed save
      // leaves `account_wanted` true and the next beat asks again.
      if (saved)
        s_.account_email = std::move(*email);
      else
        QS_WARN(kTarget, "could not save the account for the app: {}",
                protocol::escape_for_log(saved.error().to_string()));
    }
    s_.account_wanted = !s_.account_email.has_value();
    s_.heartbeat_interval = account::next_beat_after(reply);
    // Reads the clock again because saving the account may have taken time since `now`.
    s_.heartbeat_deadline = s_.clock.now() + s_.heartbeat_interval;
    co_return Ending();
  }

  // Removal is final, so the loop ends with the error instead of retrying. The status is written
  // last, when the session and the port mapping are already gone.
  Task<Ending> removal(Error error) {
    QS_ERROR(kTarget, "{}", protocol::escape_for_log(error.text()));
    co_await end_current_session(s_, false);
    co_await s_.options.neighbours.port_mapping->unmap();
    s_.status.viewers = 0;
    s_.status.signaling_ready = false;
    s_.status.removed = true;
    co_await s_.options.write_status(s_.status);
    co_return Ending(fail(std::move(error)));
  }

  // --- shutdown --------------------------------------------------------------

  Task<Ending> shutdown() {
    QS_INFO(kTarget, "shutting down");
    // Input is handed over before the session is closed, with true marking the end of the run.
    co_await s_.input->hand_over(true);
    co_await end_current_session(s_, false);
    co_await s_.options.neighbours.port_mapping->unmap();
    co_await clear_viewers(s_);
    // This holds a successful result and so ends the loop, unlike the empty `Ending()` that lets
    // it go on.
    co_return Ending(Result<void>());
  }

  AgentState& s_;
  asio::any_io_executor ex_;
  UnboundedSender<Event> events_tx_;
  Receiver<Event> events_;
  std::function<std::uint32_t()> random_;
  std::vector<std::unique_ptr<asio::cancellation_signal>> stops_;
  std::optional<asio::signal_set> sigint_;
  // Helpers started that have not yet been counted as done; stop_helpers waits for zero.
  int helpers_ = 0;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  Sender<bool> signal_ack_, end_ack_, incoming_ack_;

  std::optional<protocol::SignalMessage> pending_signal_;
  std::optional<std::string> pending_end_;
  std::optional<IncomingSignal> pending_incoming_;
  std::optional<HeartbeatDone> pending_heartbeat_;
  bool stop_ = false;
};

}  // namespace

Task<Result<void>> agent_loop(AgentState& state, Receiver<protocol::SignalMessage> session_signals,
                              Receiver<std::string> session_ends) {
  auto executor = co_await asio::this_coro::executor;
  // The loop object lives in this coroutine's frame, and run returns only after its helpers have
  // ended, so their references stay valid.
  Loop loop(state, executor);
  auto body = loop.run(std::move(session_signals), std::move(session_ends));
  co_return co_await std::move(body);
}

}  // namespace qs::host::agent::detail
