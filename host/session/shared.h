// The state one viewer session shares between its tasks: the event task, the
// channel tasks (input, motion-v1, control, exchange), the media task, the
// encoder thread and the interceptor stages. Each piece lives behind a
// shared pointer; a task keeps its own references and reads the atomics at
// the moment of use.
//
//   MediaControls      stream targets, codec and transport flags, wake-ups
//   cc::PathHandles    what the path-feedback stage publishes to the media task
//   VideoChannelSlot   the viewer's `video-v1` channel, used while `active`
//   ControlWatch       the newest open `control` channel (or none), versioned
//   DisplayState       the session's display jobs and what they changed
//   MotionTracker      the pointer-motion order of `input` and `motion-v1`
//   SessionShared      all of the above plus the session's identity and limits:
//                      what the event task hands every channel task
//
// Kept light on purpose: the peer connection and data channels are only
// declared here.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/channel.h"
#include "base/result.h"
#include "base/watch.h"
#include "host/encode/encoder_load.h"
#include "host/input/motion.h"
#include "host/input/thread.h"
#include "host/local/encoder_preference.h"
#include "host/session/stream_size.h"
#include "transport/cc/path_state.h"
#include "protocol/capabilities.h"
#include "protocol/control.h"

namespace qs::datachannel {
class DataChannel;
}
namespace qs::peer {
class PeerConnection;
}

namespace qs::host::session {

// connection_status values.
inline constexpr std::uint8_t kNeverConnected = 0;
inline constexpr std::uint8_t kConnected = 1;
inline constexpr std::uint8_t kDisconnected = 2;

// The session's limits from the host side, as the agent passed them in.
struct HostLimits {
  std::uint32_t fps_ceiling = 0;
  std::uint32_t height_ceiling = 0;
  std::uint32_t bitrate_kbps = 0;  // config.json's setting, without the 8000 cap
  local::EncoderPreference encoder = local::EncoderPreference::Auto;
  bool match_display = true;
};

// What the media task's current pipeline runs with (written at each start).
struct RunningCapture {
  std::uint32_t fps = 0;
  std::uint32_t height = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  bool software_box = false;  // set up for software encoding (the 4K box applies)
  Sizing sizing = Sizing::unknown;
};

// The session's shared media values. `fps_target`, `height_target` and
// `height_cap` come from the encoder-load targets, so that the encoder
// thread's load logic works on the same atomics; its `restart_capture`
// callback notifies the wake-up of the same name here.
struct MediaControls : encode::LoadTargets {
  MediaControls() {
    encode::LoadTargets::restart_capture = [w = restart_capture] { w->notify(); };
  }
  MediaControls(const MediaControls&) = delete;
  MediaControls& operator=(const MediaControls&) = delete;

  // fps_target, height_target, height_cap: inherited.
  std::atomic<std::uint32_t> bitrate_target_kbps{0};
  std::atomic<std::uint32_t> transport_cap_kbps{cc::kNoCap};
  std::atomic<std::uint8_t> fec_share{0};
  std::atomic<bool> force_h264{false};
  std::atomic<bool> software_capture_required{false};
  std::atomic<std::uint32_t> selected_display{0};
  // Shared with the video-feedback stage, hence handles of their own.
  std::shared_ptr<std::atomic<bool>> keyframe_wanted = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<std::uint32_t>> nacked_packets = std::make_shared<std::atomic<std::uint32_t>>(0);
  // One-shot wake-ups of the media task (hides LoadTargets' callback).
  std::shared_ptr<Wakeup> restart_capture = std::make_shared<Wakeup>();
  std::shared_ptr<Wakeup> quality_changed = std::make_shared<Wakeup>();

  std::mutex running_capture_lock;
  RunningCapture running_capture;

