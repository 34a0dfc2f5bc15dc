// Offer/answer: the host's answer to the viewer's offer, the answer-building
// rules as tables (codecs, directions, extensions, DTLS roles), and our own
// offers answered by ourselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "fixture.h"
#include "transport/sdp/negotiate.h"

namespace qs::sdp {
namespace {

using testing::fixture;

// Extensions are looked up by these full URIs, because the numeric ids are chosen per offer and
// differ between the fixtures.
constexpr const char* kTwcc = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr const char* kPlayoutDelay = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
constexpr const char* kMid = "urn:ietf:params:rtp-hdrext:sdes:mid";

// The host's registrations.
Capabilities host_capabilities(bool hevc, bool flexfec) {
  // Order matters to the callers: one test changes `codecs[1]`, which is H.265 when `hevc` is
  // true, and another removes the audio codec with `pop_back`, so Opus must stay last.
  Capabilities c;
  c.codecs.push_back({MediaKind::Video, "video/H264", 102, 90000, 0,
                      "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}});
  // The payload type 126 differs on purpose from the 98 in the viewer's offer, so a test can tell
  // whose number the answer took.
  if (hevc) c.codecs.push_back({MediaKind::Video, "video/H265", 126, 90000, 0, "profile-id=1", {}});
  if (flexfec) c.codecs.push_back({MediaKind::Video, "video/flexfec-03", 53, 90000, 0, "repair-window=10000000", {}});
  c.codecs.push_back({MediaKind::Audio, "audio/opus", 111, 48000, 2, "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1", {}});
  c.feedback = {{MediaKind::Video, "nack"}, {MediaKind::Video, "nack pli"}, {MediaKind::Video, "transport-cc"},
                {MediaKind::Audio, "transport-cc"}};
  // Each entry holds for one media kind, so the transport-wide extension is registered twice.
  // Video has five entries and audio one.
  c.extensions = {{MediaKind::Video, kPlayoutDelay},
                  {MediaKind::Video, kMid},
                  {MediaKind::Video, "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id"},
                  {MediaKind::Video, "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id"},
                  {MediaKind::Video, kTwcc},
                  {MediaKind::Audio, kTwcc}};
  return c;
}

// Values are fixed so that answers can be compared with literals, and the same identity serves for
// the host and, with another ufrag, for the viewer's offer.
LocalTransport host_transport() {
  LocalTransport t;
  t.ice_ufrag = "hOsT";
  t.ice_pwd = "Zk2lH0sTpWd9q8x7c6v5b4n3";
  t.fingerprint = {"sha-256", "A1:B2"};
  t.session_id = 3918204471639115802u;
  return t;
}

// The video track carries two SSRCs, the second for FlexFEC; audio has no second one. Audio must
// stay the last track, since the direction tests drop it with `pop_back`.
AnswerOptions host_options(bool hevc = true, bool flexfec = true) {
  AnswerOptions o;
  o.transport = host_transport();
  o.capabilities = host_capabilities(hevc, flexfec);
  o.tracks = {{MediaKind::Video, "quillstone", "screen", 2890412237u, 3114569042u, "cn"},
              {MediaKind::Audio, "quillstone", "audio", 1032657781u, std::nullopt, "cn"}};
  return o;
}

// Keeps the order of the section, so comparing the result with a list checks the codec order as
// well as which codecs are present.
std::vector<uint8_t> payload_types(const MediaSection& m) {
  std::vector<uint8_t> out;
  for (const auto& c : m.codecs) out.push_back(c.payload_type);
  return out;
}

// Parses a fixture, answers it and returns the answer after a round trip through text. The checks
// are EXPECT because ASSERT needs a function that returns void. Tests that alter the offer first
// call `build_answer` themselves.
SessionDescription answer_to(const std::string& offer_file, const AnswerOptions& options) {
  auto offer = parse(fixture(offer_file));
  EXPECT_TRUE(offer);
  auto answer = build_answer(*offer, options);
  EXPECT_TRUE(answer) << answer.error().to_string();
  // Whatever we build must read back as itself.
  auto again = parse(write(*answer));
  EXPECT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, *answer);
  return *answer;
}

// One full answer checked section by section: video, audio, then data, in the order offered. The
// table tests below vary one rule at a time from this base.
TEST(Answer, HostAnswersTheViewerOffer) {
  SessionDescription a = answer_to("viewer_offer_hevc.sdp", host_options());
  ASSERT_EQ(a.media.size(), 3u);
  ASSERT_NE(a.group("BUNDLE"), nullptr);
  EXPECT_EQ(a.group("BUNDLE")->mids, (std::vector<std::string>{"0", "1", "2"}));

  const MediaSection& video = a.media[0];
  EXPECT_EQ(video.mid, "0");
  // Port 9 is the usual placeholder when the real addresses come from ICE candidates; only port 0
  // would mean rejection.
  EXPECT_EQ(video.port, 9);
  EXPECT_EQ(video.direction, Direction::SendOnly);
  // The offerer's payload types, H.265 included (ours would be 126).
  EXPECT_EQ(payload_types(video), (std::vector<uint8_t>{102, 98, 53}));
  // The codec is looked up by the offerer's 98, which shows that our H.265 registration was
  // matched and renumbered.
  EXPECT_EQ(video.codec(98)->fmtp, "profile-id=1");
  EXPECT_EQ(video.codec(102)->feedback, (std::vector<std::string>{"nack", "nack pli", "transport-cc"}));
  // Extensions both know, with the offerer's ids; playout delay was not offered.
  std::vector<std::string> uris;
  for (const auto& e : video.extmaps) uris.push_back(e.uri);
  // Five video extensions are registered; without playout delay, four remain.
  EXPECT_EQ(uris.size(), 4u);
  EXPECT_EQ(video.extmap_id(kTwcc), 4);
  EXPECT_FALSE(video.extmap_id(kPlayoutDelay));
  // The second SSRC of the video track appears because FlexFEC, payload type 53, was agreed.
  EXPECT_EQ(video.fec_ssrc(), 3114569042u);
  EXPECT_EQ(video.msids, (std::vector<std::string>{"quillstone screen"}));
  EXPECT_EQ(video.setup, Setup::Active);
  EXPECT_EQ(video.ice_ufrag, "hOsT");
  EXPECT_EQ(video.ice_options, "trickle");
  EXPECT_TRUE(video.rtcp_mux);
  EXPECT_TRUE(video.rtcp_rsize);

  const MediaSection& audio = a.media[1];
  EXPECT_EQ(audio.direction, Direction::SendOnly);
  EXPECT_EQ(payload_types(audio), (std::vector<uint8_t>{111}));
  // This is our own registered parameter string, stereo settings included.
  EXPECT_EQ(audio.codec(111)->fmtp, "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1");
  EXPECT_EQ(audio.codec(111)->feedback, (std::vector<std::string>{"transport-cc"}));
  EXPECT_EQ(audio.ssrc_ids(), (std::vector<uint32_t>{1032657781u}));
  // No repair SSRC was given for the audio track, so none may be written.
  EXPECT_FALSE(audio.fec_ssrc());

  const MediaSection& data = a.media[2];
  EXPECT_EQ(data.protocol, "UDP/DTLS/SCTP");
  EXPECT_EQ(data.formats, (std::vector<std::string>{"webrtc-datachannel"}));
  EXPECT_EQ(data.sctp_port, 5000);
  EXPECT_EQ(data.max_message_size, 262144u);
  // Sending and receiving directions apply to media, so a data section states none.
  EXPECT_FALSE(data.direction);

  // The offer allowed mixed one- and two-byte extensions: so does the answer.
  EXPECT_NE(write(a).find("a=extmap-allow-mixed\r\n"), std::string::npos);
}

// The data section is answered in the form it was offered: the form browsers
// use (a=sctp-port), or the older one aiortc 1.4 offers (m=application 9
// DTLS/SCTP 5000 with a=sctpmap), whose peers read our port from the format.
struct DataFormCase {
  // Each case sets exactly one of `sctp_port` and `sctpmap`, and that choice is the form under
  // test.
  const char* offer;
  const char* protocol;
  std::vector<std::string> formats;
  std::optional<uint16_t> sctp_port;
  std::optional<SctpMap> sctpmap;
  const char* line;  // the line that names our port
};

class AnswerDataForm : public ::testing::TestWithParam<DataFormCase> {};

TEST_P(AnswerDataForm, AnswersInTheOfferedForm) {
  const DataFormCase& c = GetParam();
  auto offer = parse(fixture(c.offer));
  ASSERT_TRUE(offer);
  // Data is the third section in both fixtures, so one index serves every case.
  const MediaSection& offered = offer->media[2];
  EXPECT_TRUE(offered.is_data_channels());

  SessionDescription a = answer_to(c.offer, host_options());
  const MediaSection& data = a.media[2];
  EXPECT_FALSE(data.is_rejected());
  EXPECT_EQ(data.port, 9);
  EXPECT_EQ(data.protocol, c.protocol);
  EXPECT_EQ(data.formats, c.formats);
  EXPECT_EQ(data.sctp_port, c.sctp_port);
  EXPECT_EQ(data.sctpmap, c.sctpmap);
  EXPECT_EQ(data.max_message_size, 262144u);
  EXPECT_TRUE(data.is_data_channels());
  // The presence of a map is what tells the older form from the newer one.
  EXPECT_EQ(data.is_legacy_data_channels(), c.sctpmap.has_value());
  EXPECT_EQ(a.group("BUNDLE")->mids, (std::vector<std::string>{"0", "1", "2"}));
  // The written text is checked too, because a peer reads the line and not our structure. The line
  // end is part of the search, so a longer value such as 50001 would not pass for 5000.
  EXPECT_NE(write(a).find(std::string(c.line) + "\r\n"), std::string::npos) << write(a);
}

// In the first form the format names the application and the port has its own attribute. In the
// second the format is the port, 5000, and the map repeats it beside the application name and the
// stream count.
INSTANTIATE_TEST_SUITE_P(
    Forms, AnswerDataForm,
    ::testing::Values(
        DataFormCase{"viewer_offer.sdp", "UDP/DTLS/SCTP", {"webrtc-datachannel"}, 5000, std::nullopt,
                     "a=sctp-port:5000"},
        DataFormCase{"aiortc_offer.sdp", "DTLS/SCTP", {"5000"}, std::nullopt,
                     SctpMap{5000, "webrtc-datachannel", 65535}, "a=sctpmap:5000 webrtc-datachannel 65535"}));

// What makes a section one of data channels, in either form.
TEST(DataSection, RecognisedInEitherForm) {
  auto offer = parse(fixture("aiortc_offer.sdp"));
  ASSERT_TRUE(offer);
  // Each variant below is a copy of this valid section with one thing changed, so a failure points
  // to a single condition.
  MediaSection m = offer->media[2];
  ASSERT_TRUE(m.is_legacy_data_channels());
  MediaSection other_port = m;
  other_port.formats = {"5001"};  // the map names a port the m= line does not list
  EXPECT_FALSE(other_port.is_data_channels());
  MediaSection other_protocol = m;
  other_protocol.sctpmap->protocol = "bfcp";
  EXPECT_FALSE(other_protocol.is_data_channels());
  MediaSection no_map = m;
  no_map.sctpmap.reset();
  EXPECT_FALSE(no_map.is_data_channels());
  MediaSection custom_port = m;
  // Format and map change together here. They agree on 6000, so the section still counts: the port
  // need not be 5000, it only has to be the same in both places.
  custom_port.formats = {"6000"};
  custom_port.sctpmap->port = 6000;
  EXPECT_TRUE(custom_port.is_data_channels());
}

// The two flags say what the host registers, while the fixture fixes what is offered. The expected
// list is the overlap, in the offerer's numbers.
struct CodecCase {
  const char* name;
  const char* offer;
  bool hevc;
  bool flexfec;
  std::vector<uint8_t> video_types;  // empty: the video section is rejected
};

class AnswerCodecs : public ::testing::TestWithParam<CodecCase> {};

TEST_P(AnswerCodecs, IntersectWithTheOfferersPayloadTypes) {
  const CodecCase& c = GetParam();
  SessionDescription a = answer_to(c.offer, host_options(c.hevc, c.flexfec));
  const MediaSection& video = a.media[0];
  if (c.video_types.empty()) {
    EXPECT_TRUE(video.is_rejected());
    EXPECT_EQ(video.direction, Direction::Inactive);
    EXPECT_EQ(a.group("BUNDLE")->mids, (std::vector<std::string>{"1", "2"}));
  } else {
    EXPECT_EQ(payload_types(video), c.video_types);
    // 53 is FlexFEC's payload type in these cases. The repair SSRC must come and go with it, even
    // though the host's track always has one to give.
    bool fec = std::find(c.video_types.begin(), c.video_types.end(), 53) != c.video_types.end();
    EXPECT_EQ(video.fec_ssrc().has_value(), fec);
  }
}

// Starting from 102, 98 and 53, a host without H.265 loses 98, an offer without it has the same
// effect, and a host without FlexFEC loses 53. The last fixture numbers its codecs differently,
// and the single match keeps the offerer's 121.
INSTANTIATE_TEST_SUITE_P(
    Table, AnswerCodecs,
    ::testing::Values(CodecCase{"HevcOfferedAndRegistered", "viewer_offer_hevc.sdp", true, true, {102, 98, 53}},
                      CodecCase{"SoftwareEncoderHost", "viewer_offer_hevc.sdp", false, true, {102, 53}},
                      CodecCase{"HevcNotOffered", "viewer_offer.sdp", true, true, {102, 53}},
                      CodecCase{"FlexfecDisabled", "viewer_offer_hevc.sdp", true, false, {102, 98}},
                      CodecCase{"OnlyVp8AndOtherProfile", "other_order_offer.sdp", true, true, {121}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AnswerCodecs, H264ProfileAndModeMustMatch) {
  LocalCodec ours{MediaKind::Video, "video/H264", 102, 90000, 0,
                  "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}};
  // The payload type 100 and the lower-case name differ from our registration, so the matches
  // below show that neither has to agree.
  auto offered = [](std::string fmtp) { return Codec{100, "h264", 90000, 0, fmtp, {}}; };
  // The hex digits may differ in case, and the last byte, the level, may differ as well: 1f is
  // level 3.1 and 34 is 5.2. The first two bytes, 42e0, must agree.
  EXPECT_TRUE(codecs_match(offered("packetization-mode=1;profile-level-id=42E034"), MediaKind::Video, ours));
  // Another packetization mode is another payload layout, so it is a different codec in practice.
  EXPECT_FALSE(codecs_match(offered("packetization-mode=0;profile-level-id=42e01f"), MediaKind::Video, ours));
  // The level is equal here, but 640c is a different profile from 42e0.
  EXPECT_FALSE(codecs_match(offered("packetization-mode=1;profile-level-id=640c1f"), MediaKind::Video, ours));
  EXPECT_FALSE(codecs_match(offered("packetization-mode=1;profile-level-id=42e01f"), MediaKind::Audio, ours));
  EXPECT_FALSE(codecs_match(Codec{100, "H264", 8000, 0, std::nullopt, {}}, MediaKind::Video, ours));
  LocalCodec opus{MediaKind::Audio, "audio/opus", 111, 48000, 2, "", {}};
  // Opus matches despite the upper-case name, the other payload type and the absent parameters.
  // The channel count does matter: the next line offers one channel against our two and fails.
  EXPECT_TRUE(codecs_match(Codec{109, "OPUS", 48000, 2, std::nullopt, {}}, MediaKind::Audio, opus));
  EXPECT_FALSE(codecs_match(Codec{109, "opus", 48000, 1, std::nullopt, {}}, MediaKind::Audio, opus));
}

struct DirectionCase {
  const char* name;
  Direction offered;
  bool have_track;
  bool want_receive;
  Direction answered;
};

class AnswerDirection : public ::testing::TestWithParam<DirectionCase> {};

// Only the audio section, index 1, is changed; video and data stay as in the fixture. Whether we
// can send depends on having a track, and whether we receive depends on `receive_audio`.
TEST_P(AnswerDirection, FollowsOfferAnswerRules) {
  const DirectionCase& c = GetParam();
  auto offer = parse(fixture("viewer_offer.sdp"));
  ASSERT_TRUE(offer);
  offer->media[1].direction = c.offered;
  AnswerOptions o = host_options();
  if (!c.have_track) o.tracks.pop_back();  // no audio track
  o.receive_audio = c.want_receive;
  auto a = build_answer(*offer, o);
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->media[1].direction, c.answered);
  // SSRCs announce what we send, so they appear exactly when the answered direction includes
  // sending. With a send-only offer we have a track and still list none.
  EXPECT_EQ(!a->media[1].ssrcs.empty(), sends(c.answered));
}

// We send if the offerer receives and we have a track; we receive if the offerer sends and we want
// it. For SendRecv without a track but with receiving wanted, the first half fails and the second
// holds, giving RecvOnly. When both fail the answer is Inactive.
INSTANTIATE_TEST_SUITE_P(
    Table, AnswerDirection,
    ::testing::Values(DirectionCase{"RecvOnlyOfferWithTrack", Direction::RecvOnly, true, true, Direction::SendOnly},
                      DirectionCase{"RecvOnlyOfferNoTrack", Direction::RecvOnly, false, true, Direction::Inactive},
                      DirectionCase{"SendRecvBoth", Direction::SendRecv, true, true, Direction::SendRecv},
                      DirectionCase{"SendRecvOnlySend", Direction::SendRecv, true, false, Direction::SendOnly},
                      DirectionCase{"SendRecvOnlyReceive", Direction::SendRecv, false, true, Direction::RecvOnly},
                      DirectionCase{"SendOnlyOffer", Direction::SendOnly, true, true, Direction::RecvOnly},
                      DirectionCase{"SendOnlyOfferNoReceive", Direction::SendOnly, true, false, Direction::Inactive},
                      DirectionCase{"InactiveOffer", Direction::Inactive, true, true, Direction::Inactive}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Answer, ExtensionDirectionIsReversed) {
  auto offer = parse(fixture("other_order_offer.sdp"));
  ASSERT_TRUE(offer);
  auto a = build_answer(*offer, host_options());
  ASSERT_TRUE(a) << a.error().to_string();
  const MediaSection& video = a->media[0];
  // Of the host's five video extensions this offer shares two, and they keep the offerer's ids 3
  // and 5.
  ASSERT_EQ(video.extmaps.size(), 2u);
  EXPECT_EQ(video.extmaps[0], (Extmap{3, std::nullopt, kMid, ""}));
  // A direction is stated from the speaker's side, so what the offerer only receives is something
  // we only send. The extension above has no direction and gets none.
  EXPECT_EQ(video.extmaps[1], (Extmap{5, Direction::SendOnly, kTwcc, ""}));
  // The other browser's data section allows larger messages; we state ours.
  EXPECT_EQ(a->media[1].max_message_size, 262144u);
}

struct SetupCase {
  const char* name;
  std::optional<Setup> offered;
  std::optional<Setup> answered;  // none: refused
};

class AnswerSetup : public ::testing::TestWithParam<SetupCase> {};

TEST_P(AnswerSetup, PicksTheOtherRole) {
  auto offer = parse(fixture("viewer_offer.sdp"));
  ASSERT_TRUE(offer);
  // The role is set on every section, since bundled sections share one DTLS connection and must
  // not disagree.
  for (auto& m : offer->media) m.setup = GetParam().offered;
  auto a = build_answer(*offer, host_options());
  if (!GetParam().answered) {
    ASSERT_FALSE(a);
    // Sections are numbered from zero, and the first one already refuses the whole answer.
    EXPECT_EQ(a.error().to_string(), "media section 0: the offer holds the DTLS connection (setup holdconn)");
    return;
  }
  ASSERT_TRUE(a) << a.error().to_string();
  for (const auto& m : a->media) EXPECT_EQ(m.setup, GetParam().answered);
}

// An offer of ActPass leaves the choice to us and we take Active, the DTLS client. A missing
// attribute is answered the same way. Active and Passive each get their opposite, and HoldConn
// gets no answer at all.
INSTANTIATE_TEST_SUITE_P(Table, AnswerSetup,
                         ::testing::Values(SetupCase{"ActPass", Setup::ActPass, Setup::Active},
                                           SetupCase{"Active", Setup::Active, Setup::Passive},
                                           SetupCase{"Passive", Setup::Passive, Setup::Active},
                                           SetupCase{"Missing", std::nullopt, Setup::Active},
                                           SetupCase{"HoldConn", Setup::HoldConn, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Answer, Refusals) {
  auto offer = parse(fixture("viewer_offer.sdp"));
  ASSERT_TRUE(offer);
  // Working on copies keeps the parsed offer intact for the second case.
  SessionDescription no_mid = *offer;
  no_mid.media[1].mid.reset();
  auto a = build_answer(no_mid, host_options());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().to_string(), "offered media section 1 has no mid");

  SessionDescription empty = *offer;
  empty.media.clear();
  // An offer without sections leaves nothing to answer and is an error, not an empty answer.
  EXPECT_FALSE(build_answer(empty, host_options()));
}

TEST(Answer, OfferWithoutBundleGetsAnAnswerWithout) {
  auto offer = parse(fixture("viewer_offer.sdp"));
  ASSERT_TRUE(offer);
  // The sections keep their mids; only the grouping is gone. The answer may group only what the
  // offer grouped, so it has to come out without a BUNDLE group.
  offer->groups.clear();
  auto a = build_answer(*offer, host_options());
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_TRUE(a->groups.empty());
  auto again = parse(write(*a));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, *a);
}

// Two ways to end up rejected: the offerer sets port 0, or the section is of a kind we don't know.
// Both keep their place, because an answer must have one section per offered section in the same
// order.
TEST(Answer, UnknownAndRejectedSectionsStayRejected) {
  auto offer = parse(fixture("viewer_offer.sdp"));
  ASSERT_TRUE(offer);
  offer->media[1].port = 0;  // the offerer stopped audio
  offer->media[2].formats = {"something-else"};
  auto a = build_answer(*offer, host_options());
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_TRUE(a->media[1].is_rejected());
  // Even a rejected section needs at least one format on its m= line, so Opus is still listed.
  EXPECT_EQ(payload_types(a->media[1]), (std::vector<uint8_t>{111}));
  EXPECT_TRUE(a->media[2].is_rejected());
  // Rejected sections leave the group: mids 1 and 2 go, and only video stays.
  EXPECT_EQ(a->group("BUNDLE")->mids, (std::vector<std::string>{"0"}));
  auto again = parse(write(*a));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *a);
}

// The viewer's offer built by us (receive-only video and audio, the data
// section), answered by us as the host.
TEST(Offer, ViewerOfferAnsweredByTheHost) {
  OfferOptions o;
  o.transport = host_transport();
  o.transport.ice_ufrag = "Vq4W";
  o.capabilities = host_capabilities(true, true);
  // Entry 1 is H.265. Changing 126 to 98 makes the viewer's number differ from the host's, so the
  // answer below must show 98 to prove it follows the offer.
  o.capabilities.codecs[1].payload_type = 98;
  o.sections = {{OfferSection::Kind::Video, "0", Direction::RecvOnly},
                {OfferSection::Kind::Audio, "1", Direction::RecvOnly},
                {OfferSection::Kind::Data, "2", Direction::SendRecv}};
  auto offer = build_offer(o);
  ASSERT_TRUE(offer) << offer.error().to_string();
  std::string text = write(*offer);
  auto parsed = parse(text);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(*parsed, *offer);
  EXPECT_EQ(parsed->media[0].setup, Setup::ActPass);
  EXPECT_EQ(payload_types(parsed->media[0]), (std::vector<uint8_t>{102, 98, 53}));
  // Bundled sections share one transport, so the same extension must have the same id in both.
  EXPECT_EQ(parsed->media[0].extmap_id(kTwcc), parsed->media[1].extmap_id(kTwcc));
  // The viewer only receives video, so there is no stream to announce.
  EXPECT_TRUE(parsed->media[0].ssrcs.empty());

  auto answer = build_answer(*parsed, host_options());
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->media[0].direction, Direction::SendOnly);
  EXPECT_EQ(payload_types(answer->media[0]), (std::vector<uint8_t>{102, 98, 53}));
  // This offer includes playout delay, unlike the fixture used above, so the answer keeps it under
  // the offered id.
  EXPECT_EQ(answer->media[0].extmap_id(kPlayoutDelay), parsed->media[0].extmap_id(kPlayoutDelay));
  // The first argument is our own setup and the second the peer's. The host answered Active, so
  // the viewer is not the client; the next line asks the same from the host's side and gets true.
  EXPECT_EQ(dtls_client_role(Setup::ActPass, *answer->setup_of(answer->media[0])), false);
  EXPECT_EQ(dtls_client_role(*answer->setup_of(answer->media[0]), Setup::ActPass), true);
}

TEST(Offer, Refusals) {
  OfferOptions o;
  o.capabilities = host_capabilities(false, false);
  // No sections have been added yet, and an offer needs at least one.
  EXPECT_FALSE(build_offer(o));
  // A mid identifies a section within the description, so sharing one is refused even between
  // different kinds.
  o.sections = {{OfferSection::Kind::Video, "0"}, {OfferSection::Kind::Audio, "0"}};
  EXPECT_EQ(build_offer(o).error().to_string(), "mid \"0\" used twice");
  // With both flags false the list is H.264 and Opus, so this leaves video only, and an audio
  // section has nothing to offer.
  o.capabilities.codecs.pop_back();  // no audio codec
  o.sections = {{OfferSection::Kind::Audio, "a"}};
  EXPECT_EQ(build_offer(o).error().to_string(), "no audio codec registered");
}

// Active is the client and Passive the server; ActPass yields to whatever the other side chose. If
// we say ActPass and the peer Active, we are the server. Two ActPass sides, or one holding the
// connection, settle no role.
TEST(DtlsRole, FromBothSetups) {
  EXPECT_EQ(dtls_client_role(Setup::Active, Setup::ActPass), true);
  EXPECT_EQ(dtls_client_role(Setup::Passive, Setup::ActPass), false);
  EXPECT_EQ(dtls_client_role(Setup::ActPass, Setup::Active), false);
  EXPECT_EQ(dtls_client_role(Setup::ActPass, Setup::Passive), true);
  EXPECT_FALSE(dtls_client_role(Setup::ActPass, Setup::ActPass));
  EXPECT_FALSE(dtls_client_role(Setup::HoldConn, Setup::Active));
}

}  // namespace
}  // namespace qs::sdp
