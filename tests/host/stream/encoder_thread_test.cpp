// The encoder thread's body run on the test's own thread against a virtual
// clock: every pause of the thread moves the clock by the pause and then
// lets the test's script act (publish a picture, stall the capture, set a
// flag), so the thread's pacing is seen exactly, without real time.
#include <gtest/gtest.h>

#include <functional>

#include "host/encode/encoder.h"
#include "host/stream/encoder_thread.h"
#include "host/session/shared.h"
#include "tests/host/stream/media_support.h"
#include "tests/support/log_capture.h"

namespace qs::host::stream {
namespace {

using namespace std::chrono_literals;
using testing::FakeEncoder;
using testing::FakeSource;

struct Rig {
  VirtualClock clock;
  std::shared_ptr<session::MediaControls> media = std::make_shared<session::MediaControls>();
  std::shared_ptr<cc::PathHandles> path = std::make_shared<cc::PathHandles>();
  std::shared_ptr<FakeEncoder::Shared> enc = std::make_shared<FakeEncoder::Shared>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  FakeSource* source = nullptr;
  std::vector<OutgoingFrame> frames;
  bool software = false;
  bool close_channel = false;
  Instant start;
  // Called after every pause with the time since the start (the first
  // pause ends 1 ms in: a picture written before the thread subscribed
  // would be dropped).
  std::function<void(Duration)> script;

  Rig() {
    test::log_lines();
    media->keyframe_wanted->store(false);
    media->bitrate_target_kbps.store(8000);
    start = clock.now();
  }

