// Shared by the peer-connection tests: the host's and the viewer's media
// registrations, the standard chain, a loopback-only configuration, and a
// `Peer` that records what its connection reports and forwards trickled
// candidates once both descriptions are in place.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/async.h"
#include "tests/support/peer_loopback.h"
#include "transport/peer/peer_connection.h"
#include "transport/rtp/extensions.h"
#include "transport/rtp/stages.h"

namespace qs::peer::testing {

inline constexpr const char* kH264Fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";

inline void register_common(MediaEngine& m, const char* opus_fmtp) {
  (void)m.register_codec({"video/H264", 102, 90000, 0, kH264Fmtp, {}}, MediaKind::Video);
  (void)m.register_codec({"video/flexfec-03", 53, 90000, 0, "repair-window=10000000", {}}, MediaKind::Video);
  (void)m.register_codec({"audio/opus", 111, 48000, 2, opus_fmtp, {}}, MediaKind::Audio);
  (void)m.register_feedback({"nack", ""}, MediaKind::Video);
  (void)m.register_feedback({"nack", "pli"}, MediaKind::Video);
  (void)m.register_header_extension(std::string(rtp::uri::kSdesMid), MediaKind::Video);
  for (auto kind : {MediaKind::Video, MediaKind::Audio}) {
    (void)m.register_feedback({"transport-cc", ""}, kind);
    (void)m.register_header_extension(std::string(rtp::uri::kTransportCc), kind);
  }
}

// What the host registers (H.264, FlexFEC, the playout-delay extension, Opus).
inline MediaEngine host_media() {
  MediaEngine m;
  register_common(m, "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1");
  (void)m.register_header_extension(std::string(rtp::uri::kPlayoutDelay), MediaKind::Video);
  return m;
}

// What the viewer offers.
inline MediaEngine viewer_media() {
  MediaEngine m;
  register_common(m, "minptime=10;useinbandfec=1;stereo=1");
  return m;
}

// The stack's standard stages: NACK both ways, reports, transport-wide
// numbering and feedback.
inline void add_standard_stages(rtp::Registry& r) {
  r.add([] { return std::unique_ptr<rtp::Interceptor>(std::move(rtp::NackGenerator::create()).value()); });
  r.add([] { return std::unique_ptr<rtp::Interceptor>(std::move(rtp::NackResponder::create()).value()); });
  r.add([] { return std::make_unique<rtp::SenderReportStage>(); });
  r.add([] { return std::make_unique<rtp::ReceiverReportStage>(); });
  r.add([] { return std::make_unique<rtp::TwccFeedbackStage>(); });
  r.add([] { return std::make_unique<rtp::TwccSequenceStage>(); });
}

inline rtp::Registry standard_chain() {
  rtp::Registry r;
  add_standard_stages(r);
  return r;
}

inline TrackLocal make_track(MediaKind kind, std::string id, std::string label, uint32_t ssrc, CodecParameters codec) {
  TrackLocal t;
  t.kind = kind;
  t.id = std::move(id);
  t.stream_id = "quillstone";
  t.label = std::move(label);
  t.ssrc = ssrc;
  t.codec = std::move(codec);
  return t;
}

inline TrackLocal video_track(uint32_t ssrc) {
  return make_track(MediaKind::Video, "screen", "Quillstone screen", ssrc, {"video/H264", 102, 90000, 0, kH264Fmtp, {}});
}

inline TrackLocal audio_track(uint32_t ssrc) {
  return make_track(MediaKind::Audio, "audio", "Quillstone audio", ssrc,
                    {"audio/opus", 111, 48000, 2, "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1", {}});
}

// Reads a remote track into `Peer::received` until it ends.
struct Peer;
Task<void> read_track(Peer* peer, std::shared_ptr<TrackRemote> track);

struct Peer {
  struct Handler : EventHandler {
    Peer* peer;
    explicit Handler(Peer* p) : peer(p) {}
    void on_ice_candidate(const IceCandidateInit& c) override { peer->candidate(c); }
    void on_connection_state(PeerConnectionState s) override { peer->update([&] { peer->states.push_back(s); }); }
    void on_data_channel(std::shared_ptr<datachannel::DataChannel> ch) override {
      peer->update([&] { peer->channels.push_back(ch); });
    }
    void on_track(std::shared_ptr<TrackRemote> t) override {
      peer->update([&] { peer->tracks.push_back(t); });
      asio::co_spawn(peer->rt.executor(), read_track(peer, t), asio::detached);
    }
  };

