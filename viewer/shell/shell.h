// The platform-neutral state of one viewer window: the viewer settings of
// the connected host and their saving, the state mirrored to the session
// page with the queue of messages to it (the outbox, posted by `flush` on
// the main thread), whether the page is usable (with the native menu as the
// fall-back), notices, log lines for the page, the renderer label and the
// runtime flags.
//
// Locks: `state` (everything in Inner), `outbox`, `renderer`. Nesting only
// as state → renderer; `send` is never called with `state` held, and the
// window is never called with any lock held. `try_notice` only tries locks,
// so it is safe from a thread that holds one of them.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "viewer/app/viewer_settings.h"
#include "viewer/session/options.h"
#include "viewer/session/sink.h"
#include "viewer/shell/from_ui.h"
#include "viewer/shell/policy.h"
#include "viewer/shell/ports.h"
#include "viewer/shell/to_ui.h"
#include "viewer/shell/window.h"

namespace qs::viewer::shell {

// Whether the page can be used.
enum class PageState : std::uint8_t { Off, Loading, Ready, Native };

// The page mirror: what the page is told.
struct Model {
  std::optional<protocol::ViewerDisplay> screen;
  bridge::Stream stream;
  std::vector<protocol::MonitorInfo> displays;
  bridge::Transfer transfer;
  bridge::RuntimeState runtime;
  std::optional<std::string> detail;
  std::optional<std::string> notice;
  bool release_pending = false;
  bool resync_pending = false;
  bool fullscreen = false;
  bool audio_available = false;
  std::optional<bridge::State> state;
  std::optional<bridge::Reason> reason;
  std::optional<bridge::ToUi> last_stats;
  std::uint64_t gamepad_count = 0;
  bool input_telemetry = false;
  bool displays_seen = false;  // this session's first monitor list has come
};

struct ShellConfig {
  std::string platform = "macos";
  std::string renderer = "AVSampleBufferDisplayLayer · VideoToolbox";
  std::string version = "0.1.87";
  std::string device;       // the host whose settings this window uses; empty at home
  std::string device_name;  // sent to the page as deviceName
  std::optional<bridge::UiSource> ui_source;
  ConnectionPort* connection = nullptr;  // lives as long as the process
  Clock* clock = nullptr;                // real_clock() when null
  Viewer viewer;
  std::optional<std::uint64_t> h265_stalled_at;
  bool page_scaled = false;
  bridge::Capabilities capabilities;
  std::function<void()> wake;  // asks the main thread to flush soon
  bool home = false;
  // Writes the settings (Settings::save_viewer when not given).
  std::function<void(std::string_view device, const Viewer&, std::optional<std::uint64_t>)> save;
  // Runs a blocking job (the blocking pool when not given).
  std::function<void(std::function<void()>)> offload;
};

class Shell final : public bridge::RendererTarget {
 public:
  // Delay between a settings change and its save.
  static constexpr Duration kSaveDelay = std::chrono::milliseconds(400);
  // How long the page may take to report ready.
  static constexpr Duration kPageLimit = std::chrono::seconds(20);

  explicit Shell(ShellConfig config);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Page messages.
  void send(bridge::ToUi message);
  void flush(Window& window);
  void page_message(std::string_view origin, std::string_view body, Window& window);
  void apply_layout(Window& window);
  void unavailable(std::string_view reason, Window& window);

  // Notices, log lines, runtime results.
  void try_notice(std::string_view text);
  void log(std::string_view level, std::string_view message);
  void audio_result(std::optional<std::string> error);
  // Sound has arrived: the page mirror marks audio available and the page
  // hears "audio" with "available" true (nothing when already marked).
  void audio_available();
  void keyboard_capture(std::string_view state, std::optional<std::string> reason);
  void fullscreen_result(std::optional<std::string> error);
  void set_renderer(std::string_view label) override;
  std::string renderer() const;

  // Settings.
  Viewer viewer() const;
  void set(std::string_view key, protocol::JsonValue value, Window& window);
  void apply_viewer(const Viewer& next, Window& window, bool from_native_menu);
  void apply_all(Window& window);
  void schedule_save();
  void save_now();

  // Session events, as the window layer passes them on: status events,
  // a failed start and the host's control messages.
  void status(const Status& status);
  void connect_failed(std::string_view text);
  void control(const protocol::ControlMessage& message);
  void send_stream();

  // Session state and shortcuts.
  void set_state(bridge::State state, std::optional<bridge::Reason> reason, std::optional<std::string> detail);
  void shortcut(bridge::Command command, Window& window);

  // A read-only look at the state, for the window layer and tests.
  PageState page() const;
  Model model() const;

 private:
  struct Inner {
    bridge::ViewState view;
    Model model;
    bridge::Layout layout;
    std::optional<std::uint64_t> h265_stalled_at;
    PageState page = PageState::Off;
    Instant page_started{};
    Viewer viewer;
    double window_width = 1280, window_height = 720;
    bool page_scaled = false;
    bool save_pending = false;
    std::optional<bool> home_visibility;
  };

  bridge::Init build_init(const Inner& inner) const;
  void page_ready(const bridge::from_ui::Ready& ready, Window& window);
  void page_settings(const bridge::from_ui::Settings& settings, Window& window);
  void action(const bridge::Action& action, Window& window);
  void apply_runtime(const std::function<void(bridge::RuntimeState&)>& change);
  void stream_config(const protocol::control::StreamConfig& config);
  void monitors(const std::vector<protocol::MonitorInfo>& list);
  void notice(std::string_view text) { log("info", text); }

  ShellConfig config_;
  Clock& clock_;
  mutable std::mutex state_mu_;
  Inner inner_;
  mutable std::mutex outbox_mu_;
  std::vector<std::string> outbox_;
  mutable std::mutex renderer_mu_;
  std::string renderer_;
  // The pending delayed save, cancelled should the shell go first.
  std::optional<Clock::TimerId> save_timer_;
};

}  // namespace qs::viewer::shell

namespace qs::viewer::ui {

// The options of a new session: the screen's refresh caps the frame rate
// (from 30 Hz) and its height in pixels caps the picture height (from 360);
// with `match_screen` the screen is handed to the host.
Options session_options(const Options& base, const std::optional<protocol::ViewerDisplay>& screen,
                        bool match_screen, const Preferences& preferences);

}  // namespace qs::viewer::ui
