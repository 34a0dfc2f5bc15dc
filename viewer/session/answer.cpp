// The host's answer and its candidates, and the real peer connection and
// exchange behind the supervisor's interfaces.
#include <utility>

#include "base/log.h"
#include "transport/sdp/sdp.h"
#include "viewer/session/supervisor.h"

namespace qs::viewer::session {

namespace {
constexpr std::string_view kTarget = "quillstone_client::session";
}  // namespace

// Splits the candidates out of the answer's SDP, so that the description and each candidate can be
// given to the peer separately. The candidates keep the order in which the split returned them,
// and an answer without candidates gives an empty list.
AnswerCandidates answer_candidates(std::string_view sdp) {
  sdp::SplitDescription split = sdp::split_candidates(sdp);
  AnswerCandidates out;
  out.sdp = std::move(split.text);
  out.candidates.reserve(split.candidates.size());
  for (auto& c : split.candidates)
    out.candidates.push_back(
        protocol::IceCandidateInit{std::move(c.candidate), std::move(c.sdp_mid), c.sdp_mline_index, std::nullopt});
  return out;
}

// The view is read before the first co_await and later steps work on the owned `answer`, but
// `peer` is held by reference and must outlive the task. The first failure ends the task with that
// error; candidates added before it are not taken back.
Task<Result<void>> apply_answer(SessionPeer& peer, std::string_view sdp) {
  AnswerCandidates answer = answer_candidates(sdp);
  peer::Description description{peer::SdpType::Answer, std::move(answer.sdp)};
  // The description has to be in place first: WebRTC refuses a remote candidate while no remote
  // description is set.
  auto setting = peer.set_remote_description(std::move(description));
  auto set = co_await std::move(setting);
  if (!set) co_return fail(set.error());
  for (const auto& c : answer.candidates) {
    auto adding = peer.add_ice_candidate(to_peer(c));
    auto added = co_await std::move(adding);
    if (!added) co_return fail(added.error());
  }
  co_return Result<void>{};
}

// Unlike `apply_answer`, a refused candidate here is only logged at debug level, so one bad
// candidate does not end the session.
Task<void> add_candidate(SessionPeer& peer, protocol::IceCandidateInit candidate) {
  auto adding = peer.add_ice_candidate(to_peer(candidate));
  auto added = co_await std::move(adding);
  if (!added) QS_DEBUG(kTarget, "ignoring ICE candidate: {}", added.error().to_string());
}

Task<Result<void>> ConnectionPeer::set_remote_description(peer::Description description) {
  auto setting = connection_->set_remote_description(std::move(description));
  co_return co_await std::move(setting);
}

Task<Result<void>> ConnectionPeer::add_ice_candidate(peer::IceCandidateInit candidate) {
  auto adding = connection_->add_ice_candidate(std::move(candidate));
  co_return co_await std::move(adding);
}

Task<Result<void>> ConnectionPeer::restart_ice() { co_return co_await connection_->restart_ice(); }

Task<Result<peer::Description>> ConnectionPeer::create_offer() { co_return co_await connection_->create_offer(); }

Task<Result<void>> ConnectionPeer::set_local_description(peer::Description description) {
  auto setting = connection_->set_local_description(std::move(description));
  co_return co_await std::move(setting);
}

Task<peer::StatsReport> ConnectionPeer::get_stats() { co_return co_await connection_->get_stats(); }

Task<void> ConnectionPeer::close() { co_await connection_->close(); }

std::shared_ptr<MediaTrack> ConnectionPeer::media_track(std::shared_ptr<peer::TrackRemote> track) {
  return std::make_shared<PeerTrack>(std::move(track), connection_);
}

// A closed exchange ends the sequence at once, even if an update is still queued. The check covers
// only the moment of the call; once waiting, the result is whatever `updates_` gives.
Task<std::optional<TransferSnapshot>> ExchangeTransfers::next() {
  if (exchange_->is_closed()) co_return std::nullopt;
  co_return co_await updates_.next();
}

// The shutdown comes first so that the snapshot shows the transfers as the shutdown left them.
TransferSnapshot ExchangeTransfers::finish() {
  exchange_->shutdown();
  return exchange_->snapshot();
}

}  // namespace qs::viewer::session
