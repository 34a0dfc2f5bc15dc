// Reading and writing session descriptions: round trips of browser-style
// offers and answers, what the model holds, the refusals, and the candidate
// splitter.
#include <gtest/gtest.h>

#include "fixture.h"
#include "transport/sdp/sdp.h"

namespace qs::sdp {
namespace {

using testing::fixture;

// Drops each '\r' wherever it stands, not only before '\n': "a\r\nb" becomes "a\nb".
std::string crlf_to_lf(std::string s) {
  std::string out;
  for (char c : s) {
    if (c != '\r') out.push_back(c);
  }
  return out;
}

constexpr const char* kPlayoutDelay = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// The parameter is a fixture file name. Both tests below compare bytes with that file, so it must
// use CRLF line ends and already hold its lines in the order write() puts them.
class RoundTrip : public ::testing::TestWithParam<const char*> {};

TEST_P(RoundTrip, WritesBackByteForByte) {
  std::string text = fixture(GetParam());
  // ASSERT rather than EXPECT: a refused text must end the test here, before *d is read.
  auto d = parse(text);
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(write(*d), text);
}

// The expected text is the untouched fixture, so two things are held at once: parse() takes bare
// '\n' as a line end, and write() puts CRLF whatever the input used.
TEST_P(RoundTrip, LineFeedOnlyInputComesBackWithCrlf) {
  std::string text = fixture(GetParam());
  auto d = parse(crlf_to_lf(text));
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(write(*d), text);
}

// other_order_offer.sdp is left out on purpose: its test further down compares models, not bytes.
INSTANTIATE_TEST_SUITE_P(Fixtures, RoundTrip,
                         ::testing::Values("viewer_offer.sdp", "viewer_offer_hevc.sdp", "host_answer.sdp"),
                         [](const auto& info) {
                           // gtest takes only letters, digits and underscores in a test name, so
                           // the name is cut at the dot: "viewer_offer.sdp" gives "viewer_offer".
                           // File names must stay distinct after the cut.
                           std::string n = info.param;
                           return n.substr(0, n.find('.'));
                         });

TEST(Parse, ViewerOfferModel) {
  auto d = parse(fixture("viewer_offer_hevc.sdp"));
  ASSERT_TRUE(d) << d.error().to_string();
  // The session id needs 64 bits; a 32-bit field would end at 4294967295.
  EXPECT_EQ(d->origin.session_id, 6190530296543171840u);
  // group() gives a pointer that is null when no such group exists, so this has to stop the test
  // before the next line follows it.
  ASSERT_NE(d->group("BUNDLE"), nullptr);
  EXPECT_EQ(d->group("BUNDLE")->mids, (std::vector<std::string>{"0", "1", "2"}));
  ASSERT_EQ(d->media.size(), 3u);

  const MediaSection& video = d->media[0];
  EXPECT_EQ(video.kind, "video");
  EXPECT_TRUE(video.is_rtp());
  EXPECT_EQ(video.direction, Direction::RecvOnly);
  EXPECT_TRUE(video.rtcp_mux);
  EXPECT_TRUE(video.rtcp_rsize);
  // The size is asserted first because codecs[0] on a shorter vector would be undefined.
  ASSERT_EQ(video.codecs.size(), 3u);
  // The 0 is the channel count. An explicit /0 is refused (ZeroChannels below), so it can't have
  // been read from the rtpmap line.
  EXPECT_EQ(video.codecs[0], (Codec{102, "H264", 90000, 0,
                                    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                                    {"nack", "nack pli", "transport-cc"}}));
  // Encoding names compare without regard to case in SDP, so a lookup may use another spelling
  // than the file does.
  EXPECT_EQ(video.codec_named("h265")->payload_type, 98);
  EXPECT_EQ(video.codec_named("FLEXFEC-03")->fmtp, "repair-window=10000000");
  EXPECT_EQ(video.extmap_id("urn:ietf:params:rtp-hdrext:sdes:mid"), 1);
  // These helpers take a section but belong to the description, because ICE and DTLS attributes
  // may stand at session level and then count for each section. OtherOrderSurvivesWriteAndRead
  // covers a fingerprint found that way.
  EXPECT_EQ(d->ice_ufrag_of(video), "Vq4W");
  EXPECT_EQ(d->setup_of(video), Setup::ActPass);
  ASSERT_EQ(d->fingerprints_of(video).size(), 1u);
  EXPECT_EQ(d->fingerprints_of(video)[0].algorithm, "sha-256");
  // Unmodelled lines are kept where they stood.
  ASSERT_EQ(video.kept.size(), 1u);
  // A kept line holds its whole text with the "a=" but without the line end.
  EXPECT_EQ(video.kept[0].text, "a=rtcp:9 IN IP4 0.0.0.0");
  ASSERT_EQ(d->kept.size(), 2u);
  EXPECT_EQ(d->kept[0].text, "a=extmap-allow-mixed");

  const MediaSection& audio = d->media[1];
  EXPECT_EQ(audio.direction, Direction::RecvOnly);
  ASSERT_EQ(audio.codecs.size(), 1u);
  EXPECT_EQ(audio.codecs[0].channels, 2);

  const MediaSection& data = d->media[2];
  EXPECT_EQ(data.kind, "application");
  EXPECT_FALSE(data.is_rtp());
  // Outside RTP the formats of the m= line are names rather than payload type numbers, so they are
  // compared as text.
  EXPECT_EQ(data.formats, (std::vector<std::string>{"webrtc-datachannel"}));
  EXPECT_EQ(data.sctp_port, 5000);
  EXPECT_EQ(data.max_message_size, 262144u);
  EXPECT_EQ(data.mid, "2");
}

// What the host reads from the negotiated answer: payload types, H.265, the
// FlexFEC SSRC and the playout-delay extension id.
TEST(Parse, ReadingTheNegotiatedAnswer) {
  auto d = parse(fixture("host_answer.sdp"));
  ASSERT_TRUE(d) << d.error().to_string();
  const MediaSection& video = d->media[0];
  EXPECT_EQ(video.codec_named("H264")->payload_type, 102);
  ASSERT_NE(video.codec_named("H265"), nullptr);
  EXPECT_EQ(video.codec_named("H265")->payload_type, 98);
  // The same number is the second id on the next line: the repair stream has an SSRC of its own
  // beside the video's. A section without one gives an empty result, as the audio section shows
  // below.
  EXPECT_EQ(video.fec_ssrc(), 3114569042u);
  // Comparing whole vectors fixes the order of the ids as well as their values.
  EXPECT_EQ(video.ssrc_ids(), (std::vector<uint32_t>{2890412237u, 3114569042u}));
  EXPECT_EQ(video.extmap_id(kPlayoutDelay), 6);
  EXPECT_EQ(video.msids, (std::vector<std::string>{"quillstone screen"}));
  EXPECT_EQ(video.candidates.size(), 2u);
  EXPECT_TRUE(video.end_of_candidates);
  EXPECT_EQ(d->media[1].codec_named("opus")->payload_type, 111);
  EXPECT_FALSE(d->media[1].fec_ssrc());
  // The offer leaves the DTLS role open with actpass and the answer has to settle it. Active means
  // that this side starts the handshake.
  EXPECT_EQ(d->setup_of(d->media[2]), Setup::Active);
}

// Another browser's order: session-level ICE and fingerprint, a=rtcp-fb:*,
// b= lines, attributes sorted by name. The model survives a write and a
// read, and the kept lines keep their relative order.
TEST(Parse, OtherOrderSurvivesWriteAndRead) {
  auto d = parse(fixture("other_order_offer.sdp"));
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->ice_options, "trickle");
  EXPECT_EQ(d->fingerprints.size(), 1u);
  const MediaSection& video = d->media[0];
  EXPECT_EQ(d->fingerprints_of(video).size(), 1u);
  EXPECT_EQ(video.codec(121)->name, "H264");
  // transport-cc is missing here on purpose: the file gives it through a=rtcp-fb:*, which is kept
  // as a line and not spread over the codecs.
  EXPECT_EQ(video.codec(120)->feedback, (std::vector<std::string>{"nack", "nack pli"}));
  // An extmap may carry a direction of its own after the id, as in a=extmap:3/recvonly, apart from
  // the direction of the section.
  EXPECT_EQ(video.extmaps[1].direction, Direction::RecvOnly);
  EXPECT_EQ(video.ssrc_ids(), (std::vector<uint32_t>{3362549184u}));
  std::vector<std::string> kept;
  for (const auto& k : video.kept) kept.push_back(k.text);
  EXPECT_EQ(kept, (std::vector<std::string>{"b=AS:2500", "a=rtcp-fb:* transport-cc"}));
  EXPECT_EQ(d->media[1].max_message_size, 1073741823u);

