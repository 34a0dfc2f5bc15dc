/*
 * Converts candidates between the two layers' forms and queues connection events without blocking
 * the caller; a failed send is ignored.
 */
#include "viewer/session/peer_events.h"

#include <utility>

#include "viewer/connect/ice_interfaces.h"

namespace qs::viewer::session {

// Both conversions fill the fields by position, so reordering either struct's members would
// silently mix them up.
protocol::IceCandidateInit to_signal(const peer::IceCandidateInit& c) {
  return protocol::IceCandidateInit{c.candidate, c.sdp_mid, c.sdp_mline_index, c.username_fragment};
}

peer::IceCandidateInit to_peer(const protocol::IceCandidateInit& c) {
  return peer::IceCandidateInit{c.candidate, c.sdp_mid, c.sdp_m_line_index, c.username_fragment};
}

void Handler::on_ice_candidate(const peer::IceCandidateInit& candidate) {
  protocol::IceCandidateInit init = to_signal(candidate);
  // The rewrite happens before queuing, so the supervisor sees only the adjusted text.
  init.candidate = ice_interfaces::prefer_direct(init.candidate);
  (void)events_.send(PcEvent(PcEvent::Candidate{std::move(init)}));
}

void Handler::on_connection_state(peer::PeerConnectionState state) {
  (void)events_.send(PcEvent(PcEvent::State{state}));
}

void Handler::on_data_channel(std::shared_ptr<datachannel::DataChannel>) {
  // The viewer creates every channel it uses; one the host opens is dropped.
}

void Handler::on_track(std::shared_ptr<peer::TrackRemote> track) {
  (void)events_.send(PcEvent(PcEvent::Track{std::move(track)}));
}

}  // namespace qs::viewer::session
