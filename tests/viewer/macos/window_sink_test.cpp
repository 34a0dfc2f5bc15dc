// The window's sink on the scripted decoding layer with a session's real
// controller state: keyframes asked for whenever the decoder needs one, the
// switch to H.264 when H.265 does not decode here (once per session), and
// everything but frames passed to the window behind it; the host's cursor
// messages reach the window shell.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/fake/display_layer.h"
#include "platform/fake/display_link.h"
#include "platform/fake/display_sink.h"
#include "platform/fake/video_decoder.h"
#include "platform/fake/window_shell.h"
#include "platform/linux/video_decoder.h"
#include "tests/support/log_capture.h"
#include "tests/support/parameter_sets.h"
#include "viewer/macos/window_sink.h"
#include "viewer/media/video_decode.h"

namespace qs::viewer::macos {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Stands in for the window behind the sink. The counters and `failure` need no lock because the
// tests call the sink from their own thread.
class Recording final : public Sink {
 public:
  void frame(Frame) override { ++frames; }
  void status(Status s) override {
    std::lock_guard lock(mu);
    statuses.push_back(debug_text(s));
  }
  void control(const protocol::ControlMessage&) override { ++controls; }
  // Sums the lost counts, not the calls: one call with `lost` 3 leaves 3 here.
  void audio(SharedBytes, std::uint16_t lost) override { audio_lost += lost; }
  void connect_failed(std::string_view reason) override { failure = reason; }

  std::mutex mu;
  std::vector<std::string> statuses;
  int frames = 0;
  int controls = 0;
  int audio_lost = 0;
  std::string failure;
};

// Takes the NAL units by value so that each can be moved into the frame. The timestamp keeps its
// default; a test that needs a picture id sets it afterwards.
Frame frame_of(Codec codec, bool key, std::vector<Bytes> nals) {
  Frame f;
  f.codec = codec;
  f.key = key;
  for (auto& n : nals) f.nals.emplace_back(std::move(n));
  return f;
}

const Bytes kPps = {0x68, 0xCE, 0x38, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84};
const Bytes kDelta = {0x41, 0x9A, 0x02};
const Bytes kVps = {0x40, 0x01, 0x0C, 0x01};
const Bytes kHevcPps = {0x44, 0x01, 0xC1, 0x72};
const Bytes kHevcIdr = {0x26, 0x01, 0xAF};

// Each test decodes through the scripted decoder, and acts on the session through the same
// controller state the sink uses. `start` must run before `sink`, `window` or `controller()` is
// used.
class WindowSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)test::log_lines();
    // Installing a decoder also resets the decoding state, so no format or session is carried over
    // from the test before.
    use_video_decoder(decoder);
  }
  // The installed decoder is a member of the fixture and dies with it, so the platform's takes its
  // place first.
  void TearDown() override { use_video_decoder(platform::linux_impl::video_decoder()); }

  // A session of `hevc` whose sink is the window's.
  void start(bool hevc) {
    Options options;
    options.hevc = hevc;
    window = std::make_shared<Recording>();
    // The sink is needed to make the session state, and the controller comes out of that state, so
    // the sink gets a function that reads `running` at the time of the call. Until `running` is
    // set below, the sink sees no session.
    auto sink = std::make_shared<WindowSink>([this] { return running; }, window, nullptr, &shell);
    shared.emplace(session::make_shared_state(options, {.height = 720, .bitrate_kbps = 10000, .fps = 30}, sink,
                                              nullptr));
    // This is a copy, but its flags are reached through pointers shared with `shared->controller`.
    // What the sink sets through `running` is therefore visible through `controller()`.
    running = shared->controller;
    this->sink = sink;
  }
  Controller& controller() { return shared->controller; }
  // Reading clears the request, so each check covers only the frames since the last one.
  bool take_keyframe_wanted() { return controller().keyframe_wanted->exchange(false); }
  // Empties the queue, so a second call returns only what was sent after the first.
  std::vector<protocol::ControlMessage> sent() {
    std::vector<protocol::ControlMessage> out;
    while (auto m = shared->queues.control_queue.try_recv()) out.push_back(std::move(*m));
    return out;
  }
  // Key frames carry their parameter sets ahead of the picture and delta frames do not, which is
  // why a reset decoder can start again from the former but not from the latter.
  Frame h264_key() { return frame_of(Codec::H264, true, {sps, kPps, kIdr}); }
  Frame h264_delta() { return frame_of(Codec::H264, false, {kDelta}); }
  Frame hevc_key() { return frame_of(Codec::H265, true, {kVps, test::hevc_sps(640, 360), kHevcPps, kHevcIdr}); }

  platform::fake::FakeVideoDecoder decoder;
  const Bytes sps = test::h264_sps(40, 23, 8);
  std::optional<session::Shared> shared;
  // Resetting this plays a session that has gone, while `shared` still holds the state to check.
  std::optional<Controller> running;
  std::shared_ptr<Recording> window;
  std::shared_ptr<WindowSink> sink;
  platform::fake::RecordingWindowShell shell;
};

