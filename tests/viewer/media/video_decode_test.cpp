// The decoder entry points on the scripted decoding layer and display
// layer: every status the window path answers, the format rebuilt only when
// parameter sets change, keyframe waiting per path, the invalid session
// rebuilt, a refused session sending the format to the display layer for
// good, the renderer reports, the self-test count and the measuring path.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/fake/display_layer.h"
#include "platform/fake/picture_sink.h"
#include "platform/fake/video_decoder.h"
#include "platform/linux/video_decoder.h"
#include "tests/support/log_capture.h"
#include "viewer/media/stamp.h"
#include "viewer/media/video_decode.h"

namespace qs::viewer {
namespace {

namespace vt = platform::vt;
using Bytes = std::vector<std::uint8_t>;
using A = platform::fake::FakeVideoDecoder::Answer;

const Bytes kSample = {0, 0, 0, 2, 0x65, 0x88};
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E};
// Differs from kSps in the last byte alone; with the same kPps that is enough to count as changed
// sets and to make a second format.
const Bytes kOtherSps = {0x67, 0x42, 0xC0, 0x28};
const Bytes kPps = {0x68, 0xCE, 0x38, 0x80};
const Bytes kVps = {0x40, 0x01, 0x0C, 0x01};
const Bytes kHevcSps = {0x42, 0x01, 0x01, 0x01};
const Bytes kHevcPps = {0x44, 0x01, 0xC1, 0x72};
// Passed for both sets, it means that the call brings none and has to rely on the current format.
// Passed for just one of them, the call decodes nothing.
const Bytes kNone;

// Collects the renderer reports: 0 when a decoding session was made, 1 when samples go to the
// display layer instead. It is global because the callback is a free function with no fixture at
// hand.
std::vector<int> g_renderers;
void record_renderer(int kind) { g_renderers.push_back(kind); }
int g_view_changes = 0;
void count_view_change() { ++g_view_changes; }

class DecodePaths : public ::testing::Test {
 protected:
  // The entry points keep their decoder, sink, layer and callbacks outside the fixture, so each
  // test installs its own before the first call. The records are emptied before their callbacks go
  // in, which lets tests compare them whole.
  void SetUp() override {
    (void)test::log_lines();
    use_video_decoder(decoder);
    use_picture_sink(&sink);
    use_display_layer(&layer);
    g_renderers.clear();
    use_renderer_callback(record_renderer);
    g_view_changes = 0;
    use_view_changed_callback(count_view_change);
  }
  // The paths drop their sessions on the fake before it goes.
  void TearDown() override {
    // Undone in reverse order, callbacks first, so nothing that happens while the fakes are taken
    // out is recorded. The members are still alive here, since gtest destroys the fixture after
    // TearDown.
    use_view_changed_callback(nullptr);
    use_renderer_callback(nullptr);
    use_display_layer(nullptr);
    use_picture_sink(nullptr);
    use_video_decoder(platform::linux_impl::video_decoder());
  }

  // The id travels with the sample and comes back as frame_id from the sink, the layer and the
  // fake's submissions, which is how the tests tell which call got through.
  int h264(const Bytes& sps, const Bytes& pps, bool key, std::uint32_t id, const Bytes& sample = kSample) {
    return qs_video_decode(sample.data(), sample.size(), sps.data(), sps.size(), pps.data(), pps.size(), key, id);
  }
  int hevc(bool with_sets, bool key, std::uint32_t id) {
    const std::uint8_t* sets[3] = {kVps.data(), kHevcSps.data(), kHevcPps.data()};
    const std::size_t lens[3] = {kVps.size(), kHevcSps.size(), kHevcPps.size()};
    const std::size_t none[3] = {0, 0, 0};
    return qs_video_decode_hevc(kSample.data(), kSample.size(), sets, with_sets ? lens : none, key, id);
  }
  std::int64_t measure(const Bytes& sps, const Bytes& pps, const Bytes& sample = kSample) {
    return qs_measure_decode(sample.data(), sample.size(), sps.data(), sps.size(), pps.data(), pps.size());
  }
  // Keeps the asynchronous submissions only, since the self-test path decodes synchronously with
  // flags 0 and does not belong to the window's record.
  std::vector<std::uint32_t> window_ids() const {
    std::vector<std::uint32_t> ids;
    for (const auto& s : decoder.submissions())
      if (s.asynchronous()) ids.push_back(s.frame_id);
    return ids;
  }

