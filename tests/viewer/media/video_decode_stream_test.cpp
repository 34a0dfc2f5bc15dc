// The decoder entry points on the Linux decoding layer with real streams
// from the host's encoders (OpenH264, and libx264/libx265 standing in for
// the hardware encoder): the stamp each picture carries is the one the
// host's own reader finds, the window path delivers every picture with its
// frame id, and broken samples are failures; a sink that shows pictures
// under the decoder's lock meets a format change without a deadlock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "host/capture/synthetic.h"
#include "platform/fake/picture_sink.h"
#include "platform/picture_sink.h"
#include "platform/linux/video_decoder.h"
#include "tests/host/encode/decode.h"
#include "tests/support/eventually.h"
#include "tests/viewer/media/host_stream.h"
#include "viewer/media/stamp.h"
#include "viewer/media/video_decode.h"

namespace qs::viewer {
namespace {

namespace capture = qs::host::capture;

using test::HostEncoder;

struct Case {
  const char* name;
  HostEncoder encoder;
};

constexpr std::uint32_t kW = 640, kH = 360;
constexpr int kFrames = 8;

const std::vector<test::HostFrame>& stream(HostEncoder e, std::uint32_t w = kW, std::uint32_t h = kH) {
  static std::map<std::tuple<HostEncoder, std::uint32_t, std::uint32_t>, std::vector<test::HostFrame>> cache;
  auto& s = cache[{e, w, h}];
  if (s.empty()) {
    auto r = test::encode_stream(e, w, h, kFrames);
    if (!r) ADD_FAILURE() << r.error().to_string();
    if (r) s = std::move(*r);
  }
  return s;
}

// A sample's parameter sets as the entry points take them: the H.265 arrays,
// or the H.264 SPS and PPS (empty buffers when the sample has none).
struct Sets {
  explicit Sets(const test::DecoderSample& s) {
    for (std::size_t i = 0; i < s.sets.size() && i < 3; ++i) {
      pointers[i] = s.sets[i].data();
      lens[i] = s.sets[i].size();
    }
  }
  const std::uint8_t* pointers[3] = {nullptr, nullptr, nullptr};
  std::size_t lens[3] = {0, 0, 0};
};

std::int64_t measure(bool hevc, const test::DecoderSample& s) {
  const Sets p(s);
  if (hevc) return qs_measure_decode_hevc(s.data.data(), s.data.size(), p.pointers, p.lens);
  return qs_measure_decode(s.data.data(), s.data.size(), p.pointers[0], p.lens[0], p.pointers[1], p.lens[1]);
}

int submit(bool hevc, const test::DecoderSample& s, std::uint32_t id) {
  const Sets p(s);
  if (hevc) return qs_video_decode_hevc(s.data.data(), s.data.size(), p.pointers, p.lens, s.keyframe, id);
  return qs_video_decode(s.data.data(), s.data.size(), p.pointers[0], p.lens[0], p.pointers[1], p.lens[1],
                         s.keyframe, id);
}

class RealStream : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { use_video_decoder(platform::linux_impl::video_decoder()); }
  void TearDown() override { use_picture_sink(nullptr); }
  HostEncoder encoder() const { return GetParam().encoder; }
  bool hevc() const { return test::is_hevc(encoder()); }
};

TEST_P(RealStream, MeasuredStampIsTheOneTheHostReads) {
  const auto& frames = stream(encoder());
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
  // The host's reader sees the picture as BGRA, converted with the matrix
  // the encoder used.
  test::Decoder reference(hevc(), encoder() != HostEncoder::openh264);
  for (int i = 0; i < kFrames; ++i) {
    const auto sample = test::to_decoder_sample(frames[i], hevc());
    EXPECT_EQ(sample.sets.empty(), i != 0) << "frame " << i;
    const std::int64_t got = measure(hevc(), sample);
    auto picture = reference.decode(frames[i].annex_b);
    ASSERT_TRUE(picture) << "frame " << i;
    const auto host = capture::read_time_code(picture->bgra.data(), kW * 4, kW, kH);
    ASSERT_TRUE(host) << "frame " << i;
    EXPECT_EQ(got, std::int64_t{*host}) << "frame " << i;
    EXPECT_EQ(got, std::int64_t{frames[i].stamp}) << "frame " << i;
  }
}

TEST_P(RealStream, PicturesNarrowerThan26CellsHaveNoStamp) {
  const auto& frames = stream(encoder(), 96, 64);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(measure(hevc(), test::to_decoder_sample(frames[i], hevc())), kNoStamp) << "frame " << i;
  }
}

