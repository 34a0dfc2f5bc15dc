// The decoder entry points on the scripted decoding layer: formats and
// keyframes, refusals and failures as the callers see them, the self-test
// count and the measuring path.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/fake/picture_sink.h"
#include "platform/fake/video_decoder.h"
#include "platform/linux/video_decoder.h"
#include "tests/support/parameter_sets.h"
#include "viewer/media/stamp.h"
#include "viewer/media/video_decode.h"

namespace qs::viewer {
namespace {

using Bytes = std::vector<std::uint8_t>;
using A = platform::fake::FakeVideoDecoder::Answer;

const Bytes kSample = {0, 0, 0, 2, 0x65, 0x88};
const Bytes kPps = {0x68, 0xCE, 0x38, 0x80};
const Bytes kVps = {0x40, 0x01, 0x0C, 0x01};
const Bytes kHevcPps = {0x44, 0x01, 0xC1, 0x72};
const Bytes kNone;

class DecodePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    use_video_decoder(decoder);
    use_picture_sink(&sink);
  }
  // The paths drop their sessions on the fake before it goes.
  void TearDown() override {
    use_picture_sink(nullptr);
    use_video_decoder(platform::linux_impl::video_decoder());
  }

  int h264(const Bytes& sps, const Bytes& pps, bool key, std::uint32_t id, const Bytes& sample = kSample) {
    return qs_video_decode(sample.data(), sample.size(), sps.data(), sps.size(), pps.data(), pps.size(), key, id);
  }
  int hevc(const Bytes& sps, bool key, std::uint32_t id) {
    const std::uint8_t* sets[3] = {kVps.data(), sps.data(), kHevcPps.data()};
    const std::size_t lens[3] = {kVps.size(), sps.size(), kHevcPps.size()};
    return qs_video_decode_hevc(kSample.data(), kSample.size(), sets, lens, key, id);
  }
  std::int64_t measure(const Bytes& sps, const Bytes& pps, const Bytes& sample = kSample) {
    return qs_measure_decode(sample.data(), sample.size(), sps.data(), sps.size(), pps.data(), pps.size());
  }

  platform::fake::FakeVideoDecoder decoder;
  platform::fake::RecordingPictureSink sink;
  const Bytes sps = test::h264_sps(40, 23, 8);  // 640 x 360
};

TEST_F(DecodePaths, NothingDecodesBeforeTheFirstFormat) {
  EXPECT_EQ(h264(kNone, kNone, true, 1), kDecodeNoFormat);
  EXPECT_EQ(h264(sps, kNone, true, 2), kDecodeNoFormat);  // both sets or none
  EXPECT_TRUE(decoder.formats().empty());
}

TEST_F(DecodePaths, DeltaFramesWaitForAKeyframe) {
  const std::uint32_t before = macos::SELFTEST_DECODED.load();
  EXPECT_EQ(h264(sps, kPps, false, 1), kDecodeAwaitingKeyframe);
  EXPECT_EQ(h264(sps, kPps, true, 2), kDecodeAccepted);
  EXPECT_EQ(h264(kNone, kNone, false, 3), kDecodeAccepted);
  EXPECT_EQ(macos::SELFTEST_DECODED.load() - before, 2u);
  const auto got = sink.entries();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].frame_id, 2u);
  EXPECT_EQ(got[1].frame_id, 3u);
  ASSERT_TRUE(got[1].image);
  EXPECT_EQ(got[1].image->width(), 640u);
  EXPECT_EQ(got[1].image->height(), 360u);
  ASSERT_EQ(decoder.formats().size(), 1u);
  EXPECT_EQ(decoder.submissions().size(), 2u);
  EXPECT_EQ(decoder.submissions()[0].sample, kSample);
  EXPECT_TRUE(decoder.submissions()[0].asynchronous);
}

TEST_F(DecodePaths, NewParameterSetsRebuildTheSession) {
  ASSERT_EQ(h264(sps, kPps, true, 1), kDecodeAccepted);
  ASSERT_EQ(h264(sps, kPps, false, 2), kDecodeAccepted);  // same sets: same session
  EXPECT_EQ(decoder.formats().size(), 1u);
  const Bytes other = test::h264_sps(80, 45);
  EXPECT_EQ(h264(other, kPps, false, 3), kDecodeAwaitingKeyframe);
  EXPECT_EQ(decoder.invalidations(), 1);
  ASSERT_EQ(decoder.formats().size(), 2u);
  EXPECT_EQ(decoder.formats()[1].width, 1280u);
  EXPECT_EQ(h264(kNone, kNone, true, 4), kDecodeAccepted);
}

TEST_F(DecodePaths, ARefusedSampleIsRefusedAndTheNextDeltaWaits) {
  ASSERT_EQ(h264(sps, kPps, true, 1), kDecodeAccepted);
  decoder.decode_status = platform::vt::kVideoDecoderMalfunctionErr;
  EXPECT_EQ(h264(kNone, kNone, false, 2), kDecodeRefused);
  decoder.decode_status = 0;
  EXPECT_EQ(h264(kNone, kNone, false, 3), kDecodeAwaitingKeyframe);
  EXPECT_EQ(h264(kNone, kNone, true, 4), kDecodeAccepted);
  EXPECT_EQ(h264(kNone, kNone, true, 5, {}), kDecodeRefused);  // an empty sample
}

