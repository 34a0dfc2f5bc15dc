// The one task that owns a viewer session's life once session start has
// built the peer connection, opened signalling and sent the first `hello`
// and `offer`: `supervise`.
//
// It reads one queue that its sources feed (transfer snapshots, the close
// request, the input task's failure, the incoming signal messages, the peer
// connection's events, the result of opening signalling again, and a wake-up
// at the next of its deadlines) and each round serves the first source that
// has something, looking at the ten in a rotating order that starts at a
// random one, so that no source starves another:
//
//   path tick (1 s, while connected) · transfer snapshot · answer deadline
//   (25 s, until connected) · recovery deadline · reopen result · re-send
//   deadline (2, 4, 6, 8 s, until answered) · close request · input failure
//   · signal message (while signalling is open) · peer-connection event
//
// It applies the host's answer (its candidates lifted out and added after
// it), adds trickled candidates (up to 256 wait for the answer), reports the
// path, starts the video and audio tasks when the host's tracks arrive,
// recovers a lost path (grace 5 s, signalling reopened within 5 s and
// retried after 2 s, an ICE-restart offer repeated every 2 s, given up 18 s
// after the loss), and ends the session: the exchange is shut down, a last
// `Transfer`, a `bye` to the host, the peer connection closed, `Ended`.
//
// The peer connection, the exchange and opening signalling are reached
// through the small interfaces below, which the session fills with the real
// ones (`ConnectionPeer`, `ExchangeTransfers`, `signal::open`).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/async.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/result.h"
#include "protocol/signal.h"
#include "transport/peer/peer_connection.h"
#include "viewer/connect/signal.h"
#include "viewer/connect/turn_tunnel.h"
#include "viewer/exchange/exchange.h"
#include "viewer/session/adaptation.h"
#include "viewer/session/media_tasks.h"
#include "viewer/session/path.h"
#include "viewer/session/peer_events.h"
#include "viewer/session/sink.h"
#include "viewer/session/state.h"

namespace qs::viewer::session {

// The session is not connected this long after the supervisor started.
inline constexpr Duration kAnswerWait = std::chrono::seconds(25);
// `hello` and `offer` go out again this long after the first sending, while
// no answer has come.
inline constexpr std::array<Duration, 4> kResendSchedule = {std::chrono::seconds(2), std::chrono::seconds(4),
                                                            std::chrono::seconds(6), std::chrono::seconds(8)};
// Remote candidates that wait for the answer; later ones are dropped.
inline constexpr std::size_t kMaxQueuedCandidates = 256;
// How often the selected path is looked up while connected.
inline constexpr Duration kPathTick = std::chrono::seconds(1);
// Opening signalling again fails after this long.
inline constexpr Duration kReopenTimeout = std::chrono::seconds(5);

// The texts a session ends with.
namespace end_text {
inline constexpr std::string_view kNoAnswer = "The host did not answer in time";
inline constexpr std::string_view kAnswerRejected = "Answer rejected: ";
inline constexpr std::string_view kBusy = "Host busy: ";
inline constexpr std::string_view kHostEnded = "The host ended the session";
inline constexpr std::string_view kSignalingClosed = "Signaling closed";
inline constexpr std::string_view kNoPath = "No network path to the host";
inline constexpr std::string_view kConnectionClosed = "Connection closed";
inline constexpr std::string_view kClosed = "Closed";
inline constexpr std::string_view kInputStopped = "Connection closed: input stopped";
}  // namespace end_text

// The peer connection as the supervisor drives it.
class SessionPeer {
 public:
  virtual ~SessionPeer() = default;
  virtual Task<Result<void>> set_remote_description(peer::Description description) = 0;
  virtual Task<Result<void>> add_ice_candidate(peer::IceCandidateInit candidate) = 0;
  // New local credentials; the next offer restarts ICE.
  virtual Task<Result<void>> restart_ice() = 0;
  virtual Task<Result<peer::Description>> create_offer() = 0;
  virtual Task<Result<void>> set_local_description(peer::Description description) = 0;
  virtual Task<peer::StatsReport> get_stats() = 0;
  // Harmless twice; a failure is not reported.
  virtual Task<void> close() = 0;
  // A remote track as the media tasks read it.
  virtual std::shared_ptr<MediaTrack> media_track(std::shared_ptr<peer::TrackRemote> track) = 0;
};

// Our peer connection.
class ConnectionPeer final : public SessionPeer {
 public:
  explicit ConnectionPeer(std::shared_ptr<peer::PeerConnection> connection) : connection_(std::move(connection)) {}
  Task<Result<void>> set_remote_description(peer::Description description) override;
  Task<Result<void>> add_ice_candidate(peer::IceCandidateInit candidate) override;
  Task<Result<void>> restart_ice() override;
  Task<Result<peer::Description>> create_offer() override;
  Task<Result<void>> set_local_description(peer::Description description) override;
  Task<peer::StatsReport> get_stats() override;
  Task<void> close() override;
  std::shared_ptr<MediaTrack> media_track(std::shared_ptr<peer::TrackRemote> track) override;

