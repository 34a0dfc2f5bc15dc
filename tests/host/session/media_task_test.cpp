// The media task against fakes: a scripted capture and encoder behind the
// real encoder thread, fake tracks recording RTP, the control channel over
// the virtual-clock data-channel pair. Virtual time moves only when a test
// says so, after the observable event it waits for (the blocking pool and
// the encoder thread run in real time).
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "base/task_handle.h"
#include "host/session/media.h"
#include "host/session/video_packetizer.h"
#include "protocol/control.h"
#include "tests/host/session/channels_support.h"
#include "tests/host/session/media_support.h"
#include "tests/support/log_capture.h"
#include "transport/rtp/extensions.h"

namespace qs::session {
namespace {

using namespace std::chrono_literals;
using testing::codec;
using testing::FakeEncoder;
using testing::FakeProbe;
using testing::FakeSource;
using testing::FakeTrack;

constexpr std::uint32_t kVideoSsrc = 0x1234, kFecSsrc = 0x777;

// The sender parameters as negotiated with the viewer. H.265 is listed after H.264, so a test that
// sees payload type 49 knows the codec was chosen by name and not by position. FlexFEC brings its
// codec and its SSRC together, and the playout-delay extension gets id 5, which the RTP test looks
// for.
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
class RecordingDisplay final : public DisplayState {
 public:
  void restore() override {}
  // Succeeds while match_window fails, so one test covers both outcomes. The lock allows the calls
  // to come from another thread while a test reads the records.
  ScreenMatch match_screen(const ScreenMatchRequest& r) override {
    std::lock_guard lock(mu);
    screens.push_back(r);
    return {std::string("1512x982 at 2x"), true, std::nullopt};
  }
  WindowMatch match_window(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) override {
    std::lock_guard lock(mu);
    ++windows;
    return {fail("no mode fits"), false, std::nullopt};
  }
  bool unlocked_while_waiting() override { return unlocked.load(); }
  std::mutex mu;
  std::vector<ScreenMatchRequest> screens;
  int windows = 0;
  std::atomic<bool> unlocked{false};
};

struct ChooseCall {
  encode::EncoderSettings settings;
  encoder::EncoderPreference preference;
  bool allow_hevc;
};

// A test scripts the run by changing members before start(): errors to return, the video track,
// the display, the selected screen. The fakes then record each request under mu, and the test
// waits for an observable effect before it checks the records or moves the clock.
class MediaTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Turns on log capture before the task can write a line that a test will look for.
    test::log_lines();
    shared->session_id = "s1";
    // The heights differ on purpose of telling them apart: 2160 as the host's limit, 1440 from the
    // viewer's caps and 1080 as the current target. Capture is expected to ask for 1080, the
    // screen match to be given 1440.
    shared->limits = HostLimits{60, 2160, 20000, encoder::EncoderPreference::Auto, true};
    shared->caps.max_height = 1440;
    shared->media->fps_target.store(60);
    shared->media->height_target.store(1080);
    shared->media->bitrate_target_kbps.store(8000);
    shared->media->quality_changed->notify();  // no 500 ms wait unless a test wants it
    shared->input = input_thread.handle;
    video = std::make_shared<FakeTrack>(h264_answer(true), std::vector<std::uint32_t>{kVideoSsrc, kFecSsrc});
  }
  void TearDown() override {
    // Set before the notify, so that a task woken by it already finds the stop flag.
    shared->stop->store(true);
    shared->media->restart_capture->notify();
    if (!wait([&] { return task.finished(); })) ADD_FAILURE() << "the media task did not end";
    task.abort();
    // The encoder thread is a real thread and its fakes are counted in enc and sources. Both
    // counts must reach zero before the fixture goes, or the thread could outlive what it uses.
    EXPECT_TRUE(wait([&] { return enc->alive.load() == 0 && sources->alive.load() == 0; }));
  }