TEST_F(WindowSinkTest, ADecoderThatNeedsAKeyframeAsksTheSessionForOne) {
  start(false);
  sink->frame(h264_key());
  sink->frame(h264_delta());
  EXPECT_EQ(sink->last_answer(), kDecodeSubmitted);
  EXPECT_FALSE(take_keyframe_wanted());
  EXPECT_EQ(decoder.submissions().size(), 2u);

  // A reset decoder has no format: the delta frames after it are refused
  // until a keyframe brings the parameter sets again.
  use_video_decoder(decoder);
  sink->frame(h264_delta());
  EXPECT_EQ(sink->last_answer(), kDecodeNotDecoded);
  EXPECT_TRUE(take_keyframe_wanted());
  sink->frame(h264_key());
  EXPECT_EQ(sink->last_answer(), kDecodeSubmitted);
  EXPECT_FALSE(take_keyframe_wanted());

  // A sample the decoder refuses leaves it waiting for a keyframe too.
  decoder.decode_status = -12909;
  sink->frame(h264_key());
  EXPECT_EQ(sink->last_answer(), kDecodeNotDecoded);
  EXPECT_TRUE(take_keyframe_wanted());
  // The decoder would accept samples again, yet the delta is still refused: the wait for a
  // keyframe was begun by the earlier failure and does not end when the status clears.
  decoder.decode_status = 0;
  sink->frame(h264_delta());
  EXPECT_EQ(sink->last_answer(), kDecodeNotDecoded);
  EXPECT_TRUE(take_keyframe_wanted());

  // Nothing of this is a codec switch.
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(controller().codec_locked->load());
  EXPECT_EQ(window->statuses, std::vector<std::string>{});
}

TEST_F(WindowSinkTest, HevcThatDoesNotDecodeHereSwitchesTheSessionToH264Once) {
  decoder.hevc_format_fails = true;
  start(true);
  // The captured log is shared with other tests that may log the same text, so the test compares
  // counts instead of expecting a total of 1.
  const auto warnings_before = test::count_logged(std::string(kHevcFallbackText));
  // Three refused pictures ask for a keyframe three times, but lead to one warning, one message to
  // the host and one status, because the first refusal sets the codec lock.
  for (int i = 0; i < 3; ++i) {
    sink->frame(hevc_key());
    EXPECT_EQ(sink->last_answer(), kDecodeHevcNoFormat);
    EXPECT_TRUE(take_keyframe_wanted()) << "frame " << i;
  }
  EXPECT_EQ(test::count_logged(std::string(kHevcFallbackText)) - warnings_before, 1u);
  EXPECT_TRUE(controller().codec_locked->load());
  EXPECT_TRUE(controller().quality->prefer_h264.load());
  EXPECT_EQ(sent(), std::vector<protocol::ControlMessage>{protocol::ControlMessage{protocol::control::VideoCodec{"h264"}}});
  EXPECT_EQ(window->statuses, std::vector<std::string>{"CodecFallback"});

  // The lock holds: the automatic choice is not asked for again, and the
  // H.264 pictures the host switches to decode.
  controller().set_video_codec(false);
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(controller().quality->prefer_h264.load());
  // `hevc_format_fails` is still set; it touches H.265 formats only, so this picture is submitted.
  sink->frame(h264_key());
  EXPECT_EQ(sink->last_answer(), kDecodeSubmitted);
  EXPECT_FALSE(take_keyframe_wanted());
}

// The picture is still tried and the answer recorded, but with no controller to act on, no
// keyframe is asked for, no codec locked and no message queued.
TEST_F(WindowSinkTest, WithoutARunningSessionARefusalChangesNothing) {
  decoder.hevc_format_fails = true;
  start(true);
  running.reset();
  sink->frame(hevc_key());
  EXPECT_EQ(sink->last_answer(), kDecodeHevcNoFormat);
  EXPECT_FALSE(take_keyframe_wanted());
  EXPECT_FALSE(controller().codec_locked->load());
  EXPECT_TRUE(sent().empty());
}

TEST_F(WindowSinkTest, EverythingButFramesGoesToTheWindow) {
  start(false);
  sink->status(status::Connected{});
  sink->control(protocol::ControlMessage{protocol::control::VideoCodec{"auto"}});
  sink->audio(SharedBytes(Bytes{1, 2}), 3);
  sink->connect_failed("no route");
  sink->frame(h264_key());
  EXPECT_EQ(window->statuses, std::vector<std::string>{"Connected"});
  EXPECT_EQ(window->controls, 1);
  EXPECT_EQ(window->audio_lost, 3);
  EXPECT_EQ(window->failure, "no route");
  // The key frame went to the decoder, so the window's own count stays at 0.
  EXPECT_EQ(window->frames, 0);
}

