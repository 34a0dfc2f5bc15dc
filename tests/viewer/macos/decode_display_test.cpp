// Real pictures from the host's encoder through the window's decoding and
// showing: a format whose session is refused decodes on the display layer
// (its own libavcodec decoder) and shows every picture; pictures of the
// window path's session are queued by the paced presentation and shown at
// a refresh. The time code each picture carries is read back.
#include <gtest/gtest.h>

#include "base/byte_order.h"
#include "platform/fake/display_link.h"
#include "platform/fake/display_sink.h"
#include "platform/fake/video_decoder.h"
#include "platform/linux/display_layer.h"
#include "platform/linux/video_decoder.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"
#include "tests/viewer/media/host_stream.h"
#include "viewer/macos/presentation.h"
#include "viewer/media/stamp.h"
#include "viewer/media/video_decode.h"

namespace qs::viewer::macos {
namespace {

constexpr int kFrames = 6;

const std::vector<test::HostFrame>& frames() {
  static const std::vector<test::HostFrame> f = [] {
    auto r = test::encode_stream(test::HostEncoder::x264, 640, 360, kFrames);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? std::move(*r) : std::vector<test::HostFrame>{};
  }();
  return f;
}

int submit(const test::HostFrame& frame, std::uint32_t id) {
  const auto s = test::to_decoder_sample(frame, false);
  const std::vector<std::uint8_t> none;
  const auto& sps = s.sets.empty() ? none : s.sets[0];
  const auto& pps = s.sets.empty() ? none : s.sets[1];
  return qs_video_decode(s.data.data(), s.data.size(), sps.data(), sps.size(), pps.data(), pps.size(), s.keyframe,
                         id);
}

class DecodeDisplay : public ::testing::Test {
 protected:
  void TearDown() override {
    use_display_layer(nullptr);
    use_picture_sink(nullptr);
    use_video_decoder(platform::linux_impl::video_decoder());
  }
  VirtualClock clock;
  platform::fake::RecordingDisplaySink sink{clock, true};
};

TEST_F(DecodeDisplay, ARefusedSessionShowsEveryPictureThroughTheDisplayLayer) {
  ASSERT_EQ(frames().size(), static_cast<std::size_t>(kFrames));
  platform::fake::FakeVideoDecoder refusing;  // its formats keep the real sets
  refusing.create_status = platform::vt::kCouldNotFindVideoDecoderErr;
  use_video_decoder(refusing);
  platform::linux_impl::AvDisplayLayer layer(sink);
  use_display_layer(&layer);
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(submit(frames()[i], 1500u * i), kDecodeDisplayLayer) << i;
  layer.wait_until_idle();
  const auto shown = sink.shown();
  ASSERT_EQ(shown.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(shown[i].frame_id, 1500u * i);
    EXPECT_EQ(shown[i].width, 640u);
    ASSERT_TRUE(shown[i].picture);
    EXPECT_EQ(read_stamp(*shown[i].picture), std::int64_t{frames()[i].stamp}) << i;
  }
  EXPECT_TRUE(refusing.sessions().empty());
  // The last picture as a PNG of its size; none past the last.
  auto png = sink.png(kFrames - 1);
  ASSERT_TRUE(png) << png.error().to_string();
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(std::string(png->begin() + 1, png->begin() + 4), "PNG");
  EXPECT_EQ(big_endian::get32(*png, 16), 640u);  // IHDR width and height
  EXPECT_EQ(big_endian::get32(*png, 20), 360u);
  if (const char* out = std::getenv("QS_TEST_PNG_OUT")) write_file(out, std::string(png->begin(), png->end()));
  EXPECT_FALSE(sink.png(kFrames));
}

TEST_F(DecodeDisplay, DecodedPicturesArePacedAndTheNewestDueIsShown) {
  ASSERT_EQ(frames().size(), static_cast<std::size_t>(kFrames));
  use_video_decoder(platform::linux_impl::video_decoder());
  platform::fake::FakeDisplayLink link;
  Presentation presentation(clock, link, sink);
  use_picture_sink(&presentation);
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(submit(frames()[i], 1500u * i), kDecodeSubmitted) << i;
  ASSERT_TRUE(test::eventually([&] { return presentation.queued() == static_cast<std::size_t>(kFrames); }));
  EXPECT_TRUE(link.running());
  EXPECT_TRUE(sink.shown().empty());
  clock.advance(std::chrono::milliseconds(200));
  link.tick();
  const auto shown = sink.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].frame_id, 1500u * (kFrames - 1));
  ASSERT_TRUE(shown[0].picture);
  EXPECT_EQ(read_stamp(*shown[0].picture), std::int64_t{frames()[kFrames - 1].stamp});
  EXPECT_EQ(presentation.skipped(), static_cast<std::uint64_t>(kFrames - 1));
  EXPECT_EQ(presentation.queued(), 0u);
  use_picture_sink(nullptr);
}

}  // namespace
}  // namespace qs::viewer::macos