  // The callbacks hold this, so the fixture must outlive the task. They may run on other threads,
  // hence the lock around the records and the atomic counters.
  MediaServices services() {
    MediaServices s;
    s.clock = &p.clock;
    s.list_displays = [this]() -> Result<std::vector<capture::DisplayEntry>> { return displays; };
    s.monitor_list = [](std::optional<std::uint32_t>) { return testing::one_monitor(); };
    s.start_capture = [this](const capture::CaptureRequest& r) -> Result<std::unique_ptr<capture::ScreenSource>> {
      std::lock_guard lock(mu);
      // Recorded before a scripted error is returned, so captures() counts attempts and not
      // successes: one failure followed by one success gives 2.
      requests.push_back(r);
      if (!capture_errors.empty()) {
        Error e = capture_errors.front();
        capture_errors.pop_front();
        return unexpected(std::move(e));
      }
      // The frames are 1280x720 and the screen behind them is 1920x1080. Keeping the two apart
      // shows which size reaches the encoder and the viewer, and which is stored as the source
      // size.
      auto src = std::make_unique<FakeSource>(platform::PixelSize{1280, 720}, platform::PixelSize{1920, 1080}, sources);
      // One flag shared by all sources: while it is set, a newly started capture stalls as well.
      src->stalled = stalled;
      src->publish_on_subscribe = true;
      return std::unique_ptr<capture::ScreenSource>(std::move(src));
    };
    s.choose_encoder = [this](const encode::EncoderSettings& settings, encoder::EncoderPreference pref,
                              bool allow_hevc) -> Result<encode::EncoderBox> {
      std::lock_guard lock(mu);
      chooses.push_back({settings, pref, allow_hevc});
      if (!choose_errors.empty()) {
        Error e = choose_errors.front();
        choose_errors.pop_front();
        return unexpected(std::move(e));
      }
      // H.265 needs both the task's permission and encoder_does_hevc; otherwise the fake falls
      // back to H.264 as a real encoder without H.265 would. The software flag follows the
      // preference passed in.
      return encode::EncoderBox(std::make_unique<FakeEncoder>(
          settings, allow_hevc && encoder_does_hevc, pref == encoder::EncoderPreference::Software, enc));
    };
    s.keep_display_awake = [this] {
      ++power_taken;
      return capture::power::PowerAssertions();
    };
    s.start_audio = [this] {
      ++audio_asked;
      // An empty result means that there is no audio capture; the counter still shows that the
      // task asked for one.
      return std::optional<audio::AudioCapture>();
    };
    s.reset_cursor_visibility = [this] { ++cursor_resets; };
    return s;
  }

  void start() {
    // The tracks are copied at this moment, so a test that wants another video track has to
    // replace it before start(). The audio track is null unless a test sets it.
    MediaInputs in{shared, video, audio, services()};
    task = TaskHandle::spawn(p.ctx.get_executor(), run_media(std::move(in)));
  }

