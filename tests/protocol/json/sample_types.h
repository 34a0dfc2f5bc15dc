// Message types declared the way the protocol's own types are, used to test
// the wire JSON layer on the shapes the protocol needs: tagged messages with
// `type` and `t` tags, untagged unions, numeric tags, array forms, optional
// fields written as null or left out, lenient fields, float lists, unit and
// value-carrying enumerations.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/json/wire.h"

namespace wiretest {

using qs::protocol::JsonView;

// ---- signalling ----

struct IceCandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  // Unset and 0 are different states: 0 is a value the field can carry, so this must stay an
  // optional.
  std::optional<std::uint16_t> sdp_m_line_index;
  std::optional<std::string> username_fragment;
  // Pairs each JSON key with a member pointer, so renaming a member leaves the message format
  // alone while changing a string alters it. The class counts as complete inside a member function
  // body, which is why pointers to its own members can be taken here.
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return record("IceCandidateInit", required("candidate", &IceCandidateInit::candidate),
                  optional("sdpMid", &IceCandidateInit::sdp_mid),
                  optional("sdpMLineIndex", &IceCandidateInit::sdp_m_line_index),
                  optional("usernameFragment", &IceCandidateInit::username_fragment));
  }
  // Equality picks up every member by itself, while json_shape lists them by hand. A member added
  // to the struct must also be added to the shape, or it is compared without being part of the
  // message.
  bool operator==(const IceCandidateInit&) const = default;
};

// The shape requires all four fields, but ViewerCapabilities hands its display to lenient_display,
// which lets scale and refresh be missing and then uses 1.0 and 0, the same values as the
// initialisers here.
struct ViewerDisplay {
  std::uint32_t width = 0, height = 0;
  double scale = 1.0;
  std::uint32_t refresh = 0;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return record("ViewerDisplay", required("width", &ViewerDisplay::width),
                  required("height", &ViewerDisplay::height),
                  required("scale", &ViewerDisplay::scale).whole_as_integer(),
                  required("refresh", &ViewerDisplay::refresh));
  }
  bool operator==(const ViewerDisplay&) const = default;
};

struct ViewerWindow {
  std::uint32_t width = 0, height = 0;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return record("ViewerWindow", required("width", &ViewerWindow::width), required("height", &ViewerWindow::height));
  }
  bool operator==(const ViewerWindow&) const = default;
};

// Declared ahead of ViewerCapabilities because its shape takes their addresses; the bodies come
// near the end of the header. Each returns an empty optional for input it cannot use and has no
// other way to report trouble.
std::optional<ViewerDisplay> lenient_display(JsonView v);
std::optional<ViewerWindow> lenient_window(JsonView v);

struct ViewerCapabilities {
  std::uint32_t max_fps = 0, max_height = 0;
  std::vector<std::string> codecs;
  std::string user_agent;
  bool local_cursor = false;
  std::optional<ViewerDisplay> display;
  std::optional<ViewerWindow> window;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    using C = ViewerCapabilities;
    // Three degrees of strictness meet here. The two limits must be present, the next three keys
    // may be missing and take a default, and display and window go through readers that turn
    // unusable input into an empty optional.
    return record("ViewerCapabilities", required("maxFps", &C::max_fps), required("maxHeight", &C::max_height),
                  defaulted("codecs", &C::codecs), defaulted("userAgent", &C::user_agent),
                  defaulted("localCursor", &C::local_cursor), lenient("display", &C::display, &lenient_display),
                  lenient("window", &C::window, &lenient_window));
  }
  bool operator==(const ViewerCapabilities&) const = default;
};

// These kinds differ only in their last field, so the macro takes the type name, the JSON key, the
// field type and the member name. #Name turns the type name into the shape's text without a second
// spelling, and the empty braces value-initialise whatever type is passed.
#define WIRETEST_SIGNAL_KIND(Name, OwnKey, OwnType, own)                                         \
  struct Name {                                                                                 \
    std::string from, session_id;                                                               \
    OwnType own{};                                                                              \
    static constexpr auto json_shape() {                                                        \
      using namespace qs::protocol::shape;                                                      \
      return record(#Name, required("from", &Name::from), required("sessionId", &Name::session_id), \
                    required(OwnKey, &Name::own));                                              \
    }                                                                                           \
    bool operator==(const Name&) const = default;                                               \
  };
