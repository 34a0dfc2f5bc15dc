/*
 * Runs VideoToolboxEncoder against a fake VideoToolbox and a clock that moves only when told. A
 * test sets status codes or queues answers in the fake, opens an encoder, submits pictures, and
 * then compares the encoder's results with the properties, submissions and completions the fake
 * recorded. The encoder works on the fixture's fake and clock, so it must be released before them,
 * which holds for encoders local to a test body. Rate limits, frame durations and the conversion
 * of samples to bytes are tested as plain functions without a session.
 */
#include "host/encode/videotoolbox_encoder.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/fake/video_toolbox.h"

namespace qs::host::encode {
namespace {

using platform::fake::FakeVideoToolbox;
namespace vt = platform::vt;
using Answer = FakeVideoToolbox::Answer;

// The default size equals that of open(), because the encoder refuses pictures of another size.
capture::CapturedFrame native_frame(Instant at, std::uint32_t w = 64, std::uint32_t h = 32) {
  capture::CapturedFrame f;
  f.pixels = capture::NativePixels(platform::PixelBuffer::create(w, h, platform::PixelFormat::nv12_video));
  f.captured_at = at;
  f.width = w;
  f.height = h;
  f.seq = 1;
  return f;
}

class VideoToolbox : public ::testing::Test {
 protected:
  // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded with
  // EXPECT and null is returned.
  std::unique_ptr<VideoToolboxEncoder> open(bool hevc = false, EncoderSettings s = {64, 32, 60, 8000}) {
    auto e = VideoToolboxEncoder::create(s, hevc, fake, clock);
    EXPECT_TRUE(e) << (e ? "" : e.error().to_string());
    return e ? std::move(*e) : nullptr;
  }
  FakeVideoToolbox fake;
  VirtualClock clock;
};

TEST_F(VideoToolbox, NamesByCodecAndMode) {
  EXPECT_EQ(open(false)->name(), "VideoToolbox (low latency)");
  EXPECT_EQ(open(true)->name(), "VideoToolbox H.265 (low latency)");
  // From here the low latency session is refused and the encoder settles for a second, compatible
  // one, which shows in its name.
  fake.refuse_low_latency = true;
  auto h264 = open(false);
  EXPECT_EQ(h264->name(), "VideoToolbox (hardware)");
  EXPECT_FALSE(h264->low_latency());
  // The compatible session uses plain Baseline; the low latency one asks for ConstrainedBaseline,
  // as SessionProperties checks.
  EXPECT_EQ(std::get<std::string>(fake.properties["ProfileLevel"]), "H264_Baseline_AutoLevel");
  EXPECT_EQ(open(true)->name(), "VideoToolbox H.265 (hardware)");
  EXPECT_EQ(std::get<std::string>(fake.properties["ProfileLevel"]), "HEVC_Main_AutoLevel");
  // back() is the last session tried, the compatible one: it must leave out the low latency key
  // but still insist on hardware.
  EXPECT_FALSE(fake.encoder_settings_seen.back().count("EnableLowLatencyRateControl"));
  EXPECT_TRUE(fake.encoder_settings_seen.back().at("RequireHardwareAcceleratedVideoEncoder"));
}

TEST_F(VideoToolbox, CreationFailures) {
  fake.create_status = -12908;
  auto e = VideoToolboxEncoder::create({64, 32, 60, 8000}, false, fake, clock);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "VTCompressionSessionCreate failed (-12908)");
  EXPECT_EQ(fake.encoder_settings_seen.size(), 2u);  // low latency, then compatible

  // Creation has to work again, or the property step would not be reached.
  fake.create_status = 0;
  // RealTime is required, so its refusal fails the whole creation and the error names the
  // property.
  fake.property_status["RealTime"] = -12900;
  e = VideoToolboxEncoder::create({64, 32, 60, 8000}, false, fake, clock);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "VideoToolbox rejected property RealTime (-12900)");

  // Optional properties may be refused.
  fake.property_status = {{"MaxFrameDelayCount", -12900}, {"DataRateLimits", -12900},
                          {"PrioritizeEncodingSpeedOverQuality", -12900}};
  EXPECT_TRUE(VideoToolboxEncoder::create({64, 32, 60, 8000}, false, fake, clock));

  // Clears the refusals so that only the prepare step can fail.
  fake.property_status = {};
  fake.prepare_status = -1;
  e = VideoToolboxEncoder::create({64, 32, 60, 8000}, false, fake, clock);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "VTCompressionSessionPrepareToEncodeFrames failed (-1)");
}

