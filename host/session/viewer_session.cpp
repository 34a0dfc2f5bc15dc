// The viewer session record, its offer/answer steps and its two endings.
#include "host/session/viewer_session.h"

#include "host/session/session_log.h"
#include "protocol/log_text.h"
#include "transport/peer/peer_connection.h"

namespace qs::host::session {
namespace {

peer::IceCandidateInit to_peer(protocol::IceCandidateInit c) {
  return peer::IceCandidateInit{std::move(c.candidate), std::move(c.sdp_mid), c.sdp_m_line_index,
                                std::move(c.username_fragment)};
}

}  // namespace

// The shared state, its stop flag and its display must not be null, because the destructor uses
// them without a test. The input handle, claim and release callback may be empty.
ViewerSession::ViewerSession(Parts parts)
    : shared_(std::move(parts.shared)),
      pc_(std::move(parts.pc)),
      video_(std::move(parts.video)),
      audio_(std::move(parts.audio)),
      signals_(std::move(parts.signals)),
      events_(std::move(parts.events)),
      deadline_events_(std::move(parts.deadline_events)),
      claim_(std::move(parts.claim)),
      hints_(std::move(parts.hints)),
      executor_(std::move(parts.executor)),
      clock_(parts.clock),
      on_released_(std::move(parts.on_released)) {}

ViewerSession::~ViewerSession() {
  // Tasks that hold their own pointer to the shared state see the stop flag while the members
  // below are still being released.
  shared_->stop->store(true);
  // The display restore blocks: it runs on the blocking pool, and the input
  // reset follows it there, so the injector is rebuilt for the restored
  // displays.
  {
    // The job gets its own pointers, since shared_ is reset below, possibly before the pool runs
    // it.
    auto display = shared_->display;
    auto input = shared_->input;
    blocking_pool().submit([display = std::move(display), input = std::move(input)]() mutable {
      try {
        restore_display_job(*display);
      } catch (...) {
      }
      if (input) (void)input->send_or_wake(input::command::ReleaseAndRefresh{});
    });
  }
  pc_.reset();
  signals_.reset();
  video_.reset();
  audio_.reset();
  events_.reset();
  deadline_events_.reset();
  pending_.clear();
  shared_.reset();
  claim_.reset();
  // Aborted after the resets: the task's context holds its own pointers to the connection, tracks
  // and shared state, so those live until the task lets go.
  if (event_task_) event_task_.abort();
  event_task_ = TaskHandle();
  if (on_released_) on_released_();
}

Task<Result<void>> ViewerSession::set_remote_offer(std::string sdp) {
  peer::Description offer{peer::SdpType::Offer, std::move(sdp)};
  auto set = pc_->set_remote_description(std::move(offer));
  auto r = co_await std::move(set);
  // Set on success only, so after a refused offer add_remote_candidate() keeps queueing.
  if (r) remote_applied_ = true;
  co_return r;
}

Task<Result<std::string>> ViewerSession::create_answer() {
  auto made = co_await pc_->create_answer();
  if (!made) co_return fail(std::move(made).error());
  co_return std::move(made->sdp);
}

Task<Result<void>> ViewerSession::set_local_answer(std::string sdp) {
  peer::Description answer{peer::SdpType::Answer, std::move(sdp)};
  auto set = pc_->set_local_description(std::move(answer));
  co_return co_await std::move(set);
}

Task<void> ViewerSession::add_remote_candidate(protocol::IceCandidateInit candidate) {
  if (!remote_applied_) {
    // The test precedes the push: with 127 waiting the new candidate becomes the 128th, with 128
    // it is dropped without a log line.
    if (pending_.size() < kMaxPendingCandidates) pending_.push_back(std::move(candidate));
    co_return;
  }
  auto add = pc_->add_ice_candidate(to_peer(std::move(candidate)));
  auto added = co_await std::move(add);
  if (!added) QS_DEBUG(kTarget, "ignoring ICE candidate: {}", protocol::escape_for_log(added.error().to_string()));
}

void ViewerSession::start_events(EventHooks hooks) {
  if (!events_) return;  // its queue went to the first event task
  if (event_task_) event_task_.abort();
  EventContext ctx;
  ctx.session_id = shared_->session_id;
  ctx.pc = pc_;
  // The receiver has one owner, so it moves into the context and events_ is emptied; a second call
  // then returns at the top and leaves the running task alone.
  ctx.events = std::move(*events_);
  events_.reset();
  ctx.deadline_events = deadline_events_;
  ctx.signals = signals_;
  ctx.session_end = shared_->session_end;
  ctx.hints = std::move(hints_);
  hints_.reset();
  ctx.shared = shared_;
  ctx.video = video_;
  ctx.audio = audio_;
  ctx.hooks = std::move(hooks);
  ctx.clock = clock_;
  ctx.executor = executor_;
  event_task_ = TaskHandle::spawn(executor_, run_events(std::move(ctx)));
}

// Nothing is reset here, so the accessors still work afterwards and the destructor repeats the
// whole release.
Task<void> ViewerSession::close() {
  shared_->stop->store(true);
  if (auto& input = shared_->input) {
    // The generation is raised before the Wake is queued, so an input thread woken by it already
    // finds the new value.
    input->bump_generation();
    (void)input->commands.try_send(input::command::Wake{});
  }
  if (pc_) co_await pc_->close();
  {
    auto display = shared_->display;
    auto job = [&display] { restore_display_job(*display); };
    // A failed restore must not escape, or the input reset after it would be skipped.
    try {
      auto restore = run_blocking(std::move(job));
      co_await std::move(restore);
    } catch (...) {
    }
  }
  if (auto& input = shared_->input) (void)input->send_or_wake(input::command::ReleaseAndRefresh{});
}

}  // namespace qs::host::session