// Offer and Answer get identical members but remain distinct types, which is what lets the variant
// tell them apart and give each its own tag.
WIRETEST_SIGNAL_KIND(Hello, "caps", ViewerCapabilities, caps)
WIRETEST_SIGNAL_KIND(Offer, "sdp", std::string, sdp)
WIRETEST_SIGNAL_KIND(Answer, "sdp", std::string, sdp)
WIRETEST_SIGNAL_KIND(Ice, "candidate", IceCandidateInit, candidate)
WIRETEST_SIGNAL_KIND(Busy, "reason", std::string, reason)
#undef WIRETEST_SIGNAL_KIND

struct Bye {
  // Written by hand because it has no field beyond the two common ones, and the macro always adds
  // one.
  std::string from, session_id;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return record("Bye", required("from", &Bye::from), required("sessionId", &Bye::session_id));
  }
  bool operator==(const Bye&) const = default;
};

// Deriving from std::variant gives the union a place for json_shape, which a plain alias could not
// have. The inherited constructors let a message be built straight from one of its kinds. A
// default-constructed message holds an empty Hello, the first alternative.
struct SignalMessage : std::variant<Hello, Offer, Answer, Ice, Busy, Bye> {
  using variant::variant;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    // A new kind has to be added both to the variant and to this list. For example, an object with
    // type "bye", from "h" and sessionId "s" reads as a Bye holding those two strings.
    return tagged<SignalMessage>("SignalMessage", "type", kind<Hello>("hello"), kind<Offer>("offer"),
                                 kind<Answer>("answer"), kind<Ice>("ice"), kind<Busy>("busy"), kind<Bye>("bye"));
  }
};

// ---- monitors and control messages ----

struct MonitorInfo {
  std::uint32_t index = 0;
  std::string name;
  std::uint32_t width = 0, height = 0;
  // Signed, unlike the sizes, so a position left of or above the origin keeps its negative value.
  std::int32_t x = 0, y = 0;
  double scale = 1.0;
  bool primary = false;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    using M = MonitorInfo;
    // The extra argument for scale is the value used when the key is missing. It repeats the
    // member initialiser, so the two have to be changed together.
    return record("MonitorInfo", required("index", &M::index), required("name", &M::name),
                  required("width", &M::width), required("height", &M::height), defaulted("x", &M::x),
                  defaulted("y", &M::y), defaulted("scale", &M::scale, 1.0).whole_as_integer(),
                  defaulted("primary", &M::primary));
  }
  bool operator==(const MonitorInfo&) const = default;
};

enum class DisplayLayoutMode { Match, Restore };
// An enumeration cannot have member functions, so its shape is a free function in the same
// namespace, where argument-dependent lookup can find it. The unnamed parameter only selects the
// overload; its value is not used.
constexpr auto json_shape(DisplayLayoutMode) {
  using qs::protocol::shape::unit_enum;
  return unit_enum<DisplayLayoutMode>("DisplayLayoutMode",
                                      {{DisplayLayoutMode::Match, "match"}, {DisplayLayoutMode::Restore, "restore"}})
      .payload_expecting("unit variant");
}

