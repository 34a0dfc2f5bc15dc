// The media task against fakes: a scripted capture and encoder behind the
// real encoder thread, fake tracks recording RTP, the control channel over
// the virtual-clock data-channel pair. Virtual time moves only when a test
// says so, after the observable event it waits for (the blocking pool and
// the encoder thread run in real time).
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <map>

#include "base/task_handle.h"
#include "host/stream/media.h"
#include "host/stream/video_packetizer.h"
#include "protocol/control.h"
#include "protocol/monitor.h"
#include "tests/host/session/channels_support.h"
#include "tests/host/stream/media_support.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "transport/fec/reed_solomon.h"
#include "transport/fec/video_shard.h"
#include "transport/rtp/extensions.h"

namespace qs::host::stream {
namespace {

using namespace std::chrono_literals;
using testing::codec;
using testing::FakeEncoder;
using testing::FakeProbe;
using testing::FakeSource;
using testing::FakeTrack;

constexpr std::uint32_t kVideoSsrc = 0x1234, kFecSsrc = 0x777;

peer::SenderParameters h264_answer(bool fec, bool hevc = false) {
  peer::SenderParameters p;
  p.negotiated = true;
  p.codecs.push_back(codec("video/H264", 125));
  if (hevc) p.codecs.push_back(codec("video/H265", 49));
  if (fec) {
    p.codecs.push_back(codec("video/flexfec-03", 118));
    p.fec_ssrc = kFecSsrc;
  }
  p.header_extensions.push_back({std::string(rtp::uri::kPlayoutDelay), 5});
  p.ssrc = kVideoSsrc;
  return p;
}

// A display whose media-task jobs the test sees.
class RecordingDisplay final : public session::DisplayState {
 public:
  void restore() override {}
  session::ScreenMatch match_screen(const session::ScreenMatchRequest& r) override {
    std::lock_guard lock(mu);
    screens.push_back(r);
    return {std::string("1512x982 at 2x"), true, std::nullopt};
  }
  session::WindowMatch match_window(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) override {
    std::lock_guard lock(mu);
    ++windows;
    return {fail("no mode fits"), false, std::nullopt};
  }
  bool unlocked_while_waiting() override { return unlocked.load(); }
  std::mutex mu;
  std::vector<session::ScreenMatchRequest> screens;
  int windows = 0;
  std::atomic<bool> unlocked{false};
};

struct ChooseCall {
  encode::EncoderSettings settings;
  local::EncoderPreference preference;
  bool allow_hevc;
};

class MediaTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::log_lines();
    shared->session_id = "s1";
    shared->limits = session::HostLimits{60, 2160, 20000, local::EncoderPreference::Auto, true};
    shared->caps.max_height = 1440;
    shared->media->fps_target.store(60);
    shared->media->height_target.store(1080);
    shared->media->bitrate_target_kbps.store(8000);
    shared->media->quality_changed->notify();  // no 500 ms wait unless a test wants it
    shared->input = input_thread.handle;
    video = std::make_shared<FakeTrack>(h264_answer(true), std::vector<std::uint32_t>{kVideoSsrc, kFecSsrc});
  }
  void TearDown() override {
    shared->stop->store(true);
    shared->media->restart_capture->notify();
    if (!wait([&] { return task.finished(); })) ADD_FAILURE() << "the media task did not end";
    task.abort();
    EXPECT_TRUE(wait([&] { return enc->alive.load() == 0 && sources->alive.load() == 0; }));
  }

  MediaServices services() {
    MediaServices s;
    s.clock = &p.clock;
    s.list_displays = [this]() -> Result<std::vector<capture::DisplayEntry>> { return displays; };
    s.monitor_list = [](std::optional<std::uint32_t>) { return session::testing::one_monitor(); };
    s.start_capture = [this](const capture::CaptureRequest& r) -> Result<std::unique_ptr<capture::ScreenSource>> {
      std::lock_guard lock(mu);
      requests.push_back(r);
      if (!capture_errors.empty()) {
        Error e = capture_errors.front();
        capture_errors.pop_front();
        return unexpected(std::move(e));
      }
      auto src = std::make_unique<FakeSource>(platform::PixelSize{1280, 720}, platform::PixelSize{1920, 1080}, sources);
      src->stalled = stalled;
      src->publish_on_subscribe = true;
      return std::unique_ptr<capture::ScreenSource>(std::move(src));
    };
    s.choose_encoder = [this](const encode::EncoderSettings& settings, local::EncoderPreference pref,
                              bool allow_hevc) -> Result<encode::EncoderBox> {
      std::lock_guard lock(mu);
      chooses.push_back({settings, pref, allow_hevc});
      if (!choose_errors.empty()) {
        Error e = choose_errors.front();
        choose_errors.pop_front();
        return unexpected(std::move(e));
      }
      return encode::EncoderBox(std::make_unique<FakeEncoder>(
          settings, allow_hevc && encoder_does_hevc, pref == local::EncoderPreference::Software, enc));
    };
    s.keep_display_awake = [this] {
      ++power_taken;
      return capture::power::PowerAssertions();
    };
    s.start_audio = [this] {
      ++audio_asked;
      return std::optional<audio::AudioCapture>();
    };
    s.reset_cursor_visibility = [this] { ++cursor_resets; };
    s.synthetic = synthetic;
    return s;
  }

  void start() {
    MediaInputs in{shared, video, audio, services()};
    task = TaskHandle::spawn(p.ctx.get_executor(), run_media(std::move(in)));
  }

  // Runs the loop (no virtual time) until `done` holds, in real time.
  template <class F>
  bool wait(F done) {
    return test::eventually([&] {
      p.ctx.poll();
      return done();
    });
  }
  // Moves virtual time a millisecond at a time until `done` holds, for
  // messages that must cross the data-channel link (the encoder thread keeps
  // its own real pace meanwhile).
  template <class F>
  bool deliver(F done) {
    return session::testing::until(p, done, 120s);
  }