TEST_P(RealStream, BrokenSamplesAreFailures) {
  const auto& frames = stream(encoder());
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
  auto key = test::to_decoder_sample(frames[0], hevc());
  // A NAL length running past the end of the sample.
  auto overrun = key;
  big_endian::set32(overrun.data, 0, static_cast<std::uint32_t>(overrun.data.size()));
  EXPECT_EQ(measure(hevc(), overrun), kDecodeFailed);
  // No sample.
  auto empty = key;
  empty.data.clear();
  EXPECT_EQ(measure(hevc(), empty), kDecodeFailed);
  // The intact keyframe still decodes afterwards.
  EXPECT_EQ(measure(hevc(), key), std::int64_t{frames[0].stamp});
  // Parameter sets the decoder cannot read keep the format there is: the
  // next picture decodes with it.
  auto next = test::to_decoder_sample(frames[1], hevc());
  next.sets = key.sets;
  next.sets[hevc() ? 1 : 0].resize(3);
  EXPECT_EQ(measure(hevc(), next), std::int64_t{frames[1].stamp});
}

TEST_P(RealStream, WindowPathDeliversEveryPictureWithItsFrameId) {
  const auto& frames = stream(encoder());
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
  platform::fake::RecordingPictureSink sink;
  use_picture_sink(&sink);
  const std::uint32_t before = macos::SELFTEST_DECODED.load();
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(submit(hevc(), test::to_decoder_sample(frames[i], hevc()), std::uint32_t(i) * 1500), kDecodeSubmitted)
        << "frame " << i;
  }
  ASSERT_TRUE(sink.wait_for(kFrames, std::chrono::seconds(60)));
  const auto got = sink.entries();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(got[i].frame_id, std::uint32_t(i) * 1500);
    ASSERT_TRUE(got[i].image) << "frame " << i << " status " << got[i].status;
    EXPECT_EQ(got[i].image->width(), kW);
    EXPECT_EQ(got[i].image->height(), kH);
    EXPECT_EQ(got[i].image->format(), platform::PixelFormat::nv12_video);
    EXPECT_EQ(read_stamp(*got[i].image), std::int64_t{frames[i].stamp}) << "frame " << i;
  }
  // Pictures that reach a sink are not the self-test's.
  EXPECT_EQ(macos::SELFTEST_DECODED.load(), before);
}

TEST_P(RealStream, SelftestDecodesEveryFrame) {
  if (hevc()) GTEST_SKIP() << "the self-test decodes H.264";
  const auto& frames = stream(encoder());
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
  const std::uint8_t none = 0;
  const std::uint32_t start = qs_selftest_decode(&none, 0, &none, 0, &none, 0);
  std::uint32_t last = start;
  for (const auto& f : frames) {
    const auto s = test::to_decoder_sample(f, false);
    const Sets p(s);
    last = qs_selftest_decode(s.data.data(), s.data.size(), p.pointers[0], p.lens[0], p.pointers[1], p.lens[1]);
  }
  EXPECT_EQ(last - start, static_cast<std::uint32_t>(kFrames));
}

// Keeps what reached it by frame id, holding no picture: a picture the
// window path let go of is gone at once.
class CountingSink final : public platform::PictureSink {
 public:
  void picture(std::uint32_t frame_id, std::shared_ptr<platform::PixelBuffer> image) override {
    std::lock_guard lock(mu_);
    ++times_[frame_id];
    handles_.push_back(image);
  }
  void failed(std::uint32_t frame_id, std::int32_t) override {
    std::lock_guard lock(mu_);
    ++times_[frame_id];
  }
  std::map<std::uint32_t, int> times() const {
    std::lock_guard lock(mu_);
    return times_;
  }
  bool all_let_go() const {
    std::lock_guard lock(mu_);
    return std::ranges::all_of(handles_, [](const auto& h) { return h.expired(); });
  }

 private:
  mutable std::mutex mu_;
  std::map<std::uint32_t, int> times_;
  std::vector<std::weak_ptr<platform::PixelBuffer>> handles_;
};