struct StreamConfig {
  std::uint32_t max_bitrate_kbps = 0;
  bool adaptive_bitrate = false, local_cursor = false, input_telemetry = false;
  std::uint8_t motion_transport = 0;
  bool adaptive_resolution = false, display_resize = false;
  std::uint8_t video_transport = 0;
  bool all_displays = false;
  // Each has three states, unset, false and true, so a receiver can tell "not stated" from "off".
  // The plain bool fields above cannot make that difference.
  std::optional<bool> controllers, host_mute;
  std::optional<std::string> edition;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    using S = StreamConfig;
    // Only the first four keys must be present. A message with just those reads with both
    // transports at 0, the later flags false and the optional fields unset.
    return record("StreamConfig", required("maxBitrateKbps", &S::max_bitrate_kbps),
                  required("adaptiveBitrate", &S::adaptive_bitrate), required("localCursor", &S::local_cursor),
                  required("inputTelemetry", &S::input_telemetry), defaulted("motionTransport", &S::motion_transport),
                  defaulted("adaptiveResolution", &S::adaptive_resolution),
                  defaulted("displayResize", &S::display_resize), defaulted("videoTransport", &S::video_transport),
                  defaulted("allDisplays", &S::all_displays), optional("controllers", &S::controllers),
                  optional("hostMute", &S::host_mute), optional("edition", &S::edition));
  }
  bool operator==(const StreamConfig&) const = default;
};

struct HostVideo {
  double frame_age_ms = 0;
  // Unset means there is no measurement, which is not the same as a measurement of 0 ms.
  std::optional<double> capture_queue_ms, encode_ms, send_queue_ms;
  std::optional<std::string> encoder, transport;
  std::optional<std::uint8_t> fec_percent;
  std::optional<std::uint32_t> transport_kbps;
  std::optional<double> send_backlog_kb;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    using H = HostVideo;
    // How an unset value is written is chosen field by field: the first four optional fields are
    // marked to appear as null, the last four are not. A new optional field needs the same
    // decision.
    return record("HostVideo", required("frameAgeMs", &H::frame_age_ms),
                  optional("captureQueueMs", &H::capture_queue_ms).written_as_null(),
                  optional("encodeMs", &H::encode_ms).written_as_null(),
                  optional("sendQueueMs", &H::send_queue_ms).written_as_null(),
                  optional("encoder", &H::encoder).written_as_null(), optional("transport", &H::transport),
                  optional("fecPercent", &H::fec_percent), optional("transportKbps", &H::transport_kbps),
                  optional("sendBacklogKb", &H::send_backlog_kb));
  }
  bool operator==(const HostVideo&) const = default;
};

struct VideoKeyframe {
  // With no member pointers there is nothing to deduce the record's type from, so it is named
  // explicitly.
  static constexpr auto json_shape() { return qs::protocol::shape::record<VideoKeyframe>("VideoKeyframe"); }
  // Having no members, any two values compare equal.
  bool operator==(const VideoKeyframe&) const = default;
};

struct DisplayLayout {
  std::uint32_t request_id = 0;
  DisplayLayoutMode mode = DisplayLayoutMode::Match;
  std::uint32_t width = 0, height = 0;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    using D = DisplayLayout;
    // A request needs only an id and a mode, whichever mode it is; width and height stay 0 when
    // left out.
    return record("DisplayLayout", required("requestId", &D::request_id), required("mode", &D::mode),
                  defaulted("width", &D::width), defaulted("height", &D::height));
  }
  bool operator==(const DisplayLayout&) const = default;
};

struct DisplayLayoutResult {
  std::uint32_t request_id = 0;
  // Success and failure share this struct. Nothing in it makes a size and an error exclude each
  // other, so code that fills it in has to keep them consistent.
  std::optional<std::uint32_t> width, height;
  std::optional<std::string> error;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    using D = DisplayLayoutResult;
    return record("DisplayLayoutResult", required("requestId", &D::request_id),
                  optional("width", &D::width).written_as_null().given_in_arrays(),
                  optional("height", &D::height).written_as_null().given_in_arrays(),
                  optional("error", &D::error).written_as_null().given_in_arrays());
  }
  bool operator==(const DisplayLayoutResult&) const = default;
};

struct Monitor {
  std::uint32_t index = 0;
  bool all = false;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    // An object holding only index 2 reads as index 2 with all set to false.
    return record("Monitor", required("index", &Monitor::index), defaulted("all", &Monitor::all).omitted_when_default());
  }
  bool operator==(const Monitor&) const = default;
};

// The list sits inside a record because the tag is a key of the message object; a bare array would
// have no place for it.
struct Monitors {
  std::vector<MonitorInfo> list;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return record("Monitors", required("list", &Monitors::list));
  }
  bool operator==(const Monitors&) const = default;
};