  // Everything the viewer's end of `channel` receives, read by a task on the
  // test's loop for the rest of the test.
  std::shared_ptr<std::vector<datachannel::Message>> inbox(std::shared_ptr<datachannel::DataChannel> channel) {
    auto out = std::make_shared<std::vector<datachannel::Message>>();
    auto read = [](std::shared_ptr<datachannel::DataChannel> ch,
                   std::shared_ptr<std::vector<datachannel::Message>> out) -> Task<void> {
      while (auto m = co_await datachannel::testing::next_message(ch)) out->push_back(std::move(*m));
    };
    readers.push_back(TaskHandle::spawn(p.ctx.get_executor(), read(std::move(channel), out)));
    return out;
  }
  // The viewer opens `control` before the media task starts.
  std::shared_ptr<std::vector<datachannel::Message>> open_control() {
    auto [viewer, host] = session::testing::open_channel(p, "control");
    EXPECT_TRUE(viewer && host);
    shared->control->publish(host);
    return inbox(viewer);
  }
  // The viewer opens `video-v1`; video moves to it once `active` is set.
  std::shared_ptr<std::vector<datachannel::Message>> open_video(bool active) {
    auto [viewer, host] = session::testing::open_channel(p, "video-v1");
    EXPECT_TRUE(viewer && host);
    {
      std::lock_guard lock(shared->video_slot->lock);
      shared->video_slot->channel = host;
    }
    shared->video_slot->active.store(active);
    return inbox(viewer);
  }
  std::size_t captures() {
    std::lock_guard lock(mu);
    return requests.size();
  }
  std::vector<capture::CaptureRequest> capture_requests() {
    std::lock_guard lock(mu);
    return requests;
  }
  std::vector<ChooseCall> choose_calls() {
    std::lock_guard lock(mu);
    return chooses;
  }
  std::size_t packets() { return video->written().size(); }

  datachannel::testing::AsyncPair p;
  std::shared_ptr<session::SessionShared> shared = std::make_shared<session::SessionShared>();
  std::shared_ptr<FakeTrack> video;
  std::shared_ptr<FakeTrack> audio;
  session::testing::FakeInputThread input_thread;
  std::shared_ptr<FakeEncoder::Shared> enc = std::make_shared<FakeEncoder::Shared>();
  std::shared_ptr<FakeProbe> sources = std::make_shared<FakeProbe>();
  std::shared_ptr<std::atomic<bool>> stalled = std::make_shared<std::atomic<bool>>(false);
  std::vector<capture::DisplayEntry> displays = {
      capture::DisplayEntry{"Display 1", 1.0, 0, 1920, 1080, 0, 0, 1, true},
      capture::DisplayEntry{"Display 2", 1.0, 1, 2560, 1440, 1920, 0, 2, false},
  };
  bool encoder_does_hevc = true;
  bool synthetic = false;
  std::mutex mu;
  std::vector<capture::CaptureRequest> requests;
  std::vector<ChooseCall> chooses;
  std::deque<Error> capture_errors;
  std::deque<Error> choose_errors;
  std::atomic<int> power_taken{0};
  std::atomic<int> audio_asked{0};
  std::atomic<int> cursor_resets{0};
  TaskHandle task;
  std::vector<TaskHandle> readers;
};

// Packets of one RTP stream whose payload type changes once, from `from` to
// `to`: sequence numbers without a gap, timestamps never going back.
void expect_one_switch(const std::vector<rtp::Packet>& packets, std::uint8_t from, std::uint8_t to) {
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets.front().header.payload_type, from);
  EXPECT_EQ(packets.back().header.payload_type, to);
  int switches = 0;
  for (std::size_t i = 1; i < packets.size(); ++i) {
    const rtp::Header& a = packets[i - 1].header;
    const rtp::Header& b = packets[i].header;
    EXPECT_EQ(static_cast<std::uint16_t>(a.sequence_number + 1), b.sequence_number) << "packet " << i;
    EXPECT_GE(static_cast<std::int32_t>(b.timestamp - a.timestamp), 0) << "packet " << i;
    EXPECT_EQ(b.ssrc, kVideoSsrc);
    if (a.payload_type != b.payload_type) {
      ++switches;
      EXPECT_EQ(a.payload_type, from);
      EXPECT_EQ(b.payload_type, to);
    }
  }
  EXPECT_EQ(switches, 1);
}

TEST(MediaPayloadType, FromTheAnswer) {
  struct Case {
    const char* name;
    std::vector<peer::CodecParameters> codecs;
    std::uint8_t want;
  };
  const Case cases[] = {
      {"named codec, any letter case", {codec("video/H265", 49), codec("video/h264", 125)}, 125},
      {"no H.264: the first that is neither H.265 nor FlexFEC",
       {codec("video/FLEXFEC-03", 118), codec("video/h265", 49), codec("video/VP8", 96)},
       96},
      {"only H.265 and FlexFEC: the default", {codec("video/H265", 49), codec("video/flexfec-03", 118)}, 102},
      {"no codec at all: the default", {}, 102},
  };
  for (const Case& c : cases) {
    peer::SenderParameters p;
    p.codecs = c.codecs;
    EXPECT_EQ(payload_type(p, "video/H264", 102), c.want) << c.name;
  }
}

TEST_F(MediaTaskTest, WithoutAVideoSsrcNothingStarts) {
  video = std::make_shared<FakeTrack>(h264_answer(false), std::vector<std::uint32_t>{});
  start();
  ASSERT_TRUE(wait([&] { return task.finished(); }));
  EXPECT_TRUE(test::logged("video track has no SSRC; cannot stream"));
  EXPECT_EQ(captures(), 0u);
  EXPECT_EQ(power_taken.load(), 0);
  EXPECT_EQ(audio_asked.load(), 0);
}