TEST_F(VideoToolbox, SessionProperties) {
  auto e = open(false, {64, 32, 60, 8000});
  EXPECT_EQ(std::get<bool>(fake.properties["RealTime"]), true);
  EXPECT_EQ(std::get<bool>(fake.properties["AllowFrameReordering"]), false);
  EXPECT_EQ(std::get<std::string>(fake.properties["ProfileLevel"]), "H264_ConstrainedBaseline_AutoLevel");
  EXPECT_EQ(std::get<std::int32_t>(fake.properties["ExpectedFrameRate"]), 60);
  EXPECT_EQ(std::get<std::int32_t>(fake.properties["MaxKeyFrameInterval"]), 0);
  EXPECT_EQ(std::get<std::int32_t>(fake.properties["AverageBitRate"]), 8'000'000);
  // 8000 kbps is 1,000,000 bytes a second. The first limit allows 1.5 times that over one second.
  // The second allows twice the average over four frame intervals: 4/60 s is 0.0667 s, and 2 x
  // 1,000,000 x 4/60 is 133,333 bytes.
  const auto limits = std::get<vt::DataRateLimits>(fake.properties["DataRateLimits"]);
  EXPECT_EQ(limits.bytes1, 1'500'000);
  EXPECT_EQ(limits.seconds1, 1.0);
  EXPECT_EQ(limits.bytes2, 133'333);
  EXPECT_NEAR(limits.seconds2, 0.0667, 0.0001);
  // The new rate reaches the session that is already open, and settings() follows it.
  ASSERT_TRUE(e->set_bitrate(6000));
  EXPECT_EQ(std::get<std::int32_t>(fake.properties["AverageBitRate"]), 6'000'000);
  EXPECT_EQ(e->settings().bitrate_kbps, 6000u);
}

// The average stops at the largest signed 32-bit value instead of turning negative. A frame rate
// of 0 counts as 1, so four frame intervals last 4.0 seconds.
TEST(RateLimits, Saturate) {
  auto r = rate_limits(4'294'967'295u, 0);
  EXPECT_EQ(r.average_bit_rate, 0x7FFFFFFF);
  EXPECT_EQ(r.data_rate_limits.seconds2, 4.0);
  EXPECT_GT(r.data_rate_limits.bytes2, 0);
}

struct DurationCase {
  const char* name;
  // Microseconds; a prev of -1 means there was no earlier picture.
  std::int64_t pts, prev;
  std::uint32_t fps;
  std::int64_t expected;
};
class Duration_ : public ::testing::TestWithParam<DurationCase> {};
TEST_P(Duration_, Table) {
  const auto& c = GetParam();
  EXPECT_EQ(frame_duration_us(c.pts, c.prev, c.fps), c.expected);
}
// The gap to the previous picture is held between one frame interval and 100 ms. At 60 fps the
// interval is 16,666, so 10 ms is raised to it, 20 ms is kept and 500 ms is cut to 100,000. At 5
// fps the interval itself is 200,000, which wins over the 100 ms cap. The first picture gets one
// interval, and 0 fps counts as 1.
INSTANTIATE_TEST_SUITE_P(Table, Duration_,
                         ::testing::Values(DurationCase{"TenMsAt60", 10'000, 0, 60, 16'666},
                                           DurationCase{"TwentyMsAt60", 20'000, 0, 60, 20'000},
                                           DurationCase{"PauseAt60", 500'000, 0, 60, 100'000},
                                           DurationCase{"PauseAt5", 500'000, 0, 5, 200'000},
                                           DurationCase{"First", 0, -1, 60, 16'666},
                                           DurationCase{"FpsZero", 0, -1, 0, 1'000'000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VideoToolbox, FirstKeyframeIsAnnexBWithParameterSetsInFront) {
  auto e = open(false);
  // No keyframe is asked for, yet the first picture must be one, since a decoder has nothing
  // earlier to build on.
  auto out = e->encode(native_frame(clock.now()), false);
  ASSERT_TRUE(out && *out);
  EXPECT_TRUE((*out)->keyframe);
  // Every unit begins with the start code 0, 0, 0, 1, and the parameter sets come before the
  // picture data so that a decoder can start here.
  const std::vector<std::uint8_t> expected{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80,
                                           0, 0, 0, 1, 0x65, 0x88, 0x84, 0, 0, 0, 1, 0x65, 0x11};
  EXPECT_EQ((*out)->data, expected);
  // Exact equality works because the virtual clock stands still during the call.
  EXPECT_EQ((*out)->submitted_at, clock.now());
  EXPECT_TRUE(e->is_idle());
  EXPECT_EQ(fake.completions, 0);  // low latency: no completion request
}

TEST_F(VideoToolbox, CompatibleModeCompletesEachPicture) {
  fake.refuse_low_latency = true;
  auto e = open(false);
  ASSERT_TRUE(e->encode(native_frame(clock.now()), false));
  // Without low latency mode each encode asks the session to complete its frames, so the output is
  // there when the call returns.
  EXPECT_EQ(fake.completions, 1);
  // The submission itself still works; the failed completion alone turns the call into an error.
  fake.complete_status = -5;
  clock.advance(std::chrono::milliseconds(16));
  auto out = e->encode(native_frame(clock.now()), false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "VTCompressionSessionCompleteFrames failed (-5)");
}

TEST_F(VideoToolbox, PresentationTimesNeverGoBack) {
  auto e = open(false);
  const Instant t = clock.now();
  ASSERT_TRUE(e->encode(native_frame(t), false));
  ASSERT_TRUE(e->encode(native_frame(t), false));
  ASSERT_TRUE(e->encode(native_frame(t + std::chrono::milliseconds(10)), false));
  ASSERT_TRUE(e->encode(native_frame(t + std::chrono::milliseconds(5)), false));
  ASSERT_EQ(fake.submissions.size(), 4u);
  // Times count in microseconds from the first picture. A repeated instant becomes 1 instead of 0,
  // and a picture 5 ms older than its predecessor gets 10,001, one past the last, so that times
  // strictly increase.
  EXPECT_EQ(fake.submissions[0].pts, (vt::Time{0, 1'000'000}));
  EXPECT_EQ(fake.submissions[1].pts, (vt::Time{1, 1'000'000}));
  EXPECT_EQ(fake.submissions[2].pts, (vt::Time{10'000, 1'000'000}));
  EXPECT_EQ(fake.submissions[3].pts, (vt::Time{10'001, 1'000'000}));
  EXPECT_EQ(fake.submissions[0].duration, (vt::Time{16'666, 1'000'000}));
}

TEST_F(VideoToolbox, KeyframeAskedWhileInFlightGoesToTheNextPicture) {
  auto e = open(false);
  // Holds the output back until emit_held, which keeps the picture in flight.
  fake.answers = {Answer::later};
  auto out = e->encode(native_frame(clock.now()), false);
  ASSERT_TRUE(out);
  EXPECT_FALSE(*out);
  EXPECT_FALSE(e->is_idle());
  // One picture is in flight at a time: this one is passed over, but its keyframe request is
  // remembered.
  out = e->encode(native_frame(clock.now()), true);  // not submitted
  EXPECT_EQ(fake.submissions.size(), 1u);
  EXPECT_TRUE(e->keyframe_pending());
  fake.emit_held(Answer::keyframe);
  out = e->poll();
  ASSERT_TRUE(out && *out);
  // The caller passes false; the force flag on the second submission comes from the remembered
  // request alone.
  ASSERT_TRUE(e->encode(native_frame(clock.now()), false));
  ASSERT_EQ(fake.submissions.size(), 2u);
  EXPECT_TRUE(fake.submissions[1].force_keyframe);
}

// A request for a keyframe ends when a keyframe comes back, not when one is submitted. Submission
// 1 is dropped and submission 2 returns a delta, so both leave it pending; submission 3 finally
// settles it.
TEST_F(VideoToolbox, DroppedForcedKeyframeIsForcedAgain) {
  auto e = open(false);
  ASSERT_TRUE(e->encode(native_frame(clock.now()), false));
  fake.answers = {Answer::dropped};
  auto out = e->encode(native_frame(clock.now()), true);
  ASSERT_TRUE(out);
  EXPECT_FALSE(*out);
  EXPECT_TRUE(e->keyframe_pending());
  fake.answers = {Answer::delta};  // a forced picture that comes back as a delta
  ASSERT_TRUE(e->encode(native_frame(clock.now()), false));
  EXPECT_TRUE(fake.submissions[2].force_keyframe);
  EXPECT_TRUE(e->keyframe_pending());
  ASSERT_TRUE(e->encode(native_frame(clock.now()), false));
  EXPECT_TRUE(fake.submissions[3].force_keyframe);
  EXPECT_FALSE(e->keyframe_pending());
}

TEST_F(VideoToolbox, PackedPicturesAndOtherSizesFail) {
  auto e = open(false);
  capture::CapturedFrame packed;
  packed.pixels = capture::PackedPixels(std::make_shared<const std::vector<std::uint8_t>>(64 * 32 * 4));
  packed.width = 64;
  packed.height = 32;
  auto out = e->encode(packed, false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "VideoToolbox needs native pixel buffers");
  // The refused picture leaves no record behind, so the encoder does not wait for output that will
  // not come.
  EXPECT_TRUE(e->is_idle());
  out = e->encode(native_frame(clock.now(), 128, 64), false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "frame size changed to 128x64; encoder must be recreated");
}

TEST_F(VideoToolbox, OutputStallsAfterOneSecond) {
  auto e = open(false);
  fake.answers = {Answer::later};
  ASSERT_TRUE(e->encode(native_frame(clock.now()), false));
  // Exactly one second is still in time; the stall is reported from 1001 ms on.
  clock.advance(std::chrono::milliseconds(1000));
  auto out = e->poll();
  ASSERT_TRUE(out);
  EXPECT_FALSE(*out);
  clock.advance(std::chrono::milliseconds(1));
  out = e->poll();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "VideoToolbox output stalled");
  EXPECT_FALSE(e->is_idle());  // the record stays
}

TEST_F(VideoToolbox, SubmissionAndCallbackFailures) {
  auto e = open(false);
  fake.encode_status = -12903;
  auto out = e->encode(native_frame(clock.now()), false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "VTCompressionSessionEncodeFrame failed (-12903)");
  // A failed submission must take its record back, or poll would later report a stall for a
  // picture the session never accepted.
  EXPECT_TRUE(e->is_idle());
  fake.encode_status = 0;
  // Here the submission succeeds and the error arrives through the output callback; the record is
  // cleared in this case as well.
  fake.answers = {Answer::failed};
  out = e->encode(native_frame(clock.now()), false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "VideoToolbox callback failed (-12911)");
  EXPECT_TRUE(e->is_idle());
}

TEST(OutputOf, SampleShapes) {
  auto s = FakeVideoToolbox::sample(vt::Codec::hevc, true);
  auto out = output_of(0, &s);
  ASSERT_EQ(out.kind, EncoderOutput::Kind::encoded);
  const std::vector<std::uint8_t> hevc_key{0, 0, 0, 1, 0x40, 1, 0x0C, 0, 0, 0, 1, 0x42, 1, 1,
                                           0, 0, 0, 1, 0x44, 1, 0xC1, 0, 0, 0, 1, 0x26, 1, 0xAF};
  EXPECT_EQ(out.bytes, hevc_key);
  // A failing parameter set is skipped; a unit running past the end stops the walk.
  s.parameter_sets->at(1).reset();
  // Units are stored with a four-byte length in front. The first has length 1 and is kept; the
  // second claims 9 bytes with a single one left, so it is left out whole.
  s.data = std::vector<std::uint8_t>{0, 0, 0, 1, 0x26, 0, 0, 0, 9, 1};
  out = output_of(0, &s);
  EXPECT_EQ(out.bytes, (std::vector<std::uint8_t>{0, 0, 0, 1, 0x40, 1, 0x0C, 0, 0, 0, 1, 0x44, 1, 0xC1, 0, 0, 0, 1, 0x26}));
  // No attachments: a keyframe; no format description: dropped.
  s.attachments.reset();
  s.parameter_sets.reset();
  // A keyframe without parameter sets could not be decoded by a fresh decoder, so it is dropped
  // and not passed on.
  EXPECT_EQ(output_of(0, &s).kind, EncoderOutput::Kind::dropped);
  auto delta = FakeVideoToolbox::sample(vt::Codec::h264, false);
  delta.data.reset();
  EXPECT_EQ(output_of(0, &delta).kind, EncoderOutput::Kind::dropped);
  EXPECT_EQ(output_of(0, nullptr).kind, EncoderOutput::Kind::dropped);
  // A failing status is looked at before the sample: null with status 0 counts as dropped, null
  // with -7 as failed.
  out = output_of(-7, nullptr);
  EXPECT_EQ(out.kind, EncoderOutput::Kind::failed);
  EXPECT_EQ(out.status, -7);
}

// Destroying the encoder completes outstanding frames even in low latency mode, where encode
// itself never asks for that, and invalidates the session exactly once.
TEST_F(VideoToolbox, ReleaseCompletesAndInvalidates) {
  auto e = open(false);
  e.reset();
  EXPECT_EQ(fake.invalidations, 1);
  EXPECT_GE(fake.completions, 1);
}

}  // namespace
}  // namespace qs::host::encode
