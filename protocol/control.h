// Control messages: one per data-channel message on `control`, in both
// directions, tagged by the member `type`. The viewer also reads everything
// arriving on `input` as a control message and keeps `input-ack` and
// `gamepad` from there.
//
// Both programs read and write all 25 kinds with the same code; each sends
// only some and acts on only some. The declaration order of the kinds below
// is the order of the tags in the "unknown variant" error; within a kind,
// fields are written in declaration order after `type`.
//
// Optional fields are written either as `null` or not at all, fixed per field
// (written_as_null below); reading, absent and `null` both mean none.
// Defaulted fields take their default when absent; `null` there fails.
// Doubles keep a double's text when whole (4.0); a non-finite double is
// written as `null`, which the receiver cannot read — senders check
// all_finite (fields.h) or clamp first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "protocol/json/wire.h"
#include "protocol/monitor.h"

namespace qs::protocol {

// What `display-layout` asks for: make the host's desktop the viewer's size,
// or put the host's displays back as they were.
enum class DisplayLayoutMode { Match, Restore };

// A bare string "match" or "restore"; also an object with that one key whose
// value is null or {} ({"restore":null}).
constexpr auto json_shape(DisplayLayoutMode) {
  return shape::unit_enum<DisplayLayoutMode>(
             "DisplayLayoutMode", {{DisplayLayoutMode::Match, "match"}, {DisplayLayoutMode::Restore, "restore"}})
      .payload_expecting("unit variant");
}

namespace control {

// Host → viewer: whether the host's screen capture delivers pictures.
struct CaptureStatus {
  bool ready = false;
  static constexpr auto json_shape() {
    using namespace shape;
    return record("CaptureStatus", required("ready", &CaptureStatus::ready));
  }
  friend bool operator==(const CaptureStatus&, const CaptureStatus&) = default;
};

// Host → viewer, once per session: what the host offers.
struct StreamConfig {
  std::uint32_t max_bitrate_kbps = 0;
  bool adaptive_bitrate = false;
  bool local_cursor = false;     // the viewer draws the host's pointer (from `cursor`)
  bool input_telemetry = false;  // the host answers input probes
  std::uint8_t motion_transport = 0;  // 1: `motion-v1`; 0: none
  bool adaptive_resolution = false;
  bool display_resize = false;  // the host can match its desktop to the viewer's window
  std::uint8_t video_transport = 0;  // 1: `video-v1`; 0: none
  bool all_displays = false;
  std::optional<bool> controllers;  // left out when none
  std::optional<bool> host_mute;    // left out when none
  std::optional<std::string> edition;  // left out when none