  // Runs the loop (no virtual time) until `done` holds, in real time.
  template <class F>
  bool wait(F done, std::chrono::milliseconds limit = 10s) {
    // Measured on the real clock, because the threads waited for do not follow the virtual one.
    // The 1 ms sleep between polls gives them time to run.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      p.ctx.poll();
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    // One last poll picks up work that became ready during the final sleep, before the condition
    // is judged for the last time.
    p.ctx.poll();
    return done();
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
  std::shared_ptr<SessionShared> shared = std::make_shared<SessionShared>();
  std::shared_ptr<FakeTrack> video;
  std::shared_ptr<FakeTrack> audio;
  testing::FakeInputThread input_thread;
  std::shared_ptr<FakeEncoder::Shared> enc = std::make_shared<FakeEncoder::Shared>();
  std::shared_ptr<FakeProbe> sources = std::make_shared<FakeProbe>();
  std::shared_ptr<std::atomic<bool>> stalled = std::make_shared<std::atomic<bool>>(false);
  // Index and id differ: the second entry has index 1 and id 2. Capture is asked for by index
  // while the input thread is given the id, so a mix-up of the two would be noticed.
  std::vector<capture::DisplayEntry> displays = {
      capture::DisplayEntry{"Display 1", 1.0, 0, 1920, 1080, 0, 0, 1, true},
      capture::DisplayEntry{"Display 2", 1.0, 1, 2560, 1440, 1920, 0, 2, false},
  };
  bool encoder_does_hevc = true;
  std::mutex mu;
  std::vector<capture::CaptureRequest> requests;
  std::vector<ChooseCall> chooses;
  std::deque<Error> capture_errors;
  std::deque<Error> choose_errors;
  std::atomic<int> power_taken{0};
  std::atomic<int> audio_asked{0};
  std::atomic<int> cursor_resets{0};
  // The last member, so the first to be destroyed, while everything its callbacks point at still
  // exists.
  TaskHandle task;
};

TEST(MediaPayloadType, FromTheAnswer) {
  struct Case {
    const char* name;
    std::vector<peer::CodecParameters> codecs;
    std::uint8_t want;
  };
  // The order of choice is the named codec, then the first that is neither H.265 nor FlexFEC, then
  // the default. In the second case 118 and 49 are passed over and 96 is taken; in the third
  // nothing is left, so 102 is returned.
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
  // The answer still carries an SSRC; it is the track's own list that is empty. The task has to
  // stop before it takes the power assertion, the audio or a capture.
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
  // The marker closes a frame, so finding it on the first packet means that the fake's first frame
  // fitted into one packet.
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
  // The encoder is set up for the size the capture really delivers, 1280x720, and not for the 1080
  // lines that were asked for.
  EXPECT_EQ(calls[0].settings, (encode::EncoderSettings{1280, 720, 60, 8000}));
  EXPECT_FALSE(calls[0].allow_hevc);  // not negotiated
  {
    std::lock_guard lock(shared->media->running_capture_lock);
    const RunningCapture& rc = shared->media->running_capture;
    EXPECT_EQ(rc.fps, 60u);
    // The height is that of the captured frames, while the source fields hold the full size of the
    // screen.
    EXPECT_EQ(rc.height, 720u);
    EXPECT_EQ(rc.source_width, 1920u);
    EXPECT_EQ(rc.source_height, 1080u);
    EXPECT_FALSE(rc.software_box);
    EXPECT_EQ(rc.sizing, 0);
  }
  // The input thread follows the main display and rebuilds its display map.
  const auto commands = input_thread.drain();
  // At least two, since further commands may follow; what matters is that the target is set before
  // the displays are refreshed.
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

  // Stored before the notify, so that the pipeline started by it already sees the viewer's choice.
  shared->media->force_h264.store(true);
  shared->media->restart_capture->notify();
  ASSERT_TRUE(wait([&] { return choose_calls().size() == 2; }));
  EXPECT_TRUE(choose_calls()[0].allow_hevc);
  EXPECT_FALSE(choose_calls()[1].allow_hevc);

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
  // The viewer can decode H.265 but the encoder cannot produce it. The first start allows it and
  // gets H.264 back, so the stream uses payload type 125; the task remembers this and the next
  // start no longer allows it.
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
  start();
  // Wait for the log line before moving the clock: time advanced before the task has begun its 2 s
  // wait would not count towards it.
  ASSERT_TRUE(wait([&] { return test::logged("video pipeline not started; next start in 2 s"); }));
  EXPECT_TRUE(test::logged("capture failed: display asleep"));
  // One millisecond short of the 2 s, so there must still be one attempt; the next millisecond
  // completes the wait.
  p.advance(1999ms);
  EXPECT_EQ(captures(), 1u);
  p.advance(1ms);
  ASSERT_TRUE(wait([&] { return packets() >= 1; }));
  EXPECT_EQ(captures(), 2u);
}

TEST_F(MediaTaskTest, AllDisplaysUnavailableFallsBackToThePrimaryAtOnce) {
  shared->media->selected_display.store(kAllDisplays);
  capture_errors.push_back(Error("no display with index 4294967295"));
  start();
  ASSERT_TRUE(wait([&] { return packets() >= 1; }));  // no virtual time passed
  EXPECT_TRUE(test::logged(
      "all displays unavailable (no display with index 4294967295); streaming the primary display"));
  // The fallback is written back to the shared selection, so later pipelines start from the
  // primary display and do not run into the same failure.
  EXPECT_EQ(shared->media->selected_display.load(), 0u);
  const auto reqs = capture_requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target.value, kAllDisplays);
  EXPECT_EQ(reqs[1].target.value, 0u);
  const auto commands = input_thread.drain();
  ASSERT_GE(commands.size(), 2u);
  // The input target follows each attempt: first all displays, then the main one once the fallback
  // has been chosen.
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
  // This error is a request and not an ordinary failure: the next start follows without the 2 s
  // wait, as no virtual time passes here.
  choose_errors.push_back(encode::software_capture_required());
  start();
  ASSERT_TRUE(wait([&] { return packets() >= 1; }));
  EXPECT_TRUE(shared->media->software_capture_required.load());
  const auto reqs = capture_requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].hardware);
  // Both halves change together: the second capture is no longer a hardware one, and the encoder
  // is asked for as Software although the host's limits say Auto.
  EXPECT_FALSE(reqs[1].hardware);
  EXPECT_EQ(choose_calls()[1].preference, encoder::EncoderPreference::Software);
  std::lock_guard lock(shared->media->running_capture_lock);
  EXPECT_TRUE(shared->media->running_capture.software_box);
}