// Across a codec switch, a size change and a window path without a sink,
// every frame comes back at most once, the last frame of each stream
// comes back, and no picture outlives its delivery (the sanitizers' runs
// add that nothing leaks on these paths).
TEST(RealStreams, EveryPictureReachesTheSinkOnceAcrossFormatChanges) {
  use_video_decoder(platform::linux_impl::video_decoder());
  CountingSink sink;
  use_picture_sink(&sink);
  struct Part {
    HostEncoder encoder;
    std::uint32_t w, h, first_id;
  };
  const Part parts[] = {{HostEncoder::x264, kW, kH, 0},
                        {HostEncoder::x265, kW, kH, 100},
                        {HostEncoder::x264, 320, 180, 200}};
  for (const Part& part : parts) {
    const auto& frames = stream(part.encoder, part.w, part.h);
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
    const bool hevc = test::is_hevc(part.encoder);
    for (int i = 0; i < kFrames; ++i) {
      EXPECT_EQ(submit(hevc, test::to_decoder_sample(frames[i], hevc), part.first_id + std::uint32_t(i)),
                kDecodeSubmitted);
    }
    const std::uint32_t last = part.first_id + kFrames - 1;
    ASSERT_TRUE(test::eventually([&] { return sink.times().contains(last); }, std::chrono::seconds(60))) << last;
  }
  // No sink (no window): the pictures are counted and let go.
  use_picture_sink(nullptr);
  const std::uint32_t before = macos::SELFTEST_DECODED.load();
  const auto& frames = stream(HostEncoder::x264, 320, 180);
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(submit(false, test::to_decoder_sample(frames[i], false), 300 + std::uint32_t(i)), kDecodeSubmitted);
  }
  EXPECT_TRUE(test::eventually([&] { return macos::SELFTEST_DECODED.load() - before == std::uint32_t(kFrames); },
                               std::chrono::seconds(60)));
  for (const auto& [id, n] : sink.times()) {
    EXPECT_EQ(n, 1) << "frame " << id;
    EXPECT_LT(id, 300u);
  }
  EXPECT_TRUE(sink.all_let_go());
}

// Shows each picture at once, as the presentation does without pacing:
// first the display layer's check under the decoder's lock, then a while
// of drawing, so that a few frames are still being decoded when more come.
class ShowingSink final : public platform::PictureSink {
 public:
  void picture(std::uint32_t, std::shared_ptr<platform::PixelBuffer>) override {
    recover_failed_display_layer();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    shown_.fetch_add(1);
  }
  void failed(std::uint32_t, std::int32_t) override {}
  int shown() const { return shown_.load(); }

 private:
  std::atomic<int> shown_{0};
};

// A new format while the session of the one before still has frames to
// answer: the old session is ended outside the decoder's lock, so its last
// pictures reach a sink that takes that lock to show them.
TEST(RealStreams, ANewFormatWaitsForTheOldSessionsPicturesOutsideTheLock) {
  use_video_decoder(platform::linux_impl::video_decoder());
  ShowingSink sink;
  use_picture_sink(&sink);
  const auto& first = stream(HostEncoder::x264, kW, kH);
  const auto& second = stream(HostEncoder::x264, 320, 180);
  ASSERT_EQ(first.size(), static_cast<std::size_t>(kFrames));
  ASSERT_EQ(second.size(), static_cast<std::size_t>(kFrames));
  std::atomic<bool> submitted{false};
  std::thread feeder([&] {
    for (int round = 0; round < 4; ++round) {
      for (const auto* frames : {&first, &second}) {
        for (int i = 0; i < kFrames; ++i) (void)submit(false, test::to_decoder_sample((*frames)[i], false), 0);
      }
    }
    submitted = true;
  });
  if (!test::eventually([&] { return submitted.load(); }, std::chrono::seconds(60))) {
    // The decoder's lock is held for good: nothing can end this process
    // in order any more.
    std::fprintf(stderr, "the decoder's lock was never released: %d pictures shown\n", sink.shown());
    std::_Exit(1);
  }
  feeder.join();
  end_video_sessions();
  use_picture_sink(nullptr);
  EXPECT_EQ(sink.shown(), 8 * kFrames);
}

INSTANTIATE_TEST_SUITE_P(Encoders, RealStream,
                         ::testing::Values(Case{"openh264", HostEncoder::openh264}, Case{"x264", HostEncoder::x264},
                                           Case{"x265", HostEncoder::x265}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qs::viewer
