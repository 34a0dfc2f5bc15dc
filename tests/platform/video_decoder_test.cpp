// The decoding layer on libavcodec with streams made at test time by the
// encoding layer (libx264, libx265): formats made by the decoder from real
// parameter sets and refused for broken ones, pictures with their frame ids,
// a picture above 8192 x 8192 refused at its keyframe, bad samples, the
// invalid session; and the scripted fake's outcomes.
#include <gtest/gtest.h>

#include <mutex>

#include "platform/fake/video_decoder.h"
#include "platform/linux/video_decoder.h"
#include "platform/video_decoder.h"
#include "tests/platform/encoded_stream.h"
#include "tests/support/env_guard.h"
#include "tests/support/parameter_sets.h"

namespace qs::platform::vt {
namespace {

using Bytes = std::vector<std::uint8_t>;

using Encoded = test::EncodedStream;

const Encoded& stream(Codec codec) { return test::encoded_stream(codec); }

// One call of the decoder's callback, flattened to numbers. Width and height stay 0 when no image
// came, so the tests read a width of 0 as "no picture".
struct Answer {
  std::uint32_t frame_id = 0;
  std::int32_t status = 0;
  std::uint32_t info = 0;
  std::uint32_t width = 0, height = 0;
};

// Collects the callback's calls; a test passes its address as the session's context. The lock is
// there because asynchronous decoding may answer on another thread. Declare it before the session,
// so that the session is destroyed first and cannot call into a dead object.
struct Answers {
  std::mutex mu;
  std::vector<Answer> got;
  static void record(void* context, std::uint32_t id, std::int32_t status, std::uint32_t info,
                     std::shared_ptr<PixelBuffer> image) {
    auto* a = static_cast<Answers*>(context);
    std::lock_guard lock(a->mu);
    a->got.push_back({id, status, info, image ? image->width() : 0, image ? image->height() : 0});
  }
  // Moves the list out, so call it once, after the answers a test expects have come.
  std::vector<Answer> take() {
    std::lock_guard lock(mu);
    return std::move(got);
  }
};

VideoDecoder& av() { return linux_impl::video_decoder(); }

class RealStream : public ::testing::TestWithParam<Codec> {};

TEST_P(RealStream, DecodesEveryPictureUnderItsFrameId) {
  const Encoded& e = stream(GetParam());
  ASSERT_EQ(e.samples.size(), 6u);
  // HEVC has a VPS, an SPS and a PPS; H.264 has no VPS. The tests below index the sets in that
  // order.
  ASSERT_EQ(e.sets.size(), GetParam() == Codec::hevc ? 3u : 2u);
  auto f = av().make_format_description(GetParam(), e.sets);
  ASSERT_TRUE(f) << f.error().to_string();
  EXPECT_EQ(f->codec, GetParam());
  // Both ways of decoding must give the same answers, each on a session of its own: flags of 0
  // answer within decode_frame, the asynchronous flag may answer later.
  for (const std::uint32_t flags : {0u, kDecodeFrameEnableAsynchronousDecompression | kDecodeFrame1xRealTimePlayback}) {
    Answers answers;
    std::unique_ptr<DecompressionSession> s;
    ASSERT_EQ(av().create_session(*f, true, Answers::record, &answers, s), kStatusOk);
    EXPECT_EQ(s->set_real_time(true), kStatusOk);
    // The ids run 0, 1500, up to 7500, so a decoder that counted pictures instead of carrying the
    // caller's id through would fail below.
    for (std::size_t i = 0; i < e.samples.size(); ++i)
      ASSERT_EQ(s->decode_frame(e.samples[i], static_cast<std::uint32_t>(1500 * i), flags), kStatusOk);
    // Without this wait the asynchronous pass could take the list before the last pictures are in
    // it.
    s->wait_for_asynchronous_frames();
    const auto got = answers.take();
    ASSERT_EQ(got.size(), e.samples.size()) << "flags " << flags;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].frame_id, 1500 * i);
      EXPECT_EQ(got[i].status, kStatusOk);
      EXPECT_EQ(got[i].info, 0u);
      EXPECT_EQ(got[i].width, 320u);
      EXPECT_EQ(got[i].height, 180u);
    }
    // An invalidated session still exists and must refuse each call with its own error, not crash
    // or accept the sample.
    s->invalidate();
    EXPECT_EQ(s->decode_frame(e.samples[0], 1, flags), kInvalidSessionErr);
    EXPECT_EQ(s->set_real_time(true), kInvalidSessionErr);
  }
}

