// The supervisor's loop: its sources filed from the one queue, the rotating
// choice among the ten, and one handler per source.
#include "viewer/session/supervisor.h"

#include <algorithm>
#include <deque>
#include <random>
#include <utility>

#include "base/log.h"
#include "base/task_handle.h"
#include "base/task_set.h"
#include "protocol/log_text.h"

namespace qs::viewer::session {

namespace {

constexpr std::string_view kTarget = "quillstone_client::session";

// The ten sources, in the order the rotation counts them.
enum SourceIndex : std::size_t {
  // These values serve both `ready` and `serve`, and `kSourceCount` is the modulus of the
  // rotation, so a new source goes before it and needs a case in both functions.
  SourcePathTick,
  SourceTransfer,
  SourceAnswerDeadline,
  SourceRecoveryDeadline,
  SourceReopen,
  SourceResend,
  SourceClose,
  SourceInputFailure,
  SourceSignal,
  SourcePcEvent,
  kSourceCount
};

// What the queue carries.
struct SnapshotIn {
  TransferSnapshot snapshot;
};
struct CloseIn {};
struct InputFailureIn {
  std::optional<std::string> text;  // none: the channel ended
};
struct SignalIn {
  // Compared with `signal_generation_` when the item is filed; a mismatch drops the item.
  std::uint64_t generation = 0;                    // which signalling channel
  std::optional<protocol::SignalMessage> message;  // none: the channel ended
};
struct PcEventIn {
  std::optional<PcEvent> event;  // none: the events ended
};
struct ReopenIn {
  std::uint64_t attempt = 0;
  Result<Signaling> result;
};
// Carries no deadline: it only gets `run` out of its wait, and `ready` then decides from the clock
// what is due.
struct WakeIn {};
using Item = std::variant<SnapshotIn, CloseIn, InputFailureIn, SignalIn, PcEventIn, ReopenIn, WakeIn>;

// Stops when the snapshots end or the queue no longer takes items. It files no end marker, so the
// end of the snapshots does not end the session.
Task<void> pump_transfers(std::shared_ptr<Transfers> transfers, UnboundedSender<Item> to) {
  for (;;) {
    std::optional<TransferSnapshot> snapshot = co_await transfers->next();
    if (!snapshot || !to.send(Item(SnapshotIn{std::move(*snapshot)}))) co_return;
  }
}

Task<void> wake_at(Clock& clock, Instant deadline, UnboundedSender<Item> to) {
  co_await async_sleep_until(clock, deadline);
  to.send(Item(WakeIn{}));
}

// `open` and `attempt` are taken by value so that they live in this coroutine's frame for as long
// as the opening is awaited.
Task<void> open_again(OpenSignaling open, Session session, std::uint64_t attempt, UnboundedSender<Item> to) {
  auto opening = open(std::move(session));
  Result<Signaling> result = co_await std::move(opening);
  to.send(Item(ReopenIn{attempt, std::move(result)}));
}

// Reports the time-out as a failed result under the same attempt number, so `file` weighs it
// against the real result and `reopen_result` needs no separate time-out path.
Task<void> reopen_timeout(Clock& clock, Instant deadline, std::uint64_t attempt, UnboundedSender<Item> to) {
  co_await async_sleep_until(clock, deadline);
  to.send(Item(ReopenIn{attempt, fail("timed out")}));
}

class Supervisor {
 public:
  // Members initialise in declaration order: `clock_` refers into `in_`, and `started_` reads
  // `clock_`, so these three must stay declared in that order. `next_tick_` starts at `started_`,
  // which makes the first path tick due as soon as the session is connected.
  Supervisor(SupervisorInputs in, asio::any_io_executor ex)
      : in_(std::move(in)), ex_(std::move(ex)), clock_(*in_.clock), started_(clock_.now()), next_tick_(started_) {
    std::uint64_t seed = in_.seed;
    if (seed == 0) seed = std::random_device{}();
    // Maps any seed into 1..2147483646, the valid non-zero states of this generator; a seed of
    // 2147483646, for example, becomes 0 + 1 = 1.
    random_.seed(static_cast<std::minstd_rand::result_type>(seed % 2147483646u + 1));
    can_reopen_ = in_.signaling.session.has_value();
    auto [tx, rx] = unbounded_channel<Item>();
    // The supervisor keeps a sender of its own because wake-ups, reopen attempts and new
    // signalling pumps are spawned with copies of it throughout the session.
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }

  Task<void> run();

 private:
  void start_sources();
  void watch_signaling();
  void file(Item item);
  bool ready(std::size_t source, Instant now) const;
  std::optional<Instant> next_deadline() const;
  void arm_wake();
  // Each returns the reason when the session ends.
  Task<std::optional<std::string>> serve(std::size_t source, Instant now);
  Task<std::optional<std::string>> path_tick(Instant now);
  std::optional<std::string> recovery_deadline(Instant now);
  Task<std::optional<std::string>> reopen_result(Instant now);
  Task<std::optional<std::string>> ice_restart(Instant now);
  void resend();
  Task<std::optional<std::string>> signal_message(std::optional<protocol::SignalMessage> message, Instant now);
  Task<std::optional<std::string>> answer(const protocol::signal::Answer& answer);
  Task<std::optional<std::string>> pc_event(std::optional<PcEvent> event, Instant now);
  std::optional<std::string> state_change(peer::PeerConnectionState state, Instant now);
  void track(std::shared_ptr<peer::TrackRemote> track);
  Task<void> add_queued_candidates();
  void start_reopen(Instant now);
  void send(protocol::SignalMessage message);
  Task<void> end(std::string reason);

  SupervisorInputs in_;
  asio::any_io_executor ex_;
  Clock& clock_;
  const Instant started_;
  std::minstd_rand random_;
  UnboundedSender<Item> tx_;
  Receiver<Item> rx_;

  // The sources' pumps and the wake-up at the next deadline.
  TaskHandle transfers_pump_, close_pump_, input_pump_, signal_pump_, pc_pump_, wake_;
  // The deadline that `wake_` sleeps towards; empty once a wake-up has been filed.
  std::optional<Instant> wake_armed_;

  // What the queue brought, per source, until it is served.
  std::deque<TransferSnapshot> snapshots_;
  bool close_requested_ = false;
  // An empty entry marks the end of the channel. It waits in line like the others, so failures
  // filed before it are served first.
  std::deque<std::optional<std::string>> input_failures_;
  std::deque<std::optional<protocol::SignalMessage>> signals_;
  std::deque<std::optional<PcEvent>> pc_events_;

  bool answered_ = false;
  // Set at the first connection and not cleared when the path is lost, so the answer deadline
  // cannot come back and the path tick goes on during a recovery.
  bool connected_ = false;
  bool signaling_open_ = true;
  bool can_reopen_ = false;
  std::uint64_t signal_generation_ = 0;
  // Counts the repeats sent, and is also the index of the next entry in `kResendSchedule`.
  std::size_t resends_ = 0;
  // Fills before the first answer and again while a restart offer is unanswered.
  std::vector<protocol::IceCandidateInit> candidate_queue_;
  // Held from the making of a restart offer until an answer comes. While it is set, remote
  // candidates are queued, the offer can be repeated, and a reopened channel sends it again
  // instead of making a new one.
  std::optional<protocol::SignalMessage> restart_offer_;
  Recovery recovery_;
  std::optional<PathInfo> last_path_;
  Instant next_tick_;