  // The first write may move lines, so it isn't compared with the fixture. What must hold is that
  // reading it back gives an equal model and that a second write changes nothing more.
  std::string written = write(*d);
  auto again = parse(written);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, *d);
  EXPECT_EQ(write(*again), written);
  // SDP wants b= lines before a= lines within a section. If the b= line were lost, find() would
  // give npos, the largest value, and the check would fail too.
  EXPECT_LT(written.find("b=AS:2500"), written.find("a=rtcp-fb:* transport-cc"));
}

// name becomes the end of the test name, so it must be unique and made of letters and digits.
// error is only a part of the expected message.
struct BadCase {
  const char* name;
  std::string text;
  const char* error;
};

std::string minimal(std::string media) { return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + media; }
// A minimal description with one audio section holding `lines` (its m= line
// is line 5).
std::string in_audio(std::string lines) { return minimal("m=audio 9 RTP/AVP 0\r\n" + lines); }

class Refused : public ::testing::TestWithParam<BadCase> {};

TEST_P(Refused, WithAClearError) {
  // The limits are set low so that short inputs can pass them. They also bind the other cases,
  // whose text has to stay within 40 lines, 200 characters a line and two sections to reach its
  // own error.
  ParseLimits limits;
  limits.max_lines = 40;
  limits.max_line_length = 200;
  limits.max_media_sections = 2;
  auto d = parse(GetParam().text, limits);
  ASSERT_FALSE(d);
  // Only a part is looked for, so a case may leave out the line number; the full message is
  // printed on failure.
  EXPECT_NE(d.error().to_string().find(GetParam().error), std::string::npos) << d.error().to_string();
}