TEST_F(MediaTaskTest, StreamsH264OverRtpWithTheAnswersSettings) {
  start();
  ASSERT_TRUE(wait([&] { return packets() >= 1; }));
  EXPECT_EQ(power_taken.load(), 1);
  EXPECT_EQ(audio_asked.load(), 1);
  EXPECT_EQ(shared->media->fec_share.load(), 10);
  EXPECT_TRUE(test::logged("RTP video loss protection: FlexFEC-03"));
  EXPECT_TRUE(test::logged("interactive video playout extension"));

  const rtp::Packet first = video->written().front();
  EXPECT_EQ(first.header.payload_type, 125);
  EXPECT_EQ(first.header.ssrc, kVideoSsrc);
  EXPECT_TRUE(first.header.marker);
  EXPECT_TRUE(first.header.extension(5).has_value());

  const auto reqs = capture_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target.kind, capture::CaptureTarget::Kind::by_index);
  EXPECT_EQ(reqs[0].target.value, 0u);
  EXPECT_EQ(reqs[0].fps, 60u);
  EXPECT_EQ(reqs[0].max_height, 1080u);
  EXPECT_TRUE(reqs[0].shows_cursor);
  EXPECT_TRUE(reqs[0].hardware);
  const auto calls = choose_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].settings, (encode::EncoderSettings{1280, 720, 60, 8000}));
  EXPECT_FALSE(calls[0].allow_hevc);  // not negotiated
  {
    std::lock_guard lock(shared->media->running_capture_lock);
    const session::RunningCapture& rc = shared->media->running_capture;
    EXPECT_EQ(rc.fps, 60u);
    EXPECT_EQ(rc.height, 720u);
    EXPECT_EQ(rc.source_width, 1920u);
    EXPECT_EQ(rc.source_height, 1080u);
    EXPECT_FALSE(rc.software_box);
    EXPECT_EQ(rc.sizing, session::Sizing::to_height);
  }
  // The input thread follows the main display and rebuilds its display map.
  const auto commands = input_thread.drain();
  ASSERT_GE(commands.size(), 2u);
  const auto* target = std::get_if<input::command::SetTarget>(&commands[0]);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->target, input::TargetDisplay::main());
  EXPECT_TRUE(std::holds_alternative<input::command::RefreshDisplays>(commands[1]));
  EXPECT_TRUE(test::logged("streaming 1280x720 @ 60 fps, 8000 kbit/s via VideoToolbox (H.264)"));
}

TEST_F(MediaTaskTest, H265WhenNegotiatedUntilTheViewerChoosesH264) {
  video = std::make_shared<FakeTrack>(h264_answer(false, true), std::vector<std::uint32_t>{kVideoSsrc});
  start();
  ASSERT_TRUE(wait([&] { return packets() >= 1; }));
  EXPECT_EQ(video->written().front().header.payload_type, 49);
  EXPECT_TRUE(test::logged("the viewer decodes H.265"));

  shared->media->force_h264.store(true);
  shared->media->restart_capture->notify();
  ASSERT_TRUE(wait([&] { return choose_calls().size() == 2; }));
  EXPECT_TRUE(choose_calls()[0].allow_hevc);
  EXPECT_FALSE(choose_calls()[1].allow_hevc);
  // From the new pipeline on, packets carry the H.264 payload type, in the
  // same RTP stream: sequence numbers run on and time never goes back.
  const auto h264_seen = [&] {
    const auto w = video->written();
    return std::count_if(w.begin(), w.end(), [](const rtp::Packet& x) { return x.header.payload_type == 125; }) >= 3;
  };
  ASSERT_TRUE(wait(h264_seen));
  expect_one_switch(video->written(), 49, 125);

  // Lifting the choice brings H.265 back: it was never lost. (A restart
  // asked for while a pipeline starts is consumed by that start: wait for
  // the new pipeline's first frame.)
  shared->media->force_h264.store(false);
  const std::size_t before = packets();
  ASSERT_TRUE(wait([&] { return packets() > before; }));
  shared->media->restart_capture->notify();
  ASSERT_TRUE(wait([&] { return choose_calls().size() == 3; }));
  EXPECT_TRUE(choose_calls()[2].allow_hevc);
}

TEST_F(MediaTaskTest, AnEncoderWithoutH265EndsH265ForTheSession) {
  video = std::make_shared<FakeTrack>(h264_answer(false, true), std::vector<std::uint32_t>{kVideoSsrc});
  encoder_does_hevc = false;
  start();
  ASSERT_TRUE(wait([&] { return packets() >= 1; }));
  EXPECT_EQ(video->written().front().header.payload_type, 125);
  shared->media->restart_capture->notify();
  ASSERT_TRUE(wait([&] { return choose_calls().size() == 2; }));
  EXPECT_TRUE(choose_calls()[0].allow_hevc);
  EXPECT_FALSE(choose_calls()[1].allow_hevc);
}

TEST_F(MediaTaskTest, AFailedCaptureIsTriedAgainAfterTwoSeconds) {
  capture_errors.push_back(Error("display asleep"));
  const std::size_t not_started = test::count_logged("video pipeline not started; next start in 2 s");
  start();
  ASSERT_TRUE(wait([&] { return test::count_logged("video pipeline not started; next start in 2 s") > not_started; }));
  EXPECT_TRUE(test::logged("capture failed: display asleep"));
  p.advance(1999ms);
  EXPECT_EQ(captures(), 1u);
  p.advance(1ms);
  ASSERT_TRUE(wait([&] { return packets() >= 1; }));
  EXPECT_EQ(captures(), 2u);
}