  // The process-wide encoder limits with their file, and this session's
  // encoder-load state (kept across pipeline restarts).
  encode::LoadedLimits limits;
  std::shared_ptr<encode::LoadShared> load = std::make_shared<encode::LoadShared>();
};

// The viewer's `video-v1` channel. Video goes out as shards on it while
// `active` is set (the control handler decides); the event task stores and
// empties the channel.
struct VideoChannelSlot {
  std::mutex lock;
  std::shared_ptr<datachannel::DataChannel> channel;
  std::atomic<bool> active{false};
  std::atomic<std::uint8_t> parity_percent{20};
};

// A new reference to the stored channel while `active` is set; none
// otherwise (without taking the lock).
std::shared_ptr<datachannel::DataChannel> current_video_channel(VideoChannelSlot& slot);

// The newest open `control` channel, or none. Whoever sends control messages
// on its own takes the value at the moment of sending.
using ControlWatch = Watch<std::shared_ptr<datachannel::DataChannel>>;

// The answer of a layout request: the size it produced, if any, and whether
// the capture must start again.
struct LayoutOutcome {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  bool restart = false;
};

struct LayoutRequest {
  protocol::DisplayLayoutMode mode = protocol::DisplayLayoutMode::Match;
  std::uint32_t display_index = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t max_height = 0;  // the session's height limit
};

// The answer of a display-matching job of the media task: a one-line
// outcome (or the error), whether the host's layout changed, and the virtual
// display in use afterwards.
template <class T>
struct MatchOutcome {
  Result<T> outcome = T{};
  bool changed = false;
  std::optional<std::uint32_t> virtual_id;
};
using ScreenMatch = MatchOutcome<std::string>;
using WindowMatch = MatchOutcome<std::pair<std::uint32_t, std::uint32_t>>;

// The viewer's screen for the match at session start.
struct ScreenMatchRequest {
  std::uint32_t width = 0;  // points
  std::uint32_t height = 0;
  double scale = 1;
  std::uint32_t refresh = 0;
  std::uint32_t display_index = 0;
  std::uint32_t max_height = 0;
  std::uint32_t fps = 0;
};

// The session's display, seen through what the session asks of it: the
// display jobs of the control handler and putting back what was changed.
// An implementation guards its state with its own lock, held for a whole
// job. Operations marked "blocking" run on the blocking pool (or in a
// synchronous release), never on an async worker.
class DisplayState {
 public:
  virtual ~DisplayState() = default;
  // Puts back what was changed; harmless when nothing was or it was done;
  // later layout requests are refused. Blocking.
  virtual void restore() = 0;
  // A `display-layout` request: `match` or `restore`. Blocking.
  virtual Result<LayoutOutcome> apply_layout(const LayoutRequest& request);
  // The viewer chose a display: records the index, takes back an earlier
  // mode change that still stands and matches the viewer's screen on the
  // chosen display; failures are logged. Blocking.
  virtual void choose_display(std::uint32_t index);
  // Takes back a layout match (the control channel closed). Blocking.
  virtual Result<void> undo_layout_match();
  // The virtual display in use, read without waiting: none when the state
  // is busy or no virtual display is in use.
  virtual std::optional<std::uint32_t> virtual_id();
  // The media task's jobs, once per session: the host's desktop matched to
  // the viewer's screen, or to its window. Blocking.
  virtual ScreenMatch match_screen(const ScreenMatchRequest& request);
  virtual WindowMatch match_window(std::uint32_t display_index, std::uint32_t width, std::uint32_t height,
                                   std::uint32_t max_height);
  // At each pipeline start: a virtual display waiting for the screen to be
  // unlocked is tried again (`changed`: the displays changed). Blocking.
  virtual MatchOutcome<bool> retry_virtual_display();
  // Without waiting for the state (a busy one answers false): it waits for
  // an unlock that has come.
  virtual bool unlocked_while_waiting();
};

// A display that changes nothing: layout matching is refused, undoing and
// restoring succeed.
class NoDisplayChanges final : public DisplayState {
 public:
  void restore() override {}
};

// The text of a refused layout match.
inline constexpr const char* kLayoutUnavailable = "Desktop layout matching is not available on this host yet";

// The blocking job that restores the session's display.
void restore_display_job(DisplayState& display);

// Pointer-motion order across `input` and `motion-v1`.
struct MotionTracker {
  std::mutex lock;
  input::MotionState state;
};

// What the channel tasks (and the media task) of one session get.
struct SessionShared {
  std::string session_id;
  protocol::ViewerCapabilities caps;  // maxFps already lowered to the display's refresh
  HostLimits limits;

  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint8_t>> connection_status =
      std::make_shared<std::atomic<std::uint8_t>>(kNeverConnected);
  std::shared_ptr<MediaControls> media = std::make_shared<MediaControls>();
  // The same handle as media->keyframe_wanted.
  std::shared_ptr<std::atomic<bool>> keyframe_wanted = media->keyframe_wanted;
  std::shared_ptr<cc::PathHandles> path = std::make_shared<cc::PathHandles>();
  std::shared_ptr<VideoChannelSlot> video_slot = std::make_shared<VideoChannelSlot>();
  std::shared_ptr<ControlWatch> control = std::make_shared<ControlWatch>();
  std::shared_ptr<DisplayState> display = std::make_shared<NoDisplayChanges>();
  std::shared_ptr<MotionTracker> motion = std::make_shared<MotionTracker>();
  // The pace of the exchange's pulls (bytes a second ÷ 50): one value for
  // every `exchange` channel of the session, read before each pause.
  std::shared_ptr<std::atomic<std::uint32_t>> exchange_pace = std::make_shared<std::atomic<std::uint32_t>>(62500);

  // The input thread: its command sender and generation.
  std::optional<input::InputHandle> input;
  // The agent's queue of session ids to end.
  Sender<std::string> session_end;
};

}  // namespace qs::host::session