// Many numeric cases sit just past a limit: payload type 128 against 127, SSRC 4294967296 against
// 2^32 - 1. LineTooLong counts "a=x" plus 300 letters, which makes the 303 in its message, without
// the line end.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refused,
    ::testing::Values(
        BadCase{"Empty", "", "empty description"},
        BadCase{"NoVersion", "o=- 1 2 IN IP4 127.0.0.1\r\n", "line 1: a description starts with v=0"},
        BadCase{"WrongVersion", "v=1\r\n", "starts with v=0"},
        BadCase{"NotTypeValue", minimal("hello\r\n"), "line 5: not of the form"},
        BadCase{"UpperCaseType", minimal("A=x\r\n"), "not of the form"},
        BadCase{"MissingOrigin", "v=0\r\ns=-\r\nt=0 0\r\n", "missing o= line"},
        BadCase{"MissingTiming", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\n", "missing t= line"},
        BadCase{"OriginFields", "v=0\r\no=- 1 2\r\ns=-\r\nt=0 0\r\n", "o= needs six fields"},
        BadCase{"OriginNumber", "v=0\r\no=- 99999999999999999999 2 IN IP4 a\r\ns=-\r\nt=0 0\r\n", "unsigned 64-bit"},
        BadCase{"RepeatedName", minimal("s=again\r\n"), "repeated s="},
        BadCase{"LineTooLong", minimal("a=x" + std::string(300, 'y') + "\r\n"), "line 5: 303 characters exceed"},
        BadCase{"TooManyLines", minimal(std::string("a=x\r\n") + [] {
                                  // Four header lines, one a=x and these 40 make 45 lines, over
                                  // the limit of 40.
                                  std::string s;
                                  for (int i = 0; i < 40; ++i) s += "a=y\r\n";
                                  return s;
                                }()),
                "more than 40 lines"},
        BadCase{"ControlCharacter", minimal(std::string("a=x\x01y\r\n")), "control character 0x01"},
        BadCase{"BareCarriageReturn", minimal("a=x\ry\r\n"), "control character 0x0d"},
        BadCase{"InteriorEmptyLine", minimal("\r\n\r\na=x\r\n"), "line 5: empty line inside"},
        BadCase{"NotUtf8", minimal("s=\xff\r\n"), "not valid UTF-8"},
        BadCase{"ShortMediaLine", minimal("m=video 9 UDP/TLS/RTP/SAVPF\r\n"), "at least one format"},
        BadCase{"BadPort", minimal("m=video 70000 UDP/TLS/RTP/SAVPF 96\r\n"), "bad port"},
        BadCase{"BadPayloadType", minimal("m=video 9 UDP/TLS/RTP/SAVPF 128\r\n"), "bad payload type \"128\""},
        BadCase{"PayloadTypeTwice", minimal("m=video 9 UDP/TLS/RTP/SAVPF 96 96\r\n"), "listed twice"},
        BadCase{"TooManySections", minimal("m=audio 9 RTP/AVP 0\r\nm=audio 9 RTP/AVP 0\r\nm=audio 9 RTP/AVP 0\r\n"),
                "more than 2 media sections"},
        BadCase{"RepeatedMid", in_audio("a=mid:0\r\na=mid:1\r\n"), "line 7: repeated a=mid"},
        BadCase{"EmptyMid", in_audio("a=mid:\r\n"), "a=mid needs a value"},
        BadCase{"TwoDirections", in_audio("a=recvonly\r\na=sendonly\r\n"), "repeated a=sendonly"},
        BadCase{"ExtmapIdZero", in_audio("a=extmap:0 urn:x\r\n"), "is not 1 to 255"},
        BadCase{"ExtmapTwice", in_audio("a=extmap:1 urn:x\r\na=extmap:1 urn:y\r\n"), "mapped twice"},
        BadCase{"RtpmapForm", in_audio("a=rtpmap:0 PCMU\r\n"), "rtpmap is <name>/<clock rate>"},
        BadCase{"RtpmapTwice", in_audio("a=rtpmap:0 PCMU/8000\r\na=rtpmap:0 PCMU/8000\r\n"),
                "repeated rtpmap for payload type 0"},
        BadCase{"ZeroChannels", in_audio("a=rtpmap:0 opus/48000/0\r\n"), "bad channel count"},
        BadCase{"BadSsrc", in_audio("a=ssrc:4294967296 cname:x\r\n"), "ssrc is <ssrc>"},
        BadCase{"BadSsrcGroup", in_audio("a=ssrc-group:FID 1 x\r\n"), "bad SSRC \"x\""},
        BadCase{"BadSetup", in_audio("a=setup:maybe\r\n"), "unknown setup role \"maybe\""},
        BadCase{"BadSctpPort", minimal("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:x\r\n"),
                "bad sctp-port"},
        BadCase{"BadSctpmapPort", minimal("m=application 9 DTLS/SCTP 5000\r\na=sctpmap:x webrtc-datachannel\r\n"),
                "sctpmap is <port> <protocol> [<streams>]"},
        BadCase{"SctpmapWithoutProtocol", minimal("m=application 9 DTLS/SCTP 5000\r\na=sctpmap:5000\r\n"),
                "sctpmap is <port> <protocol> [<streams>]"},
        BadCase{"BadSctpmapStreams",
                minimal("m=application 9 DTLS/SCTP 5000\r\na=sctpmap:5000 webrtc-datachannel y\r\n"),
                "sctpmap is <port> <protocol> [<streams>]"},
        BadCase{"SctpmapTooLong",
                minimal("m=application 9 DTLS/SCTP 5000\r\na=sctpmap:5000 webrtc-datachannel 1 2\r\n"),
                "sctpmap is <port> <protocol> [<streams>]"},
        BadCase{"VersionInMedia", in_audio("v=0\r\n"), "v= inside a media section"}),
    [](const auto& info) { return std::string(info.param.name); });