struct Quality {
  std::optional<std::uint32_t> max_height;
  std::uint32_t max_fps = 0, max_bitrate_kbps = 0;
  std::optional<std::string> reason;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    using Q = Quality;
    // Both optional fields may be unset, but only maxHeight is marked to be written as null in
    // that case.
    return record("Quality", optional("maxHeight", &Q::max_height).written_as_null(), required("maxFps", &Q::max_fps),
                  required("maxBitrateKbps", &Q::max_bitrate_kbps), optional("reason", &Q::reason));
  }
  bool operator==(const Quality&) const = default;
};

// Has the same single field as Probe, but travels in ControlMessage under the key type, while
// Probe travels in InputMessage under t.
struct Ping {
  double sent_at = 0;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return record("Ping", required("sentAt", &Ping::sent_at));
  }
  bool operator==(const Ping&) const = default;
};

struct ControlGamepad {
  std::optional<std::uint8_t> slot;
  std::string state;
  std::optional<std::uint8_t> player;
  std::optional<std::string> reason;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    using G = ControlGamepad;
    // The shape name is shared with InputGamepad. The two C++ types live in one namespace and so
    // need different names, which the shape does not.
    return record("Gamepad", optional("slot", &G::slot), required("state", &G::state), optional("player", &G::player),
                  optional("reason", &G::reason));
  }
  bool operator==(const ControlGamepad&) const = default;
};

struct Cursor {
  bool visible = false;
  std::optional<std::string> png;
  double hot_x = 0, hot_y = 0, width = 0, height = 0;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    using C = Cursor;
    // An object with visible alone is complete: png stays unset and the four numbers stay 0.
    return record("Cursor", required("visible", &C::visible), optional("png", &C::png), defaulted("hotX", &C::hot_x),
                  defaulted("hotY", &C::hot_y), defaulted("width", &C::width), defaulted("height", &C::height));
  }
  bool operator==(const Cursor&) const = default;
};

// The tag belongs to this wrapper and not to the kinds. Ping read on its own needs only sentAt,
// and type comes in when it is read as a ControlMessage. The default value is a StreamConfig with
// everything zero, false or unset.
struct ControlMessage
    : std::variant<StreamConfig, HostVideo, VideoKeyframe, DisplayLayout, DisplayLayoutResult, Monitor, Monitors,
                   Quality, ControlGamepad, Cursor, Ping> {
  using variant::variant;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return tagged<ControlMessage>("ControlMessage", "type", kind<StreamConfig>("stream-config"),
                                  kind<HostVideo>("host-video"), kind<VideoKeyframe>("video-keyframe"),
                                  kind<DisplayLayout>("display-layout"),
                                  kind<DisplayLayoutResult>("display-layout-result"), kind<Monitor>("monitor"),
                                  kind<Monitors>("monitors"), kind<Quality>("quality"), kind<ControlGamepad>("gamepad"),
                                  kind<Cursor>("cursor"), kind<Ping>("ping"));
  }
};

// ---- input ----

struct Probe {
  double sent_at = 0;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return record("Probe", required("sentAt", &Probe::sent_at));
  }
  bool operator==(const Probe&) const = default;
};
struct MouseMove {
  double x = 0, y = 0;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return record("MouseMove", required("x", &MouseMove::x), required("y", &MouseMove::y));
  }
  bool operator==(const MouseMove&) const = default;
};
struct MouseDown {
  std::uint8_t b = 0;
  double x = 0, y = 0;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return record("MouseDown", required("b", &MouseDown::b), required("x", &MouseDown::x),
                  required("y", &MouseDown::y));
  }
  bool operator==(const MouseDown&) const = default;
};
struct KeyDown {
  std::string code, key;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return record("KeyDown", required("code", &KeyDown::code), required("key", &KeyDown::key));
  }
  bool operator==(const KeyDown&) const = default;
};
struct InputGamepad {
  std::uint8_t i = 0;
  // Held as float, so 0.1 is kept as the nearest float, which does not equal the double 0.1.
  // Expected values in comparisons have to be floats too.
  std::vector<float> b, a;
  std::optional<std::string> k;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    using G = InputGamepad;
    return record("Gamepad", required("i", &G::i), required("b", &G::b), required("a", &G::a), optional("k", &G::k));
  }
  bool operator==(const InputGamepad&) const = default;
};

