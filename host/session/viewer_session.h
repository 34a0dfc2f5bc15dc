// One viewer's session as the host holds it: the peer connection with its
// tracks, the state shared with the session's tasks, the hold on the UDP
// port, the input thread's handle and the display changes to put back.
//
// Two ways to end it:
//   co_await session.close()   stop, input wake, peer connection closed and
//                              awaited, display restored on the blocking
//                              pool, input reset
//   destroying it (drop)       stop, display restore and input reset handed
//                              to the blocking pool (never run on an async
//                              worker), members released in order, port
//                              claim given back, event task cancelled, the
//                              typing-pointer keeper told last
// Closing first and dropping after is the usual path; both are harmless twice.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/channel.h"
#include "base/task_handle.h"
#include "host/session/events.h"
#include "host/session/port_claim.h"
#include "host/session/shared.h"

namespace qs::host::session {

inline constexpr std::size_t kMaxPendingCandidates = 128;

class ViewerSession {
 public:
  struct Parts {
    std::shared_ptr<SessionShared> shared;
    std::shared_ptr<peer::PeerConnection> pc;
    std::shared_ptr<peer::RtpSender> video;
    std::shared_ptr<peer::RtpSender> audio;
    Sender<protocol::SignalMessage> signals;
    Receiver<SessionEvent> events;
    UnboundedSender<SessionEvent> deadline_events;
    std::optional<PortClaim> claim;
    std::optional<RouterHints> hints;
    asio::any_io_executor executor;  // the session's strand
    Clock* clock = &real_clock();
    // Told when the session is released (the typing-pointer keeper).
    std::function<void()> on_released;
  };

  explicit ViewerSession(Parts parts);
  ~ViewerSession();  // the synchronous release ("drop")
  ViewerSession(const ViewerSession&) = delete;
  ViewerSession& operator=(const ViewerSession&) = delete;

  const std::string& id() const { return shared_->session_id; }
  // The viewer's connection came up (it may have dropped since).
  bool connected() const { return shared_->connection_status->load() != kNeverConnected; }
  const std::shared_ptr<SessionShared>& shared() const { return shared_; }
  const std::shared_ptr<peer::PeerConnection>& peer_connection() const { return pc_; }
  const std::optional<PortClaim>& port_claim() const { return claim_; }
  const std::optional<RouterHints>& router_hints() const { return hints_; }

  // The viewer's offer in, the answer out (the agent drives the steps).
  Task<Result<void>> set_remote_offer(std::string sdp);
  Task<Result<std::string>> create_answer();
  Task<Result<void>> set_local_answer(std::string sdp);

  // Adds a viewer candidate once the offer is applied; before that it waits
  // in a queue of at most 128 (later ones are dropped).
  Task<void> add_remote_candidate(protocol::IceCandidateInit candidate);
  bool remote_description_applied() const { return remote_applied_; }
  const std::vector<protocol::IceCandidateInit>& pending_candidates() const { return pending_; }

  // Starts the event task (cancelling one started before); the router hints
  // go to the first start only.
  void start_events(EventHooks hooks);
  bool events_started() const { return static_cast<bool>(event_task_); }

  Task<void> close();

 private:
  std::shared_ptr<SessionShared> shared_;
  std::shared_ptr<peer::PeerConnection> pc_;
  std::shared_ptr<peer::RtpSender> video_;
  std::shared_ptr<peer::RtpSender> audio_;
  Sender<protocol::SignalMessage> signals_;
  std::optional<Receiver<SessionEvent>> events_;
  UnboundedSender<SessionEvent> deadline_events_;
  std::optional<PortClaim> claim_;
  std::optional<RouterHints> hints_;
  asio::any_io_executor executor_;
  Clock* clock_;
  std::function<void()> on_released_;
  std::vector<protocol::IceCandidateInit> pending_;
  bool remote_applied_ = false;
  TaskHandle event_task_;
};

}  // namespace qs::host::session