  static constexpr auto json_shape() {
    using namespace shape;
    using S = StreamConfig;
    return record("StreamConfig", required("maxBitrateKbps", &S::max_bitrate_kbps),
                  required("adaptiveBitrate", &S::adaptive_bitrate), required("localCursor", &S::local_cursor),
                  required("inputTelemetry", &S::input_telemetry), defaulted("motionTransport", &S::motion_transport),
                  defaulted("adaptiveResolution", &S::adaptive_resolution),
                  defaulted("displayResize", &S::display_resize), defaulted("videoTransport", &S::video_transport),
                  defaulted("allDisplays", &S::all_displays), optional("controllers", &S::controllers),
                  optional("hostMute", &S::host_mute), optional("edition", &S::edition));
  }
  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// Viewer → host: match the host desktop to `width` × `height` points, or restore it.
struct DisplayLayout {
  std::uint32_t request_id = 0;
  DisplayLayoutMode mode = DisplayLayoutMode::Match;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  static constexpr auto json_shape() {
    using namespace shape;
    using D = DisplayLayout;
    return record("DisplayLayout", required("requestId", &D::request_id), required("mode", &D::mode),
                  defaulted("width", &D::width), defaulted("height", &D::height));
  }
  friend bool operator==(const DisplayLayout&, const DisplayLayout&) = default;
};

// Host → viewer: the outcome of one `display-layout`. All four members are
// always written (none as null), and the array form must hold all four.
struct DisplayLayoutResult {
  std::uint32_t request_id = 0;
  std::optional<std::uint32_t> width;  // present exactly when `height` is
  std::optional<std::uint32_t> height;
  std::optional<std::string> error;  // none on success
  static constexpr auto json_shape() {
    using namespace shape;
    using D = DisplayLayoutResult;
    return record("DisplayLayoutResult", required("requestId", &D::request_id),
                  optional("width", &D::width).written_as_null().given_in_arrays(),
                  optional("height", &D::height).written_as_null().given_in_arrays(),
                  optional("error", &D::error).written_as_null().given_in_arrays());
  }
  friend bool operator==(const DisplayLayoutResult&, const DisplayLayoutResult&) = default;
};

// Host → viewer on `input`: the answer to one probe (times in ms).
struct InputAck {
  double sent_at = 0;  // the probe's, copied unchanged
  double queue_ms = 0;
  double inject_ms = 0;
  static constexpr auto json_shape() {
    using namespace shape;
    using A = InputAck;
    return record("InputAck", required("sentAt", &A::sent_at), required("queueMs", &A::queue_ms),
                  required("injectMs", &A::inject_ms));
  }
  friend bool operator==(const InputAck&, const InputAck&) = default;
};

// Host → viewer: about the latest video frame sent (times in ms).
struct HostVideo {
  double frame_age_ms = 0;
  std::optional<double> capture_queue_ms;  // written as null when none
  std::optional<double> encode_ms;         // written as null when none
  std::optional<double> send_queue_ms;     // written as null when none
  std::optional<std::string> encoder;      // written as null when none
  std::optional<std::string> transport;    // "rtp" or "datachannel"
  std::optional<std::uint8_t> fec_percent;
  std::optional<std::uint32_t> transport_kbps;
  std::optional<double> send_backlog_kb;
  static constexpr auto json_shape() {
    using namespace shape;
    using H = HostVideo;
    return record("HostVideo", required("frameAgeMs", &H::frame_age_ms),
                  optional("captureQueueMs", &H::capture_queue_ms).written_as_null(),
                  optional("encodeMs", &H::encode_ms).written_as_null(),
                  optional("sendQueueMs", &H::send_queue_ms).written_as_null(),
                  optional("encoder", &H::encoder).written_as_null(), optional("transport", &H::transport),
                  optional("fecPercent", &H::fec_percent), optional("transportKbps", &H::transport_kbps),
                  optional("sendBacklogKb", &H::send_backlog_kb));
  }
  friend bool operator==(const HostVideo&, const HostVideo&) = default;
};

// Viewer → host: "datachannel" asks for video over `video-v1`, anything else for RTP.
struct VideoTransport {
  std::string transport;
  static constexpr auto json_shape() {
    using namespace shape;
    return record("VideoTransport", required("transport", &VideoTransport::transport));
  }
  friend bool operator==(const VideoTransport&, const VideoTransport&) = default;
};

// Viewer → host: make the next frame a key frame.
struct VideoKeyframe {
  static constexpr auto json_shape() { return shape::record<VideoKeyframe>("VideoKeyframe"); }
  friend bool operator==(const VideoKeyframe&, const VideoKeyframe&) = default;
};

// Viewer → host: "h264" (any letter case) asks for H.264; anything else lets the host choose.
struct VideoCodec {
  std::string codec;
  static constexpr auto json_shape() {
    using namespace shape;
    return record("VideoCodec", required("codec", &VideoCodec::codec));
  }
  friend bool operator==(const VideoCodec&, const VideoCodec&) = default;
};

// Viewer → host: loss of `video-v1` shards (fraction 0..1).
struct VideoFeedback {
  double shard_loss = 0;
  std::uint32_t frames_lost = 0;
  static constexpr auto json_shape() {
    using namespace shape;
    return record("VideoFeedback", required("shardLoss", &VideoFeedback::shard_loss),
                  defaulted("framesLost", &VideoFeedback::frames_lost));
  }
  friend bool operator==(const VideoFeedback&, const VideoFeedback&) = default;
};

// Viewer → host: mute the host's sound output for the session, or give it back.
struct HostMute {
  bool on = false;
  static constexpr auto json_shape() {
    using namespace shape;
    return record("HostMute", required("on", &HostMute::on));
  }
  friend bool operator==(const HostMute&, const HostMute&) = default;
};

// Viewer → host: the viewer's window went to the background, or came back.
struct ViewerAway {
  bool away = false;
  static constexpr auto json_shape() {
    using namespace shape;
    return record("ViewerAway", required("away", &ViewerAway::away));
  }
  friend bool operator==(const ViewerAway&, const ViewerAway&) = default;
};

// Host → viewer: whether the host computer is locked.
struct HostLocked {
  bool on = false;
  static constexpr auto json_shape() {
    using namespace shape;
    return record("HostLocked", required("on", &HostLocked::on));
  }
  friend bool operator==(const HostLocked&, const HostLocked&) = default;
};

// Viewer → host: a summary of playback over `seconds`. Every field has a
// default, so {"type":"viewer-stats"} reads.
struct ViewerStats {
  double seconds = 0;
  double fps = 0;
  std::uint64_t frames_dropped = 0;
  std::uint64_t freezes = 0;
  std::uint64_t freeze_ms = 0;
  double loss_pct = 0;
  std::optional<double> jitter_buffer_ms;     // written as null when none
  std::optional<double> rtt_ms;               // written as null when none
  std::optional<double> audio_concealed_pct;  // written as null when none
  std::string decoder;
  static constexpr auto json_shape() {
    using namespace shape;
    using V = ViewerStats;
    return record("ViewerStats", defaulted("seconds", &V::seconds), defaulted("fps", &V::fps),
                  defaulted("framesDropped", &V::frames_dropped), defaulted("freezes", &V::freezes),
                  defaulted("freezeMs", &V::freeze_ms), defaulted("lossPct", &V::loss_pct),
                  optional("jitterBufferMs", &V::jitter_buffer_ms).written_as_null(),
                  optional("rttMs", &V::rtt_ms).written_as_null(),
                  optional("audioConcealedPct", &V::audio_concealed_pct).written_as_null(),
                  defaulted("decoder", &V::decoder));
  }
  friend bool operator==(const ViewerStats&, const ViewerStats&) = default;
};

// Host → viewer: the host's pointer as fractions (0..1) of the streamed area.
struct Pointer {
  double x = 0;
  double y = 0;
  static constexpr auto json_shape() {
    using namespace shape;
    return record("Pointer", required("x", &Pointer::x), required("y", &Pointer::y));
  }
  friend bool operator==(const Pointer&, const Pointer&) = default;
};

// Viewer → host: switches the host's `pointer` reports on or off.
struct PointerFollow {
  bool on = false;
  static constexpr auto json_shape() {
    using namespace shape;
    return record("PointerFollow", required("on", &PointerFollow::on));
  }
  friend bool operator==(const PointerFollow&, const PointerFollow&) = default;
};

// Host → viewer on `input`: the state of one virtual controller slot
// ("ready", "failed" or "unavailable").
struct Gamepad {
  std::optional<std::uint8_t> slot;
  std::string state;
  std::optional<std::uint8_t> player;
  std::optional<std::string> reason;
  static constexpr auto json_shape() {
    using namespace shape;
    using G = Gamepad;
    return record("Gamepad", optional("slot", &G::slot), required("state", &G::state),
                  optional("player", &G::player), optional("reason", &G::reason));
  }
  friend bool operator==(const Gamepad&, const Gamepad&) = default;
};

// Host → viewer: the host's pointer image (PNG in Base64, only when it
// changed) and visibility; sizes and hot spot in points.
struct Cursor {
  bool visible = false;
  std::optional<std::string> png;
  double hot_x = 0;
  double hot_y = 0;
  double width = 0;
  double height = 0;
  static constexpr auto json_shape() {
    using namespace shape;
    using C = Cursor;
    return record("Cursor", required("visible", &C::visible), optional("png", &C::png),
                  defaulted("hotX", &C::hot_x), defaulted("hotY", &C::hot_y), defaulted("width", &C::width),
                  defaulted("height", &C::height));
  }
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

// Viewer → host: the stream's size, frame rate and bitrate the viewer wants.
struct Quality {
  std::optional<std::uint32_t> max_height;  // written as null when none
  std::uint32_t max_fps = 0;
  std::uint32_t max_bitrate_kbps = 0;
  std::optional<std::string> reason;  // left out when none
  static constexpr auto json_shape() {
    using namespace shape;
    using Q = Quality;
    return record("Quality", optional("maxHeight", &Q::max_height).written_as_null(),
                  required("maxFps", &Q::max_fps), required("maxBitrateKbps", &Q::max_bitrate_kbps),
                  optional("reason", &Q::reason));
  }
  friend bool operator==(const Quality&, const Quality&) = default;
};

// Viewer → host: stream the display with this `index`, or all displays
// (`all` is written only when true).
struct Monitor {
  std::uint32_t index = 0;
  bool all = false;
  static constexpr auto json_shape() {
    using namespace shape;
    return record("Monitor", required("index", &Monitor::index),
                  defaulted("all", &Monitor::all).omitted_when_default());
  }
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// Host → viewer: the host's displays in the host's order.
struct Monitors {
  std::vector<MonitorInfo> list;
  static constexpr auto json_shape() {
    using namespace shape;
    return record("Monitors", required("list", &Monitors::list));
  }
  friend bool operator==(const Monitors&, const Monitors&) = default;
};

// Viewer → host: clipboard text.
struct Clipboard {
  std::string text;
  static constexpr auto json_shape() {
    using namespace shape;
    return record("Clipboard", required("text", &Clipboard::text));
  }
  friend bool operator==(const Clipboard&, const Clipboard&) = default;
};

// Host → viewer: the size in pixels of the captured picture.
struct Screen {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  static constexpr auto json_shape() {
    using namespace shape;
    return record("Screen", required("width", &Screen::width), required("height", &Screen::height));
  }
  friend bool operator==(const Screen&, const Screen&) = default;
};

// A time on the pinging side's own clock, in ms; the answer copies it.
struct Ping {
  double sent_at = 0;
  static constexpr auto json_shape() {
    using namespace shape;
    return record("Ping", required("sentAt", &Ping::sent_at));
  }
  friend bool operator==(const Ping&, const Ping&) = default;
};

struct Pong {
  double sent_at = 0;
  static constexpr auto json_shape() {
    using namespace shape;
    return record("Pong", required("sentAt", &Pong::sent_at));
  }
  friend bool operator==(const Pong&, const Pong&) = default;
};

}  // namespace control

struct ControlMessage
    : std::variant<control::CaptureStatus, control::StreamConfig, control::DisplayLayout,
                   control::DisplayLayoutResult, control::InputAck, control::HostVideo, control::VideoTransport,
                   control::VideoKeyframe, control::VideoCodec, control::VideoFeedback, control::HostMute,
                   control::ViewerAway, control::HostLocked, control::ViewerStats, control::Pointer,
                   control::PointerFollow, control::Gamepad, control::Cursor, control::Quality, control::Monitor,
                   control::Monitors, control::Clipboard, control::Screen, control::Ping, control::Pong> {
  using variant::variant;
  using CaptureStatus = control::CaptureStatus;
  using StreamConfig = control::StreamConfig;
  using DisplayLayout = control::DisplayLayout;
  using DisplayLayoutResult = control::DisplayLayoutResult;
  using InputAck = control::InputAck;
  using HostVideo = control::HostVideo;
  using VideoTransport = control::VideoTransport;
  using VideoKeyframe = control::VideoKeyframe;
  using VideoCodec = control::VideoCodec;
  using VideoFeedback = control::VideoFeedback;
  using HostMute = control::HostMute;
  using ViewerAway = control::ViewerAway;
  using HostLocked = control::HostLocked;
  using ViewerStats = control::ViewerStats;
  using Pointer = control::Pointer;
  using PointerFollow = control::PointerFollow;
  using Gamepad = control::Gamepad;
  using Cursor = control::Cursor;
  using Quality = control::Quality;
  using Monitor = control::Monitor;
  using Monitors = control::Monitors;
  using Clipboard = control::Clipboard;
  using Screen = control::Screen;
  using Ping = control::Ping;
  using Pong = control::Pong;

  static constexpr auto json_shape() {
    using namespace shape;
    return tagged<ControlMessage>(
        "ControlMessage", "type", kind<CaptureStatus>("capture-status"), kind<StreamConfig>("stream-config"),
        kind<DisplayLayout>("display-layout"), kind<DisplayLayoutResult>("display-layout-result"),
        kind<InputAck>("input-ack"), kind<HostVideo>("host-video"), kind<VideoTransport>("video-transport"),
        kind<VideoKeyframe>("video-keyframe"), kind<VideoCodec>("video-codec"),
        kind<VideoFeedback>("video-feedback"), kind<HostMute>("host-mute"), kind<ViewerAway>("viewer-away"),
        kind<HostLocked>("host-locked"), kind<ViewerStats>("viewer-stats"), kind<Pointer>("pointer"),
        kind<PointerFollow>("pointer-follow"), kind<Gamepad>("gamepad"), kind<Cursor>("cursor"),
        kind<Quality>("quality"), kind<Monitor>("monitor"), kind<Monitors>("monitors"),
        kind<Clipboard>("clipboard"), kind<Screen>("screen"), kind<Ping>("ping"), kind<Pong>("pong"));
  }

  // Reads one whole data-channel message (whitespace around the value allowed).
  static Result<ControlMessage> from_json_bytes(std::string_view bytes);

  // Appends the compact text: `type` first, then the fields in declaration order.
  void serialize(std::string& out) const;

  // The tag value ("stream-config", …).
  std::string_view tag() const;

  friend bool operator==(const ControlMessage& a, const ControlMessage& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

}  // namespace qs::protocol