TEST_F(MediaTaskTest, OtherEncoderFailuresAreRetriedAfterTwoSeconds) {
  choose_errors.push_back(Error("no encoder session"));
  start();
  ASSERT_TRUE(wait([&] { return test::logged("video pipeline not started; next start in 2 s"); }));
  EXPECT_TRUE(test::logged("encoder init failed: no encoder session"));
  // The capture had already started when the encoder failed. It must be released before the wait,
  // not kept through the 2 s.
  EXPECT_EQ(sources->alive.load(), 0);  // the capture of the failed pass is gone
  p.advance(2s);
  ASSERT_TRUE(wait([&] { return packets() >= 1; }));
  EXPECT_EQ(choose_calls().size(), 2u);
}

TEST_F(MediaTaskTest, ARestartRequestStartsANewPipelineAtOnce) {
  start();
  ASSERT_TRUE(wait([&] { return packets() >= 1; }));
  shared->media->restart_capture->notify();
  // Two packets as well as two captures: the new pipeline must also deliver, not just start.
  ASSERT_TRUE(wait([&] { return captures() == 2 && packets() >= 2; }));
  EXPECT_EQ(sources->made.load(), 2);
  EXPECT_EQ(sources->alive.load(), 1);  // the first pipeline's capture went with its thread
}

TEST_F(MediaTaskTest, AnEndedEncoderThreadRestartsAfter250Ms) {
  start();
  ASSERT_TRUE(wait([&] { return packets() >= 1; }));
  // Makes the running source stall, which ends the encoder thread and drops its capture.
  stalled->store(true);
  ASSERT_TRUE(wait([&] { return sources->alive.load() == 0; }));
  ASSERT_TRUE(wait([&] { return test::logged("restarting interrupted screen capture"); }));
  // Cleared before the clock moves, because the capture of the next pipeline reads the same flag
  // and would stall too.
  stalled->store(false);
  // The channel's end reaches the task, which joins the thread on the pool.
  ASSERT_TRUE(wait([&] { return test::logged("video pipeline ended; next start in 250 ms"); }));
  // 249 ms is just too early and 1 ms more makes the 250 ms. This wait is shorter than the 2 s
  // after a failed start, since the pipeline had been running.
  p.advance(249ms);
  EXPECT_EQ(captures(), 1u);
  p.advance(1ms);
  ASSERT_TRUE(wait([&] { return captures() == 2; }));
}

