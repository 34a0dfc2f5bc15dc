// Sound and controllers through a real session: `quillstone-host run`
// (synthetic display, the 440 Hz test tone, the controller socket handed to
// the fake menu-bar app) on loopback, a grant from the account stand-in and
// the window's `Connection` in this process. The session's Opus payloads go
// through player slots to a Player on the test's own PulseAudio daemon
// (its null sink's monitor recorded) and to a Player on the scripted output
// (pulled as the packets come); a controller's state goes from the
// controller thread's pass through the connection to the host (on an Xvfb
// of the test's own, without which it injects nothing), whose passthrough
// writes the app's frames.
#include <gtest/gtest.h>

#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fake/audio_output.h"
#include "platform/fake/game_controllers.h"
#include "platform/linux/evdev_game_controllers.h"
#include "platform/linux/pulse_output.h"
#include "tests/host/audio/tone.h"
#include "tests/host/gamepad/fake_app.h"
#include "tests/support/pulse.h"
#include "tests/support/xvfb.h"
#include "tests/viewer/main/window_connection.h"
#include "tests/viewer/media/audio_support.h"
#include "tests/viewer/media/monitor_recording.h"
#include "viewer/media/audio.h"
#include "viewer/media/gamepads.h"
#include "viewer/session/connection.h"
#include "viewer/session/gamepad_link.h"

namespace qs::process_test {
namespace {

using host::gamepad::testing::FakeApp;
using viewer::Player;
using viewer::audio::PlayerSlot;
using viewer::audio_test::RecordingReports;
namespace pad = protocol::pad;

// The session's output as a window would take it: sound to the player
// slots, the host's stream configuration to the connection's controller
// switch (as the shell does), the rest only noted.
class WindowStandIn final : public viewer::Sink {
 public:
  explicit WindowStandIn(std::shared_ptr<viewer::Connection> connection) : connection_(std::move(connection)) {}

  void frame(viewer::Frame) override {}
  void status(viewer::Status status) override {
    if (std::holds_alternative<viewer::status::Connected>(status)) connected_ = true;
  }
  void control(const protocol::ControlMessage& message) override {
    if (const auto* c = std::get_if<protocol::control::StreamConfig>(&message)) {
      connection_->apply_stream_config(c->controllers);
      configured_ = true;
    }
  }
  void audio(viewer::SharedBytes payload, std::uint16_t lost) override {
    std::lock_guard lock(mu_);
    for (PlayerSlot* slot : slots_) slot->audio(payload, lost);
    if (after_audio_) after_audio_();
  }

  void play_into(std::vector<PlayerSlot*> slots, std::function<void()> after) {
    std::lock_guard lock(mu_);
    slots_ = std::move(slots);
    after_audio_ = std::move(after);
  }
  bool connected() const { return connected_.load(); }
  bool configured() const { return configured_.load(); }

 private:
  std::shared_ptr<viewer::Connection> connection_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> configured_{false};
  std::mutex mu_;
  std::vector<PlayerSlot*> slots_;
  std::function<void()> after_audio_;
};

class HostLoopback : public WindowConnectionTest {
 protected:
  // Starts the host, makes the window's connection and connects; returns
  // once the session runs and the host told its stream configuration.
  void connect(Env env, std::vector<std::pair<int, int>> fds = {}) {
    open_connection(std::move(env), std::move(fds));
    if (HasFatalFailure()) return;
    window_ = std::make_shared<WindowStandIn>(connection_);
    connection_->connect(small_loopback_options(), window_);
    ASSERT_TRUE(eventually([&] { return window_->connected() && window_->configured() && connection_->controller(); },
                           30s))
        << host_->output();
  }

