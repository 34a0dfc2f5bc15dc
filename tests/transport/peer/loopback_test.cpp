// Two of our peer connections on real loopback sockets (127.0.0.1 only, no
// STUN servers): the viewer offers (receive-only video and audio, its four
// data channels), the host answers with its tracks; candidates trickle;
// messages cross both ways; H.264 video whose lost packets come back
// through NACK passes SRTP; transport-wide feedback flows; the chain's
// stages see the packets in order; close.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "tests/transport/datachannel/viewer_channels.h"
#include "tests/transport/peer/peers.h"
#include "transport/ice/demux.h"
#include "transport/rtp/payload.h"

namespace qs::peer {
namespace {

using namespace std::chrono_literals;
using datachannel::Message;
using testing::Peer;

// Records what passes it on the write path, by SSRC and sequence number.
class Probe final : public rtp::Interceptor {
 public:
  Probe(std::string name, std::shared_ptr<std::vector<std::string>> log) : name_(std::move(name)), log_(log) {}
  std::string_view name() const override { return name_; }
  error::Result<void> handle_write(rtp::Message m) override {
    if (auto* p = m.rtp()) log_->push_back(fmt::format("{} {}", name_, p->header.sequence_number));
    return Interceptor::handle_write(std::move(m));
  }

 private:
  std::string name_;
  std::shared_ptr<std::vector<std::string>> log_;
};

constexpr uint32_t kVideoSsrc = 0x51C0FFEE;
constexpr uint32_t kAudioSsrc = 0x0A0D10;

bool is_video_rtp(ByteView d) {
  if (ice::classify_packet(d) != ice::PacketKind::Rtp || d.size() < 12) return false;
  uint32_t ssrc = uint32_t(d[8]) << 24 | uint32_t(d[9]) << 16 | uint32_t(d[10]) << 8 | d[11];
  return ssrc == kVideoSsrc;
}

TEST(PeerLoopback, ViewerOfferHostAnswerChannelsVideoNackTwccClose) {
  Runtime rt(2);
  auto probe_log = std::make_shared<std::vector<std::string>>();

  // The host loses the first sending of every seventh video packet.
  struct Dropped {
    std::mutex mu;
    std::set<uint16_t> seqs;
  };
  auto dropped = std::make_shared<Dropped>();
  Configuration host_config = testing::loopback_config();
  host_config.drop_outgoing = [dropped](ByteView d) {
    if (!is_video_rtp(d)) return false;
    uint16_t seq = uint16_t(d[2] << 8 | d[3]);
    if (seq % 7 != 3) return false;
    std::lock_guard l(dropped->mu);
    return dropped->seqs.insert(seq).second;  // only the first time
  };
  rtp::Registry host_chain;
  host_chain.add([probe_log] { return std::make_unique<Probe>("outer", probe_log); });
  testing::add_standard_stages(host_chain);
  host_chain.add([probe_log] { return std::make_unique<Probe>("inner", probe_log); });
  Peer host(rt, testing::host_media(), std::move(host_chain), std::move(host_config));
  Peer viewer(rt, testing::viewer_media(), testing::standard_chain(), testing::loopback_config());

  // Viewer: two receive-only transceivers and the four channels.
  ASSERT_TRUE(rt.block_on(viewer.pc->add_transceiver(MediaKind::Video)));
  ASSERT_TRUE(rt.block_on(viewer.pc->add_transceiver(MediaKind::Audio)));
  std::vector<std::shared_ptr<datachannel::DataChannel>> mine;
  for (const auto& [label, reliability] : datachannel::testing::kViewerChannels) {
    auto ch = rt.block_on(viewer.pc->create_data_channel({label, "", reliability, std::nullopt}));
    ASSERT_TRUE(ch) << ch.error().to_string();
    mine.push_back(*ch);
  }
  // Host: its tracks with SSRCs of its choosing.
  auto video = rt.block_on(host.pc->add_track(testing::video_track(kVideoSsrc)));
  ASSERT_TRUE(video) << video.error().to_string();
  auto audio = rt.block_on(host.pc->add_track(testing::audio_track(kAudioSsrc)));
  ASSERT_TRUE(audio) << audio.error().to_string();

  testing::negotiate(rt, viewer, host);
  ASSERT_TRUE(viewer.wait_state(PeerConnectionState::Connected)) << viewer.states_text();
  ASSERT_TRUE(host.wait_state(PeerConnectionState::Connected)) << host.states_text();

  // The answer settled the host's sender: H.264 on 102, FlexFEC on its own
  // SSRC, the transport-wide extension.
  auto params = (*video)->parameters();
  EXPECT_TRUE(params.negotiated);
  EXPECT_EQ(params.ssrc, kVideoSsrc);
  ASSERT_FALSE(params.codecs.empty());
  EXPECT_EQ(params.codecs.front().mime_type, "video/H264");
  EXPECT_EQ(params.codecs.front().payload_type, 102);
  EXPECT_TRUE(params.fec_ssrc);
  bool twcc = false;
  for (const auto& e : params.header_extensions) twcc = twcc || e.uri == rtp::uri::kTransportCc;
  EXPECT_TRUE(twcc);

  // The host hears of the viewer's channels with their options.
  ASSERT_TRUE(host.wait([&] { return host.channels.size() == 4; }));
  std::vector<std::shared_ptr<datachannel::DataChannel>> theirs;
  {
    std::lock_guard l(host.mu);
    theirs = host.channels;
  }
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(theirs[i]->label(), datachannel::testing::kViewerChannels[i].first);
    EXPECT_EQ(theirs[i]->reliability(), datachannel::testing::kViewerChannels[i].second);
  }
  EXPECT_TRUE(rt.block_on(mine[2]->send(Message::text("{\"t\":\"kd\"}"))));
  EXPECT_EQ(rt.block_on(datachannel::testing::next_message(theirs[2])), Message::text("{\"t\":\"kd\"}"));
  EXPECT_TRUE(rt.block_on(theirs[3]->send(Message::text("{\"t\":\"screen\"}"))));
  EXPECT_EQ(rt.block_on(datachannel::testing::next_message(mine[3])), Message::text("{\"t\":\"screen\"}"));
  EXPECT_TRUE(rt.block_on(mine[1]->send(Message::bytes({1, 2, 3}))));
  EXPECT_EQ(rt.block_on(datachannel::testing::next_message(theirs[1])), Message::bytes({1, 2, 3}));