TEST_F(MediaTaskTest, AllDisplaysUnavailableFallsBackToThePrimaryAtOnce) {
  shared->media->selected_display.store(protocol::kAllDisplays);
  capture_errors.push_back(Error("no display with index 4294967295"));
  start();
  ASSERT_TRUE(wait([&] { return packets() >= 1; }));  // no virtual time passed
  EXPECT_TRUE(test::logged(
      "all displays unavailable (no display with index 4294967295); streaming the primary display"));
  EXPECT_EQ(shared->media->selected_display.load(), 0u);
  const auto reqs = capture_requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target.value, protocol::kAllDisplays);
  EXPECT_EQ(reqs[1].target.value, 0u);
  const auto commands = input_thread.drain();
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(std::get<input::command::SetTarget>(commands[0]).target, input::TargetDisplay::all_displays());
  EXPECT_EQ(std::get<input::command::SetTarget>(commands[1]).target, input::TargetDisplay::main());
}

TEST_F(MediaTaskTest, ASecondDisplayIsTheInputTarget) {
  shared->media->selected_display.store(1);
  start();
  ASSERT_TRUE(wait([&] { return packets() >= 1; }));
  const auto commands = input_thread.drain();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(std::get<input::command::SetTarget>(commands[0]).target, input::TargetDisplay::display(2));
  EXPECT_EQ(capture_requests()[0].target.value, 1u);
}

TEST_F(MediaTaskTest, SoftwareCaptureRequiredRestartsInSoftwareAtOnce) {
  choose_errors.push_back(encode::software_capture_required());
  start();
  ASSERT_TRUE(wait([&] { return packets() >= 1; }));
  EXPECT_TRUE(shared->media->software_capture_required.load());
  const auto reqs = capture_requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].hardware);
  EXPECT_FALSE(reqs[1].hardware);
  EXPECT_EQ(choose_calls()[1].preference, local::EncoderPreference::Software);
  std::lock_guard lock(shared->media->running_capture_lock);
  EXPECT_TRUE(shared->media->running_capture.software_box);
}

TEST_F(MediaTaskTest, OtherEncoderFailuresAreRetriedAfterTwoSeconds) {
  choose_errors.push_back(Error("no encoder session"));
  // The log holds the lines of earlier tests too: this test's line is a new one.
  const std::size_t not_started = test::count_logged("video pipeline not started; next start in 2 s");
  start();
  ASSERT_TRUE(wait([&] { return test::count_logged("video pipeline not started; next start in 2 s") > not_started; }));
  EXPECT_TRUE(test::logged("encoder init failed: no encoder session"));
  EXPECT_EQ(sources->alive.load(), 0);  // the capture of the failed pass is gone
  p.advance(2s);
  ASSERT_TRUE(wait([&] { return packets() >= 1; }));
  EXPECT_EQ(choose_calls().size(), 2u);
}

TEST_F(MediaTaskTest, ARestartRequestStartsANewPipelineAtOnce) {
  start();
  ASSERT_TRUE(wait([&] { return packets() >= 1; }));
  shared->media->restart_capture->notify();
  ASSERT_TRUE(wait([&] { return captures() == 2 && packets() >= 2; }));
  EXPECT_EQ(sources->made.load(), 2);
  EXPECT_EQ(sources->alive.load(), 1);  // the first pipeline's capture went with its thread
}

TEST_F(MediaTaskTest, AnEndedEncoderThreadRestartsAfter250Ms) {
  start();
  ASSERT_TRUE(wait([&] { return packets() >= 1; }));
  stalled->store(true);
  ASSERT_TRUE(wait([&] { return sources->alive.load() == 0; }));
  ASSERT_TRUE(wait([&] { return test::logged("restarting interrupted screen capture"); }));
  stalled->store(false);
  // The channel's end reaches the task, which joins the thread on the pool.
  ASSERT_TRUE(wait([&] { return test::logged("video pipeline ended; next start in 250 ms"); }));
  p.advance(249ms);
  EXPECT_EQ(captures(), 1u);
  p.advance(1ms);
  ASSERT_TRUE(wait([&] { return captures() == 2; }));
}

TEST_F(MediaTaskTest, TheViewerIsToldOnceAPipelineRuns) {
  auto [viewer, host] = session::testing::open_channel(p, "control");
  ASSERT_TRUE(viewer && host);
  shared->control->publish(host);
  std::vector<std::string> got;
  auto read = [](std::shared_ptr<datachannel::DataChannel> ch, std::vector<std::string>* out) -> Task<void> {
    while (auto m = co_await datachannel::testing::next_message(ch)) out->emplace_back(m->as_text());
  };
  auto reader = TaskHandle::spawn(p.ctx.get_executor(), read(viewer, &got));
  start();
  ASSERT_TRUE(wait([&] { return packets() >= 1; }));
  const auto has = [&](const std::string& text) {
    return std::any_of(got.begin(), got.end(), [&](const std::string& g) { return g.find(text) != std::string::npos; });
  };
  ASSERT_TRUE(session::testing::until(p, [&] { return has(R"("ready":true)"); }));
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got[0], R"({"type":"capture-status","ready":false})");
  EXPECT_NE(got[1].find(R"("type":"monitors")"), std::string::npos);
  EXPECT_EQ(got[2], R"({"type":"screen","width":1280,"height":720})");
  EXPECT_EQ(got[3], R"({"type":"screen","width":1280,"height":720})");
  EXPECT_EQ(got[4], R"({"type":"capture-status","ready":true})");
  reader.abort();
}

