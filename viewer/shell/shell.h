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

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "viewer/app/viewer_settings.h"
#include "viewer/media/handle.h"
#include "viewer/session/options.h"
#include "viewer/session/sink.h"
#include "viewer/shell/action_ports.h"
#include "viewer/shell/from_ui.h"
#include "viewer/shell/home.h"
#include "viewer/shell/policy.h"
#include "viewer/shell/ports.h"
#include "viewer/shell/to_ui.h"
#include "viewer/shell/view_transform.h"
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
  // The host's capture-queue, encode and send-queue times, its encoder and
  // its FlexFEC overhead, as its last "host-video" said.
  std::optional<double> host_capture_queue_ms, host_encode_ms, host_send_queue_ms;
  std::string encoder;
  std::optional<std::uint8_t> fec_percent;
  std::optional<PathInfo> path;
  // The last answered input probe: when it came, round trip, queue, inject.
  struct InputTiming {
    Instant at{};
    std::array<double, 3> ms{};
  };
  std::optional<InputTiming> input_timing;
  bool input_timed_out = false;
  // The automatic full-screen decision has been taken (once per window).
  bool auto_fullscreen_done = false;
};

// The per-minute sums behind the host's "viewer-stats" report.
struct MinuteWindow {
  std::optional<Instant> started;
  std::uint64_t dropped_at_start = 0;
  std::uint64_t frames = 0;
  double loss_sum = 0;
  std::uint32_t loss_count = 0;
  double buffer_sum = 0;
  std::uint32_t buffer_count = 0;
  double audio_sum = 0;
  std::uint32_t audio_count = 0;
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
  // The home window's account, site and session-window program (its clock,
  // offload, notify and wake are the shell's).
  HomeConfig home_config;
  // Writes the settings (Settings::save_viewer when not given).
  std::function<void(std::string_view device, const Viewer&, std::optional<std::uint64_t>)> save;
  // Runs a blocking job (the blocking pool when not given).
  std::function<void(std::function<void()>)> offload;
  // The transfer tasks' runtime, the local clipboard, the window's files,
  // the file manager and the computer list.
  ActionPorts ports;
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
  // A session is starting (asking the host to match this screen or not).
  void connecting(bool match_screen);
  void connect_failed(std::string_view text);
  // The user ends the session; a later connect starts a new one.
  void disconnect(Window& window);
  // True asks the window layer to toggle full screen now.
  bool status(const Status& status);
  // Once a second while video runs: the page's "stats", the overlay's
  // figures and, once a minute, the host's "viewer-stats".
  void stats(const VideoStats& stats, std::uint32_t width, std::uint32_t height,
             std::optional<std::uint32_t> presented, std::optional<double> audio_buffer_ms,
             std::string_view decoder);
  void control(const protocol::ControlMessage& message);
  void send_stream();
  // Set when the session ends or the page cancels all transfers; handed to
  // file transfers as their stop signal.
  const std::shared_ptr<std::atomic<bool>>& transfer_stop() const { return transfer_stop_; }

  // Window geometry, the picture's place in it and the host's layout match.
  void resized(Window& window, double width, double height);
  void window_state(bool fullscreen, std::optional<protocol::ViewerDisplay> screen);
  void window_focus(bool focused);
  std::optional<std::pair<std::uint32_t, std::uint32_t>> window_for_hello(std::optional<double> display_scale) const;
  ui::Rect picture(double window_width, double window_height, double picture_width, double picture_height,
                   double scale);
  bool view_pointer(bridge::PointerKind kind, std::uint8_t button, Window& window, double x, double y);
  bool view_wheel(Window& window, double dx, double dy);
  void move_view(bool on, Window& window);
  // Runs `change` on the view and sends "view" when the page's figures moved.
  void change_view(const std::function<void(ui::ViewTransform&)>& change);
  // After 750 ms, `apply_layout_match(generation)`; only the latest
  // generation acts, so a burst of changes makes one request.
  void schedule_layout(std::uint64_t generation);
  void apply_layout_match(std::uint64_t generation);
  // Advances the layout generation and schedules the match for it.
  void relayout();
  ui::ViewTransform view() const;

  // The toolbar's reveal zone and its pull-tab.
  std::optional<Instant> pointer(bool pressed, bool relative, Window& window, double x, double y);
  bool dwell_check(Window& window);
  void stream_pressed(Window& window);
  void update_handle(Window& window);
  // The pointer left the window: the dwell ends and the tab follows.
  void pointer_gone(Window& window);

  // How long the pointer rests in the reveal zone before the toolbar shows.
  static constexpr Duration kDwell = std::chrono::milliseconds(350);
  // How long window changes settle before the host is asked to match.
  static constexpr Duration kLayoutDelay = std::chrono::milliseconds(750);

  // Clipboard and file exchange with the host. Actions start on the main
  // thread; their work runs as tasks on `ports.runtime`, which hold the
  // shell by reference: the runtime stops before the shell goes.
  void copy_clipboard();
  void paste_clipboard();
  void paste_text(std::string text);
  void receive_clipboard();
  void copy_here(Content content);
  void send_files(std::vector<std::string> paths, bool paste);
  void receive_files(bool single, std::uint64_t index);
  bool accepts_files() const;
  void drop_files_with(std::vector<std::string> paths, bool option);
  void refresh_transfer();
  void transfer_snapshot(const TransferSnapshot& snapshot);
  void report_transfer(std::string_view message, bool reveal);
  void received_content(const Content& content);
  void received_files(const std::vector<std::string>& paths);
  void copy_result(std::optional<std::string> error, bool from_host);
  // Applies `change` to the page's transfer state and sends it.
  void transfer(const std::function<void(bridge::Transfer&)>& change);
  // The last received file, shown by the page's "showReceivedFile".
  std::optional<std::string> received_path() const;