// Empty lines are refused inside a description (InteriorEmptyLine) but allowed after its end.
// Payload type 8 is not on the m= line, which lists only 0, so its rtpmap has no codec to join and
// is kept as text.
TEST(Parse, TrailingEmptyLinesAndKeptLinesOfUnlistedPayloadTypes) {
  std::string text = in_audio("a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n") + "\r\n\r\n";
  auto d = parse(text);
  ASSERT_TRUE(d) << d.error().to_string();
  ASSERT_EQ(d->media[0].kept.size(), 1u);
  EXPECT_EQ(d->media[0].kept[0].text, "a=rtpmap:8 PCMA/8000");
  // The last four characters are the two empty CRLF lines. They aren't written back, while the
  // kept rtpmap line is.
  EXPECT_EQ(write(*d), text.substr(0, text.size() - 4));
}

TEST(SplitCandidates, LiftsDistinctCandidatesWithTheirSection) {
  // The input mixes LF and CRLF, has no o= line and ends without a line end. The splitter works
  // line by line and must not need a description that parse() would accept.
  std::string text =
      "v=0\n"
      "a=candidate:0 1 udp 1 10.0.0.1 1 typ host\n"  // before any section
      "m=audio 9 RTP/AVP 0\r\n"
      "a=candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host\r\n"
      "a=mid:a\r\n"
      "\r\n"
      "m=video 9 RTP/AVP 96\n"
      "a=candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host\n"  // the same again: skipped
      "a=candidate:2 1 udp 1694498815 203.0.113.7 5000 typ srflx raddr 0.0.0.0 rport 0\n"
      "a=candidate\n"  // shorter than 12 characters: copied
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
      "a=candidate:3 1 udp 1 ::1 9 typ host";
  // Five candidate lines go in and four come out, since the repeat of candidate:1 in the video
  // section is skipped.
  auto s = split_candidates(text);
  // Lines that aren't candidates stay in order, the empty one included, and each ends in CRLF
  // whatever it had before.
  EXPECT_EQ(s.text,
            "v=0\r\nm=audio 9 RTP/AVP 0\r\na=mid:a\r\n\r\nm=video 9 RTP/AVP 96\r\na=candidate\r\n"
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n");
  ASSERT_EQ(s.candidates.size(), 4u);
  // Above the first m= line there is no section to name, so both mid and index are empty. The text
  // is stored without its "a=".
  EXPECT_EQ(s.candidates[0], (ExtractedCandidate{"candidate:0 1 udp 1 10.0.0.1 1 typ host", std::nullopt, std::nullopt}));
  // The a=mid line comes after this candidate in the input, so the mid can't be filled in when the
  // candidate is read; it has to be added once the section's mid is known.
  EXPECT_EQ(s.candidates[1],
            (ExtractedCandidate{"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host", std::string("a"), 0}));
  // This is candidate:2. The index counts m= lines from 0, so video is 1.
  EXPECT_EQ(s.candidates[2].sdp_mline_index, 1);
  // The video section has no a=mid, which leaves the index as the only link to it.
  EXPECT_EQ(s.candidates[2].sdp_mid, std::nullopt);
  EXPECT_EQ(s.candidates[3].sdp_mline_index, 2);
}

TEST(SplitCandidates, AnswerWithoutItsCandidatesStillParses) {
  auto s = split_candidates(fixture("host_answer.sdp"));
  EXPECT_EQ(s.candidates.size(), 2u);  // the host candidate repeats in every section: taken once
  // The repeated candidate belongs to the section where it was first met.
  EXPECT_EQ(s.candidates[0].sdp_mid, "0");
  // Taking lines out must leave a description that parse() still accepts.
  auto d = parse(s.text);
  ASSERT_TRUE(d) << d.error().to_string();
  // Read whole, this fixture gives its video section two candidates, so an empty list in every
  // section shows that the splitter lifted them.
  for (const auto& m : d->media) EXPECT_TRUE(m.candidates.empty());
}

}  // namespace
}  // namespace qs::sdp