// The host's cursor image (canonical Base64, else no image) and visibility,
// and whether the host paints its pointer, go to the window shell; the
// session's end and a failed connection show the local cursor again.
TEST_F(WindowSinkTest, TheHostsCursorReachesTheWindowShell) {
  namespace control = protocol::control;
  auto config = [](bool local) {
    control::StreamConfig c;
    c.local_cursor = local;
    return c;
  };
  // The first number expected of `set_cursor` is the image's size in bytes and the second the
  // visibility. "YWJj" decodes to 3 bytes, giving "3 1"; "YWJ" has an incomplete group and "YW Jj"
  // a space, so both give 0 bytes while visibility, hot spot and size still go through.
  const struct {
    std::function<void(WindowSink&)> event;
    std::vector<std::string> shell;
  } cases[] = {
      {[](WindowSink& s) { s.control(control::Cursor{true, "YWJj", 2, 3, 24, 24}); }, {"set_cursor 3 1 2 3 24 24"}},
      {[](WindowSink& s) { s.control(control::Cursor{false, std::nullopt, 0, 0, 0, 0}); }, {"set_cursor 0 0 0 0 0 0"}},
      {[](WindowSink& s) { s.control(control::Cursor{true, "YWJ", 1, 1, 16, 16}); }, {"set_cursor 0 1 1 1 16 16"}},
      {[](WindowSink& s) { s.control(control::Cursor{true, "YW Jj", 1, 1, 16, 16}); }, {"set_cursor 0 1 1 1 16 16"}},
      {[&](WindowSink& s) { s.control(config(true)); }, {"set_local_cursor 1"}},
      {[&](WindowSink& s) { s.control(config(false)); }, {"set_local_cursor 0"}},
      {[](WindowSink& s) { s.control(control::VideoCodec{"auto"}); }, {}},
      {[](WindowSink& s) { s.status(status::Ended{"bye"}); }, {"set_cursor 0 1 0 0 0 0"}},
      {[](WindowSink& s) { s.status(status::Connected{}); }, {}},
      {[](WindowSink& s) { s.connect_failed("no route"); }, {"set_cursor 0 1 0 0 0 0"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    start(false);
    // The shell lives through all the cases and keeps its calls, so only those after this index
    // belong to the case. An empty expectation means that the event makes no shell call.
    const std::size_t before = shell.calls().size();
    cases[i].event(*sink);
    const auto calls = shell.calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
              cases[i].shell)
        << i;
  }
}

TEST_F(WindowSinkTest, TheDisplayLayerShowsAtOnceAndTheSessionsEndStopsThePresentation) {
  VirtualClock clock;
  platform::fake::FakeDisplayLink link;
  platform::fake::RecordingDisplaySink shown_sink(clock);
  std::vector<std::uint32_t> received, shown;
  // The clock, link and sink are declared earlier because the presentation uses them and has to be
  // destroyed before they are.
  Presentation presentation(clock, link, shown_sink,
                            {.received = [&](std::uint32_t id) { received.push_back(id); },
                             .shown = [&](Instant, std::uint32_t id) { shown.push_back(id); },
                             .dropped = {},
                             .decode_failed = {}});
  platform::fake::FakeDisplayLayer layer;
  use_display_layer(&layer);
  window = std::make_shared<Recording>();
  // There is no session behind this sink: showing pictures and stopping the presentation work
  // without a controller.
  WindowSink with_presentation([] { return std::optional<Controller>(); }, window, &presentation);
  // With no decoding session to be had, the picture goes to the display layer undecoded. It counts
  // as received and shown within the same call, under its timestamp 3000, without waiting for the
  // display link.
  decoder.create_status = platform::vt::kCouldNotFindVideoDecoderErr;
  Frame key = h264_key();
  key.timestamp = 3000;
  with_presentation.frame(key);
  EXPECT_EQ(with_presentation.last_answer(), kDecodeDisplayLayer);
  EXPECT_EQ(received, std::vector<std::uint32_t>{3000});
  EXPECT_EQ(shown, std::vector<std::uint32_t>{3000});
  ASSERT_EQ(layer.enqueued().size(), 1u);
  EXPECT_EQ(layer.enqueued()[0].frame_id, 3000u);

  // A decoded picture starts the display link; the session's end stops it
  // and releases what waits.
  auto picture = platform::PixelBuffer::create(2, 2, platform::PixelFormat::nv12_video);
  // The picture is moved into the presentation below, so the test keeps no owning reference, and
  // `held` expires once the presentation lets go of it.
  std::weak_ptr<platform::PixelBuffer> held = picture;
  presentation.picture(4500, std::move(picture));
  ASSERT_TRUE(link.running());
  with_presentation.status(status::Ended{"Host ended the session"});
  EXPECT_FALSE(link.running());
  EXPECT_TRUE(held.expired());
  EXPECT_EQ(window->statuses.size(), 1u);
  // The layer is a local that was installed globally, so it is taken out before it is destroyed.
  use_display_layer(nullptr);
}

}  // namespace
}  // namespace qs::viewer::macos