// No operator== is declared because comparison finds the one for the std::variant base, which
// checks the held kind first and then its value. Edge's defaulted equality depends on this through
// its event field.
struct InputMessage : std::variant<Probe, MouseMove, MouseDown, KeyDown, InputGamepad> {
  using variant::variant;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    // Packet uses the key t as well, and Incoming puts both unions side by side without a tag of
    // its own, so the tag values of the two must not overlap.
    return tagged<InputMessage>("InputMessage", "t", kind<Probe>("probe"), kind<MouseMove>("mm"),
                                kind<MouseDown>("md"), kind<KeyDown>("kd"), kind<InputGamepad>("gp"));
  }
};

enum class PointerMode { Absolute, Relative };
constexpr auto json_shape(PointerMode) {
  using qs::protocol::shape::unit_enum;
  return unit_enum<PointerMode>("PointerMode", {{PointerMode::Absolute, "absolute"}, {PointerMode::Relative, "relative"}});
}

struct Motion {
  // Full 64-bit counters: values above 2^53 would lose digits if they passed through a double on
  // the way.
  std::uint64_t epoch = 0, seq = 0;
  PointerMode mode = PointerMode::Absolute;
  double x = 0, y = 0;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return record("Motion", required("epoch", &Motion::epoch), required("seq", &Motion::seq),
                  required("mode", &Motion::mode), required("x", &Motion::x), required("y", &Motion::y));
  }
  bool operator==(const Motion&) const = default;
};

// An edge is itself tagged with t inside a Packet, and its event is a nested object with another
// t. The tags do not clash because they sit at different levels. Either of motion and event may be
// set, or both, or neither.
struct Edge {
  std::uint64_t epoch = 0;
  std::optional<Motion> motion;
  std::optional<InputMessage> event;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return record("Edge", required("epoch", &Edge::epoch), optional("motion", &Edge::motion).given_in_arrays(),
                  optional("event", &Edge::event).given_in_arrays());
  }
  bool operator==(const Edge&) const = default;
};
struct Checkpoint {
  // Required here, whereas Edge may come without a motion.
  Motion motion;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return record("Checkpoint", required("motion", &Checkpoint::motion));
  }
  bool operator==(const Checkpoint&) const = default;
};
struct Packet : std::variant<Edge, Checkpoint> {
  using variant::variant;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return tagged<Packet>("Packet", "t", kind<Edge>("input-edge"), kind<Checkpoint>("motion-checkpoint"));
  }
};
struct Incoming : std::variant<Packet, InputMessage> {
  using variant::variant;
  // With no tag of its own, the content decides: a t of "input-edge" can fit only Packet, and "mm"
  // only InputMessage.
  static constexpr auto json_shape() { return qs::protocol::shape::untagged<Incoming>("Incoming"); }
};

// ---- host records ----