TEST_F(MediaTaskTest, TheDesktopIsMatchedOnceToTheViewersScreenAndWindow) {
  auto display = std::make_shared<RecordingDisplay>();
  shared->display = display;
  shared->caps.display = protocol::ViewerDisplay{1512, 982, 2.0, 120};
  shared->caps.window = protocol::ViewerWindow{1200, 800};
  start();
  ASSERT_TRUE(wait([&] { return packets() >= 1; }));
  {
    std::lock_guard lock(display->mu);
    ASSERT_EQ(display->screens.size(), 1u);
    EXPECT_EQ(display->screens[0].width, 1512u);
    EXPECT_EQ(display->screens[0].max_height, 1440u);
    EXPECT_EQ(display->screens[0].fps, 60u);
    EXPECT_EQ(display->windows, 1);
  }
  EXPECT_TRUE(test::logged("desktop matched to the viewer's 1512x982 pt screen: 1512x982 at 2x"));
  EXPECT_TRUE(test::logged("could not match the viewer's window: no mode fits"));
  EXPECT_EQ(cursor_resets.load(), 1);
  const auto commands = input_thread.drain();
  ASSERT_FALSE(commands.empty());
  EXPECT_TRUE(std::holds_alternative<input::command::ReleaseAndRefresh>(commands[0]));
  // Later pipelines do not match again.
  shared->media->restart_capture->notify();
  ASSERT_TRUE(wait([&] { return captures() == 2; }));
  std::lock_guard lock(display->mu);
  EXPECT_EQ(display->screens.size(), 1u);
}

TEST_F(MediaTaskTest, AnUnlockThatCameRestartsThePipeline) {
  auto display = std::make_shared<RecordingDisplay>();
  shared->display = display;
  start();
  ASSERT_TRUE(wait([&] { return packets() >= 1; }));
  display->unlocked.store(true);
  p.advance(2s);
  // The pipeline loop reads the restart request at its next frame or tick,
  // which the same step of the clock may have run just before the unlock
  // look: time goes on until it does.
  ASSERT_TRUE(deliver([&] { return captures() == 2; }));
}

TEST_F(MediaTaskTest, AnAbortStopsTheEncoderThreadOffTheRuntime) {
  start();
  ASSERT_TRUE(wait([&] { return packets() >= 1; }));
  EXPECT_EQ(enc->alive.load(), 1);
  task.abort();
  p.ctx.poll();
  ASSERT_TRUE(wait([&] { return enc->alive.load() == 0 && sources->alive.load() == 0; }));
}

// ---- video-v1 shards ----------------------------------------------------------

// The shards of one frame as the viewer got them.
struct ShardedFrame {
  fec::ShardHeader first;
  std::vector<std::pair<fec::ShardHeader, std::vector<std::uint8_t>>> shards;  // in arrival order
};

std::map<std::uint32_t, ShardedFrame> shard_frames(const std::vector<datachannel::Message>& messages) {
  std::map<std::uint32_t, ShardedFrame> out;
  for (const auto& m : messages) {
    auto h = fec::ShardHeader::parse(m.data);
    EXPECT_TRUE(h) << (h ? "" : h.error().to_string());
    if (!h) continue;
    ShardedFrame& f = out[h->frame_sequence];
    if (f.shards.empty()) f.first = *h;
    f.shards.emplace_back(*h, std::vector<std::uint8_t>(m.data.begin() + fec::kShardHeaderSize, m.data.end()));
  }
  return out;
}

// One whole single-block frame: k data shards then m parity shards, the
// parity being the Reed-Solomon code of the data, the data the frame bytes
// zero-padded. The frame's bytes.
std::vector<std::uint8_t> check_frame(const ShardedFrame& f, std::size_t want_parity) {
  const std::size_t k = f.first.data_shards;
  EXPECT_EQ(f.first.block_count, 1);
  EXPECT_EQ(f.first.parity_shards, want_parity);
  EXPECT_EQ(f.shards.size(), k + want_parity);
  if (f.shards.size() != k + want_parity) return {};
  std::vector<std::span<const std::uint8_t>> data;
  for (std::size_t i = 0; i < k + want_parity; ++i) {
    EXPECT_EQ(f.shards[i].first.shard_index, i);
    if (i < k) data.emplace_back(f.shards[i].second);
  }
  std::vector<std::vector<std::uint8_t>> parity(want_parity, std::vector<std::uint8_t>(fec::kShardSize));
  std::vector<std::span<std::uint8_t>> parity_spans(parity.begin(), parity.end());
  EXPECT_TRUE(fec::encode_reference(data, parity_spans));
  for (std::size_t p = 0; p < want_parity; ++p) EXPECT_EQ(f.shards[k + p].second, parity[p]) << "parity " << p;
  std::vector<std::uint8_t> bytes;
  for (const auto& d : data) bytes.insert(bytes.end(), d.begin(), d.end());
  EXPECT_TRUE(std::all_of(bytes.begin() + f.first.frame_length, bytes.end(), [](std::uint8_t b) { return b == 0; }));
  bytes.resize(f.first.frame_length);
  return bytes;
}

bool complete(const ShardedFrame& f) { return f.shards.size() == f.first.data_shards + f.first.parity_shards; }

std::size_t complete_frames(const std::vector<datachannel::Message>& messages) {
  const auto all = shard_frames(messages);
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const auto& e) { return complete(e.second); }));
}

constexpr std::size_t kShardedFrameBytes = 12000;  // 11 data shards