  // Video: 40 frames of H.264 cut into packets, the stream paced a little.
  rtp::Packetizer packetizer({1148, 102, kVideoSsrc, 90000, 1000}, std::make_unique<rtp::H264Payloader>(),
                             rtp::Sequencer(100));
  const auto send_frame = [&](std::size_t size, std::set<uint16_t>& into) {
    Bytes unit{0, 0, 0, 1, 0x65};
    unit.resize(size, uint8_t(size));
    auto packets = packetizer.packetize(unit, 3000);
    ASSERT_TRUE(packets);
    for (auto& p : *packets) {
      into.insert(p.header.sequence_number);
      ASSERT_TRUE((*video)->write_rtp(std::move(p)));
    }
  };
  std::set<uint16_t> sent;
  for (int frame = 0; frame < 40; ++frame) {
    ASSERT_NO_FATAL_FAILURE(send_frame(4000 + size_t(frame) * 10, sent));
    std::this_thread::sleep_for(5ms);  // real network pacing, not a timer wait
  }
  rtp::Packetizer opus({1200, 111, kAudioSsrc, 48000, 0}, std::make_unique<rtp::OpusPayloader>(), rtp::Sequencer(7));
  int opus_frames = 0;
  const auto send_sound = [&] {
    Bytes frame(60, uint8_t(++opus_frames));
    auto packets = opus.packetize(frame, 960);
    ASSERT_TRUE(packets);
    for (auto& p : *packets) ASSERT_TRUE((*audio)->write_rtp(std::move(p)));
  };
  for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(send_sound());