  // Session state and shortcuts.
  void set_state(bridge::State state, std::optional<bridge::Reason> reason, std::optional<std::string> detail);
  void shortcut(bridge::Command command, Window& window);

  // The home window's model; null in a session window.
  Home* home() const { return home_.get(); }

  // A read-only look at the state, for the window layer and tests.
  PageState page() const;
  Model model() const;

 private:
  struct Inner {
    ui::ViewTransform view;
    Model model;
    bridge::Layout layout;
    std::optional<std::uint64_t> h265_stalled_at;
    PageState page = PageState::Off;
    Instant page_started{};
    Viewer viewer;
    double window_width = 1280, window_height = 720;
    bool page_scaled = false;
    bool save_pending = false;
    MinuteWindow minute;
    // Geometry: what the page covers, where it wants the tab, the layout match.
    Presence layout_regions;
    std::optional<ui::Rect> handle_rect;
    bool focus_ui_pending = false;
    std::uint64_t layout_generation = 0;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> match_request;
    std::uint32_t layout_request_id = 0;
    bool host_matched = false;
    // Toolbar: the dwell in the reveal zone and the tab's animation.
    std::optional<Instant> dwell;
    handle::Animation handle_animation;
    bool handle_animating = false;
    std::optional<HandlePlacement> last_handle;
    // Transfers: the last received file, and the host's offered-files
    // revision already announced or received (0: none).
    std::optional<std::string> received_path;
    std::uint64_t offered_revision = 0;
    // The host clipboard's text and image as JSON values, written once per
    // clipboard revision and spliced into every "transfer" message.
    struct ClipboardPieces {
      std::optional<std::uint32_t> revision;
      std::string text, image;
    } clipboard_pieces;
  };

  bridge::Init build_init(const Inner& inner) const;
  void page_ready(const bridge::from_ui::Ready& ready, Window& window);
  void page_settings(const bridge::from_ui::Settings& settings, Window& window);
  void action(const bridge::Action& action, Window& window);
  // The home window's actions; true when `action` is one of them (done, or
  // ignored in a session window).
  bool home_action(const bridge::Action& action, Window& window);
  // The home window's part of the page's "ready".
  void home_ready();
  // The transfer, file and home actions (shell_actions.cpp); false for the
  // others.
  bool transfer_action(const bridge::Action& action, Window& window);
  // The running session's exchange, or none.
  std::shared_ptr<Exchange> session_exchange() const;
  // The "transfer" message of the page's transfer state (state lock held).
  std::string transfer_message_locked();
  // Queues one written page message.
  void post_text(std::string text);
  // Whether a transfer action runs (the state is not copied).
  bool transfer_busy() const;
  // Marks a transfer action as running (busy, the stop flag cleared) and
  // tells the page; false while another one runs.
  bool claim_transfer(bool file_active);
  // Runs `task` on the transfer runtime; false without one.
  bool spawn(Task<void> task);
  Task<void> paste_clipboard_task(std::shared_ptr<Exchange> exchange);
  void image_drop(std::string path);
  // The local clipboard, opened when first needed.
  Result<std::shared_ptr<clipboard::Local>> local_clipboard();
  // A view change from the page: the window hears of it before and after.
  void view_action(Window& window, const std::function<void(ui::ViewTransform&)>& change);
  void apply_runtime(const std::function<void(bridge::RuntimeState&)>& change);
  void stream_config(const protocol::control::StreamConfig& config);
  void monitors(const std::vector<protocol::MonitorInfo>& list);
  void notice(std::string_view text) { log("info", text); }
  // The page factor: 1 unless the page is scaled, then the layout's scale
  // when usable, else `fallback`.
  double page_factor(const Inner& inner, double fallback) const;
  // Now in milliseconds since 1970 (0 for a clock before it).
  std::uint64_t unix_ms() const;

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
  std::shared_ptr<std::atomic<bool>> transfer_stop_ = std::make_shared<std::atomic<bool>>(false);
  // Guards the local clipboard opened when first needed.
  std::mutex clipboard_mu_;
  // Pending layout matches by their own number, cancelled should the shell
  // go first; each one forgets itself when it fires.
  std::mutex layout_timers_mu_;
  std::uint64_t layout_timer_count_ = 0;
  std::map<std::uint64_t, Clock::TimerId> layout_timers_;
  // Last: it goes first, while the outbox its notices reach still exists.
  std::unique_ptr<Home> home_;
};

}  // namespace qs::viewer::shell

namespace qs::viewer::ui {

// The options of a new session: the screen's refresh caps the frame rate
// (from 30 Hz) and its height in pixels caps the picture height (from 360);
// with `match_screen` the screen is handed to the host.
Options session_options(const Options& base, const std::optional<protocol::ViewerDisplay>& screen,
                        bool match_screen, const Preferences& preferences);

}  // namespace qs::viewer::ui