TEST_F(MediaTaskTest, TheViewerIsToldOnceAPipelineRuns) {
  auto [viewer, host] = testing::open_channel(p, "control");
  ASSERT_TRUE(viewer && host);
  // Published before start(), so that the first status message already has a channel to go out on.
  shared->control->publish(host);
  std::vector<std::string> got;
  // Captures nothing: the channel and the output pointer are parameters and so live in the
  // coroutine's frame. The pointer refers to a local vector, which is why the reader is aborted at
  // the end of the test.
  auto read = [](std::shared_ptr<datachannel::DataChannel> ch, std::vector<std::string>* out) -> Task<void> {
    while (auto m = co_await datachannel::testing::next_message(ch)) out->emplace_back(m->as_text());
  };
  auto reader = TaskHandle::spawn(p.ctx.get_executor(), read(viewer, &got));
  start();
  ASSERT_TRUE(wait([&] { return packets() >= 1; }));
  const auto has = [&](const std::string& text) {
    return std::any_of(got.begin(), got.end(), [&](const std::string& g) { return g.find(text) != std::string::npos; });
  };
  // The ready message is the last of the five checked below, so once it is in, the earlier ones
  // are too.
  ASSERT_TRUE(testing::until(p, [&] { return has(R"("ready":true)"); }));
  ASSERT_GE(got.size(), 5u);
  // The viewer hears "not ready" first and "ready" after the monitor list and the screen size. The
  // size is that of the captured frames, 1280x720, not of the 1920x1080 screen.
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
    // Held in a block of its own, because the same mutex is locked again at the end of the test
    // and the display needs it for any further call.
    std::lock_guard lock(display->mu);
    ASSERT_EQ(display->screens.size(), 1u);
    EXPECT_EQ(display->screens[0].width, 1512u);
    // The limit passed on is the 1440 from the viewer's caps, neither the current target of 1080
    // nor the host's 2160.
    EXPECT_EQ(display->screens[0].max_height, 1440u);
    EXPECT_EQ(display->screens[0].fps, 60u);
    EXPECT_EQ(display->windows, 1);
  }
  EXPECT_TRUE(test::logged("desktop matched to the viewer's 1512x982 pt screen: 1512x982 at 2x"));
  EXPECT_TRUE(test::logged("could not match the viewer's window: no mode fits"));
  EXPECT_EQ(cursor_resets.load(), 1);
  const auto commands = input_thread.drain();
  ASSERT_FALSE(commands.empty());
  // Held input is released before the desktop changes, so this command precedes the one that sets
  // the target.
  EXPECT_TRUE(std::holds_alternative<input::command::ReleaseAll>(commands[0]));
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
  // Set while a pipeline is running; the task asks the display again as virtual time passes, and
  // within 2 s a true answer leads to a second capture.
  display->unlocked.store(true);
  p.advance(2s);
  ASSERT_TRUE(wait([&] { return captures() == 2; }));
}

TEST_F(MediaTaskTest, AnAbortStopsTheEncoderThreadOffTheRuntime) {
  start();
  ASSERT_TRUE(wait([&] { return packets() >= 1; }));
  EXPECT_EQ(enc->alive.load(), 1);
  // The abort ends the coroutine, but the encoder thread runs in real time and has to stop by
  // itself. Hence one poll for the abort and then a wait until the encoder and the capture are
  // gone.
  task.abort();
  p.ctx.poll();
  ASSERT_TRUE(wait([&] { return enc->alive.load() == 0 && sources->alive.load() == 0; }));
}

}  // namespace
}  // namespace qs::session