TEST_F(MediaTaskTest, WhileVideoV1IsActiveFramesGoAsShardsWithTheViewersParity) {
  enc->frame_bytes.store(kShardedFrameBytes);
  auto got = open_video(true);
  start();
  ASSERT_TRUE(deliver([&] { return complete_frames(*got) >= 2; }));
  EXPECT_EQ(packets(), 0u);  // nothing went by RTP

  // Parity 20 %: m = ceil(11 × 20 / 100) = 3.
  auto frames = shard_frames(*got);
  std::uint32_t expect_sequence = 0;
  for (const auto& [seq, f] : frames) {
    EXPECT_EQ(seq, expect_sequence++);  // frames are numbered in order
    if (!complete(f)) continue;  // the last one may still be arriving
    EXPECT_EQ(f.first.frame_length, kShardedFrameBytes);
    EXPECT_EQ(f.first.data_shards, 11);
    const auto bytes = check_frame(f, 3);
    ASSERT_EQ(bytes.size(), kShardedFrameBytes);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<std::uint8_t>{0, 0, 0, 1}));
    EXPECT_EQ(bytes[4], f.first.keyframe ? 0x65 : 0x41);
  }
  EXPECT_TRUE(frames.begin()->second.first.keyframe);  // a pipeline starts with a keyframe

  // The viewer's feedback raises the parity: the following frames carry
  // ceil(11 × 60 / 100) = 7 parity shards.
  shared->video_slot->parity_percent.store(60);
  const auto raised = [&](const std::map<std::uint32_t, ShardedFrame>& all) {
    return std::find_if(all.begin(), all.end(), [](const auto& e) { return e.second.first.parity_shards == 7; });
  };
  ASSERT_TRUE(deliver([&] {
    auto all = shard_frames(*got);
    auto it = raised(all);
    return it != all.end() && std::next(it) != all.end() && complete(std::next(it)->second);
  }));
  frames = shard_frames(*got);
  for (auto it = raised(frames); it != frames.end(); ++it)
    if (complete(it->second)) (void)check_frame(it->second, 7);
  EXPECT_EQ(packets(), 0u);
}

TEST_F(MediaTaskTest, ACongestedVideoChannelDropsFramesUntilAKeyframeCanGo) {
  enc->frame_bytes.store(kShardedFrameBytes);  // 14 messages of 1132 bytes a frame
  auto got = open_video(true);
  start();
  // Virtual time stands still: nothing the host sends is acknowledged, so
  // the channel's backlog grows frame by frame. Past 256 KiB (the high-water
  // mark at 8000 kbit/s) the rate falls to 8000 × 0.7, which the encoder
  // thread follows (5600 × 100 / 110 with the FlexFEC headroom).
  ASSERT_TRUE(wait([&] { return shared->media->transport_cap_kbps.load() == 5600; }));
  ASSERT_TRUE(wait([&] {
    std::lock_guard lock(enc->mu);
    return std::count(enc->bitrates.begin(), enc->bitrates.end(), 5090u) == 1;
  }));
  const auto forced = [&] {
    std::lock_guard lock(enc->mu);
    return std::count_if(enc->calls.begin(), enc->calls.end(), [](const testing::EncodeCall& c) { return c.force; });
  };
  EXPECT_EQ(forced(), 1);  // only the pipeline's first frame so far

  // Once the backlog drains, the next frame is dropped and a keyframe asked
  // for; that keyframe is the first frame to go again.
  ASSERT_TRUE(deliver([&] {
    const auto all = shard_frames(*got);
    return std::count_if(all.begin(), all.end(), [](const auto& e) { return e.second.first.keyframe; }) >= 2;
  }));
  const auto frames = shard_frames(*got);
  std::uint32_t expect_sequence = 0, second_keyframe = 0;
  for (const auto& [seq, f] : frames) {
    EXPECT_EQ(seq, expect_sequence++);  // a dropped frame takes no number
    if (seq > 0 && f.first.keyframe && second_keyframe == 0) second_keyframe = seq;
  }
  // All frames before it were in the backlog that crossed the mark.
  EXPECT_GE(second_keyframe * 14 * fec::kShardMessageSize, 262144u);
  EXPECT_GE(forced(), 2);
  EXPECT_EQ(packets(), 0u);
}

TEST_F(MediaTaskTest, SwitchingToVideoV1WhileH265StreamsRestartsTheStreamInH264) {
  video = std::make_shared<FakeTrack>(h264_answer(false, true), std::vector<std::uint32_t>{kVideoSsrc});
  auto got = open_video(false);
  start();
  ASSERT_TRUE(wait([&] { return packets() >= 1; }));
  EXPECT_EQ(video->written().front().header.payload_type, 49);

  // The next H.265 frame is not sent: the pipeline ends at once (no pause)
  // and the new one is H.264, whose frames go as shards.
  const std::size_t paused = test::count_logged("video pipeline ended; next start in 250 ms");
  shared->video_slot->active.store(true);
  ASSERT_TRUE(wait([&] { return choose_calls().size() == 2; }));
  EXPECT_FALSE(choose_calls()[1].allow_hevc);
  EXPECT_EQ(test::count_logged("video pipeline ended; next start in 250 ms"), paused);
  ASSERT_TRUE(deliver([&] { return !shard_frames(*got).empty(); }));
  for (const auto& [seq, f] : shard_frames(*got)) {
    ASSERT_FALSE(f.shards.empty());
    EXPECT_EQ(f.shards[0].second[4] & 0x1f, f.first.keyframe ? 5 : 1) << "frame " << seq;  // H.264 NAL types
  }

  // Back on RTP, H.265 stays lost for the session: H.264 packets, a lifted
  // transport cap and a keyframe to restart the viewer's decoder.
  shared->video_slot->active.store(false);
  const std::size_t before = packets();
  ASSERT_TRUE(wait([&] {
    const auto w = video->written();
    return std::any_of(w.begin() + static_cast<std::ptrdiff_t>(before), w.end(),
                       [](const rtp::Packet& x) { return !x.payload.empty() && x.payload[0] == 0x65; });
  }));
  const auto w = video->written();
  for (std::size_t i = before; i < w.size(); ++i) EXPECT_EQ(w[i].header.payload_type, 125);
  EXPECT_EQ(shared->media->transport_cap_kbps.load(), cc::kNoCap);
  shared->media->restart_capture->notify();
  ASSERT_TRUE(wait([&] { return choose_calls().size() == 3; }));
  EXPECT_FALSE(choose_calls()[2].allow_hevc);
}