TEST_P(RealStream, TheDecoderRefusesSetsItCannotRead) {
  const Encoded& e = stream(GetParam());
  ASSERT_FALSE(e.sets.empty());
  // The SPS comes first in H.264 but follows the VPS in HEVC. The PPS is last in both, which is
  // why the swap below uses back().
  const std::size_t sps = GetParam() == Codec::hevc ? 1 : 0;
  struct Case {
    const char* name;
    std::vector<Bytes> sets;
  };
  std::vector<Case> cases;
  // Leaves out the first set: the VPS for HEVC, the SPS for H.264.
  cases.push_back({"one set missing", {e.sets.begin() + 1, e.sets.end()}});
  auto empty = e.sets;
  empty.back().clear();
  cases.push_back({"an empty set", empty});
  auto cut = e.sets;
  cut[sps].resize(3);
  cases.push_back({"a cut SPS", cut});
  auto swapped = e.sets;
  std::swap(swapped[sps], swapped.back());
  cases.push_back({"PPS in the SPS's place", swapped});
  auto other = e.sets;
  const Encoded& o = stream(GetParam() == Codec::hevc ? Codec::h264 : Codec::hevc);
  ASSERT_FALSE(o.sets.empty());
  // The index is the reverse of sps, because it points into the other codec's list: 0 in H.264's,
  // 1 in HEVC's.
  other[sps] = o.sets[GetParam() == Codec::hevc ? 0 : 1];
  cases.push_back({"the other codec's SPS", other});
  for (const auto& c : cases) {
    auto f = av().make_format_description(GetParam(), c.sets);
    EXPECT_FALSE(f) << c.name;
  }
}

TEST_P(RealStream, BrokenSamplesAreBadDataAndAnEmptyOneIsRefused) {
  const Encoded& e = stream(GetParam());
  auto f = av().make_format_description(GetParam(), e.sets);
  ASSERT_TRUE(f);
  Answers answers;
  std::unique_ptr<DecompressionSession> s;
  ASSERT_EQ(av().create_session(*f, false, Answers::record, &answers, s), kStatusOk);
  // Each NAL unit follows a four-byte big-endian length. This one promises 9 bytes and only 2
  // follow; the next sample's length is 0.
  const Bytes overrun = {0, 0, 0, 9, 0x65, 0x88};
  const Bytes zero_length = {0, 0, 0, 0};
  // Bad data is accepted by the call and reported through the callback, whereas an empty sample is
  // refused by the return value and never reaches the callback. That is why three calls leave two
  // answers.
  ASSERT_EQ(s->decode_frame(overrun, 1, 0), kStatusOk);
  ASSERT_EQ(s->decode_frame(zero_length, 2, 0), kStatusOk);
  EXPECT_EQ(s->decode_frame({}, 3, 0), kParameterErr);
  const auto got = answers.take();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& a : got) {
    EXPECT_EQ(a.status, kVideoDecoderBadDataErr);
    EXPECT_EQ(a.width, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, RealStream, ::testing::Values(Codec::h264, Codec::hevc),
                         [](const auto& info) { return info.param == Codec::hevc ? "hevc" : "h264"; });

TEST(LinuxDecoder, AKeyframeAnnouncingMoreThanTheLimitIsADecodeError) {
  const Encoded& e = stream(Codec::h264);
  ASSERT_FALSE(e.sets.empty());
  // The decoder reads the sets; the size is refused when a picture needs it.
  // The stream's own macroblocks (20 x 12) decode; 513 x 513 (8208 pixels a
  // side) do not.
  for (const auto& [mbs, fits] : {std::pair{20u, true}, std::pair{513u, false}}) {
    // Only the SPS is made up; the PPS and the sample are the encoder's own. 12 rows of
    // macroblocks give 192 lines, the fewest that hold the stream's 180.
    auto f = av().make_format_description(Codec::h264, {test::h264_sps(mbs, mbs == 20 ? 12 : mbs), e.sets[1]});
    ASSERT_TRUE(f) << f.error().to_string();
    Answers answers;
    std::unique_ptr<DecompressionSession> s;
    ASSERT_EQ(av().create_session(*f, true, Answers::record, &answers, s), kStatusOk);
    // The call succeeds for the oversized picture too; the refusal arrives as the answer's status,
    // with no image.
    ASSERT_EQ(s->decode_frame(e.samples[0], 7, 0), kStatusOk);
    const auto got = answers.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status == kStatusOk, fits) << mbs;
    EXPECT_EQ(got[0].width, fits ? 320u : 0u) << mbs;
  }
}