  platform::fake::FakeVideoDecoder decoder;
  platform::fake::RecordingPictureSink sink;
  platform::fake::FakeDisplayLayer layer;
};

// Ids 3 and 5 are the two calls that bring a full set for their own codec. Call 4 must not feed
// H.264 data to the H.265 session, and call 6 shows that the H.265 format is gone after the
// switch, not kept beside the new one.
TEST_F(DecodePaths, NothingDecodesWithoutAFormatOfTheCallsCodec) {
  EXPECT_EQ(h264(kNone, kNone, true, 1), kDecodeNotDecoded);
  EXPECT_EQ(h264(kSps, kNone, true, 2), kDecodeNotDecoded);  // both sets or none
  EXPECT_TRUE(decoder.formats().empty());
  ASSERT_EQ(hevc(true, true, 3), kDecodeSubmitted);
  // H.264 samples meet the H.265 format until an SPS and PPS come.
  EXPECT_EQ(h264(kNone, kNone, true, 4), kDecodeNotDecoded);
  EXPECT_EQ(layer.flushes(), 0);
  EXPECT_EQ(h264(kSps, kPps, true, 5), kDecodeSubmitted);
  EXPECT_EQ(layer.flushes(), 1);  // the codec switched
  EXPECT_EQ(hevc(false, true, 6), kDecodeNotDecoded);
  EXPECT_EQ(window_ids(), (std::vector<std::uint32_t>{3, 5}));
}

TEST_F(DecodePaths, SubmittedPicturesReachTheSinkInRealTimeMode) {
  ASSERT_EQ(h264(kSps, kPps, true, 2), kDecodeSubmitted);
  ASSERT_EQ(h264(kNone, kNone, false, 3), kDecodeSubmitted);
  const auto got = sink.entries();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].frame_id, 2u);
  EXPECT_EQ(got[1].frame_id, 3u);
  ASSERT_TRUE(got[1].image);
  EXPECT_EQ(got[1].image->width(), 640u);
  const auto subs = decoder.submissions();
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].sample, kSample);
  // Compared for equality, so an extra flag fails the test as well as a missing one.
  EXPECT_EQ(subs[0].flags, vt::kDecodeFrameEnableAsynchronousDecompression | vt::kDecodeFrame1xRealTimePlayback);
  ASSERT_EQ(decoder.sessions().size(), 1u);
  EXPECT_TRUE(decoder.sessions()[0].hardware);
  EXPECT_TRUE(decoder.sessions()[0].real_time);
  EXPECT_EQ(g_renderers, std::vector<int>{0});
  EXPECT_EQ(video_size().width, 640);
  EXPECT_EQ(video_size().height, 360);
}

TEST_F(DecodePaths, TheFormatIsRebuiltOnlyWhenTheSetsChange) {
  ASSERT_EQ(h264(kSps, kPps, true, 1), kDecodeSubmitted);
  ASSERT_EQ(h264(kSps, kPps, false, 2), kDecodeSubmitted);  // same sets: same format and session
  EXPECT_EQ(decoder.formats().size(), 1u);
  EXPECT_EQ(decoder.sessions().size(), 1u);
  // A new format makes a new session at its first sample; no keyframe wait
  // comes of it.
  EXPECT_EQ(h264(kOtherSps, kPps, false, 3), kDecodeSubmitted);
  EXPECT_EQ(decoder.formats().size(), 2u);
  EXPECT_EQ(decoder.sessions().size(), 2u);
  EXPECT_EQ(decoder.invalidations(), 1);
  // A refused H.264 format keeps the current one.
  decoder.h264_format_fails = true;
  // kSps differs from the current kOtherSps, so a format is tried and refused. The sample still
  // goes to the second session, and the attempt brings neither a renderer report nor a view
  // change: both stay at two.
  EXPECT_EQ(h264(kSps, kPps, false, 4), kDecodeSubmitted);
  EXPECT_EQ(decoder.sessions().size(), 2u);
  EXPECT_EQ(g_renderers, (std::vector<int>{0, 0}));
  EXPECT_EQ(g_view_changes, 2);  // one layout per installed format
}

