// The decode self-test on the scripted decoding layer, with a real H.264
// stream from the host's encoder written to a file: the codec chosen by the
// extension, the summary line, a window path that delivers one picture too
// few, an empty and a missing file. The three-second wait runs on a virtual
// clock.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/fake/video_decoder.h"
#include "platform/linux/video_decoder.h"
#include "tests/support/temp_folder.h"
#include "tests/viewer/media/host_stream.h"
#include "viewer/macos/selftest_decode.h"
#include "viewer/media/video_decode.h"

namespace qs::viewer::macos {
namespace {

using Answer = platform::fake::FakeVideoDecoder::Answer;

TEST(SelftestDecode, TheExtensionChoosesTheCodec) {
  struct Case {
    const char* path;
    bool hevc;
  } cases[] = {{"a.h265", true},  {"a.hevc", true},  {"A.HEVC", true},  {"dir.h264/a.H265", true},
               {"a.hevc1", false}, {"a.h264", false}, {"a", false},      {"hevc", false},
               {".hevc", false},  {"a.hev", false},  {"a.265", false}};
  for (const auto& c : cases) EXPECT_EQ(is_hevc_stream_path(c.path), c.hevc) << c.path;
}

class Scripted : public ::testing::Test {
 protected:
  void SetUp() override {
    use_video_decoder(decoder);
    SELFTEST_DECODED = 0;
    io.out = &out;
    io.now = [this] { return now; };
    io.sleep = [this](std::chrono::milliseconds d) { now += d; };
  }
  void TearDown() override { use_video_decoder(platform::linux_impl::video_decoder()); }

  // A short H.264 stream from the host's software encoder, as a file.
  std::string h264_file(int frames) {
    auto stream = test::encode_stream(test::HostEncoder::openh264, 320, 180, frames);
    EXPECT_TRUE(stream) << stream.error().to_string();
    std::string bytes;
    if (stream)
      for (const auto& f : *stream) bytes.append(f.annex_b.begin(), f.annex_b.end());
    const std::string path = folder.path("stream.h264");
    write_file(path, bytes);
    return path;
  }

  platform::fake::FakeVideoDecoder decoder;
  TempFolder folder;
  std::ostringstream out;
  std::chrono::steady_clock::time_point now{};
  SelftestIo io;
};

TEST_F(Scripted, AWindowPathThatDeliversOneTooFewFails) {
  const std::string path = h264_file(4);
  // Four pictures for the synchronous pass, three for the window path.
  decoder.script({Answer::picture, Answer::picture, Answer::picture, Answer::picture, Answer::picture,
                  Answer::picture, Answer::picture, Answer::dropped});
  const auto start = now;
  auto r = selftest_decode(path, io);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "the window's decoder did not deliver every frame");
  EXPECT_EQ(out.str(), "access units 4 \u00b7 decoded by VideoToolbox 4 \u00b7 window path: delivered 3, refused 0\n");
  // Four 2 ms paces, then the whole 3 s wait.
  EXPECT_GE(now - start, std::chrono::milliseconds(8 + 3000));
  // The window path got the keyframe flag on the first unit only, and frame
  // ids 1500 apart.
  auto subs = decoder.submissions();
  std::vector<std::uint32_t> window_ids;
  for (const auto& s : subs)
    if (s.asynchronous()) window_ids.push_back(s.frame_id);
  EXPECT_EQ(window_ids, (std::vector<std::uint32_t>{0, 1500, 3000, 4500}));
}

TEST_F(Scripted, AnEmptyFileHasNothingToDecode) {
  const std::string path = folder.path("empty.hevc");
  write_file(path, "");
  ASSERT_TRUE(selftest_decode(path, io));
  EXPECT_EQ(out.str(), "H.265 access units 0 \u00b7 window path: delivered 0, refused 0\n");
  const std::string h264 = folder.path("empty");
  write_file(h264, "");
  out.str("");
  ASSERT_TRUE(selftest_decode(h264, io));
  EXPECT_EQ(out.str(), "access units 0 \u00b7 decoded by VideoToolbox 0 \u00b7 window path: delivered 0, refused 0\n");
}

TEST_F(Scripted, AMissingFileIsTheReadError) {
  auto r = selftest_decode(folder.path("missing.h264"), io);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("No such file or directory"), std::string::npos) << r.error().to_string();
  EXPECT_EQ(out.str(), "");
}

TEST_F(Scripted, HevcThatCannotDecodeHereIsRefused) {
  decoder.hevc_supported = false;
  auto stream = test::encode_stream(test::HostEncoder::x265, 320, 180, 2);
  ASSERT_TRUE(stream) << stream.error().to_string();
  std::string bytes;
  for (const auto& f : *stream) bytes.append(f.annex_b.begin(), f.annex_b.end());
  const std::string path = folder.path("stream.h265");
  write_file(path, bytes);
  auto r = selftest_decode(path, io);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "the window's decoder did not deliver every frame");
  EXPECT_EQ(out.str(), "H.265 access units 2 \u00b7 window path: delivered 0, refused 2\n");
}

}  // namespace
}  // namespace qs::viewer::macos