// The tests' computer without a hardware decoder: sessions that ask for
// hardware decoding are refused, the others still decode.
TEST(LinuxDecoder, WithoutAHardwareDecoderOnlySessionsAskingForOneAreRefused) {
  const Encoded& e = stream(Codec::h264);
  auto f = av().make_format_description(Codec::h264, e.sets);
  ASSERT_TRUE(f);
  EnvGuard env;
  // Both "0" and an empty value count as the setting being off. The null context is harmless here,
  // since no sample is decoded and record is never called.
  for (const char* value : {"0", ""}) {
    env.set(linux_impl::kNoHardwareDecoderVariable, value);
    std::unique_ptr<DecompressionSession> s;
    EXPECT_EQ(av().create_session(*f, true, Answers::record, nullptr, s), kStatusOk) << "'" << value << "'";
  }
  env.set(linux_impl::kNoHardwareDecoderVariable, "1");
  std::unique_ptr<DecompressionSession> refused;
  EXPECT_EQ(av().create_session(*f, true, Answers::record, nullptr, refused), kCouldNotFindVideoDecoderErr);
  EXPECT_FALSE(refused);
  // The variable is still "1" here; only the second argument, which asks for hardware, differs
  // from the refused call.
  Answers answers;
  std::unique_ptr<DecompressionSession> s;
  ASSERT_EQ(av().create_session(*f, false, Answers::record, &answers, s), kStatusOk);
  ASSERT_EQ(s->decode_frame(e.samples[0], 7, 0), kStatusOk);
  const auto got = answers.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, kStatusOk);
  EXPECT_EQ(got[0].width, 320u);
}

TEST(LinuxDecoder, DecodesBothCodecs) {
  EXPECT_TRUE(av().hardware_decode_supported(Codec::h264));
  EXPECT_TRUE(av().hardware_decode_supported(Codec::hevc));
}

// The fake hands one scripted outcome to each decode_frame, in order, and keeps the frames marked
// later until release() names them by their place among those held.
TEST(FakeDecoder, ScriptsEveryOutcome) {
  fake::FakeVideoDecoder d;
  d.hevc_format_fails = true;
  EXPECT_FALSE(d.make_format_description(Codec::hevc, {{1}, {2}, {3}}));
  EXPECT_FALSE(d.make_format_description(Codec::h264, {{1}}));  // the shape is checked first
  auto f = d.make_format_description(Codec::h264, {{0x67}, {0x68}});
  ASSERT_TRUE(f);
  // One-byte sets cannot carry a size, so 640 is the fake's own value.
  EXPECT_EQ(f->width, 640u);
  Answers answers;
  std::unique_ptr<DecompressionSession> s;
  ASSERT_EQ(d.create_session(*f, true, Answers::record, &answers, s), kStatusOk);
  EXPECT_EQ(s->set_real_time(true), kStatusOk);
  using A = fake::FakeVideoDecoder::Answer;
  d.script({A::later, A::later, A::dropped, A::failed});
  const Bytes sample = {0, 0, 0, 1, 0x65};
  for (std::uint32_t id = 1; id <= 4; ++id)
    ASSERT_EQ(s->decode_frame(sample, id, kDecodeFrameEnableAsynchronousDecompression), kStatusOk);
  // Frames 1 and 2 are held while 3 and 4 are answered at once. Place 1 is frame 2, so it is
  // answered next, as failed; place 0 is then frame 1. The last release finds nothing held and
  // returns false. The answers therefore come as 3, 4, 2, 1.
  EXPECT_TRUE(d.release(1, A::failed));
  EXPECT_TRUE(d.release(0));
  EXPECT_FALSE(d.release(0));
  const auto got = answers.take();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].frame_id, 3u);
  EXPECT_EQ(got[0].info, kDecodeInfoFrameDropped);
  EXPECT_EQ(got[1].frame_id, 4u);
  EXPECT_EQ(got[1].status, kVideoDecoderBadDataErr);
  EXPECT_EQ(got[2].frame_id, 2u);
  EXPECT_EQ(got[2].status, kVideoDecoderBadDataErr);
  EXPECT_EQ(got[3].frame_id, 1u);
  EXPECT_EQ(got[3].width, 640u);
  ASSERT_EQ(d.sessions().size(), 1u);
  EXPECT_TRUE(d.sessions()[0].hardware);
  EXPECT_TRUE(d.sessions()[0].real_time);
  // From here the status fields override the outcome: decode_status acts on the session already
  // open, create_status on the next one asked for.
  d.decode_status = kInvalidSessionErr;
  EXPECT_EQ(s->decode_frame(sample, 5, 0), kInvalidSessionErr);
  d.create_status = kCouldNotFindVideoDecoderErr;
  std::unique_ptr<DecompressionSession> refused;
  EXPECT_EQ(d.create_session(*f, true, Answers::record, &answers, refused), kCouldNotFindVideoDecoderErr);
  EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace qs::platform::vt