TEST_F(DecodePaths, AFailedDecodeCallWaitsForAKeyframe) {
  ASSERT_EQ(h264(kSps, kPps, true, 1), kDecodeSubmitted);
  // The error comes from the decode call itself, unlike a scripted A::failed, which reaches the
  // sink after the call was accepted.
  decoder.decode_status = vt::kVideoDecoderMalfunctionErr;
  EXPECT_EQ(h264(kNone, kNone, false, 2), kDecodeNotDecoded);
  decoder.decode_status = 0;
  // The decoder works again, yet sample 3 is held back: it is no keyframe and may build on the
  // picture that was lost with 2.
  EXPECT_EQ(h264(kNone, kNone, false, 3), kDecodeNotDecoded);
  EXPECT_EQ(h264(kNone, kNone, true, 4), kDecodeSubmitted);
  EXPECT_EQ(h264(kNone, kNone, false, 5), kDecodeSubmitted);
  // An empty sample starts the wait too, even when flagged as a keyframe, so 7 is held back
  // although no decoder error came before it.
  EXPECT_EQ(h264(kNone, kNone, true, 6, {}), kDecodeNotDecoded);  // no sample to build
  EXPECT_EQ(h264(kNone, kNone, false, 7), kDecodeNotDecoded);
  // This error leaves the session in place and costs only the wait; kInvalidSessionErr in the next
  // test costs the session as well.
  EXPECT_EQ(decoder.sessions().size(), 1u);
  EXPECT_EQ(window_ids(), (std::vector<std::uint32_t>{1, 4, 5}));
}

TEST_F(DecodePaths, AnInvalidSessionIsRebuiltAtTheNextKeyframe) {
  ASSERT_EQ(h264(kSps, kPps, true, 1), kDecodeSubmitted);
  decoder.decode_status = vt::kInvalidSessionErr;
  EXPECT_EQ(h264(kNone, kNone, false, 2), kDecodeNotDecoded);
  // The session goes in the failing call itself, not when the keyframe arrives.
  EXPECT_EQ(decoder.invalidations(), 1);
  decoder.decode_status = 0;
  EXPECT_EQ(h264(kNone, kNone, false, 3), kDecodeNotDecoded);  // waiting
  EXPECT_EQ(h264(kNone, kNone, true, 4), kDecodeSubmitted);
  EXPECT_EQ(decoder.sessions().size(), 2u);
  EXPECT_EQ(decoder.formats().size(), 1u);  // the same format
  // The renderer is reported each time a session is made.
  EXPECT_EQ(g_renderers, (std::vector<int>{0, 0}));
}

TEST_F(DecodePaths, AsynchronousFailuresAndDroppedFrames) {
  decoder.script({A::picture, A::failed, A::dropped, A::picture});
  // Only id 1 is a keyframe, yet 3 and 4 are submitted after 2 failed: an asynchronous failure is
  // reported to the sink and starts no keyframe wait here.
  for (std::uint32_t id = 1; id <= 4; ++id) ASSERT_EQ(h264(kSps, kPps, id == 1, id), kDecodeSubmitted);
  const auto got = sink.entries();
  ASSERT_EQ(got.size(), 3u);  // the dropped frame answers nothing
  EXPECT_EQ(got[1].frame_id, 2u);
  EXPECT_FALSE(got[1].image);
  EXPECT_EQ(got[1].status, vt::kVideoDecoderBadDataErr);
  EXPECT_EQ(got[2].frame_id, 4u);
}

