// The display layer on libavcodec with a stream made at test time: samples
// decoded and shown under their frame ids, a broken sample asking for a
// flush, nothing shown until the flush, and a keyframe decoding after it.
#include <gtest/gtest.h>

#include <tuple>

#include "platform/fake/display_sink.h"
#include "platform/linux/display_layer.h"
#include "platform/linux/video_decoder.h"
#include "tests/platform/encoded_stream.h"
#include "tests/support/parameter_sets.h"

namespace qs::platform {
namespace {

TEST(AvDisplayLayer, DecodesShowsAndNeedsAFlushAfterABrokenSample) {
  const test::EncodedStream& e = test::encoded_stream(vt::Codec::h264);
  ASSERT_EQ(e.samples.size(), 6u);
  auto format = linux_impl::video_decoder().make_format_description(vt::Codec::h264, e.sets);
  ASSERT_TRUE(format);
  VirtualClock clock;
  fake::RecordingDisplaySink sink(clock);
  linux_impl::AvDisplayLayer layer(sink);
  EXPECT_EQ(layer.status(), DisplayLayer::Status::unknown);
  for (std::uint32_t i = 0; i < 3; ++i) layer.enqueue(*format, e.samples[i], 1500 * i);
  layer.wait_until_idle();
  EXPECT_EQ(layer.status(), DisplayLayer::Status::rendering);
  EXPECT_FALSE(layer.requires_flush());
  auto shown = sink.shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[2].frame_id, 3000u);
  EXPECT_EQ(shown[2].width, 320u);
  EXPECT_EQ(shown[2].height, 180u);

  const std::vector<std::uint8_t> broken = {0, 0, 0, 9, 0x65, 0x88};
  layer.enqueue(*format, broken, 4500);
  layer.wait_until_idle();
  EXPECT_TRUE(layer.requires_flush());
  EXPECT_NE(layer.error().find("4500"), std::string::npos) << layer.error();
  layer.enqueue(*format, e.samples[3], 6000);  // taken nowhere until the flush
  layer.wait_until_idle();
  EXPECT_EQ(sink.shown().size(), 3u);

  layer.flush();
  EXPECT_FALSE(layer.requires_flush());
  EXPECT_EQ(layer.error(), "");
  layer.enqueue(*format, e.samples[0], 9000);  // the keyframe
  layer.wait_until_idle();
  shown = sink.shown();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[3].frame_id, 9000u);
}

// The host's SPS chooses the picture size: the display layer's decoder
// refuses one above 8192 x 8192 pixels before it makes pictures (a decode
// error of the keyframe, nothing shown) and decodes the stream's own.
TEST(AvDisplayLayer, AKeyframeAnnouncingMoreThanTheLimitIsNotShown) {
  const test::EncodedStream& e = test::encoded_stream(vt::Codec::h264);
  ASSERT_FALSE(e.samples.empty());
  for (const auto& [mbs_wide, mbs_high, fits] : {std::tuple{20u, 12u, true}, std::tuple{513u, 513u, false}}) {
    auto format = linux_impl::video_decoder().make_format_description(
        vt::Codec::h264, {test::h264_sps(mbs_wide, mbs_high), e.sets[1]});
    ASSERT_TRUE(format) << format.error().to_string();
    VirtualClock clock;
    fake::RecordingDisplaySink sink(clock);
    linux_impl::AvDisplayLayer layer(sink);
    layer.enqueue(*format, e.samples[0], 1);
    layer.wait_until_idle();
    EXPECT_EQ(sink.shown().size(), fits ? 1u : 0u) << mbs_wide;
    EXPECT_EQ(layer.requires_flush(), !fits) << mbs_wide;
    EXPECT_EQ(layer.error().empty(), fits) << layer.error();
  }
}

TEST(AvDisplayLayer, FailsForAFormatWithoutADecoder) {
  VirtualClock clock;
  fake::RecordingDisplaySink sink(clock);
  linux_impl::AvDisplayLayer layer(sink);
  vt::FormatDescription f;  // no parameter sets: no session
  layer.enqueue(f, std::vector<std::uint8_t>{0, 0, 0, 1, 0x65}, 1);
  EXPECT_EQ(layer.status(), DisplayLayer::Status::failed);
  EXPECT_FALSE(layer.error().empty());
  layer.flush();
  EXPECT_EQ(layer.status(), DisplayLayer::Status::unknown);
}

}  // namespace
}  // namespace qs::platform