TEST_F(DecodePaths, AFailedFrameReachesTheSinkAndAsksForAKeyframe) {
  decoder.script({A::picture, A::failed});
  ASSERT_EQ(h264(sps, kPps, true, 1), kDecodeAccepted);
  ASSERT_EQ(h264(kNone, kNone, false, 2), kDecodeAccepted);
  const auto got = sink.entries();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].frame_id, 2u);
  EXPECT_FALSE(got[1].image);
  EXPECT_EQ(got[1].status, platform::vt::kVideoDecoderBadDataErr);
  EXPECT_EQ(h264(kNone, kNone, false, 3), kDecodeAwaitingKeyframe);
  EXPECT_EQ(h264(kNone, kNone, true, 4), kDecodeAccepted);
}

TEST_F(DecodePaths, ADroppedFrameDeliversNothing) {
  const std::uint32_t before = macos::SELFTEST_DECODED.load();
  decoder.script({A::dropped});
  ASSERT_EQ(h264(sps, kPps, true, 1), kDecodeAccepted);
  EXPECT_TRUE(sink.entries().empty());
  EXPECT_EQ(macos::SELFTEST_DECODED.load(), before);
}

TEST_F(DecodePaths, SessionsThatCannotBeMade) {
  decoder.create_status = platform::vt::kCouldNotFindVideoDecoderErr;
  EXPECT_EQ(h264(sps, kPps, true, 1), kDecodeNoDecoder);
  EXPECT_EQ(hevc(test::hevc_sps(640, 360), true, 2), kDecodeHevcUnsupported);
  EXPECT_EQ(measure(sps, kPps), kDecodeFailed);
}

TEST_F(DecodePaths, HevcThatDoesNotDecodeHere) {
  decoder.hevc_supported = false;
  EXPECT_EQ(qs_hevc_supported(), 0);
  EXPECT_EQ(hevc(test::hevc_sps(640, 360), true, 1), kDecodeHevcUnsupported);
  decoder.hevc_supported = true;
  EXPECT_NE(qs_hevc_supported(), 0);
  EXPECT_EQ(hevc(test::hevc_sps(640, 360), true, 2), kDecodeAccepted);
}

TEST_F(DecodePaths, AFormatAboveTheLimitNeverReachesTheDecoder) {
  const Bytes huge = test::h264_sps(513, 513);  // 8208 x 8208
  EXPECT_EQ(h264(huge, kPps, true, 1), kDecodeNoDecoder);
  EXPECT_EQ(hevc(test::hevc_sps(8208, 8208), true, 2), kDecodeNoDecoder);
  EXPECT_EQ(measure(huge, kPps), kDecodeFailed);
  const std::uint8_t* sample = kSample.data();
  EXPECT_EQ(qs_selftest_decode(sample, kSample.size(), huge.data(), huge.size(), kPps.data(), kPps.size()),
            qs_selftest_decode(sample, kSample.size(), huge.data(), huge.size(), kPps.data(), kPps.size()));
  EXPECT_TRUE(decoder.formats().empty());
  EXPECT_TRUE(decoder.submissions().empty());
}

TEST_F(DecodePaths, SelftestCountsTheFramesItsSessionProduced) {
  auto run = [&](const Bytes& s, const Bytes& p) {
    return qs_selftest_decode(kSample.data(), kSample.size(), s.data(), s.size(), p.data(), p.size());
  };
  const int start = run(kNone, kNone);  // no format yet: nothing decodes
  decoder.script({A::picture, A::failed, A::later});
  EXPECT_EQ(run(sps, kPps), start + 1);
  EXPECT_EQ(run(kNone, kNone), start + 1);  // failed
  EXPECT_EQ(run(kNone, kNone), start + 2);  // a synchronous frame answers at once
  EXPECT_FALSE(decoder.submissions().back().asynchronous);
}

TEST_F(DecodePaths, MeasuringReadsTheStampOrSaysWhyNot) {
  decoder.make_picture = [](const platform::vt::FormatDescription& f, std::uint32_t) {
    auto buf = platform::PixelBuffer::create(f.width, f.height, platform::PixelFormat::nv12_video);
    buf->lock(false);
    std::uint8_t* y = buf->mutable_base_address(0);
    const std::uint32_t value = 0x5A5A5A;
    for (std::uint32_t i = 0; i < 26; ++i) {
      const bool on = i == 0 || (i >= 2 && ((value >> (25 - i)) & 1));
      for (std::uint32_t r = 0; r < 8; ++r) std::memset(y + r * buf->bytes_per_row(0) + i * 8, on ? 235 : 16, 8);
    }
    buf->unlock();
    return buf;
  };
  EXPECT_EQ(measure(kNone, kNone), kDecodeFailed);  // no format yet
  EXPECT_EQ(measure(sps, kPps), 0x5A5A5A);
  EXPECT_EQ(measure(kNone, kNone), 0x5A5A5A);  // the kept format
  EXPECT_EQ(measure(kNone, kNone, {}), kDecodeFailed);
  decoder.script({A::failed, A::dropped});
  EXPECT_EQ(measure(kNone, kNone), kDecodeFailed);
  EXPECT_EQ(measure(kNone, kNone), kDecodeFailed);
  decoder.decode_status = platform::vt::kVideoDecoderMalfunctionErr;
  EXPECT_EQ(measure(kNone, kNone), kDecodeFailed);
  decoder.decode_status = 0;
  decoder.make_picture = nullptr;  // grey: no stamp
  EXPECT_EQ(measure(kNone, kNone), kNoStamp);
  EXPECT_EQ(decoder.formats().size(), 1u);
}

}  // namespace
}  // namespace qs::viewer