TEST_F(DecodePaths, WithoutASinkPicturesAreCountedForTheSelfTest) {
  use_picture_sink(nullptr);
  // The counter outlives a single test, so only its growth is compared: four frames, one of them
  // dropped and one failed, give 2.
  const std::uint32_t before = macos::SELFTEST_DECODED.load();
  decoder.script({A::picture, A::dropped, A::failed, A::picture});
  for (std::uint32_t id = 1; id <= 4; ++id) ASSERT_EQ(h264(kSps, kPps, true, id), kDecodeSubmitted);
  EXPECT_EQ(macos::SELFTEST_DECODED.load() - before, 2u);
}

TEST_F(DecodePaths, ARefusedSessionSendsTheFormatToTheDisplayLayerForGood) {
  decoder.create_status = vt::kCouldNotFindVideoDecoderErr;
  EXPECT_EQ(h264(kSps, kPps, true, 1), kDecodeDisplayLayer);
  decoder.create_status = 0;  // not retried while the format stays
  EXPECT_EQ(h264(kNone, kNone, false, 2), kDecodeDisplayLayer);
  // Neither call made a session, and the report of 1 comes once, not with each sample.
  EXPECT_TRUE(decoder.sessions().empty());
  EXPECT_EQ(g_renderers, std::vector<int>{1});
  const auto got = layer.enqueued();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].frame_id, 1u);
  EXPECT_EQ(got[1].sample, kSample);
  // A new format tries a session again.
  EXPECT_EQ(h264(kOtherSps, kPps, true, 3), kDecodeSubmitted);
  EXPECT_EQ(g_renderers, (std::vector<int>{1, 0}));
}

TEST_F(DecodePaths, ADisplayLayerThatNeedsAFlushWaitsForAKeyframe) {
  decoder.create_status = vt::kCouldNotFindVideoDecoderErr;
  ASSERT_EQ(h264(kSps, kPps, true, 1), kDecodeDisplayLayer);
  // Both causes must be handled alike: one flush, one log line, then a wait for the keyframe. The
  // second round starts from the layer that the first one recovered, so counts are taken as
  // differences.
  for (bool failed : {false, true}) {
    if (failed)
      layer.set_failed(true, "decoding stopped");
    else
      layer.set_requires_flush(true);
    const auto before = test::count_logged("quillstone: display layer needs a flush: ");
    const int flushes = layer.flushes();
    EXPECT_EQ(h264(kNone, kNone, false, 2), kDecodeNotDecoded);
    EXPECT_EQ(layer.flushes(), flushes + 1);
    EXPECT_EQ(test::count_logged("quillstone: display layer needs a flush: ") - before, 1u);
    EXPECT_EQ(h264(kNone, kNone, false, 3), kDecodeNotDecoded);
    EXPECT_EQ(h264(kNone, kNone, true, 4), kDecodeDisplayLayer);
    EXPECT_EQ(h264(kNone, kNone, false, 5), kDecodeDisplayLayer);
  }
  // Without a display layer nothing can show the sample.
  use_display_layer(nullptr);
  EXPECT_EQ(h264(kNone, kNone, true, 6), kDecodeNotDecoded);
}

TEST_F(DecodePaths, AnH265FormatThatCannotBeMadeAnswersMinusTwo) {
  decoder.hevc_format_fails = true;
  EXPECT_EQ(hevc(true, true, 1), kDecodeHevcNoFormat);
  // Tried again with the same sets and refused again. Call 4 succeeds with them too, so a failed
  // H.265 format is not remembered, in contrast to a refused session.
  EXPECT_EQ(hevc(true, true, 2), kDecodeHevcNoFormat);
  EXPECT_EQ(hevc(false, true, 3), kDecodeNotDecoded);  // no sets: the current (no) format
  decoder.hevc_format_fails = false;
  EXPECT_EQ(hevc(true, true, 4), kDecodeSubmitted);
  EXPECT_EQ(qs_hevc_supported(), 1);
  decoder.hevc_supported = false;
  EXPECT_EQ(qs_hevc_supported(), 0);
}

