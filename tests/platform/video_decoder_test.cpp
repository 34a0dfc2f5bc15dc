// The decoder's format descriptions: the picture size read from the SPS, and
// streams announcing more than 8192 x 8192 pixels refused before any decoder
// exists for them.
#include <gtest/gtest.h>

#include "platform/fake/video_decoder.h"
#include "platform/linux/video_decoder.h"
#include "platform/video_decoder.h"
#include "tests/support/parameter_sets.h"

namespace qs::platform::vt {
namespace {

using Bytes = std::vector<std::uint8_t>;
const Bytes kPps = {0x68, 0xCE, 0x38, 0x80};
const Bytes kVps = {0x40, 0x01, 0x0C, 0x01};
const Bytes kHevcPps = {0x44, 0x01, 0xC1, 0x72};

struct SizeCase {
  const char* name;
  bool hevc;
  std::uint64_t width, height;  // as announced (H.264: whole macroblocks)
  std::uint64_t crop_bottom;
  bool accepted;
  std::uint32_t want_width, want_height;
};

class FormatSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FormatSize, ReadsOrRefusesTheAnnouncedSize) {
  const SizeCase& c = GetParam();
  auto f = c.hevc ? make_format_description(Codec::hevc, {kVps, test::hevc_sps(c.width, c.height), kHevcPps})
                  : make_format_description(Codec::h264, {test::h264_sps(c.width / 16, c.height / 16, c.crop_bottom), kPps});
  if (!c.accepted) {
    ASSERT_FALSE(f);
    EXPECT_NE(f.error().to_string().find("more than the decoder's 8192 x 8192"), std::string::npos)
        << f.error().to_string();
    return;
  }
  ASSERT_TRUE(f) << f.error().to_string();
  EXPECT_EQ(f->width, c.want_width);
  EXPECT_EQ(f->height, c.want_height);
  EXPECT_EQ(f->codec, c.hevc ? Codec::hevc : Codec::h264);
  EXPECT_EQ(f->parameter_sets.size(), c.hevc ? 3u : 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FormatSize,
    ::testing::Values(SizeCase{"h264_small", false, 64, 48, 0, true, 64, 48},
                      SizeCase{"h264_1080p_cropped", false, 1920, 1088, 8, true, 1920, 1080},
                      SizeCase{"h264_at_the_limit", false, 8192, 8192, 0, true, 8192, 8192},
                      SizeCase{"h264_wide_but_few_pixels", false, 16384, 64, 0, true, 16384, 64},
                      SizeCase{"h264_one_row_too_many", false, 8192, 8208, 0, false, 0, 0},
                      SizeCase{"h264_huge", false, 16 * 1048576ull, 16 * 1048576ull, 0, false, 0, 0},
                      SizeCase{"hevc_small", true, 640, 360, 0, true, 640, 360},
                      SizeCase{"hevc_at_the_limit", true, 8192, 8192, 0, true, 8192, 8192},
                      SizeCase{"hevc_too_large", true, 8200, 8192, 0, false, 0, 0},
                      SizeCase{"hevc_huge", true, 4000000000ull, 4000000000ull, 0, false, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FormatDescription, RefusesMissingOrBrokenSets) {
  EXPECT_FALSE(make_format_description(Codec::h264, {test::h264_sps(4, 4)}));
  EXPECT_FALSE(make_format_description(Codec::h264, {test::h264_sps(4, 4), {}}));
  EXPECT_FALSE(make_format_description(Codec::h264, {{0x67, 0x42}, kPps}));
  EXPECT_FALSE(make_format_description(Codec::h264, {kPps, kPps}));  // not an SPS
  EXPECT_FALSE(make_format_description(Codec::hevc, {test::hevc_sps(64, 64), kHevcPps}));
  Bytes cut = test::hevc_sps(64, 64);
  cut.resize(8);
  EXPECT_FALSE(make_format_description(Codec::hevc, {kVps, cut, kHevcPps}));
}

void ignore(void*, std::uint32_t, std::int32_t, std::shared_ptr<PixelBuffer>) {}

TEST(LinuxDecoder, RefusesAFormatAboveTheLimitItIsGiven) {
  FormatDescription f;
  f.codec = Codec::h264;
  f.parameter_sets = {test::h264_sps(4, 4), kPps};
  f.width = 8193;
  f.height = 8192;
  std::unique_ptr<DecompressionSession> s;
  EXPECT_EQ(linux_impl::video_decoder().create_session(f, ignore, nullptr, s), kParameterErr);
  EXPECT_FALSE(s);
}

TEST(LinuxDecoder, DecodesBothCodecs) {
  EXPECT_TRUE(linux_impl::video_decoder().hardware_decode_supported(Codec::h264));
  EXPECT_TRUE(linux_impl::video_decoder().hardware_decode_supported(Codec::hevc));
}

TEST(LinuxDecoder, SampleWithABadLengthIsBadData) {
  auto f = make_format_description(Codec::h264, {test::h264_sps(4, 4), kPps});
  ASSERT_TRUE(f) << f.error().to_string();
  struct Answer {
    std::int32_t status = 1;
    bool picture = false;
  } answer;
  auto callback = [](void* context, std::uint32_t, std::int32_t status, std::shared_ptr<PixelBuffer> image) {
    auto* a = static_cast<Answer*>(context);
    a->status = status;
    a->picture = image != nullptr;
  };
  std::unique_ptr<DecompressionSession> s;
  ASSERT_EQ(linux_impl::video_decoder().create_session(*f, callback, &answer, s), kStatusOk);
  const Bytes overrun = {0, 0, 0, 9, 0x65, 0x88};
  ASSERT_EQ(s->decode_frame(overrun, 1, false), kStatusOk);
  EXPECT_EQ(answer.status, kVideoDecoderBadDataErr);
  EXPECT_FALSE(answer.picture);
  EXPECT_EQ(s->decode_frame({}, 2, false), kParameterErr);
  s->invalidate();
  EXPECT_EQ(s->decode_frame(overrun, 3, true), kInvalidSessionErr);
}

TEST(FakeDecoder, HeldFramesAnswerInTheOrderReleased) {
  fake::FakeVideoDecoder d;
  auto f = make_format_description(Codec::h264, {test::h264_sps(4, 4), kPps});
  ASSERT_TRUE(f);
  std::vector<std::pair<std::uint32_t, std::int32_t>> seen;
  auto callback = [](void* context, std::uint32_t id, std::int32_t status, std::shared_ptr<PixelBuffer>) {
    static_cast<std::vector<std::pair<std::uint32_t, std::int32_t>>*>(context)->emplace_back(id, status);
  };
  std::unique_ptr<DecompressionSession> s;
  ASSERT_EQ(d.create_session(*f, callback, &seen, s), kStatusOk);
  d.script({fake::FakeVideoDecoder::Answer::later, fake::FakeVideoDecoder::Answer::later});
  const Bytes sample = {0, 0, 0, 1, 0x65};
  ASSERT_EQ(s->decode_frame(sample, 1, true), kStatusOk);
  ASSERT_EQ(s->decode_frame(sample, 2, true), kStatusOk);
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(d.release(1, fake::FakeVideoDecoder::Answer::failed));
  EXPECT_TRUE(d.release(0));
  EXPECT_FALSE(d.release(0));
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::int32_t>>{{2, kVideoDecoderBadDataErr}, {1, 0}}));
  EXPECT_EQ(d.submissions().size(), 2u);
}

}  // namespace
}  // namespace qs::platform::vt