  // The running attempt to open signalling again and its time-out.
  std::uint64_t reopen_attempt_ = 0;
  bool reopen_running_ = false;
  TaskHandle reopen_, reopen_timer_;
  std::optional<Result<Signaling>> reopened_;
};

Task<void> Supervisor::run() {
  start_sources();
  std::optional<std::string> reason;
  while (!reason) {
    while (auto item = rx_.try_recv()) file(std::move(*item));
    // Read once per round, after the queue is drained, so that all ten sources are judged against
    // the same instant.
    const Instant now = clock_.now();
    // One draw per round picks where the scan starts: with 7, the order is 7, 8, 9, 0 and so on to
    // 6. At most one source is served before the queue is drained again.
    const std::size_t first = random_() % kSourceCount;
    bool served = false;
    for (std::size_t i = 0; i < kSourceCount && !served; ++i) {
      const std::size_t source = (first + i) % kSourceCount;
      if (!ready(source, now)) continue;
      served = true;
      reason = co_await serve(source, now);
    }
    if (served) continue;
    // Reached only when nothing was ready. The wake-up must be armed before the wait below, or a
    // deadline would pass unnoticed until some other item arrived.
    arm_wake();
    std::optional<Item> item = co_await rx_.recv();
    if (item) file(std::move(*item));
  }
  auto ending = end(std::move(*reason));
  co_await std::move(ending);
}

void Supervisor::start_sources() {
  if (in_.transfers) transfers_pump_ = TaskHandle::spawn(ex_, pump_transfers(in_.transfers, tx_));
  // A request and the end of the channel file the same item, so a controller that goes away closes
  // the session too.
  auto close_request = [](std::monostate) { return Item(CloseIn{}); };
  auto close_end = [] { return Item(CloseIn{}); };
  close_pump_ = TaskHandle::spawn(ex_, pump(std::move(in_.close_signal), tx_, close_request, close_end));
  auto input_failed = [](std::string text) { return Item(InputFailureIn{std::move(text)}); };
  // The end of this channel also ends the session, with `kInputStopped` as the reason since there
  // is no text.
  auto input_end = [] { return Item(InputFailureIn{}); };
  input_pump_ = TaskHandle::spawn(ex_, pump(std::move(in_.input_failures), tx_, input_failed, input_end));
  auto pc_in = [](PcEvent e) { return Item(PcEventIn{std::move(e)}); };
  auto pc_end = [] { return Item(PcEventIn{}); };
  pc_pump_ = TaskHandle::spawn(ex_, pump(std::move(in_.pc_events), tx_, pc_in, pc_end));
  watch_signaling();
}

// Pumps the current signalling channel's messages, marked with its
// generation so that what an older channel still delivers is told apart.
void Supervisor::watch_signaling() {
  // Raising the number disowns items of the old channel that are still in the queue, and clearing
  // `signals_` drops those already filed. Without both, the end marker of channel 1 could be taken
  // for the end of channel 2.
  const std::uint64_t generation = ++signal_generation_;
  signals_.clear();
  signal_pump_ = TaskHandle::spawn(
      ex_, pump(std::move(in_.signaling.incoming), tx_,
                [generation](protocol::SignalMessage m) { return Item(SignalIn{generation, std::move(m)}); },
                [generation] { return Item(SignalIn{generation, std::nullopt}); }));
}

void Supervisor::file(Item item) {
  std::visit(
      [this](auto&& in) {
        using T = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<T, SnapshotIn>) {
          snapshots_.push_back(std::move(in.snapshot));
        } else if constexpr (std::is_same_v<T, CloseIn>) {
          close_requested_ = true;
        } else if constexpr (std::is_same_v<T, InputFailureIn>) {
          input_failures_.push_back(std::move(in.text));
        } else if constexpr (std::is_same_v<T, SignalIn>) {
          if (in.generation == signal_generation_) signals_.push_back(std::move(in.message));
        } else if constexpr (std::is_same_v<T, PcEventIn>) {
          pc_events_.push_back(std::move(in.event));
        } else if constexpr (std::is_same_v<T, ReopenIn>) {
          // The first result of the running attempt counts: the opened
          // channel or the time-out, whichever came first.
          if (reopen_running_ && in.attempt == reopen_attempt_ && !reopened_) reopened_.emplace(std::move(in.result));
        } else {
          wake_armed_.reset();
        }
      },
      std::move(item));
}

// Has no side effects. Each condition that depends on time needs its counterpart in
// `next_deadline`, or the loop could sleep past it.
bool Supervisor::ready(std::size_t source, Instant now) const {
  switch (source) {
    case SourcePathTick:
      return connected_ && now >= next_tick_;
    case SourceTransfer:
      return !snapshots_.empty();
    case SourceAnswerDeadline:
      return !connected_ && now >= started_ + kAnswerWait;
    case SourceRecoveryDeadline: {
      const auto due = recovery_.deadline();
      return due && now >= *due;
    }
    case SourceReopen:
      return reopen_running_ && reopened_.has_value();
    case SourceResend:
      // The size check must come before the indexing. With the first sending at 0 s, the repeats
      // fall due at 2, 4, 6 and 8 s; a loop held up until 5 s sends the first two in separate
      // rounds, one after the other.
      return !answered_ && resends_ < kResendSchedule.size() && now >= in_.first_sent + kResendSchedule[resends_];
    case SourceClose:
      return close_requested_;
    case SourceInputFailure:
      return !input_failures_.empty();
    case SourceSignal:
      return signaling_open_ && !signals_.empty();
    case SourcePcEvent:
      return !pc_events_.empty();
    default:
      return false;
  }
}

std::optional<Instant> Supervisor::next_deadline() const {
  std::optional<Instant> next;
  auto consider = [&next](Instant t) { next = next ? std::min(*next, t) : t; };
  if (connected_) consider(next_tick_);
  if (!connected_) consider(started_ + kAnswerWait);
  if (auto due = recovery_.deadline()) consider(*due);
  if (!answered_ && resends_ < kResendSchedule.size()) consider(in_.first_sent + kResendSchedule[resends_]);
  return next;
}

void Supervisor::arm_wake() {
  const std::optional<Instant> next = next_deadline();
  // Items often arrive without moving the next deadline; the sleep already running is then kept
  // instead of being spawned anew for each of them.
  if (next == wake_armed_) return;
  wake_armed_ = next;
  wake_ = next ? TaskHandle::spawn(ex_, wake_at(clock_, *next, tx_)) : TaskHandle();
}

// Serving must leave the source no longer ready, by taking an entry off, moving a deadline or
// ending the session; otherwise the loop would keep choosing it and never wait.
Task<std::optional<std::string>> Supervisor::serve(std::size_t source, Instant now) {
  switch (source) {
    case SourcePathTick:
      co_return co_await path_tick(now);
    case SourceTransfer: {
      auto snapshot = std::make_shared<const TransferSnapshot>(std::move(snapshots_.front()));
      snapshots_.pop_front();
      in_.sink->status(Status::Transfer{std::move(snapshot)});
      co_return std::nullopt;
    }
    case SourceAnswerDeadline:
      co_return std::string(end_text::kNoAnswer);
    case SourceRecoveryDeadline:
      co_return recovery_deadline(now);
    case SourceReopen:
      co_return co_await reopen_result(now);
    case SourceResend:
      resend();
      co_return std::nullopt;
    case SourceClose:
      co_return std::string(end_text::kClosed);
    case SourceInputFailure: {
      std::optional<std::string> text = std::move(input_failures_.front());
      input_failures_.pop_front();
      co_return text ? std::move(*text) : std::string(end_text::kInputStopped);
    }
    case SourceSignal: {
      std::optional<protocol::SignalMessage> message = std::move(signals_.front());
      signals_.pop_front();
      auto handling = signal_message(std::move(message), now);
      co_return co_await std::move(handling);
    }
    case SourcePcEvent: {
      std::optional<PcEvent> event = std::move(pc_events_.front());
      pc_events_.pop_front();
      auto handling = pc_event(std::move(event), now);
      co_return co_await std::move(handling);
    }
    default:
      co_return std::nullopt;
  }
}

// 1. The selected path, reported when it changed.
Task<std::optional<std::string>> Supervisor::path_tick(Instant now) {
  // Advancing from the planned instant keeps the ticks on their grid: one due at 5.0 s and served
  // at 5.3 s is followed by 6.0 s. After a long gap, such as connecting 3.4 s after the start, 0 +
  // 1 s is already past and the next tick is at 4.4 s.
  next_tick_ += kPathTick;
  if (next_tick_ <= now) next_tick_ = now + kPathTick;  // behind: skip what was missed
  const peer::StatsReport report = co_await in_.peer->get_stats();
  static const std::vector<RelayLabel> kNoLabels;
  std::optional<PathInfo> path = selected_path(report, in_.relay_labels ? *in_.relay_labels : kNoLabels);
  // `last_path_` stays as it is when no path is selected, so the same path coming back is not
  // reported a second time.
  if (!path || path == last_path_) co_return std::nullopt;
  QS_INFO(kTarget, "{} connection ({} to {}, {})", path->relayed ? "relayed (no direct path)" : "direct",
          path->local.kind, path->remote.kind, path->local.protocol);
  last_path_ = path;
  in_.sink->status(Status::Path{std::move(*path)});
  co_return std::nullopt;
}

// 4. The recovery's give-up instant, the next restart offer, or the end of
// the grace.
std::optional<std::string> Supervisor::recovery_deadline(Instant now) {
  if (!recovery_.running()) return std::nullopt;
  // Checked before the phases, so the limit wins over any retry. For a loss at 0 s, signalling
  // opens at 5 s and times out at 10 s, opens again at 12 s and times out at 17 s; the next try
  // would be at 19 s, but the session ends at 18 s.
  if (now >= recovery_.lost_at + kRecoveryLimit) {
    recovery_.clear();
    return std::string(end_text::kNoPath);
  }
  // `at` depends on the phase: in `Restarting` it is when the offer last went out, in `Grace` it
  // is the instant to act.
  if (recovery_.phase == Recovery::Phase::Restarting && now >= recovery_.at + kRestartRepeat) {
    recovery_.at = now;
    if (restart_offer_) {
      QS_DEBUG(kTarget, "no answer to the ICE restart yet: the offer again");
      send(*restart_offer_);
    }
  } else if (recovery_.phase == Recovery::Phase::Grace && now >= recovery_.at) {
    recovery_.phase = Recovery::Phase::Reopening;
    QS_INFO(kTarget, "no path to the host for a while: opening signaling again for an ICE restart");
    if (can_reopen_) start_reopen(now);
  }
  return std::nullopt;
}

void Supervisor::start_reopen(Instant now) {
  // The new number is set before the spawns, so a late result of an earlier attempt no longer
  // matches in `file`.
  ++reopen_attempt_;
  reopen_running_ = true;
  reopened_.reset();
  if (!in_.open_signaling) in_.open_signaling = [](Session session) { return signal::open(std::move(session)); };
  // Needs `in_.signaling.session` to be filled. `can_reopen_` vouches for that at the start, and
  // `reopen_result` keeps it so after each new channel.
  reopen_ = TaskHandle::spawn(ex_, open_again(in_.open_signaling, *in_.signaling.session, reopen_attempt_, tx_));
  reopen_timer_ = TaskHandle::spawn(ex_, reopen_timeout(clock_, now + kReopenTimeout, reopen_attempt_, tx_));
}

// 5. Signalling opened again, or not.
Task<std::optional<std::string>> Supervisor::reopen_result(Instant now) {
  Result<Signaling> result = std::move(*reopened_);
  // With the attempt marked as over, `file` ignores the loser of the race between opening and
  // time-out if it is still in the queue.
  reopened_.reset();
  reopen_running_ = false;
  reopen_ = TaskHandle();
  reopen_timer_ = TaskHandle();
  if (!result) {
    QS_INFO(kTarget, "signaling for the ICE restart did not open: {}", result.error().to_string());
    // The path may have come back while signalling was opening, which clears the recovery; only a
    // recovery still waiting for this attempt is sent back to `Grace` for a retry.
    if (recovery_.phase == Recovery::Phase::Reopening) {
      recovery_.phase = Recovery::Phase::Grace;
      recovery_.at = now + kReopenRetry;
    }
    co_return std::nullopt;
  }
  // The old channel closes as its handle goes; every later message takes
  // the new one.
  std::optional<Session> session = in_.signaling.session;
  in_.signaling = std::move(*result);
  // A new channel may come without a `Session`; the old one is put back because the next
  // `start_reopen` dereferences it.
  if (!in_.signaling.session) in_.signaling.session = std::move(session);
  signaling_open_ = true;
  watch_signaling();
  // The path returned in the meantime: the new channel is kept, but no restart is needed.
  if (!recovery_.running()) co_return std::nullopt;
  // An offer left unanswered on the previous channel is already the local description, so it is
  // sent as it stands.
  if (restart_offer_) {
    send(*restart_offer_);
    QS_INFO(kTarget, "ICE restart offer sent");
    recovery_.phase = Recovery::Phase::Restarting;
    recovery_.at = now;
    co_return std::nullopt;
  }
  co_return co_await ice_restart(now);
}

// The steps are chained through `offer`: a failure in any of them replaces it with an error, and
// the single check below ends the session with `kNoPath`.
Task<std::optional<std::string>> Supervisor::ice_restart(Instant now) {
  Result<peer::Description> offer = fail("not made");
  auto restarted = co_await in_.peer->restart_ice();
  if (restarted)
    offer = co_await in_.peer->create_offer();
  else
    offer = fail(restarted.error());
  if (offer) {
    // The offer becomes the local description before it is sent, because the host's answer can
    // only be applied against an offer that is already set.
    auto setting = in_.peer->set_local_description(*offer);
    auto set = co_await std::move(setting);
    if (!set) offer = fail(set.error());
  }
  if (!offer) {
    QS_WARN(kTarget, "ICE restart: {}", offer.error().to_string());
    co_return std::string(end_text::kNoPath);
  }
  restart_offer_ = protocol::SignalMessage(protocol::signal::Offer{"viewer", in_.session_id, offer->sdp});
  QS_INFO(kTarget, "ICE restart offer sent");
  send(*restart_offer_);
  if (recovery_.running()) {
    recovery_.phase = Recovery::Phase::Restarting;
    recovery_.at = now;
  }
  co_return std::nullopt;
}

// 6. `hello` and `offer` again.
void Supervisor::resend() {
  ++resends_;
  QS_DEBUG(kTarget, "no answer yet: hello and offer again ({})", resends_);
  send(in_.hello);
  send(in_.offer);
}

// 9. A message of the host, or the end of the signalling channel.
Task<std::optional<std::string>> Supervisor::signal_message(std::optional<protocol::SignalMessage> message,
                                                           Instant now) {
  if (!message) {
    // Until the first connection the session depends on signalling, so losing it is the end;
    // afterwards media and data have a path of their own.
    if (!connected_) co_return std::string(end_text::kSignalingClosed);
    QS_WARN(kTarget, "signaling closed; the session goes on over its own connection");
    signaling_open_ = false;
    // The outstanding offer cannot be answered over a closed channel. Going back to `Grace` leads
    // to another opening, after which the kept offer is sent again.
    if (recovery_.phase == Recovery::Phase::Restarting) {
      recovery_.phase = Recovery::Phase::Grace;
      recovery_.at = now + kReopenRetry;
    }
    co_return std::nullopt;
  }
  // The pointer refers into `message`, which is this coroutine's own parameter, so it stays valid
  // while `answer` is awaited.
  if (auto* a = std::get_if<protocol::signal::Answer>(&*message)) co_return co_await answer(*a);
  if (auto* ice = std::get_if<protocol::signal::Ice>(&*message)) {
    // In the other cases the remote description that the candidate belongs to is not set yet, so
    // the candidate waits for `add_queued_candidates`.
    if (answered_ && !restart_offer_) {
      auto adding = add_candidate(*in_.peer, std::move(ice->candidate));  // see base/async.h on temporaries
      co_await std::move(adding);
    } else if (candidate_queue_.size() < kMaxQueuedCandidates) {
      candidate_queue_.push_back(std::move(ice->candidate));
    } else {
      QS_DEBUG(kTarget, "remote candidate dropped: {} wait already", kMaxQueuedCandidates);
    }
    co_return std::nullopt;
  }
  if (auto* busy = std::get_if<protocol::signal::Busy>(&*message))
    co_return std::string(end_text::kBusy) + busy->reason;
  if (std::holds_alternative<protocol::signal::Bye>(*message)) co_return std::string(end_text::kHostEnded);
  co_return std::nullopt;  // the host's hello and offer mean nothing here
}

Task<std::optional<std::string>> Supervisor::answer(const protocol::signal::Answer& answer) {
  if (!answered_) {
    // A first answer that cannot be applied ends the session, whereas a rejected restart answer
    // further down is only logged.
    auto applied = co_await apply_answer(*in_.peer, answer.sdp);
    if (!applied) co_return std::string(end_text::kAnswerRejected) + applied.error().to_string();
    answered_ = true;
    QS_INFO(kTarget, "answer received");
    in_.sink->status(Status::Answered{});
    co_await add_queued_candidates();
    co_return std::nullopt;
  }
  // Since offers are repeated, the host may answer more than once; an answer with no restart offer
  // outstanding is ignored.
  if (!restart_offer_) co_return std::nullopt;
  // Cleared before the answer is applied, which stops the repeats and makes a second answer to the
  // same offer end at the check above.
  restart_offer_.reset();
  auto applied = co_await apply_answer(*in_.peer, answer.sdp);
  if (!applied) {
    QS_WARN(kTarget, "ICE restart answer rejected: {}", applied.error().to_string());
    co_return std::nullopt;
  }
  QS_INFO(kTarget, "ICE restart answered");
  // Stops the repeats without ending the recovery: that takes a `Connected` state or the time
  // limit.
  if (recovery_.running()) recovery_.phase = Recovery::Phase::Answered;
  co_await add_queued_candidates();
  co_return std::nullopt;
}

Task<void> Supervisor::add_queued_candidates() {
  std::vector<protocol::IceCandidateInit> queued = std::move(candidate_queue_);
  // A moved-from vector has unspecified contents, so it is emptied explicitly before new
  // candidates are queued.
  candidate_queue_.clear();
  for (auto& c : queued) {
    auto adding = add_candidate(*in_.peer, std::move(c));
    co_await std::move(adding);
  }
}

// 10. An event of the peer connection, or the end of its events.
Task<std::optional<std::string>> Supervisor::pc_event(std::optional<PcEvent> event, Instant now) {
  if (!event) co_return std::string(end_text::kConnectionClosed);
  if (auto* s = std::get_if<PcEvent::State>(&*event)) co_return state_change(s->state, now);
  if (auto* t = std::get_if<PcEvent::Track>(&*event)) {
    track(std::move(t->track));
    co_return std::nullopt;
  }
  auto& candidate = std::get<PcEvent::Candidate>(*event);
  send(protocol::signal::Ice{"viewer", in_.session_id, std::move(candidate.candidate)});
  co_return std::nullopt;
}

std::optional<std::string> Supervisor::state_change(peer::PeerConnectionState state, Instant now) {
  QS_INFO(kTarget, "peer connection {}", peer::to_string(state));
  switch (state) {
    case peer::PeerConnectionState::Connected: {
      connected_ = true;
      // Must be read before `clear`, which ends the recovery.
      const bool recovering = recovery_.running();
      recovery_.clear();
      if (recovering) QS_INFO(kTarget, "network path restored");
      in_.sink->status(Status::Connected{});
      return std::nullopt;
    }
    case peer::PeerConnectionState::Disconnected:
      // A recovery already running has been reported, so `Disconnected` followed by `Failed` gives
      // one `Reconnecting`.
      if (!recovery_.running()) in_.sink->status(Status::Reconnecting{});
      // If signalling cannot be opened again, no recovery starts: the session just waits for the
      // connection to return or to reach `Failed`, which ends it.
      if (connected_ && can_reopen_) recovery_.lost(now);
      return std::nullopt;
    case peer::PeerConnectionState::Failed:
      if (!connected_ || !can_reopen_) return std::string(end_text::kNoPath);
      if (!recovery_.running()) in_.sink->status(Status::Reconnecting{});
      recovery_.lost(now);
      // Failed is final for this path: open signalling again at once.
      if (recovery_.phase == Recovery::Phase::Grace) recovery_.at = std::min(recovery_.at, now);
      return std::nullopt;
    case peer::PeerConnectionState::Closed:
      return std::string(end_text::kConnectionClosed);
    default:
      return std::nullopt;
  }
}

// The first video track takes the adaptation; a later one is left alone.
void Supervisor::track(std::shared_ptr<peer::TrackRemote> remote) {
  const bool video = remote->kind() == peer::MediaKind::Video;
  if (video && !in_.adaptation) return;
  std::shared_ptr<MediaTrack> media = in_.peer->media_track(std::move(remote));
  if (video) {
    Adaptation adaptation = std::move(*in_.adaptation);
    // Moving the value out leaves the optional engaged; without the reset, a second video track
    // would pass the check above.
    in_.adaptation.reset();
    TaskHandle::spawn(ex_, video_task(std::move(media), in_.sink, in_.rtt_tenths, in_.host_frame_age_tenths,
                                      in_.keyframe_wanted, std::move(adaptation), clock_))
        .detach();
  } else {
    TaskHandle::spawn(ex_, audio_task(std::move(media), in_.sink)).detach();
  }
}

// The result of the send is discarded, so callers cannot tell whether the message went out.
void Supervisor::send(protocol::SignalMessage message) { (void)in_.signaling.outgoing.send(std::move(message)); }

// The order matters: the exchange is finished first so that its final snapshot is the last
// `Transfer`, `bye` is queued before the connection closes, and `Ended` is the last status the
// sink receives.
Task<void> Supervisor::end(std::string reason) {
  // The reason can carry the host's own text (a busy host's).
  QS_INFO(kTarget, "session ended: {}", protocol::escape_for_log(reason));
  // Without an exchange an empty snapshot is reported, so the sink gets a closing `Transfer` in
  // either case.
  TransferSnapshot last = in_.transfers ? in_.transfers->finish() : TransferSnapshot{};
  in_.sink->status(Status::Transfer{std::make_shared<const TransferSnapshot>(std::move(last))});
  send(protocol::signal::Bye{"viewer", in_.session_id});
  co_await in_.peer->close();
  in_.sink->status(Status::Ended{std::move(reason)});
}

}  // namespace

Task<void> supervise(SupervisorInputs inputs) {
  const auto ex = co_await asio::this_coro::executor;
  // The supervisor owns the inputs until `run` has returned, which keeps things it never touches
  // itself, such as the tunnels, alive for the whole session.
  auto supervisor = std::make_unique<Supervisor>(std::move(inputs), ex);
  co_await supervisor->run();
}

}  // namespace qs::viewer::session
