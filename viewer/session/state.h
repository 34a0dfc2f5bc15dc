// The state every part of a running session shares: `QualityShared` (the
// quality figures the controller, the control task and the adaptation write
// and read), the `Controller` handle through which the user interface drives
// the session, and the queues and cells that connect the session's tasks.
//
// Everything here is used from any thread: queues are unbounded
// multi-producer queues (base/channel.h), single figures are atomics read and
// written one by one, and the monitor data and the preferences each sit under
// their own short-held lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "protocol/control.h"
#include "protocol/input.h"
#include "protocol/monitor.h"
#include "viewer/media/displays.h"
#include "viewer/session/options.h"
#include "viewer/session/sink.h"

namespace qs::viewer {

// The session's clipboard and file exchange (defined by the exchange module).
class Exchange;
struct Content;

// The value of a shared u32 cell that stands for "unknown" where 0 is a
// valid figure.
inline constexpr std::uint32_t kUnknownCell = 4294967295u;

// A shared atomic figure or flag; clones of a handle share the value.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using SharedU32 = std::shared_ptr<std::atomic<std::uint32_t>>;
using SharedU64 = std::shared_ptr<std::atomic<std::uint64_t>>;

// The session's shared quality state; one per session, held by shared handle.
struct QualityShared {
  // What the session starts from: the options' preferences, the starting
  // frame rate and the starting height.
  QualityShared(const Options& options, std::uint32_t start_fps, std::uint32_t start_height);
  QualityShared(const QualityShared&) = delete;
  QualityShared& operator=(const QualityShared&) = delete;

  // The host wants input timing probes.
  std::atomic<bool> input_telemetry{false};

  // Guards `monitors`, `selection` and `all_displays_allowed`.
  mutable std::mutex monitor_lock;
  // The host's displays, in the host's order.
  std::vector<protocol::MonitorInfo> monitors;
  // The monitor choice; none until one is made.
  std::optional<displays::Choice> selection;
  // The host offers all displays as one picture.
  bool all_displays_allowed = false;

  // The host's bitrate limit in kbit/s.
  std::atomic<std::uint32_t> host_max_kbps{100000};
  // Pixel height of the shown host monitor; 0 = unknown (no limit).
  std::atomic<std::uint32_t> source_height{0};
  // Host encode time per frame in tenths of a millisecond; kUnknownCell = unknown.
  std::atomic<std::uint32_t> host_encode_tenths{kUnknownCell};
  // Throughput the host measured on the path in kbit/s; kUnknownCell = unknown.
  std::atomic<std::uint32_t> host_transport_kbps{kUnknownCell};
  // The frame rate last asked for.
  std::atomic<std::uint32_t> fps;
  // The user's bandwidth cap in kbit/s, taken as an upper bound only:
  // kUnknownCell for none, which is also where the largest cap is held
  // (both bound nothing).
  std::atomic<std::uint32_t> bandwidth_cap;
  // The height last asked for.
  std::atomic<std::uint32_t> height;

  // Guards `preferences`.
  mutable std::mutex preferences_lock;
  // The current preferences.
  Preferences preferences;

  // The automatic resolution may change the height.
  std::atomic<bool> adaptive_resolution;
  // The user wants the host muted.
  std::atomic<bool> mute_host;
  // The host can mute its sound.
  std::atomic<bool> host_mute_supported{false};
  // H.264 is forced.
  std::atomic<bool> prefer_h264;