// ---- H.265 lost mid-stream --------------------------------------------------------

TEST_F(MediaTaskTest, AnH265EncoderThatFallsBackToH264EndsH265ForTheSession) {
  video = std::make_shared<FakeTrack>(h264_answer(false, true), std::vector<std::uint32_t>{kVideoSsrc});
  start();
  ASSERT_TRUE(wait([&] { return packets() >= 2; }));
  EXPECT_EQ(video->written().front().header.payload_type, 49);
  // The encoder's frames turn H.264 within the pipeline: they go out with
  // the H.264 payload type in the same stream, and the task notes it once.
  enc->h264_only.store(true);
  const auto h264_packets = [&] {
    const auto w = video->written();
    return std::count_if(w.begin(), w.end(), [](const rtp::Packet& x) { return x.header.payload_type == 125; });
  };
  ASSERT_TRUE(wait([&] { return h264_packets() >= 3; }));
  expect_one_switch(video->written(), 49, 125);
  EXPECT_EQ(test::count_logged("the H.265 encoder failed; H.264 for the rest of this session"), 1u);
  EXPECT_EQ(choose_calls().size(), 1u);  // no restart for it
  // Later pipelines do not ask for H.265 again.
  shared->media->restart_capture->notify();
  ASSERT_TRUE(wait([&] { return choose_calls().size() == 2; }));
  EXPECT_FALSE(choose_calls()[1].allow_hevc);
}

// ---- the FlexFEC share --------------------------------------------------------------

TEST_F(MediaTaskTest, TheFlexFecShareFollowsReportedLossesForTheFollowingFrames) {
  start();
  ASSERT_TRUE(wait([&] { return packets() >= 1; }));
  const auto bitrate_seen = [&](std::uint32_t kbps) {
    return wait([&] {
      std::lock_guard lock(enc->mu);
      return std::find(enc->bitrates.begin(), enc->bitrates.end(), kbps) != enc->bitrates.end();
    });
  };
  // Share 10: the encoder leaves 10 % for repair packets (8000 × 100 / 110).
  EXPECT_TRUE(bitrate_seen(7272));
  // One RTP frame at least a second after the last update: moves the share.
  const auto next_update = [&] {
    p.advance(1s);
    const std::size_t before = packets();
    return wait([&] { return packets() > before; });
  };

  // Heavy losses: the share goes to 50 at once, and the encoder makes room.
  shared->media->nacked_packets->store(1'000'000);
  ASSERT_TRUE(next_update());
  EXPECT_EQ(shared->media->fec_share.load(), 50);
  EXPECT_EQ(shared->media->nacked_packets->load(), 0u);
  EXPECT_TRUE(test::logged("FlexFEC share"));
  EXPECT_TRUE(bitrate_seen(5333));  // 8000 × 100 / 150

  // No more losses: one step down after ten quiet updates in a row.
  for (int i = 1; i < 10; ++i) ASSERT_TRUE(next_update());
  EXPECT_EQ(shared->media->fec_share.load(), 50);
  ASSERT_TRUE(next_update());
  EXPECT_EQ(shared->media->fec_share.load(), 40);
  EXPECT_TRUE(bitrate_seen(5714));  // 8000 × 100 / 140
}

// ---- the wait for the viewer's quality -------------------------------------------------

struct QualityWaitCase {
  const char* name;
  bool quality_sent;  // the viewer's `quality` comes during the wait
  bool synthetic;     // QUILLSTONE_SYNTHETIC: no display matching, the wait still holds
};

void PrintTo(const QualityWaitCase& c, std::ostream* os) { *os << c.name; }

class MediaQualityWait : public MediaTaskTest, public ::testing::WithParamInterface<QualityWaitCase> {};