struct RealtimeConfig {
  std::string url, anon_key;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return record("RealtimeConfig", required("url", &RealtimeConfig::url),
                  required("anonKey", &RealtimeConfig::anon_key));
  }
  bool operator==(const RealtimeConfig&) const = default;
};
struct Pairing {
  std::string device_id, device_name, agent_token, signaling_channel;
  std::optional<RealtimeConfig> realtime;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    using P = Pairing;
    // Leaving realtime out is allowed, but giving half of it is not, since RealtimeConfig requires
    // both its keys.
    return record("Pairing", required("deviceId", &P::device_id), required("deviceName", &P::device_name),
                  required("agentToken", &P::agent_token), required("signalingChannel", &P::signaling_channel),
                  optional("realtime", &P::realtime).given_in_arrays());
  }
  bool operator==(const Pairing&) const = default;
};
struct HeartbeatResponse {
  bool ok = false;
  // The 20 appears twice: here for a value built in code, and in the shape for a message without
  // the key. Change both together.
  std::uint64_t next_in_seconds = 20;
  std::optional<std::string> account_email;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    using H = HeartbeatResponse;
    return record("HeartbeatResponse", required("ok", &H::ok), defaulted("nextInSeconds", &H::next_in_seconds, 20),
                  optional("accountEmail", &H::account_email));
  }
  bool operator==(const HeartbeatResponse&) const = default;
};
struct Waiting {
  std::string state, verifier, url;
  std::uint64_t started_at_ms = 0;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    using W = Waiting;
    return record("Waiting", required("state", &W::state), required("verifier", &W::verifier),
                  required("url", &W::url), required("startedAtMs", &W::started_at_ms));
  }
  bool operator==(const Waiting&) const = default;
};
struct Failed {
  std::uint64_t failed_at_ms = 0;
  std::string reason, error;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return record("Failed", required("failedAtMs", &Failed::failed_at_ms), required("reason", &Failed::reason),
                  required("error", &Failed::error));
  }
  bool operator==(const Failed&) const = default;
};
// Waiting and Failed have no key in common and require all of theirs, so an object written for one
// cannot satisfy the other. Making those fields optional would remove the only thing that
// separates them.
struct Attempt : std::variant<Waiting, Failed> {
  using variant::variant;
  static constexpr auto json_shape() { return qs::protocol::shape::untagged<Attempt>("Attempt"); }
};
struct Limit {
  bool hevc = false;
  std::uint32_t fps = 0;
  std::uint64_t pixels = 0, recorded = 0;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    // Only recorded may be missing, and it is then 0.
    return record("Limit", required("hevc", &Limit::hevc), required("fps", &Limit::fps),
                  required("pixels", &Limit::pixels), defaulted("recorded", &Limit::recorded));
  }
  bool operator==(const Limit&) const = default;
};
struct PreviousState : std::variant<bool, std::vector<std::pair<std::uint32_t, float>>> {
  using variant::variant;
  static constexpr auto json_shape() {
    // The names go by position: "Mute" belongs to the bool and "Volume" to the list of pairs.
    // Reordering the variant without this list would attach the names to the wrong types.
    return qs::protocol::shape::newtype_enum<PreviousState>("PreviousState", {"Mute", "Volume"});
  }
};
enum class EncoderPreference { Auto, Hardware, Software };
constexpr auto json_shape(EncoderPreference) {
  using qs::protocol::shape::unit_enum;
  using E = EncoderPreference;
  return unit_enum<E>("EncoderPreference", {{E::Auto, "auto"}, {E::Hardware, "hardware"}, {E::Software, "software"}});
}

// Exchange requests: `usize` fields.
struct ClipboardImageRead {
  std::uint64_t offset = 0;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return record("ClipboardImageRead", required("offset", &ClipboardImageRead::offset).expecting("usize"));
  }
  bool operator==(const ClipboardImageRead&) const = default;
};
struct FileStart {
  std::string name;
  std::uint64_t size = 0;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return record("FileStart", required("name", &FileStart::name), required("size", &FileStart::size));
  }
  bool operator==(const FileStart&) const = default;
};
struct Cancel {
  // No fields, so the type is named explicitly, and the op tag alone makes a whole cancel request.
  static constexpr auto json_shape() { return qs::protocol::shape::record<Cancel>("Cancel"); }
  bool operator==(const Cancel&) const = default;
};
struct Request : std::variant<ClipboardImageRead, FileStart, Cancel> {
  using variant::variant;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return tagged<Request>("Request", "op", kind<ClipboardImageRead>("clipboard-image-read"),
                           kind<FileStart>("file-start"), kind<Cancel>("cancel"));
  }
};