  // Runs the thread until it ends by itself or `limit` of virtual time passed.
  void run(Duration limit, std::uint32_t start_kbps = 8000) {
    auto [tx, rx] = channel<OutgoingFrame>(kFrameChannelCapacity);
    auto src = std::make_unique<FakeSource>(platform::PixelSize{1280, 720}, platform::PixelSize{1280, 720});
    source = src.get();
    EncoderThreadInputs in;
    in.media = media;
    in.path = path;
    in.capture = std::move(src);
    in.encoder = std::make_unique<FakeEncoder>(encode::EncoderSettings{1280, 720, 30, start_kbps}, false, software, enc);
    in.stop = stop;
    in.frames = std::move(tx);
    in.full_height = 720;
    in.clock = &clock;
    std::optional<Receiver<OutgoingFrame>> receiver(std::move(rx));
    in.sleep = [&](Duration d) {
      clock.advance(d);
      while (receiver) {
        auto f = receiver->try_recv();
        if (!f) break;
        frames.push_back(std::move(*f));
      }
      if (close_channel && receiver) receiver.reset();
      if (script) script(clock.now() - start);
      if (clock.now() - start >= limit) stop->store(true);
    };
    encoder_thread(std::move(in));
    source = nullptr;
    while (receiver) {
      auto f = receiver->try_recv();
      if (!f) break;
      frames.push_back(std::move(*f));
    }
  }
};

TEST(EncoderThread, NewPicturesAreTakenAtTheFrameRateWithoutBursting) {
  Rig r;
  r.media->fps_target.store(30);
  std::uint64_t seq = 0;
  r.script = [&](Duration) { r.source->publish(++seq, r.clock.now()); };  // a new picture every millisecond
  r.run(1000ms);
  // 1, 34.3, 67.7 ... 967.7 ms: 30 pictures in the second, then the stop.
  EXPECT_GE(r.enc->encodes(), 30u);
  EXPECT_LE(r.enc->encodes(), 31u);
  EXPECT_EQ(r.frames.size(), r.enc->encodes());
  EXPECT_TRUE(std::all_of(r.frames.begin(), r.frames.end(), [](const OutgoingFrame& f) { return f.encoder == "VideoToolbox"; }));
}

TEST(EncoderThread, FrameRateZeroMeansOnePictureASecond) {
  Rig r;
  r.media->fps_target.store(0);
  std::uint64_t seq = 0;
  r.script = [&](Duration) { r.source->publish(++seq, r.clock.now()); };
  r.run(2999ms);
  EXPECT_EQ(r.enc->encodes(), 3u);  // at 1 ms, 1 s and 2 s
}

// Whether the encoder hands back the picture's capture instant (as the
// real encoders do) or leaves the thread to stamp the frame.
class EncoderThreadStill : public ::testing::TestWithParam<bool> {};

TEST_P(EncoderThreadStill, AStillScreenIsEncodedAgainTwiceASecondStampedWithTheNewEncode) {
  Rig r;
  r.enc->keeps_capture_instant.store(GetParam());
  r.media->fps_target.store(60);
  const Instant first = r.clock.now();
  bool published = false;
  r.script = [&](Duration) {
    if (!published) r.source->publish(1, first), published = true;
  };
  r.run(1600ms);
  ASSERT_EQ(r.enc->encodes(), 4u);  // 1, 501, 1001, 1501 ms
  std::lock_guard lock(r.enc->mu);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(r.enc->calls[i].seq, 1u);
  ASSERT_EQ(r.frames.size(), 4u);
  EXPECT_EQ(r.frames[0].captured_at, first);
  EXPECT_EQ(r.frames[1].captured_at - r.start, 501ms);  // the repeat carries its own encode time
  EXPECT_EQ(r.frames[3].captured_at - r.start, 1501ms);
}

TEST_P(EncoderThreadStill, AKeyframeRequestOnAStillScreenIsServedAtOnce) {
  Rig r;
  r.enc->keeps_capture_instant.store(GetParam());
  r.media->fps_target.store(60);
  r.script = [&](Duration t) {
    if (t == 1ms) r.source->publish(1, r.clock.now());
    if (t == 100ms) r.media->keyframe_wanted->store(true);
  };
  r.run(200ms);
  std::lock_guard lock(r.enc->mu);
  ASSERT_EQ(r.enc->calls.size(), 2u);
  EXPECT_FALSE(r.enc->calls[0].force);
  EXPECT_TRUE(r.enc->calls[1].force);
  EXPECT_FALSE(r.media->keyframe_wanted->load());
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_TRUE(r.frames.back().keyframe);
  // The keyframe is the same picture sent again: stamped with its own
  // encode, so that it does not share the first frame's RTP timestamp.
  EXPECT_EQ(r.frames[0].captured_at - r.start, 1ms);
  EXPECT_EQ(r.frames[1].captured_at - r.start, 100ms);
}

INSTANTIATE_TEST_SUITE_P(Encoders, EncoderThreadStill, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "KeepsTheCaptureInstant" : "LeavesItToTheThread";
                         });

TEST(EncoderThread, AnEmptySlotEncodesNothingAndRestartsTheStillTimer) {
  Rig r;
  r.media->fps_target.store(30);
  r.script = [&](Duration t) {
    if (t == 1ms) r.source->writer()->clear();
  };
  r.run(400ms);
  EXPECT_EQ(r.enc->encodes(), 0u);
  EXPECT_TRUE(r.frames.empty());
}

struct BitrateCase {
  const char* name;
  bool software;
  std::uint8_t fec_share;
  std::uint32_t target, transport_cap, path_rate, ratio;
  std::uint32_t want;
};

class EncoderThreadBitrate : public ::testing::TestWithParam<BitrateCase> {};

TEST_P(EncoderThreadBitrate, FollowsTheLimitsAndThePath) {
  const BitrateCase& c = GetParam();
  Rig r;
  r.software = c.software;
  r.media->fps_target.store(30);
  r.media->fec_share.store(c.fec_share);
  r.media->bitrate_target_kbps.store(c.target);
  r.media->transport_cap_kbps.store(c.transport_cap);
  r.path->path_rate_kbps.store(c.path_rate);
  r.path->payload_ratio_permille.store(c.ratio);
  r.run(5ms, 1);
  EXPECT_EQ(r.path->encoder_target_kbps.load(), c.want);
  std::lock_guard lock(r.enc->mu);
  ASSERT_FALSE(r.enc->bitrates.empty());
  EXPECT_EQ(r.enc->bitrates.front(), c.want);
  EXPECT_EQ(r.enc->bitrates.size(), 1u);  // set once, not again while it stays
  EXPECT_EQ(r.media->keyframe_wanted->load(), c.software);
}

const BitrateCase kBitrates[] = {
    {"hardware_takes_fec_headroom", false, 10, 8000, cc::kNoCap, cc::kNoCap, 1000, 7272},
    {"software_takes_none", true, 10, 8000, cc::kNoCap, cc::kNoCap, 1000, 8000},
    {"transport_cap_limits", false, 0, 8000, 3000, cc::kNoCap, 1000, 3000},
    {"path_cap_limits", false, 10, 8000, cc::kNoCap, 5000, 900, 4500},
    {"path_cap_not_cut_by_headroom", false, 50, 8000, cc::kNoCap, 4000, 1000, 4000},
    {"limit_saturates", false, 0, 50000000, cc::kNoCap, cc::kNoCap, 1000, 42949672},
};
INSTANTIATE_TEST_SUITE_P(Cases, EncoderThreadBitrate, ::testing::ValuesIn(kBitrates),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EncoderThread, ARefusedBitrateIsLoggedAndNotRetriedUntilItChanges) {
  Rig r;
  r.enc->fail_bitrate = true;
  r.media->fps_target.store(30);
  std::uint64_t seq = 0;
  r.script = [&](Duration t) {
    if (t == 50ms) r.media->bitrate_target_kbps.store(4000);
    r.source->publish(++seq, r.clock.now());
  };
  r.run(100ms, 1);
  EXPECT_TRUE(test::logged("bitrate change failed: the encoder refused the bitrate"));
  std::lock_guard lock(r.enc->mu);
  EXPECT_EQ(r.enc->bitrates, (std::vector<std::uint32_t>{8000, 4000}));
}

TEST(EncoderThread, FourFailuresThenAFrameStartTheCountAgain) {
  Rig r;
  r.media->fps_target.store(30);
  for (int i = 0; i < 4; ++i) r.enc->encode_errors.push_back(Error("no output"));
  std::uint64_t seq = 0;
  r.script = [&](Duration t) {
    if (t == 500ms) {
      std::lock_guard lock(r.enc->mu);
      for (int i = 0; i < 4; ++i) r.enc->encode_errors.push_back(Error("no output"));
    }
    r.source->publish(++seq, r.clock.now());
  };
  r.run(1000ms);
  // Eight failures in all but never five in a row: the thread ran its second.
  EXPECT_GE(r.frames.size(), 10u);
  EXPECT_FALSE(test::logged("encoder keeps failing"));
  EXPECT_EQ(test::count_logged("encode error: no output"), 8u);
}

TEST(EncoderThread, FiveFailuresInARowEndTheThread) {
  Rig r;
  r.media->fps_target.store(30);
  for (int i = 0; i < 3; ++i) r.enc->poll_errors.push_back(Error("lost output"));
  for (int i = 0; i < 2; ++i) r.enc->encode_errors.push_back(Error("bad picture"));
  std::uint64_t seq = 0;
  r.script = [&](Duration) { r.source->publish(++seq, r.clock.now()); };
  r.run(10s);
  EXPECT_TRUE(test::logged("encoder output error: lost output"));
  EXPECT_TRUE(test::logged("encoder keeps failing; recreating capture and encoder"));
  EXPECT_LT(r.clock.now() - r.start, 1s);  // it ended by itself
  EXPECT_TRUE(r.frames.empty());
  EXPECT_TRUE(r.media->keyframe_wanted->load());
  EXPECT_EQ(r.enc->alive.load(), 0);  // the encoder went with the thread
}

TEST(EncoderThread, SoftwareCaptureRequiredEndsTheThreadAndSwitchesTheSession) {
  Rig r;
  r.media->fps_target.store(30);
  r.enc->encode_errors.push_back(encode::software_capture_required());
  r.script = [&](Duration t) {
    if (t == 1ms) r.source->publish(1, r.clock.now());
  };
  r.run(10s);
  EXPECT_TRUE(r.media->software_capture_required.load());
  EXPECT_LT(r.clock.now() - r.start, 1s);
}

struct StallCase {
  bool sign_in;
  const char* log;
};

TEST(EncoderThread, AStalledCaptureEndsTheThread) {
  for (const StallCase c : {StallCase{true, "restarting screen capture after the sign-in screen"},
                            StallCase{false, "restarting interrupted screen capture"}}) {
    Rig r;
    r.media->fps_target.store(30);
    r.script = [&](Duration t) {
      if (t == 20ms) {
        r.source->sign_in = c.sign_in;
        r.source->stalled->store(true);
      }
    };
    r.run(10s);
    EXPECT_TRUE(test::logged(c.log)) << c.log;
    EXPECT_EQ(r.clock.now() - r.start, 20ms);
  }
}

TEST(EncoderThread, AClosedChannelEndsTheThread) {
  Rig r;
  r.media->fps_target.store(30);
  r.close_channel = true;
  std::uint64_t seq = 0;
  r.script = [&](Duration) { r.source->publish(++seq, r.clock.now()); };
  r.run(10s);
  EXPECT_LT(r.clock.now() - r.start, 100ms);
  EXPECT_LE(r.enc->encodes(), 2u);
}

}  // namespace
}  // namespace qs::host::stream