 private:
  std::shared_ptr<peer::PeerConnection> connection_;
};

// The session's clipboard and file exchange as the supervisor sees it.
class Transfers {
 public:
  virtual ~Transfers() = default;
  // The next snapshot; none when there will be no more.
  virtual Task<std::optional<TransferSnapshot>> next() = 0;
  // Shuts the exchange down and returns its final snapshot.
  virtual TransferSnapshot finish() = 0;
};

// The session's `Exchange` and its subscription.
class ExchangeTransfers final : public Transfers {
 public:
  explicit ExchangeTransfers(std::shared_ptr<Exchange> exchange)
      : exchange_(exchange), updates_(exchange->subscribe()) {}
  Task<std::optional<TransferSnapshot>> next() override;
  TransferSnapshot finish() override;

 private:
  std::shared_ptr<Exchange> exchange_;
  TransferUpdates updates_;
};

// Opens realtime signalling again from a copy of the session's `Session`.
using OpenSignaling = std::function<Task<Result<Signaling>>(Session)>;

// What session start hands to the supervisor.
struct SupervisorInputs {
  std::string session_id;
  // The first `hello` and `offer`, and when they went out.
  protocol::SignalMessage hello;
  protocol::SignalMessage offer;
  Instant first_sent{};
  // The open signalling channel; it carries a `Session` when signalling can
  // be opened again (realtime), none over the standard streams.
  Signaling signaling;
  // Empty: `signal::open` with its default options.
  OpenSignaling open_signaling;
  std::shared_ptr<SessionPeer> peer;
  Receiver<PcEvent> pc_events;
  std::shared_ptr<Sink> sink;
  // Handed to the video task with the first video track.
  std::optional<Adaptation> adaptation;
  SharedU32 rtt_tenths;
  SharedU32 host_frame_age_tenths;
  SharedFlag keyframe_wanted;
  // The controller's close request and the input task's failure.
  Receiver<std::monostate> close_signal;
  Receiver<std::string> input_failures;
  std::shared_ptr<Transfers> transfers;
  // The session's TURN tunnels, kept open until the session ends.
  std::vector<Tunnel> tunnels;
  // The relays' labels for the path report.
  std::shared_ptr<const std::vector<RelayLabel>> relay_labels;
  Clock* clock = &real_clock();
  // Seeds the random start of the rotating order; 0 draws one.
  std::uint64_t seed = 0;
};

// Runs the session until it ends; reports everything through the sink.
Task<void> supervise(SupervisorInputs inputs);

// The answer's text without its candidate lines, and its candidates (each
// distinct one once, with the index and mid of its media section).
struct AnswerCandidates {
  std::string sdp;
  std::vector<protocol::IceCandidateInit> candidates;
};
AnswerCandidates answer_candidates(std::string_view sdp);

// Sets the answer (without its candidate lines) as the remote description,
// then adds its candidates in order; the first failure is the result.
Task<Result<void>> apply_answer(SessionPeer& peer, std::string_view sdp);

// Adds one remote candidate; a failure is logged at debug level and the
// candidate dropped.
Task<void> add_candidate(SessionPeer& peer, protocol::IceCandidateInit candidate);

}  // namespace qs::viewer::session