  std::shared_ptr<WindowStandIn> window_;
};

// The host's test tone reaches both players: the scripted device's pulled
// samples and the null sink's monitor sound at 440 Hz.
TEST_F(HostLoopback, TestToneIsPlayed) {
  test::PulseServer server;
  if (!server.available()) GTEST_SKIP() << "no PulseAudio daemon here (" << server.why_not() << ")";
  viewer::audio_test::MonitorRecording recording(server.server(), "qs_null.monitor");
  ASSERT_EQ(recording.error(), "");

  // A Player on the daemon's default sink.
  auto pulse_reports = std::make_shared<RecordingReports>();
  std::atomic<int> first_sound{0};
  PlayerSlot pulse_slot([&] { ++first_sound; });
  ASSERT_TRUE(pulse_slot.install(
      Player::create(pulse_reports, std::make_shared<platform::linux_impl::PulseOutput>(server.server())),
      *pulse_reports));
  ASSERT_TRUE(eventually([&] { return pulse_slot.player()->output_rate() == 48000; }));

  // A Player on a scripted 48 kHz device, its output thread on a virtual
  // clock; each payload's sound is pulled as soon as it is queued.
  VirtualClock clock;
  auto fake = std::make_shared<platform::fake::FakeAudioOutput>();
  platform::fake::FakeAudioDevice::Script speakers;
  speakers.id = "speakers";
  fake->set_default(fake->add_device(speakers));
  auto fake_reports = std::make_shared<RecordingReports>();
  PlayerSlot fake_slot(nullptr);
  ASSERT_TRUE(fake_slot.install(Player::create(fake_reports, fake, clock), *fake_reports));
  ASSERT_TRUE(eventually([&] { return fake_slot.player()->output_rate() == 48000; }));
  std::mutex pulled_mu;
  std::vector<float> pulled;

  connect({{"QUILLSTONE_TEST_TONE", "1"}});
  if (HasFatalFailure()) return;
  window_->play_into({&pulse_slot, &fake_slot}, [&] {
    const auto got = fake->pull(fake_slot.player()->queued() / 2);
    std::lock_guard lock(pulled_mu);
    pulled.insert(pulled.end(), got.begin(), got.end());
  });
  // The session outlives this body's players: unhook them on every way out.
  struct Unhook {
    std::shared_ptr<WindowStandIn> window;
    ~Unhook() { window->play_into({}, nullptr); }
  } unhook{window_};

  // Three seconds of sound on the scripted device (the daemon plays the same
  // payloads in real time meanwhile).
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(pulled_mu);
        return pulled.size() >= 3 * 96000;
      },
      30s))
      << host_->output();
  window_->play_into({}, nullptr);
  const auto monitor = recording.finish();

  EXPECT_EQ(first_sound.load(), 1);
  EXPECT_EQ(pulse_reports->results().front(), std::nullopt);
  {
    std::lock_guard lock(pulled_mu);
    // Past the wait for 30 ms and the codec's start.
    const auto start = std::find_if(pulled.begin(), pulled.end(), [](float v) { return std::abs(v) > 0.05f; });
    ASSERT_GT(pulled.end() - start, 2 * 48000) << "less than a second of sound pulled";
    const std::vector<float> steady(start + 2 * 4800, pulled.end());
    // The pitch from the periods between zero crossings: a player starved
    // by a loaded machine cuts in silences, which spoil a spectrum's peak
    // but only the periods they fall in.
    std::vector<std::int16_t> samples(steady.size());
    std::transform(steady.begin(), steady.end(), samples.begin(),
                   [](float v) { return static_cast<std::int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f); });
    EXPECT_NEAR(viewer::audio_test::median_pitch(samples, 48000), 440.0, 2.0);
    // The level from the median of the sounding 10 ms peaks: gaps of a
    // player starved by a loaded machine lower the spectral figure, not it.
    std::vector<float> peaks;
    for (std::size_t at = 0; at + 960 <= steady.size(); at += 960) {
      float p = 0;
      for (std::size_t i = at; i < at + 960; ++i) p = std::max(p, std::abs(steady[i]));
      if (p > 0) peaks.push_back(p);
    }
    ASSERT_FALSE(peaks.empty());
    std::nth_element(peaks.begin(), peaks.begin() + static_cast<std::ptrdiff_t>(peaks.size() / 2), peaks.end());
    EXPECT_NEAR(peaks[peaks.size() / 2], 0.1, 0.02);
  }
  // The tone is at 0.1 of full scale: about 3277 at its peaks.
  const auto loud = host::audio::tones::loud_span(monitor, 1500);
  ASSERT_GE(loud.size(), 48000u) << "less than half a second of sound on the sink";
  EXPECT_NEAR(viewer::audio_test::median_pitch(loud, 48000), 440.0, 2.0);
  // Its level from the median of the 10 ms peaks (a burst in the host's
  // stream, if any, leaves the median alone). Silent blocks are left out:
  // a player starved by a loaded machine (the sanitized builds) plays
  // silence, which says nothing of the level it plays at.
  std::vector<int> peaks;
  for (std::size_t at = 0; at + 960 <= loud.size(); at += 960) {
    const int peak = host::audio::tones::left_peak(loud.subspan(at, 960), 0);
    if (peak > 0) peaks.push_back(peak);
  }
  ASSERT_FALSE(peaks.empty());
  std::nth_element(peaks.begin(), peaks.begin() + static_cast<std::ptrdiff_t>(peaks.size() / 2), peaks.end());
  EXPECT_NEAR(peaks[peaks.size() / 2], 3277, 400);
}