// A type with a form of its own: an IPv4 address and port, written as text.
struct Endpoint {
  // The first octet sits in the top eight bits, so 0x01020304 means the octets 1, 2, 3 and 4. Both
  // text functions below rely on this order.
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// The top octet needs no mask, since shifting a 32-bit value by 24 leaves just eight bits. The
// result always passes parse_endpoint, so writing and reading back gives the same value.
inline std::string endpoint_text(const Endpoint& e) {
  return std::to_string(e.address >> 24) + "." + std::to_string((e.address >> 16) & 255) + "." +
         std::to_string((e.address >> 8) & 255) + "." + std::to_string(e.address & 255) + ":" + std::to_string(e.port);
}

// Works in one pass where n is both the number of separators seen and the index of the number
// being built: 0 to 3 are the octets, 4 is the port. The output is assigned only after every
// check, so a false return leaves it unchanged.
inline bool parse_endpoint(std::string_view s, Endpoint& out) {
  std::uint64_t parts[5] = {};
  int n = 0;
  bool digit = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      parts[n] = parts[n] * 10 + static_cast<std::uint64_t>(c - '0');
      // Checking after each digit keeps the value small enough that a long run of digits cannot
      // overflow. This is the port's limit; the tighter one for octets is applied after the loop.
      if (parts[n] > 65535) return false;
      digit = true;
    } else if ((c == '.' && n < 3) || (c == ':' && n == 3)) {
      // Each separator must follow a digit, which refuses an empty part such as two dots in a row.
      // Dots are taken only while n is below 3 and a colon only at 3, so n never passes 4, the
      // last index of parts.
      if (!digit) return false;
      ++n;
      digit = false;
    } else {
      return false;
    }
  }
  // A missing port leaves n at 3, a colon with nothing after it leaves digit false, and empty text
  // arrives here with n at 0.
  if (n != 4 || !digit) return false;
  for (int i = 0; i < 4; ++i)
    if (parts[i] > 255) return false;
  // Each octet is at most 255 by now, so the shifted parts do not overlap and the result fits in
  // 32 bits: 1, 2, 3 and 4 combine to 0x01020304.
  out.address = static_cast<std::uint32_t>(parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3]);
  out.port = static_cast<std::uint16_t>(parts[4]);
  return true;
}

enum class ReachabilityState { Anywhere, Limited, Unknown };
constexpr auto json_shape(ReachabilityState) {
  using qs::protocol::shape::unit_enum;
  using R = ReachabilityState;
  return unit_enum<R>("ReachabilityState", {{R::Anywhere, "anywhere"}, {R::Limited, "limited"}, {R::Unknown, "unknown"}});
}

struct Reachability {
  // Unknown is not the enumeration's zero value, Anywhere is. Without this initialiser a zeroed
  // record would claim to be reachable from anywhere.
  ReachabilityState state = ReachabilityState::Unknown;
  // Endpoint has no json_shape; the Codec specialisation at the end of the header handles it as
  // text.
  std::optional<Endpoint> public_address;
  std::uint16_t port = 0;
  bool ipv6 = false;
  std::optional<bool> double_nat;
  std::uint64_t checked_at_ms = 0;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    using R = Reachability;
    return record("Reachability", required("state", &R::state),
                  optional("publicAddress", &R::public_address).written_as_null(), required("port", &R::port),
                  required("ipv6", &R::ipv6), optional("doubleNat", &R::double_nat).written_as_null(),
                  required("checkedAtMs", &R::checked_at_ms));
  }
  bool operator==(const Reachability&) const = default;
};

// ---- the lenient readers ----