  // Every video packet arrives, the dropped ones through NACK resends. A
  // live stream goes on after a loss, and the packets after it show the
  // viewer what is missing: small frames follow until all of the forty have
  // arrived. (A loaded machine can lose the last packets from a full socket
  // buffer, and nothing else would ever reveal them.)
  const auto all_arrived = [&] {
    std::lock_guard l(viewer.mu);
    const auto& got = viewer.received[kVideoSsrc];
    return std::includes(got.begin(), got.end(), sent.begin(), sent.end());
  };
  std::set<uint16_t> after;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!all_arrived() && std::chrono::steady_clock::now() < give_up) {
    ASSERT_NO_FATAL_FAILURE(send_frame(100, after));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(all_arrived()) << viewer.received[kVideoSsrc].size() << " received of " << sent.size();
  std::size_t dropped_of_sent = 0;
  {
    std::lock_guard l(dropped->mu);
    for (auto q : dropped->seqs) dropped_of_sent += sent.count(q);
  }
  EXPECT_GE(dropped_of_sent, 10u);
  // Sound is not resent: more follows until five packets have come (the
  // same full socket buffer can lose some).
  const auto sound_arrived = [&] {
    std::lock_guard l(viewer.mu);
    return viewer.received[kAudioSsrc].size() >= 5;
  };
  while (!sound_arrived() && opus_frames < 500) {
    ASSERT_NO_FATAL_FAILURE(send_sound());
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(sound_arrived());
  {
    std::lock_guard l(viewer.mu);
    ASSERT_EQ(viewer.tracks.size(), 2u);
    EXPECT_EQ(viewer.tracks[0]->kind(), MediaKind::Video);
    EXPECT_EQ(viewer.tracks[0]->info().id, "screen");
    EXPECT_EQ(viewer.tracks[0]->info().stream_id, "quillstone");
    EXPECT_EQ(viewer.tracks[0]->info().codec.mime_type, "video/H264");
  }

  // Stats: the NACKs and resends, transport-wide feedback both ways of its
  // path, the selected pair on loopback with a round-trip time.
  ASSERT_TRUE(host.wait_for_stats(rt, [](const StatsReport& r) {
    return r.transport()->transport_feedback_received > 0;
  })) << "no transport-wide feedback reached the host";
  auto hs = rt.block_on(host.pc->get_stats());
  const auto* out = hs.outbound(kVideoSsrc);
  ASSERT_TRUE(out);
  EXPECT_GT(out->nack_count, 0u);
  // Each dropped packet was resent at least once; a resend late enough
  // (a loaded machine) is asked for again and sent again.
  EXPECT_GE(out->retransmitted_packets_sent, dropped_of_sent);
  EXPECT_EQ(out->packets_sent, sent.size() + after.size() + out->retransmitted_packets_sent);
  auto vs = rt.block_on(viewer.pc->get_stats());
  EXPECT_GT(vs.transport()->transport_feedback_sent, 0u);
  const auto* in = vs.inbound(kVideoSsrc);
  ASSERT_TRUE(in);
  EXPECT_GT(in->nack_count, 0u);
  const auto* pair = vs.selected_pair();
  ASSERT_TRUE(pair);
  ASSERT_TRUE(pair->current_round_trip_time);
  EXPECT_LT(*pair->current_round_trip_time, 1.0);
  const auto* local = vs.candidate(pair->local_candidate_id);
  const auto* remote = vs.candidate(pair->remote_candidate_id);
  ASSERT_TRUE(local && remote);
  EXPECT_EQ(local->address, "127.0.0.1");
  EXPECT_EQ(local->candidate_type, "host");
  EXPECT_EQ(local->protocol, "udp");
  EXPECT_GT(vs.transport()->bytes_received, 40u * 4000);
  EXPECT_EQ(vs.transport()->dtls_state, "connected");
  EXPECT_EQ(vs.transport()->ice_role, "controlling");

  // The probe stages saw each packet written, outermost first, in order;
  // the resends start inside them (at the NACK responder).
  std::vector<std::string> expected;
  for (uint16_t s : sent) {
    expected.push_back(fmt::format("outer {}", s));
    expected.push_back(fmt::format("inner {}", s));
  }
  std::vector<std::string> seen = *probe_log;
  seen.resize(std::min(seen.size(), expected.size()));
  EXPECT_EQ(seen, expected);

  // Close: the viewer's side ends; the host hears the DTLS close.
  rt.block_on(viewer.pc->close());
  EXPECT_EQ(viewer.pc->connection_state(), PeerConnectionState::Closed);
  EXPECT_TRUE(viewer.wait_state(PeerConnectionState::Closed));
  EXPECT_TRUE(host.wait_state(PeerConnectionState::Closed)) << host.states_text();
  rt.block_on(host.pc->close());
  EXPECT_FALSE((*video)->write_rtp(rtp::Packet{}));
}

}  // namespace
}  // namespace qs::peer