  Peer(Runtime& runtime, MediaEngine media, rtp::Registry chain, Configuration config) : rt(runtime) {
    auto made = rt.block_on(PeerConnection::create(rt.context(), real_clock(), std::move(config), std::move(media),
                                                   std::move(chain), std::make_shared<Handler>(this)));
    if (made) pc = *made;
  }
  ~Peer() {
    if (pc) rt.block_on(pc->close());
    // Readers end with the closed tracks.
    wait([&] { return readers == 0; }, std::chrono::seconds(5));
  }

  void candidate(const IceCandidateInit& gathered) {
    const IceCandidateInit c = rewrite ? rewrite(gathered) : gathered;
    Peer* to = nullptr;
    {
      std::lock_guard l(mu);
      candidates.push_back(c);
      if (forward) to = other;
    }
    if (to) asio::co_spawn(to->rt.executor(), to->pc->add_ice_candidate(c), asio::detached);
  }

  // From now on candidates go to `o` at once, after those gathered so far.
  void start_forwarding(Peer& o) {
    std::vector<IceCandidateInit> gathered;
    {
      std::lock_guard l(mu);
      other = &o;
      forward = true;
      gathered = candidates;
    }
    for (const auto& c : gathered) asio::co_spawn(o.rt.executor(), o.pc->add_ice_candidate(c), asio::detached);
  }

  template <class F>
  void update(F f) {
    {
      std::lock_guard l(mu);
      f();
    }
    cv.notify_all();
  }

  template <class P>
  bool wait(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return pred(); });
  }

  bool wait_state(PeerConnectionState s, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait([&] { return std::find(states.begin(), states.end(), s) != states.end(); }, limit);
  }

  std::string states_text() {
    std::lock_guard l(mu);
    std::string out;
    for (auto s : states) out += std::string(to_string(s)) + " ";
    return out;
  }

  // Polls the statistics (real network: the feedback interval is 100 ms).
  template <class P>
  bool wait_for_stats(Runtime& runtime, P pred, int tries = 50) {
    for (int i = 0; i < tries; ++i) {
      if (pred(runtime.block_on(pc->get_stats()))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  Runtime& rt;
  std::shared_ptr<PeerConnection> pc;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<IceCandidateInit> candidates;
  std::vector<PeerConnectionState> states;
  std::vector<std::shared_ptr<datachannel::DataChannel>> channels;
  std::vector<std::shared_ptr<TrackRemote>> tracks;
  std::map<uint32_t, std::set<uint16_t>> received;  // sequence numbers by SSRC
  // Sees every packet the tracks receive, on the runtime (set before the
  // connection starts).
  std::function<void(const rtp::Packet&)> packet_sink;
  int readers = 0;
  Peer* other = nullptr;
  bool forward = false;
  // Applied to each candidate this peer gathers before it is kept and sent
  // (set before the connection starts gathering).
  std::function<IceCandidateInit(IceCandidateInit)> rewrite;
};

inline Task<void> read_track(Peer* peer, std::shared_ptr<TrackRemote> track) {
  peer->update([&] { ++peer->readers; });
  while (auto p = co_await track->read_rtp()) {
    uint32_t ssrc = p->header.ssrc;
    uint16_t seq = p->header.sequence_number;
    if (peer->packet_sink) peer->packet_sink(*p);
    peer->update([&] { peer->received[ssrc].insert(seq); });
  }
  peer->update([&] { --peer->readers; });
}

// Offer from `offerer`, answer from `answerer`, then trickle both ways;
// each peer's calls run on its own runtime (peers may live on runtimes of
// different network namespaces).
inline void negotiate(Peer& offerer, Peer& answerer) {
  auto offer = offerer.rt.block_on(offerer.pc->create_offer());
  ASSERT_TRUE(offer) << offer.error().to_string();
  ASSERT_TRUE(offerer.rt.block_on(offerer.pc->set_local_description(*offer)));
  auto applied = answerer.rt.block_on(answerer.pc->set_remote_description(*offer));
  ASSERT_TRUE(applied) << applied.error().to_string();
  auto answer = answerer.rt.block_on(answerer.pc->create_answer());
  ASSERT_TRUE(answer) << answer.error().to_string();
  ASSERT_TRUE(answerer.rt.block_on(answerer.pc->set_local_description(*answer)));
  auto settled = offerer.rt.block_on(offerer.pc->set_remote_description(*answer));
  ASSERT_TRUE(settled) << settled.error().to_string();
  offerer.start_forwarding(answerer);
  answerer.start_forwarding(offerer);
}
inline void negotiate(Runtime&, Peer& offerer, Peer& answerer) { negotiate(offerer, answerer); }

}  // namespace qs::peer::testing