  // Copies under the locks.
  Preferences preferences_now() const;
  std::vector<protocol::MonitorInfo> monitors_now() const;
  std::optional<displays::Choice> selection_now() const;
};

// Automatic resolution is allowed when the resolution is not a fixed height
// and smoothness is preferred.
bool adaptive_resolution_for(const Preferences& preferences);

// The height the preferences ask for: automatic, the options' automatic
// height; native, the larger of it and the options' largest height; a
// fixed height, at most that larger one.
std::uint32_t preferred_height(const Options& options, const Preferences& preferences);
// The preferences' frame rate, at most the options' and at least 1.
std::uint32_t preferred_fps(const Options& options, const Preferences& preferences);

// The user-interface handle of a running session. Copies share every queue
// and cell and drive the same session; the last copy dropped (or a value on
// `close`) asks the session to end.
struct Controller {
  // Input for the host (read by the input task).
  UnboundedSender<protocol::InputMessage> input;
  // Control messages for the host (read by the control task).
  UnboundedSender<protocol::ControlMessage> control;
  // A value sent, or every sender dropped, ends the session.
  UnboundedSender<std::monostate> close;
  // Raised by the window when its decoder needs a keyframe; the video task
  // takes and clears it.
  SharedFlag keyframe_wanted;
  // Raised once by the window when H.265 does not decode on this computer;
  // while set the automatic codec choice is not asked for again.
  SharedFlag codec_locked;
  // The session's current target video height.
  SharedU32 height;
  // The session's current target bitrate in kbit/s.
  SharedU32 bitrate_kbps;
  // The session's own options.
  Options options;
  // The session's shared quality state.
  std::shared_ptr<QualityShared> quality;
  // The session's clipboard and file exchange.
  std::shared_ptr<Exchange> exchange;
  // Where the session's output goes.
  std::shared_ptr<Sink> sink;

  // Takes the user's new preferences: stores them, works out the height,
  // frame rate, bandwidth cap and bitrate they allow, publishes them and
  // queues one `quality` message.
  void set_preferences(const Preferences& preferences);
  // Asks the host for H.264 (true) or its automatic choice (false). Nothing
  // happens without H.265 decoding, nor for false while the codec is locked.
  void set_video_codec(bool h264);
  // Selects one monitor or all of them and queues a `monitor` message; false
  // when all monitors are not allowed or the control queue is closed.
  bool select_monitor(displays::Choice choice);
  // The host's clipboard, read through the session's exchange: its text, or
  // its picture as PNG. Fails with "Session ended" when the session has no
  // exchange.
  boost::asio::awaitable<Result<Content>> read_clipboard() const;
};

namespace session {

// One relay server's address and the label the path lookup reports for it.
struct RelayLabel {
  std::string url;
  std::string label;
  friend bool operator==(const RelayLabel&, const RelayLabel&) = default;
};

// The figures a session starts from.
struct Start {
  std::uint32_t height = 0;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t fps = 0;
};

// The receiving ends of the controller's queues and the input task's failure
// queue, for the session's tasks.
struct Queues {
  // Controller.input → input task.
  Receiver<protocol::InputMessage> input_queue;
  // Controller.control → control task.
  Receiver<protocol::ControlMessage> control_queue;
  // Controller.close → supervisor.
  Receiver<std::monostate> close_signal;
  // Input task → supervisor: why input stopped.
  UnboundedSender<std::string> input_failures_sender;
  Receiver<std::string> input_failures;
};

// The cells shared between the session's tasks.
struct Cells {
  // Round-trip time in tenths of a millisecond (control task → video task); 0 at first.
  SharedU32 rtt_tenths;
  // Age of the host's frame in tenths of a millisecond; kUnknownCell at first.
  SharedU32 host_frame_age_tenths;
  // Packets rebuilt by forward error correction.
  SharedU64 fec_recovered;
  // The relays' addresses and labels, built once by session start.
  std::shared_ptr<const std::vector<RelayLabel>> relay_labels;
};

// A session's controller with its queues and cells.
struct Shared {
  Controller controller;
  Queues queues;
  Cells cells;
};

// Creates the controller (with the options and the shared quality state made
// from them and `start`), its queues and the session's cells.
Shared make_shared_state(Options options, Start start, std::shared_ptr<Sink> sink,
                         std::shared_ptr<Exchange> exchange, std::vector<RelayLabel> relay_labels = {});

}  // namespace session
}  // namespace qs::viewer
