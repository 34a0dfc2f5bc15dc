// Control messages: the catalogue of 25 kinds, the written examples byte for
// byte, per-field null-versus-omitted rules, defaults, the array form with
// its lengths, and read-back of every kind.
#include "protocol/control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/protocol/wire_test_util.h"

namespace qs::protocol {
namespace {

using testing::Case;
using testing::error_of;
using testing::without_position;

// Kinds convert to the message on the way in.
std::string compact(const ControlMessage& m) { return testing::compact(m); }

// Reads a message that is expected to be valid. On an error it records the failure with the input
// text and returns a default message, so the table loops go on to their next row.
ControlMessage read(std::string_view text) {
  auto r = ControlMessage::from_json_bytes(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().to_string());
  return r ? *r : ControlMessage{};
}

// Positions are cut off so that the tables hold only the wording of an error. Position itself is
// checked once, where a second value follows on another line.
std::string read_error(std::string_view text) {
  return without_position(error_of(ControlMessage::from_json_bytes(text)));
}

// NaN is unequal to itself, so messages that hold it are compared by their text or by single
// fields, not with ==.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The array form of a message: the tag, then every field in declaration
// order (none as null). No writer of the system produces it; readers take it.
std::string array_form(const ControlMessage& m) {
  // Works from the declared shape of each kind, so a newly added field is included without a
  // change here. ControlMessage::Screen{3840, 2160} gives ["screen",3840,2160].
  std::string out = "[";
  write_string(out, m.tag());
  // The cast hands std::visit the variant that ControlMessage derives from.
  std::visit(
      [&](const auto& k) {
        using K = std::remove_cvref_t<decltype(k)>;
        // The fold over the comma operator runs left to right, which keeps declaration order. Each
        // element brings its own leading comma, as the tag is already written; a kind without
        // fields therefore yields ["video-keyframe"]. The field codec is called directly, so the
        // rules that omit members from the object form do not apply: Monitor{2, false} has three
        // elements here, while its object has no `all`.
        std::apply(
            [&](const auto&... field) {
              ((out.push_back(','), Codec<std::remove_cvref_t<decltype(k.*(field.member))>>::write(out, k.*(field.member))),
               ...);
            },
            shape_of<K>().fields);
      },
      static_cast<const ControlMessage::variant&>(m));
  out.push_back(']');
  return out;
}

TEST(ControlMessage, TheCatalogueInDeclarationOrder) {
  // Tags are matched case-sensitively, so `Ping` is unknown. The error lists the tags in
  // declaration order, which makes this text fail when a kind is added, removed, renamed or moved.
  EXPECT_EQ(read_error(R"({"type":"Ping","sentAt":1})"),
            "unknown variant `Ping`, expected one of `capture-status`, `stream-config`, `display-layout`, "
            "`display-layout-result`, `input-ack`, `host-video`, `video-transport`, `video-keyframe`, "
            "`video-codec`, `video-feedback`, `host-mute`, `viewer-away`, `host-locked`, `viewer-stats`, "
            "`pointer`, `pointer-follow`, `gamepad`, `cursor`, `quality`, `monitor`, `monitors`, `clipboard`, "
            "`screen`, `ping`, `pong`");
  // The count of variant alternatives must match the tags listed in the error above.
  EXPECT_EQ(std::variant_size_v<ControlMessage::variant>, 25u);
  EXPECT_EQ(ControlMessage(ControlMessage::CaptureStatus{}).tag(), "capture-status");
  EXPECT_EQ(ControlMessage(ControlMessage::DisplayLayoutResult{}).tag(), "display-layout-result");
  EXPECT_EQ(ControlMessage(ControlMessage::Pong{}).tag(), "pong");
}

TEST(ControlMessage, WritesTheExamplesByteForByte) {
  EXPECT_EQ(compact(ControlMessage::Pong{81.5}), R"({"type":"pong","sentAt":81.5})");

  // `edition` is left unset and is missing from the expected text, while `all_displays` is a plain
  // bool and is written even when false.
  ControlMessage::StreamConfig config;
  config.max_bitrate_kbps = 900;
  config.adaptive_bitrate = true;
  config.local_cursor = true;
  config.input_telemetry = true;
  config.motion_transport = 1;
  config.adaptive_resolution = true;
  config.display_resize = true;
  config.video_transport = 1;
  config.all_displays = false;
  config.controllers = true;
  config.host_mute = true;
  EXPECT_EQ(compact(config),
            R"({"type":"stream-config","maxBitrateKbps":900,"adaptiveBitrate":true,"localCursor":true,)"
            R"("inputTelemetry":true,"motionTransport":1,"adaptiveResolution":true,"displayResize":true,)"
            R"("videoTransport":1,"allDisplays":false,"controllers":true,"hostMute":true})");

  EXPECT_EQ(compact(ControlMessage::DisplayLayout{3, DisplayLayoutMode::Match, 1512, 944}),
            R"({"type":"display-layout","requestId":3,"mode":"match","width":1512,"height":944})");
  // This kind keeps its three optional fields in the text as null. A viewer can thus tell a
  // refusal, with `error` set, from a success, with sizes set, by looking at members that are
  // there either way.
  EXPECT_EQ(compact(ControlMessage::DisplayLayoutResult{3, std::nullopt, std::nullopt, "Invalid viewer dimensions"}),
            R"({"type":"display-layout-result","requestId":3,"width":null,"height":null,"error":"Invalid viewer dimensions"})");
  EXPECT_EQ(compact(ControlMessage::DisplayLayoutResult{4, std::nullopt, std::nullopt, std::nullopt}),
            R"({"type":"display-layout-result","requestId":4,"width":null,"height":null,"error":null})");
  EXPECT_EQ(compact(ControlMessage::DisplayLayoutResult{5, 1512, 944, std::nullopt}),
            R"({"type":"display-layout-result","requestId":5,"width":1512,"height":944,"error":null})");

  // An absent `png` is left out and not written as null. Doubles keep their fraction, so 4.0 is
  // written as 4.0 and not as 4.
  EXPECT_EQ(compact(ControlMessage::Cursor{false, std::nullopt, 4.0, 4.0, 16.0, 16.0}),
            R"({"type":"cursor","visible":false,"hotX":4.0,"hotY":4.0,"width":16.0,"height":16.0})");

  // The scale inside a monitor entry is written as 2, by the whole-number rule that display scales
  // follow, unlike the doubles of a cursor or a ping.
  EXPECT_EQ(compact(ControlMessage::Monitors{{MonitorInfo{0, "Display 1", 2880, 1800, 0, 0, 2.0, true}}}),
            R"({"type":"monitors","list":[{"index":0,"name":"Display 1","width":2880,"height":1800,"x":0,"y":0,"scale":2,"primary":true}]})");
  // `all` is written only when true; a reader takes its absence as false.
  EXPECT_EQ(compact(ControlMessage::Monitor{2, false}), R"({"type":"monitor","index":2})");
  EXPECT_EQ(compact(ControlMessage::Monitor{0, true}), R"({"type":"monitor","index":0,"all":true})");
  EXPECT_EQ(compact(ControlMessage::VideoKeyframe{}), R"({"type":"video-keyframe"})");
  EXPECT_EQ(compact(ControlMessage::Ping{1234}), R"({"type":"ping","sentAt":1234.0})");
}

TEST(ControlMessage, ReadsAndWritesBackByTheFieldRules) {
  // Each row is an input and the text written after reading it, so it shows both the defaults
  // filled in and the members left out. An optional `controllers` sent as null disappears, but
  // `hostMute` sent as false stays, because false is a value and null is none. A missing
  // `encodeMs` comes back as null, since host-video writes that field even when it is empty.
  // Integers sent for doubles gain a fraction: 12 becomes 12.0, and -0.0 keeps its sign.
  const Case cases[] = {
      // stream, video, quality, statistics, ping
      {R"({"type":"video-keyframe"})", R"({"type":"video-keyframe"})"},
      {R"({"type":"video-keyframe","force":true})", R"({"type":"video-keyframe"})"},
      {R"(["video-keyframe"])", R"({"type":"video-keyframe"})"},
      {R"({"type":"stream-config","maxBitrateKbps":800,"adaptiveBitrate":true,"localCursor":false,"inputTelemetry":true})",
       R"({"type":"stream-config","maxBitrateKbps":800,"adaptiveBitrate":true,"localCursor":false,"inputTelemetry":true,)"
       R"("motionTransport":0,"adaptiveResolution":false,"displayResize":false,"videoTransport":0,"allDisplays":false})"},
      {R"({"type":"stream-config","maxBitrateKbps":1,"adaptiveBitrate":true,"localCursor":true,"inputTelemetry":true,"controllers":null,"hostMute":false,"edition":"pro"})",
       R"({"type":"stream-config","maxBitrateKbps":1,"adaptiveBitrate":true,"localCursor":true,"inputTelemetry":true,)"
       R"("motionTransport":0,"adaptiveResolution":false,"displayResize":false,"videoTransport":0,"allDisplays":false,"hostMute":false,"edition":"pro"})"},
      {R"({"type":"host-video","frameAgeMs":12})",
       R"({"type":"host-video","frameAgeMs":12.0,"captureQueueMs":null,"encodeMs":null,"sendQueueMs":null,"encoder":null})"},
      {R"({"type":"host-video","frameAgeMs":30.5,"captureQueueMs":1,"encodeMs":2.5,"sendQueueMs":27,"encoder":"h265","transport":"datachannel","fecPercent":20,"transportKbps":6000,"sendBacklogKb":1.5})",
       R"({"type":"host-video","frameAgeMs":30.5,"captureQueueMs":1.0,"encodeMs":2.5,"sendQueueMs":27.0,"encoder":"h265","transport":"datachannel","fecPercent":20,"transportKbps":6000,"sendBacklogKb":1.5})"},
      {R"({"type":"viewer-stats"})",
       R"({"type":"viewer-stats","seconds":0.0,"fps":0.0,"framesDropped":0,"freezes":0,"freezeMs":0,"lossPct":0.0,)"
       R"("jitterBufferMs":null,"rttMs":null,"audioConcealedPct":null,"decoder":""})"},
      {R"(["viewer-stats",10,59.9,1,2,300,0.5,20,null,0.1,"vt"])",
       R"({"type":"viewer-stats","seconds":10.0,"fps":59.9,"framesDropped":1,"freezes":2,"freezeMs":300,"lossPct":0.5,)"
       R"("jitterBufferMs":20.0,"rttMs":null,"audioConcealedPct":0.1,"decoder":"vt"})"},
      {R"({"type":"quality","maxFps":60,"maxBitrateKbps":8000})",
       R"({"type":"quality","maxHeight":null,"maxFps":60,"maxBitrateKbps":8000})"},
      {R"({"type":"quality","maxHeight":1080,"maxFps":30,"maxBitrateKbps":500,"reason":"loss 3.1%"})",
       R"({"type":"quality","maxHeight":1080,"maxFps":30,"maxBitrateKbps":500,"reason":"loss 3.1%"})"},
      {R"(["quality",null,60,8000])", R"({"type":"quality","maxHeight":null,"maxFps":60,"maxBitrateKbps":8000})"},
      {R"({"type":"ping","sentAt":12})", R"({"type":"ping","sentAt":12.0})"},
      {R"({"sentAt":-0.5,"type":"pong"})", R"({"type":"pong","sentAt":-0.5})"},
      {R"({"type":"video-codec","codec":"H264"})", R"({"type":"video-codec","codec":"H264"})"},
      {R"({"type":"video-transport","transport":"rtp"})", R"({"type":"video-transport","transport":"rtp"})"},
      {R"({"type":"video-feedback","shardLoss":0})", R"({"type":"video-feedback","shardLoss":0.0,"framesLost":0})"},
      {R"(["video-feedback",0.25,3])", R"({"type":"video-feedback","shardLoss":0.25,"framesLost":3})"},
      // displays and monitors
      {R"({"type":"display-layout","requestId":7,"mode":"restore"})",
       R"({"type":"display-layout","requestId":7,"mode":"restore","width":0,"height":0})"},
      {R"(["display-layout",7,"match"])", R"({"type":"display-layout","requestId":7,"mode":"match","width":0,"height":0})"},
      {R"({"type":"display-layout","requestId":1,"mode":{"restore":null}})",
       R"({"type":"display-layout","requestId":1,"mode":"restore","width":0,"height":0})"},
      {R"({"type":"display-layout","requestId":1,"mode":{"restore":{}}})",
       R"({"type":"display-layout","requestId":1,"mode":"restore","width":0,"height":0})"},
      {R"({"type":"display-layout","requestId":1,"mode":{"match":null},"width":320,"height":200})",
       R"({"type":"display-layout","requestId":1,"mode":"match","width":320,"height":200})"},
      {R"({"type":"display-layout-result","requestId":4})",
       R"({"type":"display-layout-result","requestId":4,"width":null,"height":null,"error":null})"},
      {R"(["display-layout-result",4,null,null,"display layout failed: x"])",
       R"({"type":"display-layout-result","requestId":4,"width":null,"height":null,"error":"display layout failed: x"})"},
      {R"({"type":"monitor","index":2,"all":false})", R"({"type":"monitor","index":2})"},
      {R"(["monitor",2])", R"({"type":"monitor","index":2})"},
      {R"(["monitor",0,true])", R"({"type":"monitor","index":0,"all":true})"},
      {R"({"type":"monitors","list":[]})", R"({"type":"monitors","list":[]})"},
      {R"({"type":"screen","width":2880,"height":1800})", R"({"type":"screen","width":2880,"height":1800})"},
      {R"({"type":"capture-status","ready":true})", R"({"type":"capture-status","ready":true})"},
      // pointer, input, controllers, clipboard, host state
      {R"({"type":"cursor","visible":false})",
       R"({"type":"cursor","visible":false,"hotX":0.0,"hotY":0.0,"width":0.0,"height":0.0})"},
      {R"(["cursor",true])", R"({"type":"cursor","visible":true,"hotX":0.0,"hotY":0.0,"width":0.0,"height":0.0})"},
      {R"({"type":"cursor","visible":true,"png":null,"hotX":1})",
       R"({"type":"cursor","visible":true,"hotX":1.0,"hotY":0.0,"width":0.0,"height":0.0})"},
      {R"({"type":"cursor","visible":true,"png":"iVBORw0KGgo=","width":16,"height":16})",
       R"({"type":"cursor","visible":true,"png":"iVBORw0KGgo=","hotX":0.0,"hotY":0.0,"width":16.0,"height":16.0})"},
      {R"({"type":"gamepad","state":"unavailable"})", R"({"type":"gamepad","state":"unavailable"})"},
      {R"({"type":"gamepad","slot":1,"state":"failed","reason":"no device"})",
       R"({"type":"gamepad","slot":1,"state":"failed","reason":"no device"})"},
      {R"(["gamepad",0,"ready",1])", R"({"type":"gamepad","slot":0,"state":"ready","player":1})"},
      {R"(["gamepad",null,"unavailable"])", R"({"type":"gamepad","state":"unavailable"})"},
      {R"({"type":"input-ack","sentAt":5000,"queueMs":0.25,"injectMs":-0.0})",
       R"({"type":"input-ack","sentAt":5000.0,"queueMs":0.25,"injectMs":-0.0})"},
      {R"({"type":"pointer","x":0,"y":1})", R"({"type":"pointer","x":0.0,"y":1.0})"},
      {R"({"type":"pointer-follow","on":true})", R"({"type":"pointer-follow","on":true})"},
      {R"({"type":"clipboard","text":"line\nnext"})", R"({"type":"clipboard","text":"line\nnext"})"},
      {R"({"type":"host-mute","on":false})", R"({"type":"host-mute","on":false})"},
      {R"({"type":"host-locked","on":true})", R"({"type":"host-locked","on":true})"},
      {R"({"type":"viewer-away","away":true})", R"({"type":"viewer-away","away":true})"},
      // framing
      {"{\"type\":\"ping\",\"sentAt\":1}\n", R"({"type":"ping","sentAt":1.0})"},
      {" \t\r\n{\"type\":\"ping\",\"sentAt\":1} ", R"({"type":"ping","sentAt":1.0})"},
  };
  // A row whose input cannot be read fails twice, once in read() with the error and once here with
  // the text of a default message.
  for (const auto& c : cases) EXPECT_EQ(compact(read(c.input)), c.expect) << c.input;
}

TEST(ControlMessage, ReadValuesComeOutAsSent) {
  // The written text cannot show whether null and a missing member were read alike, so the fields
  // themselves are checked: `controllers` was sent as null, `hostMute` and `edition` were not
  // sent, and all three hold no value.
  auto config = std::get<ControlMessage::StreamConfig>(read(
      R"({"type":"stream-config","maxBitrateKbps":800,"adaptiveBitrate":true,"localCursor":false,"inputTelemetry":true,"controllers":null})"));
  EXPECT_EQ(config.motion_transport, 0);
  EXPECT_EQ(config.video_transport, 0);
  EXPECT_FALSE(config.controllers.has_value());
  EXPECT_FALSE(config.host_mute.has_value());
  EXPECT_FALSE(config.edition.has_value());

  EXPECT_EQ(read(R"({"type":"ping","sentAt":12})"), ControlMessage(ControlMessage::Ping{12.0}));
  EXPECT_EQ(read(R"({"type":"video-codec","codec":"H264"})"), ControlMessage(ControlMessage::VideoCodec{"H264"}));
  EXPECT_EQ(read(R"({"type":"display-layout","requestId":7,"mode":"restore"})"),
            ControlMessage(ControlMessage::DisplayLayout{7, DisplayLayoutMode::Restore, 0, 0}));
  EXPECT_EQ(read(R"({"type":"gamepad","state":"unavailable"})"),
            ControlMessage(ControlMessage::Gamepad{std::nullopt, "unavailable", std::nullopt, std::nullopt}));
  // Every field of this kind has a default, so the tag alone reads as a value-initialised
  // ViewerStats.
  EXPECT_EQ(read(R"({"type":"viewer-stats"})"), ControlMessage(ControlMessage::ViewerStats{}));
}

TEST(ControlMessage, RejectsBadFieldsWithTheCommonErrors) {
  // A default covers a missing field only: `allDisplays`, `decoder` and `hotX` may be left out,
  // yet null for them is a type error. An integer is accepted for a double, but not the reverse,
  // so a `maxFps` of 30.0 fails. Range errors name the field's own type: 256 does not fit a u8 and
  // -7 is no u32. `mode` may be a string or a map with one key whose value is null or an empty
  // map; two keys, no key or the value 1 are refused.
  const Case cases[] = {
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"sentAt":1})", "missing field `type`"},
      {R"({"type":"ping","type":"ping","sentAt":1})", "duplicate field `type`"},
      {R"({"type":"ping","sentAt":1,"sentAt":1})", "duplicate field `sentAt`"},
      {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum ControlMessage"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum ControlMessage"},
      {R"({"type":"ping","sentAt":1}{"type":"ping","sentAt":1})", "trailing characters"},
      {R"({"type":"ping"})", "missing field `sentAt`"},
      {R"({"type":"ping","sentAt":"12"})", "invalid type: string \"12\", expected f64"},
      {R"({"type":"ping","sentAt":null})", "invalid type: null, expected f64"},
      {R"({"type":"stream-config","maxBitrateKbps":1,"adaptiveBitrate":true,"inputTelemetry":true})",
       "missing field `localCursor`"},
      {R"({"type":"stream-config","maxBitrateKbps":1,"adaptiveBitrate":true,"localCursor":true,"inputTelemetry":true,"motionTransport":256})",
       "invalid value: integer `256`, expected u8"},
      {R"({"type":"stream-config","maxBitrateKbps":1,"adaptiveBitrate":true,"localCursor":true,"inputTelemetry":true,"allDisplays":null})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"viewer-stats","decoder":null})", "invalid type: null, expected a string"},
      {R"({"type":"viewer-stats","freezes":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"viewer-stats","framesDropped":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"quality","maxHeight":1080,"maxBitrateKbps":1})", "missing field `maxFps`"},
      {R"({"type":"quality","maxFps":30.0,"maxBitrateKbps":1})", "invalid type: floating point `30.0`, expected u32"},
      {R"({"type":"quality","maxFps":30.5,"maxBitrateKbps":1})", "invalid type: floating point `30.5`, expected u32"},
      {R"({"type":"host-video","frameAgeMs":1,"fecPercent":256})", "invalid value: integer `256`, expected u8"},
      {R"({"type":"host-video","encoder":"x"})", "missing field `frameAgeMs`"},
      {R"({"type":"video-feedback","shardLoss":0.1,"framesLost":null})", "invalid type: null, expected u32"},
      {R"({"type":"display-layout","mode":"match"})", "missing field `requestId`"},
      {R"({"type":"display-layout","requestId":7})", "missing field `mode`"},
      {R"({"type":"display-layout","requestId":7,"mode":{"restore":1}})",
       "invalid type: integer `1`, expected unit variant"},
      {R"({"type":"display-layout","requestId":7,"mode":{}})", "invalid value: map, expected map with a single key"},
      {R"({"type":"display-layout","requestId":7,"mode":{"match":null,"restore":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"display-layout","requestId":7,"mode":"Match"})",
       "unknown variant `Match`, expected `match` or `restore`"},
      {R"({"type":"display-layout","requestId":7,"mode":{"keep":null}})",
       "unknown variant `keep`, expected `match` or `restore`"},
      {R"({"type":"display-layout","requestId":7,"mode":0})", "invalid type: integer `0`, expected string or map"},
      {R"({"type":"display-layout","requestId":7,"mode":null})", "invalid type: null, expected string or map"},
      {R"({"type":"display-layout","requestId":7,"mode":["match"]})", "invalid type: sequence, expected string or map"},
      {R"({"type":"display-layout","requestId":-7,"mode":"match"})", "invalid value: integer `-7`, expected u32"},
      {R"({"type":"monitor","index":2,"all":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"monitors"})", "missing field `list`"},
      {R"({"type":"monitors","list":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"monitors","list":[{"index":0,"name":"D","width":1}]})", "missing field `height`"},
      {R"({"type":"screen","width":-1,"height":1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"capture-status","ready":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"cursor"})", "missing field `visible`"},
      {R"({"type":"cursor","visible":true,"hotX":null})", "invalid type: null, expected f64"},
      {R"({"type":"gamepad","slot":256,"state":"ready"})", "invalid value: integer `256`, expected u8"},
      {R"({"type":"gamepad","slot":0})", "missing field `state`"},
      {R"({"type":"input-ack","sentAt":1,"queueMs":0})", "missing field `injectMs`"},
      {R"({"type":"clipboard","text":1})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"host-mute","on":"true"})", "invalid type: string \"true\", expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.input), c.expect) << c.input;
  EXPECT_EQ(error_of(ControlMessage::from_json_bytes("{\"type\":\"ping\",\"sentAt\":1}\n{}")),
            "trailing characters at line 2 column 1");
}

TEST(ControlMessage, ArrayFormLengths) {
  // An array holding only the tag, for each kind (too many elements: EveryKindReadsBack).
  struct Row {
    std::string_view kind;
    std::string_view name;
    // Counts the fields without the tag, as the error texts do.
    std::size_t fields;
    // The index of the first field that an array may not end before. It is 0 for most kinds.
    // `gamepad` and `quality` begin with an optional field that may be missing, so the reader
    // passes it and fails at field 1, reporting length 1 although the array holds nothing but the
    // tag.
    std::size_t first_required;  // n of the too-short error
  };
  // Two kinds have no row because their tag alone is a valid array: `video-keyframe` has no
  // fields, and every field of `viewer-stats` has a default. A new field, or a change of the first
  // field between required and optional, must be carried over to its row.
  const Row rows[] = {
      {"capture-status", "CaptureStatus", 1, 0}, {"stream-config", "StreamConfig", 12, 0},
      {"display-layout", "DisplayLayout", 4, 0}, {"display-layout-result", "DisplayLayoutResult", 4, 0},
      {"input-ack", "InputAck", 3, 0},           {"host-video", "HostVideo", 9, 0},
      {"video-transport", "VideoTransport", 1, 0}, {"video-codec", "VideoCodec", 1, 0},
      {"video-feedback", "VideoFeedback", 2, 0}, {"host-mute", "HostMute", 1, 0},
      {"viewer-away", "ViewerAway", 1, 0},       {"host-locked", "HostLocked", 1, 0},
      {"pointer", "Pointer", 2, 0},              {"pointer-follow", "PointerFollow", 1, 0},
      {"gamepad", "Gamepad", 4, 1},              {"cursor", "Cursor", 6, 0},
      {"quality", "Quality", 4, 1},              {"monitor", "Monitor", 2, 0},
      {"monitors", "Monitors", 1, 0},            {"clipboard", "Clipboard", 1, 0},
      {"screen", "Screen", 2, 0},                {"ping", "Ping", 1, 0},
      {"pong", "Pong", 1, 0},
  };
  for (const auto& r : rows) {
    std::string only_tag = "[\"" + std::string(r.kind) + "\"]";
    // For `ping` this builds "invalid length 0, expected struct variant ControlMessage::Ping with
    // 1 element", with the singular for one field.
    std::string expect = "invalid length " + std::to_string(r.first_required) +
                         ", expected struct variant ControlMessage::" + std::string(r.name) + " with " +
                         std::to_string(r.fields) + (r.fields == 1 ? " element" : " elements");
    EXPECT_EQ(read_error(only_tag), expect);
  }
  // Too many elements and too few give different wordings: an excess names only the count, a
  // shortage also names the kind. Lengths leave out the tag, so ["ping",1,2] has length 2. The
  // fields of `display-layout-result` may be null but must all be present in an array, while the
  // object form fills them in when they are missing. An empty array has no tag and fails like an
  // object without `type`.
  const Case fixed[] = {
      {R"(["video-keyframe",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["ping",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["screen",1,2,3])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["display-layout-result",4])",
       "invalid length 1, expected struct variant ControlMessage::DisplayLayoutResult with 4 elements"},
      {R"(["display-layout-result",4,null,null])",
       "invalid length 3, expected struct variant ControlMessage::DisplayLayoutResult with 4 elements"},
      {R"(["display-layout",7])", "invalid length 1, expected struct variant ControlMessage::DisplayLayout with 4 elements"},
      {R"(["gamepad",0])", "invalid length 1, expected struct variant ControlMessage::Gamepad with 4 elements"},
      {R"(["input-ack",1,2])", "invalid length 2, expected struct variant ControlMessage::InputAck with 3 elements"},
      {R"(["viewer-stats",0,0,0,0,0,0,null,null,null,"",1])", "invalid length 11, expected 10 elements in sequence"},
      {R"([])", "missing field `type`"},
  };
  for (const auto& c : fixed) EXPECT_EQ(read_error(c.input), c.expect) << c.input;
  EXPECT_EQ(compact(read(R"(["viewer-stats"])")), compact(ControlMessage::ViewerStats{}));
}

TEST(ControlMessage, NonFiniteDoublesAreWrittenAsNullAndDropped) {
  // Each message has NaN or an infinity in a double that is not optional. JSON has no such
  // numbers, so they are written as null, and the reader then refuses null for a plain double.
  const ControlMessage messages[] = {
      ControlMessage::Pointer{kNaN, 0.5},
      ControlMessage::InputAck{1, std::numeric_limits<double>::infinity(), 0},
      ControlMessage::Cursor{true, std::nullopt, kNaN, 0, 16, 16},
      ControlMessage::Ping{kNaN},
      ControlMessage::HostVideo{-std::numeric_limits<double>::infinity(), {}, {}, {}, {}, {}, {}, {}, {}},
  };
  for (const auto& m : messages) {
    std::string text = compact(m);
    EXPECT_NE(text.find(":null"), std::string::npos) << text;
    // The whole message is refused, not just the one field. This holds even for the cursor's
    // `hotX`, which has a default, because the default applies only when the member is missing.
    EXPECT_FALSE(ControlMessage::from_json_bytes(text).has_value()) << text;
  }
  // Only the bad number turns into null; the other coordinate is written as usual.
  EXPECT_EQ(compact(ControlMessage::Pointer{kNaN, 0.5}), R"({"type":"pointer","x":null,"y":0.5})");
  // In an optional double, null reads back as none.
  auto stats = read(compact(ControlMessage::ViewerStats{1, 2, 0, 0, 0, 0, kNaN, 3, std::nullopt, "d"}));
  // The NaN is lost without an error here, so a sender's bad measurement looks the same as one
  // that was never made.
  EXPECT_FALSE(std::get<ControlMessage::ViewerStats>(stats).jitter_buffer_ms.has_value());
}

TEST(ControlMessage, EveryKindReadsBack) {
  // The values follow the declaration order of the twelve fields: `controllers` is false and
  // `host_mute` is none, so the read must keep a false value apart from an absent one.
  ControlMessage::StreamConfig config{8000, true, true, true, 1, true, false, 1, true, false, std::nullopt, "e"};
  // Holds at least one message of each of the 25 kinds; a new kind needs an entry here to be
  // covered. Several values sit at limits: 4294967295 and 18446744073709551615 are the largest u32
  // and u64, 0.1 + 0.2 needs 17 significant digits to read back equal, 1e21 is a very large
  // double, and the clipboard text has a quote, a backslash, a tab and a control character to
  // escape. NaN is kept out, since it would never compare equal.
  const ControlMessage messages[] = {
      ControlMessage::CaptureStatus{true},
      config,
      ControlMessage::DisplayLayout{4294967295u, DisplayLayoutMode::Restore, 1, 2},
      ControlMessage::DisplayLayoutResult{9, 1920, 1080, std::nullopt},
      ControlMessage::DisplayLayoutResult{9, std::nullopt, std::nullopt, "Desktop layout matching is not available"},
      ControlMessage::InputAck{123456.25, 0.5, 1e-3},
      ControlMessage::HostVideo{33.3, 1, 2, 3, "VideoToolbox H.265", "rtp", 10, 5500, std::nullopt},
      ControlMessage::VideoTransport{"datachannel"},
      ControlMessage::VideoKeyframe{},
      ControlMessage::VideoCodec{"auto"},
      ControlMessage::VideoFeedback{0.1, 4294967295u},
      ControlMessage::HostMute{true},
      ControlMessage::ViewerAway{false},
      ControlMessage::HostLocked{true},
      ControlMessage::ViewerStats{5, 59.94, 18446744073709551615ull, 1, 2, 0.25, 12, std::nullopt, 0, "h265"},
      ControlMessage::Pointer{0.001, 0.999},
      ControlMessage::PointerFollow{true},
      ControlMessage::Gamepad{3, "ready", 2, std::nullopt},
      ControlMessage::Cursor{true, "iVBORw0KGgo=", 4, 4, 16, 16},
      ControlMessage::Quality{std::nullopt, 60, 8000, "rtt 180 ms"},
      ControlMessage::Monitor{1, true},
      ControlMessage::Monitors{{MonitorInfo{0, "Display 1", 2880, 1800, 0, 0, 2.0, true},
                               MonitorInfo{1, "Display 2", 1920, 1080, -1920, 0, 1.0, false}}},
      ControlMessage::Clipboard{"\u00e9\t\"/\\\x01"},
      ControlMessage::Screen{3840, 2160},
      ControlMessage::Ping{0.1 + 0.2},
      ControlMessage::Pong{1e21},
  };
  for (const auto& m : messages) {
    std::string text = compact(m);
    // Compared as messages and not as text, so a field that is written but read wrongly cannot go
    // unnoticed.
    EXPECT_EQ(read(text), m) << text;
    // Both programs may build the JSON-value form too; it reads back the same.
    EXPECT_EQ(read(print_value(to_value(m))), m) << text;
    // The array form with every field reads back; one element more fails.
    std::string array = array_form(m);
    EXPECT_EQ(read(array), m) << array;
    // Taken from the declared shape, as in array_form(), so the expected length follows the kind
    // when fields are added.
    std::size_t fields = std::visit([](const auto& k) { return shape_of<std::remove_cvref_t<decltype(k)>>().size; },
                                    static_cast<const ControlMessage::variant&>(m));
    // Inserted before the closing bracket, which makes the array one element too long. For
    // `video-keyframe`, ["video-keyframe"] becomes ["video-keyframe",0], and the error must read
    // "invalid length 1, expected 0 elements in sequence".
    array.insert(array.size() - 1, ",0");
    EXPECT_EQ(read_error(array), "invalid length " + std::to_string(fields + 1) + ", expected " +
                                     std::to_string(fields) + (fields == 1 ? " element in sequence" : " elements in sequence"))
        << array;
  }
}

}  // namespace
}  // namespace qs::protocol
