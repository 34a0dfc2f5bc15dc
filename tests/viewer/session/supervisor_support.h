// Fakes of what the supervisor reaches: a scripted peer connection, the
// exchange's snapshots, signalling channels whose host end the caller holds,
// and a sink that writes every status into a shared trace.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "viewer/session/supervisor.h"

namespace qs::viewer::session::testing {

using protocol::SignalMessage;

// Gives a test the far side of everything a session talks to. `signaling_pair` crosses two
// channels, so what the viewer sends comes out at the host end and the other way round. The sink
// writes status names into a `Trace` that a test can also feed with message kinds and the close,
// which makes the order across these sources comparable. The fake peer and transfers answer from
// public fields that the test sets beforehand and inspects afterwards.
inline std::string kind_of(const SignalMessage& m) {
  // Indexed by the variant's active alternative, so the order must match that of `SignalMessage`;
  // an added alternative without a name here would read past the end.
  static constexpr const char* kNames[] = {"hello", "offer", "answer", "ice", "busy", "bye"};
  return kNames[m.index()];
}

// What the test's end of the session saw, in order: statuses, messages to
// the host and the peer connection's close.
struct Trace {
  // Guards `events`, since the session may run on another thread than the reader.
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return events;
  }
};

class TracingSink final : public Sink {
 public:
  explicit TracingSink(Trace& trace) : trace_(trace) {}
  void frame(Frame) override {}
  // The trace's lock is released before `mu` is taken, so the two are never held together.
  void status(Status s) override {
    trace_.add(std::string(status_name(s)));
    std::lock_guard lock(mu);
    statuses.push_back(std::move(s));
  }
  std::vector<Status> all() {
    std::lock_guard lock(mu);
    return statuses;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& s : all()) out.emplace_back(status_name(s));
    return out;
  }
  // Empty while the session runs; otherwise the reason of the first `Ended`.
  std::optional<std::string> ended() {
    for (const auto& s : all())
      if (const auto* e = std::get_if<status::Ended>(&s)) return e->reason;
    return std::nullopt;
  }
  std::mutex mu;
  std::vector<Status> statuses;

 private:
  // The trace must outlive the sink.
  Trace& trace_;
};

class EmptyTrack final : public MediaTrack {
 public:
  // Reports the end of the track at once, so whoever reads it has nothing to wait for.
  Task<std::optional<rtp::Packet>> next_packet() override { co_return std::nullopt; }
  Result<void> write_rtcp(rtp::rtcp::Compound) override { return {}; }
};

class FakePeer final : public SessionPeer {
 public:
  // The callback runs at the start of `close`, which lets a test record what was sent before it.
  explicit FakePeer(std::function<void()> before_close) : before_close_(std::move(before_close)) {}

  Task<Result<void>> set_remote_description(peer::Description d) override {
    // Recorded before the rejection is decided, so a refused answer is listed too.
    remote_descriptions.push_back(d.sdp);
    if (!reject_answer.empty()) co_return fail(reject_answer);
    co_return Result<void>{};
  }
  Task<Result<void>> add_ice_candidate(peer::IceCandidateInit c) override {
    if (c.candidate == refused_candidate) co_return fail("unusable candidate");
    added.push_back(c.candidate);
    co_return Result<void>{};
  }
  Task<Result<void>> restart_ice() override {
    ++restarts;
    if (fail_restart) co_return fail("agent closed");
    co_return Result<void>{};
  }
  Task<Result<peer::Description>> create_offer() override {
    // The number tells restarts apart: the offer after the second is `restart-offer-2`.
    co_return peer::Description{peer::SdpType::Offer, "restart-offer-" + std::to_string(restarts)};
  }
  Task<Result<void>> set_local_description(peer::Description) override { co_return Result<void>{}; }
  Task<peer::StatsReport> get_stats() override {
    ++stats_asked;
    co_return report;
  }
  Task<void> close() override {
    before_close_();
    ++closed;
    co_return;
  }
  std::shared_ptr<MediaTrack> media_track(std::shared_ptr<peer::TrackRemote> track) override {
    (track->kind() == peer::MediaKind::Video ? video_tracks : audio_tracks)++;
    return std::make_shared<EmptyTrack>();
  }

  std::vector<std::string> remote_descriptions;
  std::vector<std::string> added;
  std::string reject_answer;
  std::string refused_candidate;
  bool fail_restart = false;
  int restarts = 0;
  int stats_asked = 0;
  int closed = 0;
  int video_tracks = 0;
  int audio_tracks = 0;
  // Returned as it stands at each poll, so editing an entry between polls plays a change of path.
  peer::StatsReport report;

 private:
  std::function<void()> before_close_;
};

class FakeTransfers final : public Transfers {
 public:
  Task<std::optional<TransferSnapshot>> next() override {
    auto receiving = rx.recv();
    co_return co_await std::move(receiving);
  }
  TransferSnapshot finish() override {
    finished = true;
    TransferSnapshot last;
    // Marks the closing snapshot, so a test can tell it from those sent through `tx`.
    last.revision = 99;
    return last;
  }
  UnboundedSender<TransferSnapshot> tx;
  Receiver<TransferSnapshot> rx;
  bool finished = false;
};

// One signalling channel as the host's side of it.
struct HostEnd {
  // Resetting this sender looks to the viewer like signalling having closed.
  UnboundedSender<SignalMessage> to_viewer;
  Receiver<SignalMessage> from_viewer;
};

// With `realtime` the signalling carries a `Session`, which lets the supervisor open it again for
// an ICE restart. Without one, a failed path ends the session at once.
inline std::pair<Signaling, HostEnd> signaling_pair(bool realtime) {
  auto [out_tx, out_rx] = unbounded_channel<SignalMessage>();
  auto [in_tx, in_rx] = unbounded_channel<SignalMessage>();
  Signaling s;
  if (realtime) s.session = Session{};
  s.outgoing = std::move(out_tx);
  s.incoming = std::move(in_rx);
  return {std::move(s), HostEnd{std::move(in_tx), std::move(out_rx)}};
}

}  // namespace qs::viewer::session::testing
