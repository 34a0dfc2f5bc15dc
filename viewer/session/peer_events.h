// What the session's peer connection reports, as the supervisor reads it.
// The stack calls the session's `Handler` from its own driver tasks; the
// handler turns the few events the session acts on into `PcEvent` values on
// the unbounded `pc_events` queue and drops every other one: a local
// candidate (its text passed through `ice_interfaces::prefer_direct`), a new
// connection state, a remote track. Data channels the host opens are
// dropped: the viewer creates all of its channels itself.
//
// The handler holds nothing but the queue's sender, so the stack may call it
// from any thread; once the supervisor has ended, queuing fails and the event
// is dropped without a word.
#pragma once

#include <memory>
#include <variant>

#include "base/channel.h"
#include "protocol/signal.h"
#include "transport/peer/peer_connection.h"

namespace qs::viewer::session {

namespace pc_event {

// A local ICE candidate in its signalling form.
struct Candidate {
  protocol::IceCandidateInit candidate;
};
// The peer connection's new state.
struct State {
  peer::PeerConnectionState state = peer::PeerConnectionState::New;
};
// The host's media arrived on a new remote track.
struct Track {
  std::shared_ptr<peer::TrackRemote> track;
};

}  // namespace pc_event

struct PcEvent : std::variant<pc_event::Candidate, pc_event::State, pc_event::Track> {
  using variant::variant;
  using Candidate = pc_event::Candidate;
  using State = pc_event::State;
  using Track = pc_event::Track;
};

// A candidate between the stack's form and the signalling form.
protocol::IceCandidateInit to_signal(const peer::IceCandidateInit& candidate);
peer::IceCandidateInit to_peer(const protocol::IceCandidateInit& candidate);

class Handler final : public peer::EventHandler {
 public:
  explicit Handler(UnboundedSender<PcEvent> events) : events_(std::move(events)) {}

  void on_ice_candidate(const peer::IceCandidateInit& candidate) override;
  void on_connection_state(peer::PeerConnectionState state) override;
  void on_data_channel(std::shared_ptr<datachannel::DataChannel> channel) override;
  void on_track(std::shared_ptr<peer::TrackRemote> track) override;

 private:
  UnboundedSender<PcEvent> events_;
};

}  // namespace qs::viewer::session
