// The peer connection's registry, descriptions and errors, its trickled
// candidates, and the host offering to the viewer (the other direction),
// on 127.0.0.1 sockets only.
#include <gtest/gtest.h>

#include "tests/support/case_name.h"
#include "tests/support/eventually.h"
#include "tests/transport/datachannel/viewer_channels.h"
#include "tests/transport/ice/mdns_responder.h"
#include "tests/transport/peer/peers.h"
#include "transport/ice/candidate.h"
#include "transport/rtp/payload.h"
#include "transport/sdp/sdp.h"

namespace qs::peer {
namespace {

using namespace std::chrono_literals;
using datachannel::Message;
using testing::Peer;

// ---------------------------------------------------------------- registry

struct RegistrationCase {
  std::string name;
  std::function<Result<void>(MediaEngine&)> step;
  bool ok;
};

std::string describe(const RegistrationCase& c) { return c.name; }

class Registration : public ::testing::TestWithParam<RegistrationCase> {};

TEST_P(Registration, AcceptsOrRefuses) {
  MediaEngine m;
  ASSERT_TRUE(m.register_codec({"video/H264", 102, 90000, 0, testing::kH264Fmtp, {}}, MediaKind::Video));
  for (int i = 0; i < 13; ++i)
    ASSERT_TRUE(m.register_header_extension("urn:test:" + std::to_string(i), MediaKind::Video));
  auto r = GetParam().step(m);
  EXPECT_EQ(bool(r), GetParam().ok) << (r ? "" : r.error().to_string());
}

INSTANTIATE_TEST_SUITE_P(
    MediaEngine, Registration,
    ::testing::Values(
        RegistrationCase{"opus_as_audio",
                         [](MediaEngine& m) {
                           return m.register_codec({"audio/opus", 111, 48000, 2, "", {}}, MediaKind::Audio);
                         },
                         true},
        RegistrationCase{"opus_as_video",
                         [](MediaEngine& m) {
                           return m.register_codec({"audio/opus", 111, 48000, 2, "", {}}, MediaKind::Video);
                         },
                         false},
        RegistrationCase{"payload_type_above_127",
                         [](MediaEngine& m) {
                           return m.register_codec({"video/VP8", 200, 90000, 0, "", {}}, MediaKind::Video);
                         },
                         false},
        RegistrationCase{"payload_type_read_as_rtcp",
                         [](MediaEngine& m) {
                           return m.register_codec({"video/VP8", 72, 90000, 0, "", {}}, MediaKind::Video);
                         },
                         false},
        RegistrationCase{"payload_type_twice",
                         [](MediaEngine& m) {
                           return m.register_codec({"video/H265", 102, 90000, 0, "", {}}, MediaKind::Video);
                         },
                         false},
        RegistrationCase{"same_payload_type_other_kind",
                         [](MediaEngine& m) {
                           return m.register_codec({"audio/opus", 102, 48000, 2, "", {}}, MediaKind::Audio);
                         },
                         true},
        RegistrationCase{"no_clock_rate",
                         [](MediaEngine& m) {
                           return m.register_codec({"video/H265", 126, 0, 0, "", {}}, MediaKind::Video);
                         },
                         false},
        RegistrationCase{"feedback_without_type",
                         [](MediaEngine& m) { return m.register_feedback({"", "pli"}, MediaKind::Video); }, false},
        RegistrationCase{"fourteenth_extension",
                         [](MediaEngine& m) { return m.register_header_extension("urn:test:x", MediaKind::Video); },
                         true},
        RegistrationCase{"known_extension_for_audio",
                         [](MediaEngine& m) {
                           (void)m.register_header_extension("urn:test:x", MediaKind::Video);
                           return m.register_header_extension("urn:test:x", MediaKind::Audio);
                         },
                         true},
        RegistrationCase{"fifteenth_extension",
                         [](MediaEngine& m) {
                           (void)m.register_header_extension("urn:test:x", MediaKind::Video);
                           return m.register_header_extension("urn:test:y", MediaKind::Video);
                         },
                         false},
        RegistrationCase{"extension_without_uri",
                         [](MediaEngine& m) { return m.register_header_extension("", MediaKind::Video); }, false}),
    test::DescribedName());

// ---------------------------------------------------------------- descriptions

class Descriptions : public ::testing::Test {
 protected:
  Runtime rt{2};
  Peer viewer{rt, testing::viewer_media(), {}, testing::loopback_config()};
  Peer host{rt, testing::host_media(), {}, testing::loopback_config()};
};

// The viewer's offer: receive-only video (H.264, FlexFEC) and audio (Opus)
// with their feedback and extensions, the data section, one BUNDLE group.
TEST_F(Descriptions, ViewerOfferCarriesItsCodecsAndTheDataSection) {
  ASSERT_TRUE(rt.block_on(viewer.pc->add_transceiver(MediaKind::Video)));
  ASSERT_TRUE(rt.block_on(viewer.pc->add_transceiver(MediaKind::Audio)));
  ASSERT_TRUE(rt.block_on(viewer.pc->create_data_channel({"exchange", "", {}, std::nullopt})));
  auto offer = rt.block_on(viewer.pc->create_offer());
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->type, SdpType::Offer);
  auto d = sdp::parse(offer->sdp);
  ASSERT_TRUE(d) << d.error().to_string();
  ASSERT_EQ(d->media.size(), 3u);
  ASSERT_TRUE(d->group("BUNDLE"));
  EXPECT_EQ(d->group("BUNDLE")->mids, (std::vector<std::string>{"0", "1", "2"}));
  const auto& video = d->media[0];
  EXPECT_EQ(video.kind, "video");
  EXPECT_EQ(video.direction, sdp::Direction::RecvOnly);
  ASSERT_EQ(video.codecs.size(), 2u);
  EXPECT_EQ(video.codecs[0].payload_type, 102);
  EXPECT_EQ(video.codecs[0].fmtp, testing::kH264Fmtp);
  EXPECT_EQ(video.codecs[0].feedback, (std::vector<std::string>{"nack", "nack pli", "transport-cc"}));
  EXPECT_EQ(video.codecs[1].payload_type, 53);
  EXPECT_TRUE(video.extmap_id(rtp::uri::kTransportCc));
  const auto& audio = d->media[1];
  EXPECT_EQ(audio.kind, "audio");
  ASSERT_EQ(audio.codecs.size(), 1u);
  EXPECT_EQ(audio.codecs[0].payload_type, 111);
  EXPECT_EQ(audio.codecs[0].channels, 2);
  EXPECT_EQ(d->media[2].kind, "application");
  EXPECT_EQ(d->media[2].sctp_port, 5000);
  EXPECT_EQ(d->setup_of(video), sdp::Setup::ActPass);
  EXPECT_FALSE(d->fingerprints_of(video).empty());
}

// The host's answer sends its tracks with their SSRCs, the FlexFEC SSRC in
// an FEC-FR group, and takes the DTLS client's part.
TEST_F(Descriptions, HostAnswerSendsItsTracksWithTheirSsrcs) {
  ASSERT_TRUE(rt.block_on(viewer.pc->add_transceiver(MediaKind::Video)));
  ASSERT_TRUE(rt.block_on(viewer.pc->add_transceiver(MediaKind::Audio)));
  auto video = rt.block_on(host.pc->add_track(testing::video_track(1234)));
  ASSERT_TRUE(video);
  auto offer = rt.block_on(viewer.pc->create_offer());
  ASSERT_TRUE(rt.block_on(host.pc->set_remote_description(*offer)));
  auto answer = rt.block_on(host.pc->create_answer());
  ASSERT_TRUE(answer);
  auto d = sdp::parse(answer->sdp);
  ASSERT_TRUE(d);
  const auto& m = d->media[0];
  EXPECT_EQ(m.direction, sdp::Direction::SendOnly);
  EXPECT_EQ(d->setup_of(m), sdp::Setup::Active);
  auto fec = m.fec_ssrc();
  ASSERT_TRUE(fec);
  EXPECT_EQ(m.ssrc_ids(), (std::vector<uint32_t>{1234, *fec}));
  EXPECT_EQ(m.msids, (std::vector<std::string>{"quillstone screen"}));
  EXPECT_EQ(d->media[1].direction, sdp::Direction::Inactive) << "no audio track to send";
  // Until both descriptions are applied, nothing is negotiated.
  EXPECT_FALSE((*video)->parameters().negotiated);
  ASSERT_TRUE(rt.block_on(host.pc->set_local_description(*answer)));
  auto p = (*video)->parameters();
  EXPECT_TRUE(p.negotiated);
  EXPECT_EQ(p.mid, "0");
  EXPECT_EQ(p.fec_ssrc, fec);
  EXPECT_EQ((*video)->ssrcs(), (std::vector<uint32_t>{1234, *fec}));
}

TEST_F(Descriptions, OutOfOrderStepsAndBadInputAreRefused) {
  auto answer_first = rt.block_on(host.pc->create_answer());
  EXPECT_FALSE(answer_first);
  IceCandidateInit early{"candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host", "0", 0, std::nullopt};
  EXPECT_FALSE(rt.block_on(host.pc->add_ice_candidate(early))) << "no remote description yet";
  EXPECT_FALSE(rt.block_on(host.pc->set_remote_description({SdpType::Offer, "not a description"})));
  ASSERT_TRUE(rt.block_on(viewer.pc->add_transceiver(MediaKind::Video)));
  auto offer = rt.block_on(viewer.pc->create_offer());
  ASSERT_TRUE(offer);
  // An answer with no offer of ours to answer.
  EXPECT_FALSE(rt.block_on(host.pc->set_remote_description({SdpType::Answer, offer->sdp})));
  // A description without a fingerprint.
  auto no_fingerprint = sdp::parse(offer->sdp);
  ASSERT_TRUE(no_fingerprint);
  no_fingerprint->fingerprints.clear();
  for (auto& m : no_fingerprint->media) m.fingerprints.clear();
  EXPECT_FALSE(rt.block_on(host.pc->set_remote_description({SdpType::Offer, sdp::write(*no_fingerprint)})));
  // Track errors.
  EXPECT_FALSE(rt.block_on(host.pc->add_track(testing::video_track(0))));
  ASSERT_TRUE(rt.block_on(host.pc->add_track(testing::video_track(77))));
  EXPECT_FALSE(rt.block_on(host.pc->add_track(testing::video_track(77))));
  auto vp8 = testing::video_track(78);
  vp8.codec.mime_type = "video/VP8";
  EXPECT_FALSE(rt.block_on(host.pc->add_track(vp8)));
  // A candidate that does not parse, once the offer is applied.
  ASSERT_TRUE(rt.block_on(host.pc->set_remote_description(*offer)));
  EXPECT_FALSE(rt.block_on(host.pc->add_ice_candidate({"candidate:garbage", "0", 0, std::nullopt})));
  EXPECT_TRUE(rt.block_on(host.pc->add_ice_candidate({"", std::nullopt, std::nullopt, std::nullopt})));
  // After close, everything is refused and the state stays closed.
  rt.block_on(host.pc->close());
  EXPECT_EQ(host.pc->connection_state(), PeerConnectionState::Closed);
  EXPECT_FALSE(rt.block_on(host.pc->create_answer()));
  EXPECT_FALSE(rt.block_on(host.pc->add_transceiver(MediaKind::Audio)));
}

// Local candidates reach the handler in their signalling form: the first
// section's mid, index 0, our username fragment, a loopback host address.
TEST_F(Descriptions, LocalCandidatesCarryMidIndexAndUfrag) {
  ASSERT_TRUE(rt.block_on(viewer.pc->add_transceiver(MediaKind::Video)));
  auto offer = rt.block_on(viewer.pc->create_offer());
  ASSERT_TRUE(rt.block_on(viewer.pc->set_local_description(*offer)));
  ASSERT_TRUE(viewer.wait([&] { return !viewer.candidates.empty(); }));
  auto ufrag = sdp::parse(offer->sdp)->ice_ufrag_of(sdp::parse(offer->sdp)->media[0]);
  std::lock_guard l(viewer.mu);
  const auto& c = viewer.candidates[0];
  EXPECT_EQ(c.sdp_mid, "0");
  EXPECT_EQ(c.sdp_mline_index, 0);
  EXPECT_EQ(c.username_fragment, ufrag);
  auto parsed = ice::Candidate::parse(c.candidate);
  ASSERT_TRUE(parsed) << c.candidate;
  EXPECT_EQ(parsed->address.ip(), transport::IpAddr::v4_loopback());
  EXPECT_EQ(parsed->type, ice::CandidateType::Host);
}

// The other direction: the host offers its video track and a channel, the
// viewer answers; the host's channel opens on the viewer, video arrives.
TEST(PeerLoopback, HostOffersViewerAnswers) {
  Runtime rt(2);
  Peer host(rt, testing::host_media(), testing::standard_chain(), testing::loopback_config());
  Peer viewer(rt, testing::viewer_media(), testing::standard_chain(), testing::loopback_config());
  auto video = rt.block_on(host.pc->add_track(testing::video_track(4242)));
  ASSERT_TRUE(video);
  auto control = rt.block_on(host.pc->create_data_channel({"control", "", {}, std::nullopt}));
  ASSERT_TRUE(control);
  testing::negotiate(rt, host, viewer);
  ASSERT_TRUE(host.wait_state(PeerConnectionState::Connected)) << host.states_text();
  ASSERT_TRUE(viewer.wait_state(PeerConnectionState::Connected)) << viewer.states_text();
  ASSERT_TRUE(viewer.wait([&] { return viewer.channels.size() == 1; }));
  std::shared_ptr<datachannel::DataChannel> theirs;
  {
    std::lock_guard l(viewer.mu);
    theirs = viewer.channels[0];
  }
  EXPECT_EQ(theirs->label(), "control");
  EXPECT_TRUE(rt.block_on((*control)->send(Message::text("hello"))));
  EXPECT_EQ(rt.block_on(datachannel::testing::next_message(theirs)), Message::text("hello"));
  rtp::Packetizer packetizer({1148, 102, 4242, 90000, 0}, std::make_unique<rtp::H264Payloader>(), rtp::Sequencer(1));
  Bytes unit{0, 0, 0, 1, 0x65};
  unit.resize(3000, 9);
  auto packets = packetizer.packetize(unit, 3000);
  ASSERT_TRUE(packets);
  size_t n = packets->size();
  for (auto& p : *packets) ASSERT_TRUE((*video)->write_rtp(std::move(p)));
  ASSERT_TRUE(viewer.wait([&] { return viewer.received[4242].size() == n; }));
  std::lock_guard l(viewer.mu);
  ASSERT_EQ(viewer.tracks.size(), 1u);
  EXPECT_EQ(viewer.tracks[0]->info().mid, "0");
  EXPECT_EQ(viewer.tracks[0]->info().id, "screen");
}

// The host hides its addresses behind a multicast-DNS name, as browsers do;
// the viewer's connection, given the mDNS setting, resolves the name through
// a responder on loopback (no real multicast) and reaches the host at the
// address it names. Without the setting the two would still connect (each
// learns the other from its checks), so the test asks the responder and the
// selected pair: the remote end is the named host candidate.
TEST(PeerLoopback, MulticastDnsNamesOfTheRemoteAreResolvedWhenConfigured) {
  const std::string name = "3f6a2c1e-8b4d-4e7f-a9c0-5d1b2e3f4a6b.local";
  ice::testing::MdnsResponder responder(name, transport::IpAddr::v4_loopback(), true);
  Runtime rt(2);
  Configuration with_mdns = testing::loopback_config();
  with_mdns.mdns = ice::MdnsConfig{};
  with_mdns.mdns->groups = {responder.group()};
  Peer viewer(rt, testing::viewer_media(), testing::standard_chain(), with_mdns);
  Peer host(rt, testing::host_media(), testing::standard_chain(), testing::loopback_config());
  host.rewrite = [&](IceCandidateInit c) {
    if (c.candidate.empty()) return c;
    auto parsed = ice::Candidate::parse(c.candidate);
    if (!parsed) return c;
    parsed->hostname = name;
    c.candidate = parsed->to_line();
    return c;
  };
  auto control = rt.block_on(viewer.pc->create_data_channel({"control", "", {}, std::nullopt}));
  ASSERT_TRUE(control);
  testing::negotiate(rt, viewer, host);
  ASSERT_TRUE(viewer.wait_state(PeerConnectionState::Connected)) << viewer.states_text();
  ASSERT_TRUE(host.wait_state(PeerConnectionState::Connected)) << host.states_text();
  // On a busy machine the host's checks can connect the two before its
  // named candidate is resolved: the pair then starts with a remote learnt
  // from a check and takes the named form once the responder has answered.
  EXPECT_TRUE(::qs::test::eventually([&] { return responder.queries() >= 1; }));
  EXPECT_TRUE(viewer.wait_for_stats(
      rt,
      [](const StatsReport& r) {
        const auto* p = r.selected_pair();
        const auto* c = p ? r.candidate(p->remote_candidate_id) : nullptr;
        return c && c->candidate_type == "host";
      },
      300));
  auto vs = rt.block_on(viewer.pc->get_stats());
  const auto* pair = vs.selected_pair();
  ASSERT_TRUE(pair);
  const auto* remote = vs.candidate(pair->remote_candidate_id);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->candidate_type, "host");  // the named candidate, not one learnt from a check
  EXPECT_EQ(remote->address, "127.0.0.1");
  ASSERT_TRUE(host.wait([&] { return host.channels.size() == 1; }));
}

}  // namespace
}  // namespace qs::peer
