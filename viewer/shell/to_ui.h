// Messages from the native side to the session-interface page (bridge
// version 1). Every `ToUi` becomes one compact JSON object whose first key
// is "type"; the other keys follow in the fixed order of each record below.
// Keys are left out only where a record says so (`home` of `init`, `notice`
// of `log`, the absent parts of `gamepad`, `error` of a transfer row);
// every other absent value is written as null. Numbers with a fraction are
// written as the shortest text that reads back ("1.0", not "1"); NaN and
// infinities as null. The text is written straight into a buffer, without a
// document tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/capabilities.h"
#include "protocol/json/write.h"
#include "protocol/monitor.h"
#include "viewer/app/account.h"
#include "viewer/app/edition.h"
#include "viewer/exchange/types.h"
#include "viewer/session/sink.h"

namespace qs::viewer::bridge {

using protocol::JsonValue;

// The bridge version this side speaks.
inline constexpr std::uint32_t kVersion = 1;

// The session state the page shows.
enum class State : std::uint8_t { Idle, Signaling, Connecting, Connected, Reconnecting, Failed, Closed };
std::string_view state_name(State s);

// Why a connection failed or ended.
enum class Reason : std::uint8_t { HostUnreachable, NatBlocked, HostBusy, SignalingError, ConnectionLost, Unknown };
std::string_view reason_name(Reason r);

// A toolbar command the page performs (application shortcuts, native menu
// items, the toolbar reveal and a press on the video).
enum class Command : std::uint8_t {
  Settings, Toolbar, Fullscreen, ReleaseMouse, MouseMode, Stats, Mute, Escape, ReleaseKeys, Display,
  Disconnect, Reveal, StreamPointerDown
};
std::string_view command_name(Command c);

// Which controls the page may offer.
struct Capabilities {
  bool displays = false, quality = false, audio = false, clipboard = false, files = false,
       system_keys = false, remote_cursor = false, swap_ctrl_cmd = false, relative_mouse = false,
       match_window = false, video_codec = false, drop_files = false, view = false, app_update = false,
       is_touch = false;
  // Everything a desktop window offers: all but `is_touch`, `app_update` as given.
  static Capabilities desktop(bool app_update);
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

struct Limits {
  std::uint32_t max_fps = 120;
  std::uint32_t max_height = 2160;
  friend bool operator==(const Limits&, const Limits&) = default;
};

// The zoom and pan of the video view.
struct ViewState {
  double zoom = 1.0, x = 0, y = 0;
  bool pan_view = false;
  double width = 0, height = 0;
  friend bool operator==(const ViewState&, const ViewState&) = default;
};

struct Stats {
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  std::optional<double> rtt_ms, jitter_ms, jitter_buffer_ms, decode_ms, input_rtt_ms, input_queue_ms,
      input_inject_ms;
  bool input_timed_out = false;
  std::vector<std::string> unmeasured;
  std::uint32_t width = 0, height = 0;
  std::string codec = "H264";  // "H264" or "H265"
  std::string decoder;
  std::string path = "unknown";  // "direct", "relay" or "unknown"
  std::uint64_t packets_lost = 0;
  std::optional<double> packet_loss_pct;
  std::optional<std::uint32_t> target_bitrate_kbps;
  std::optional<double> host_frame_ms, host_capture_queue_ms, host_encode_ms, host_send_queue_ms;
  std::string encoder;
  std::optional<std::uint8_t> fec_percent;
  std::optional<std::uint64_t> frames_repaired;
  std::optional<double> audio_buffer_ms;
  std::optional<Candidate> local_candidate, remote_candidate;
  friend bool operator==(const Stats&, const Stats&) = default;
};

// Local capture and device state.
struct RuntimeState {
  bool capture_ready = true;
  std::string keyboard = "inactive";
  std::optional<std::string> keyboard_reason;
  bool fullscreen_available = true;
  std::optional<std::string> fullscreen_error;
  std::optional<std::string> audio_error;
  friend bool operator==(const RuntimeState&, const RuntimeState&) = default;
};

// The host's stream settings as last reported.
struct Stream {
  bool local_cursor = false, adaptive_resolution = false, all_displays = false;
  std::optional<std::uint32_t> max_bitrate_kbps;
  bool match_screen_applied = false, display_resize = false;
  std::string layout_status;
  std::optional<bool> controllers, host_mute;
  std::optional<std::string> edition;
  bool host_locked = false;
  friend bool operator==(const Stream&, const Stream&) = default;
};

// The clipboard and file transfer snapshot.
struct Transfer {
  bool available = false, sync_supported = false, busy = false, file_active = false;
  std::string status;
  std::uint32_t report = 0, clipboard_revision = 0;
  std::optional<std::string> text;
  std::optional<std::string> image;  // "data:image/png;base64,…"
  std::vector<TransferProgress> transfers;
  std::vector<RemoteFile> remote_files;
  bool reveal = false;
  friend bool operator==(const Transfer&, const Transfer&) = default;
};

struct Refusal {
  std::string device, message;
  std::optional<std::string> reason;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// The home window's model.
struct HomeView {
  std::string site;
  bool loaded = false;
  std::optional<account::Account> account;
  std::vector<account::Computer> computers;
  bool signing_in = false;
  std::optional<std::string> opening, error;
  std::optional<Refusal> refused;
  friend bool operator==(const HomeView&, const HomeView&) = default;
};

struct Init {
  std::uint32_t v = kVersion;
  std::string platform;
  AppEdition app_edition = AppEdition::DirectDownload;
  std::string version;
  std::string device_name;
  std::optional<std::string> host_platform;
  Capabilities capabilities;
  Limits limits;
  JsonValue settings = JsonValue::object();
  State state = State::Idle;
  std::optional<Reason> reason;
  std::optional<std::string> detail;
  bool fullscreen = false;
  std::optional<protocol::ViewerDisplay> screen;
  std::string renderer;
  bool relay = false;
  std::optional<HomeView> home;  // only in the home window
  friend bool operator==(const Init&, const Init&) = default;
};

namespace to_ui {
struct Runtime { RuntimeState status; friend bool operator==(const Runtime&, const Runtime&) = default; };
struct Feedback { std::string event; bool active = false; friend bool operator==(const Feedback&, const Feedback&) = default; };
struct Touch {
  std::string kind;
  std::uint32_t id = 0;
  double x = 0, y = 0;
  bool primary = false;
  friend bool operator==(const Touch&, const Touch&) = default;
};
struct View { ViewState view; friend bool operator==(const View&, const View&) = default; };
struct StateMsg {
  State state = State::Idle;
  std::optional<Reason> reason;
  std::optional<std::string> detail;
  friend bool operator==(const StateMsg&, const StateMsg&) = default;
};
struct StatsMsg {
  Stats stats;
  std::optional<std::uint32_t> presented_fps;
  std::optional<double> pacing_ms;
  friend bool operator==(const StatsMsg&, const StatsMsg&) = default;
};
struct Displays { std::vector<protocol::MonitorInfo> list; friend bool operator==(const Displays&, const Displays&) = default; };
struct StreamMsg { Stream stream; friend bool operator==(const StreamMsg&, const StreamMsg&) = default; };
struct Settings { JsonValue settings; friend bool operator==(const Settings&, const Settings&) = default; };
struct Window {
  bool fullscreen = false;
  std::optional<protocol::ViewerDisplay> screen;
  friend bool operator==(const Window&, const Window&) = default;
};
struct Audio { bool available = false; friend bool operator==(const Audio&, const Audio&) = default; };
struct CommandMsg { Command action = Command::Settings; friend bool operator==(const CommandMsg&, const CommandMsg&) = default; };
struct Log {
  std::string level;
  std::string message;
  bool notice = false;
  friend bool operator==(const Log&, const Log&) = default;
};
struct TransferMsg { Transfer transfer; friend bool operator==(const TransferMsg&, const TransferMsg&) = default; };
struct Gamepad {
  std::optional<std::uint8_t> slot;
  std::string state;
  std::optional<std::uint8_t> player;
  std::optional<std::string> reason;
  friend bool operator==(const Gamepad&, const Gamepad&) = default;
};
struct Gamepads { std::uint64_t count = 0; friend bool operator==(const Gamepads&, const Gamepads&) = default; };
struct Codec { bool h265_stalled = false; friend bool operator==(const Codec&, const Codec&) = default; };
struct Home { HomeView home; friend bool operator==(const Home&, const Home&) = default; };
}  // namespace to_ui

// One message to the page. The alternatives' order is the message's index.
struct ToUi : std::variant<Init, to_ui::Runtime, to_ui::Feedback, to_ui::Touch, to_ui::View, to_ui::StateMsg,
                           to_ui::StatsMsg, to_ui::Displays, to_ui::StreamMsg, to_ui::Settings, to_ui::Window,
                           to_ui::Audio, to_ui::CommandMsg, to_ui::Log, to_ui::TransferMsg, to_ui::Gamepad,
                           to_ui::Gamepads, to_ui::Codec, to_ui::Home> {
  using variant::variant;
  // The "type" word: "init", "runtime", …, "home".
  std::string_view type() const;
  // The message as compact JSON text.
  std::string json() const;
  friend bool operator==(const ToUi& a, const ToUi& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

// An optional text as its JSON value: a string, or null when absent.
std::string json_text_value(const std::optional<std::string>& text);
// The "transfer" message of `t` with "text" and "image" written as the
// given JSON values (`t`'s own are not read). With the values of `t`'s text
// and image it is byte for byte ToUi(to_ui::TransferMsg{t}).json(); a
// sender that keeps them per clipboard revision writes a large host
// clipboard only once.
std::string transfer_json(const Transfer& t, std::string_view text_value, std::string_view image_value);

}  // namespace qs::viewer::bridge