inline bool whole_in(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

// Accepts an object, or an array in the order width, height, scale, refresh. Width and height are
// essential, and any other kind of value gives an empty optional.
inline std::optional<ViewerDisplay> lenient_display(JsonView v) {
  // Scale and refresh start out filled, so they may be left out, while width and height start
  // empty and have to be supplied.
  std::optional<double> w, h, s = 1.0, r = 0.0;
  if (v.kind() == JsonView::Kind::Object) {
    bool bad = false, seen_w = false, seen_h = false, seen_s = false, seen_r = false;
    v.members([&](std::string_view key, JsonView m) {
      // A known key that appears twice, or whose value gives no number, spoils the whole display,
      // even when it is only scale or refresh. Unknown keys are passed over.
      auto take = [&](bool& seen, std::optional<double>& slot) {
        if (seen) bad = true;
        seen = true;
        slot = m.number();
        if (!slot) bad = true;
      };
      if (key == "width") take(seen_w, w);
      else if (key == "height") take(seen_h, h);
      else if (key == "scale") take(seen_s, s);
      else if (key == "refresh") take(seen_r, r);
    });
    // Past this check all four optionals hold a value, because an empty one would have set bad.
    // The dereferences below depend on that.
    if (bad || !seen_w || !seen_h) return std::nullopt;
  } else if (v.kind() == JsonView::Kind::Array) {
    // [1920,1080] keeps scale 1.0 and refresh 0; a third element replaces the scale and a fourth
    // the refresh.
    if (v.size() < 2 || v.size() > 4) return std::nullopt;
    w = v.element(0).number();
    h = v.element(1).number();
    if (v.size() > 2) s = v.element(2).number();
    if (v.size() > 3) r = v.element(3).number();
    if (!w || !h || !s || !r) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // whole_in tests the range, not wholeness, and does so before rounding: 1919.5 passes and
  // becomes 1920, but 65535.4 is refused. It also stops NaN and infinities, whose conversion to an
  // integer would be undefined.
  if (!whole_in(*w, 0, 65535) || !whole_in(*h, 0, 65535)) return std::nullopt;
  ViewerDisplay d;
  d.width = static_cast<std::uint32_t>(std::round(*w));
  d.height = static_cast<std::uint32_t>(std::round(*h));
  d.scale = *s;
  // A refresh outside the range does not cost the whole display: 59.94 becomes 60, while 70000 or
  // -1 becomes 0.
  d.refresh = whole_in(*r, 0, 65535) ? static_cast<std::uint32_t>(std::round(*r)) : 0;
  return d;
}

// Stricter than lenient_display about size: both sides must be at least 1, and an array must have
// exactly two elements.
inline std::optional<ViewerWindow> lenient_window(JsonView v) {
  std::optional<double> w, h;
  if (v.kind() == JsonView::Kind::Object) {
    bool bad = false, seen_w = false, seen_h = false;
    v.members([&](std::string_view key, JsonView m) {
      if (key == "width") {
        // Remembers a repeat before marking the key as seen; the other order would flag the first
        // occurrence too.
        bad |= seen_w;
        seen_w = true;
        w = m.number();
      } else if (key == "height") {
        bad |= seen_h;
        seen_h = true;
        h = m.number();
      }
    });
    if (bad) return std::nullopt;
  } else if (v.kind() == JsonView::Kind::Array && v.size() == 2) {
    w = v.element(0).number();
    h = v.element(1).number();
  }
  // Missing keys, values that are not numbers, arrays of another length and other kinds of value
  // all arrive here with w or h empty. The range is tested before rounding, so 0.6 is refused
  // although it would round to 1.
  if (!w || !h || !whole_in(*w, 1, 65535) || !whole_in(*h, 1, 65535)) return std::nullopt;
  return ViewerWindow{static_cast<std::uint32_t>(std::round(*w)), static_cast<std::uint32_t>(std::round(*h))};
}

}  // namespace wiretest

// Stands outside namespace wiretest because a specialisation must be declared in a namespace that
// encloses the original template. It has to be visible before anything reads or writes an
// Endpoint, hence its place beside the type.
template <>
struct qs::protocol::Codec<wiretest::Endpoint> {
  template <class S>
  static bool read(S& s, wiretest::Endpoint& out) {
    std::string text;
    if (!s.read_string(text)) return false;
    // Text that is a proper JSON string but not an endpoint fails here, with an error that quotes
    // the text received.
    if (!wiretest::parse_endpoint(text, out))
      return s.fail_here(errors::invalid_value(Found::str(text), "an IPv4 socket address"));
    return true;
  }
  static void write(std::string& out, const wiretest::Endpoint& v) { write_string(out, wiretest::endpoint_text(v)); }
  static JsonValue to_value(const wiretest::Endpoint& v) { return wiretest::endpoint_text(v); }
};