// One controller pressing south and pushing its left stick fully left
// reaches the host's passthrough: the app sees a controller plugged in and
// a report with A pressed and the stick at the left end.
class PadsThroughSession : public HostLoopback {
 protected:
  void send_and_expect_report(platform::GameControllers& pads) {
    // The host injects input (controllers included) only with a display.
    test::Xvfb xvfb;
    if (xvfb.display().empty()) GTEST_SKIP() << xvfb.why();
    FakeApp app;
    connect({{"QUILLSTONE_PADS", "fd:3"}, {"DISPLAY", xvfb.display()}}, {{3, app.host_fd()}});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(connection_->forward_gamepads());

    viewer::ConnectionPads link(connection_);
    viewer::gamepads::Poller poller(link, pads);
    VirtualClock clock;
    pad::PadState wanted;
    wanted.buttons = pad::button::kA;
    wanted.lx = -32767;
    const auto report = pad::xbox_report(wanted);
    auto reported = [&] {
      for (const auto& f : app.frames()) {
        if (f.kind == pad::PadFrameKind::Report && std::ranges::equal(f.content(), report)) return true;
      }
      return false;
    };
    // A pass a second apart on the poller's clock, so that the state goes
    // out again until the host's input channel has taken it.
    ASSERT_TRUE(eventually([&] {
      poller.pass(clock.now());
      clock.advance(1s);
      return reported();
    })) << host_->output();
    const auto frames = app.frames();
    EXPECT_TRUE(std::ranges::any_of(frames, [](const pad::PadFrame& f) { return f.kind == pad::PadFrameKind::PlugIn; }));
    EXPECT_FALSE(app.bad_frame()) << *app.bad_frame();
    connection_->close();
  }
};

TEST_F(PadsThroughSession, ScriptedPadReachesThePassthrough) {
  platform::fake::FakeGameControllers pads;
  const auto id = pads.add("Test Pad");
  pads.set_button(id, platform::PadButton::South, 1.0);
  pads.set_axis(id, platform::PadAxis::LeftX, -1.0);
  send_and_expect_report(pads);
}

TEST_F(PadsThroughSession, VirtualPadReachesThePassthrough) {
  if (::access("/dev/uinput", W_OK) != 0) GTEST_SKIP() << "/dev/uinput is not writable here: no virtual pads";
  // A pad with the south button and sticks 0 … 255, made through uinput.
  libevdev* dev = libevdev_new();
  libevdev_set_name(dev, "Loopback Pad");
  libevdev_set_id_bustype(dev, BUS_USB);
  libevdev_enable_event_type(dev, EV_KEY);
  for (unsigned code : {BTN_SOUTH, BTN_EAST, BTN_NORTH, BTN_WEST}) libevdev_enable_event_code(dev, EV_KEY, code, nullptr);
  input_absinfo stick{.value = 128, .minimum = 0, .maximum = 255, .fuzz = 0, .flat = 0, .resolution = 0};
  libevdev_enable_event_type(dev, EV_ABS);
  for (unsigned code : {ABS_X, ABS_Y, ABS_RX, ABS_RY}) libevdev_enable_event_code(dev, EV_ABS, code, &stick);
  libevdev_uinput* uinput = nullptr;
  const int made = libevdev_uinput_create_from_device(dev, LIBEVDEV_UINPUT_OPEN_MANAGED, &uinput);
  libevdev_free(dev);
  ASSERT_EQ(made, 0);
  auto pads = platform::linux_impl::EvdevGameControllers::open();
  ASSERT_TRUE(pads) << pads.error().to_string();
  ASSERT_TRUE(eventually([&] {
    (*pads)->pump();
    for (auto id : (*pads)->connected()) {
      if ((*pads)->name(id) == "Loopback Pad") return true;
    }
    return false;
  }));
  libevdev_uinput_write_event(uinput, EV_KEY, BTN_SOUTH, 1);
  libevdev_uinput_write_event(uinput, EV_ABS, ABS_X, 0);
  libevdev_uinput_write_event(uinput, EV_ABS, ABS_Y, 128);
  libevdev_uinput_write_event(uinput, EV_SYN, SYN_REPORT, 0);
  send_and_expect_report(**pads);
  libevdev_uinput_destroy(uinput);
}

}  // namespace
}  // namespace qs::process_test