TEST_F(DecodePaths, SelftestCountsThePicturesItsSessionProduced) {
  // Returns a running count, not a result for the one call, hence the comparisons with start.
  auto run = [&](const Bytes& s, const Bytes& p) {
    return qs_selftest_decode(kSample.data(), kSample.size(), s.data(), s.size(), p.data(), p.size());
  };
  const std::uint32_t start = run(kNone, kNone);  // no format yet: nothing decodes
  decoder.script({A::picture, A::failed, A::dropped, A::later});
  EXPECT_EQ(run(kSps, kPps), start + 1);
  EXPECT_EQ(run(kNone, kNone), start + 1);  // failed
  EXPECT_EQ(run(kNone, kNone), start + 1);  // dropped
  EXPECT_EQ(run(kNone, kNone), start + 2);  // a synchronous frame answers at once
  EXPECT_EQ(decoder.submissions().back().flags, 0u);
  ASSERT_EQ(decoder.sessions().size(), 1u);
  EXPECT_FALSE(decoder.sessions()[0].hardware);
  EXPECT_FALSE(decoder.sessions()[0].real_time);
}

TEST_F(DecodePaths, MeasuringReadsTheStampOrSaysWhyNot) {
  decoder.make_picture = [](const vt::FormatDescription& f, std::uint32_t) {
    auto buf = platform::PixelBuffer::create(f.width, f.height, platform::PixelFormat::nv12_video);
    buf->lock(false);
    std::uint8_t* y = buf->mutable_base_address(0);
    const std::uint32_t value = 0x5A5A5A;
    // Paints 26 cells of 8 by 8 luma pixels: cell 0 lit, cell 1 dark, cells 2 to 25 the 24 bits of
    // value, highest first. Cell 2 shows bit 23, which is 0 in 0x5A5A5A, and cell 3 shows bit 22,
    // which is 1. Lit is 235 and dark 16, the ends of video-range luma.
    for (std::uint32_t i = 0; i < 26; ++i) {
      const bool on = i == 0 || (i >= 2 && ((value >> (25 - i)) & 1));
      for (std::uint32_t r = 0; r < 8; ++r) std::memset(y + r * buf->bytes_per_row(0) + i * 8, on ? 235 : 16, 8);
    }
    buf->unlock();
    return buf;
  };
  EXPECT_EQ(measure(kNone, kNone), kDecodeFailed);  // no format yet
  EXPECT_EQ(measure(kSps, kPps), 0x5A5A5A);
  EXPECT_EQ(measure(kNone, kNone), 0x5A5A5A);  // the kept format
  EXPECT_EQ(measure(kNone, kNone, {}), kDecodeFailed);
  // A failed picture, a dropped frame and an error from the call itself all give the same answer.
  // None of them starts a keyframe wait on this path: once the error is cleared, the next call
  // gets its picture at once.
  decoder.script({A::failed, A::dropped});
  EXPECT_EQ(measure(kNone, kNone), kDecodeFailed);
  EXPECT_EQ(measure(kNone, kNone), kDecodeFailed);
  decoder.decode_status = vt::kVideoDecoderMalfunctionErr;
  EXPECT_EQ(measure(kNone, kNone), kDecodeFailed);
  decoder.decode_status = 0;
  decoder.make_picture = nullptr;  // grey: no stamp
  // A picture came but carries no stamp, which is told apart from a decode that gave no picture.
  EXPECT_EQ(measure(kNone, kNone), kNoStamp);
  EXPECT_EQ(decoder.formats().size(), 1u);
  ASSERT_EQ(decoder.sessions().size(), 1u);
  EXPECT_TRUE(decoder.sessions()[0].hardware);
  EXPECT_TRUE(decoder.sessions()[0].real_time);
  // A session that cannot be made is not retried for the same format.
  decoder.create_status = vt::kCouldNotFindVideoDecoderErr;
  EXPECT_EQ(measure(kOtherSps, kPps), kDecodeFailed);
  decoder.create_status = 0;
  EXPECT_EQ(measure(kNone, kNone), kDecodeFailed);
  EXPECT_EQ(decoder.sessions().size(), 1u);
}

}  // namespace
}  // namespace qs::viewer