TEST_P(MediaQualityWait, ThePipelineStartsOnTheViewersQualityOrAfter500Ms) {
  const QualityWaitCase& c = GetParam();
  (void)shared->media->quality_changed->take();
  synthetic = c.synthetic;
  auto display = std::make_shared<RecordingDisplay>();
  shared->display = display;
  shared->caps.display = protocol::ViewerDisplay{1512, 982, 2.0, 120};
  shared->caps.window = protocol::ViewerWindow{1200, 800};
  p.ctx.poll();
  const std::size_t timers = p.clock.pending_timers();
  const Instant t0 = p.clock.now();
  start();
  // The task sits in the wait once its timer is there.
  ASSERT_TRUE(wait([&] { return p.clock.pending_timers() > timers; }));
  EXPECT_EQ(captures(), 0u);
  {
    std::lock_guard lock(display->mu);
    EXPECT_EQ(display->screens.size(), c.synthetic ? 0u : 1u);
    EXPECT_EQ(display->windows, c.synthetic ? 0 : 1);
  }
  const auto commands = input_thread.drain();
  EXPECT_EQ(std::any_of(commands.begin(), commands.end(),
                        [](const input::InputCommand& x) { return std::holds_alternative<input::command::ReleaseAndRefresh>(x); }),
            !c.synthetic);

  if (c.quality_sent) {
    // The viewer's quality ends the wait at once, and the stream takes it.
    shared->media->fps_target.store(30);
    shared->media->height_target.store(720);
    shared->media->quality_changed->notify();
    ASSERT_TRUE(wait([&] { return packets() >= 1; }));
    EXPECT_EQ(p.clock.now(), t0);
    EXPECT_EQ(capture_requests()[0].fps, 30u);
    EXPECT_EQ(capture_requests()[0].max_height, 720u);
  } else {
    p.advance(499ms);
    p.ctx.poll();
    EXPECT_EQ(captures(), 0u);
    p.advance(1ms);
    ASSERT_TRUE(wait([&] { return packets() >= 1; }));
    EXPECT_EQ(capture_requests()[0].fps, 60u);
    EXPECT_EQ(capture_requests()[0].max_height, 1080u);
  }
  EXPECT_EQ(captures(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MediaQualityWait,
    ::testing::Values(QualityWaitCase{"no_quality_waits_500ms", false, false},
                      QualityWaitCase{"quality_ends_the_wait", true, false},
                      QualityWaitCase{"synthetic_still_waits", false, true},
                      QualityWaitCase{"synthetic_quality_ends_the_wait", true, true}),
    [](const ::testing::TestParamInfo<QualityWaitCase>& i) { return std::string(i.param.name); });

// ---- host-video --------------------------------------------------------------------------

std::vector<protocol::control::HostVideo> host_videos(const std::vector<datachannel::Message>& messages) {
  std::vector<protocol::control::HostVideo> out;
  for (const auto& m : messages) {
    auto parsed = protocol::ControlMessage::from_json_bytes(m.as_text());
    if (!parsed) continue;
    if (const auto* h = std::get_if<protocol::control::HostVideo>(&*parsed)) out.push_back(*h);
  }
  return out;
}

struct HostVideoCase {
  const char* name;
  bool flexfec;
  std::uint32_t path_rate_kbps;
  bool shards;
  const char* transport;
  std::optional<std::uint8_t> fec_percent;
  std::optional<std::uint32_t> transport_kbps;
};

void PrintTo(const HostVideoCase& c, std::ostream* os) { *os << c.name; }

class MediaHostVideo : public MediaTaskTest, public ::testing::WithParamInterface<HostVideoCase> {};

TEST_P(MediaHostVideo, TheViewerLearnsHowVideoTravelsOnceASecond) {
  const HostVideoCase& c = GetParam();
  video = std::make_shared<FakeTrack>(h264_answer(c.flexfec), std::vector<std::uint32_t>{kVideoSsrc});
  shared->path->path_rate_kbps.store(c.path_rate_kbps);
  shared->video_slot->parity_percent.store(30);
  auto control = open_control();
  if (c.shards) (void)open_video(true);
  start();
  // The first report waits a second from the pipeline's start.
  ASSERT_TRUE(wait([&] { return enc->encodes() >= 1; }));
  // What was sent up to 999 ms has crossed the 10 ms link by 1009 ms; a
  // report sent at 1000 ms or later has not.
  p.advance(999ms);
  p.advance(10ms);
  EXPECT_TRUE(host_videos(*control).empty());
  ASSERT_TRUE(deliver([&] { return !host_videos(*control).empty(); }));
  const protocol::control::HostVideo h = host_videos(*control).front();
  EXPECT_EQ(h.encoder, "VideoToolbox");
  EXPECT_EQ(h.transport, c.transport);
  EXPECT_EQ(h.fec_percent, c.fec_percent);
  EXPECT_EQ(h.transport_kbps, c.transport_kbps);
  // The encoder thread's own steps are present and never negative.
  ASSERT_TRUE(h.capture_queue_ms && h.encode_ms && h.send_queue_ms && h.send_backlog_kb);
  EXPECT_GE(*h.capture_queue_ms, 0);
  EXPECT_GE(*h.encode_ms, 0);
  EXPECT_GE(*h.send_queue_ms, 0);
  if (c.shards) {
    EXPECT_GE(*h.send_backlog_kb, 0);
    EXPECT_LT(*h.send_backlog_kb, 48);  // tiny frames never reach the low-water mark
  } else {
    EXPECT_EQ(*h.send_backlog_kb, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MediaHostVideo,
    ::testing::Values(
        // RTP with FlexFEC: the share, and the path rate with its repair share (5000 × 110 / 100).
        HostVideoCase{"rtp_flexfec_path_rate", true, 5000, false, "rtp", 10, 5500},
        // Without FlexFEC and before a path measurement: neither field.
        HostVideoCase{"rtp_plain_no_path_rate", false, cc::kNoCap, false, "rtp", std::nullopt, std::nullopt},
        // Shards: the viewer's parity and the shard rate (the bitrate target).
        HostVideoCase{"datachannel_shards", true, 5000, true, "datachannel", 30, 8000}),
    [](const ::testing::TestParamInfo<HostVideoCase>& i) { return std::string(i.param.name); });

TEST_F(MediaTaskTest, BackOnRtpTheReportKeepsTheLastShardBacklog) {
  enc->frame_bytes.store(kShardedFrameBytes);
  auto control = open_control();
  (void)open_video(true);
  start();
  // With virtual time standing still the channel's backlog only grows.
  // Five encodes: the third frame has been through the shard path.
  ASSERT_TRUE(wait([&] { return enc->encodes() >= 5; }));
  shared->video_slot->active.store(false);
  ASSERT_TRUE(wait([&] { return packets() >= 1; }));
  p.advance(1s);
  ASSERT_TRUE(deliver([&] { return !host_videos(*control).empty(); }));
  const protocol::control::HostVideo h = host_videos(*control).front();
  EXPECT_EQ(h.transport, "rtp");
  EXPECT_EQ(h.fec_percent, 10);
  ASSERT_TRUE(h.send_backlog_kb);
  EXPECT_GT(*h.send_backlog_kb, 0);
  EXPECT_EQ(std::fmod(*h.send_backlog_kb * 1024, 1.0), 0.0);  // whole bytes / 1024
}

}  // namespace
}  // namespace qs::host::stream
