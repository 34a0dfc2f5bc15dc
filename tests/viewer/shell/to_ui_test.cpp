// Every message to the page against its exact text, each text also read
// back by an independent JSON parser.
#include "viewer/shell/to_ui.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/case_name.h"

namespace qs::viewer::bridge {
namespace {

// Pins the exact JSON text that messages to the page produce. A table pairs named messages with
// golden texts, and one parameterized test compares the text, parses it with nlohmann::json and
// compares the values again. A second test walks the same table and marks each message's variant
// index, so a new alternative without a row fails. The other tests cover what golden texts cannot
// show: numbers JSON has no form for, copies that share no state, and equality of the runtime
// state. The builder functions feed several of these tests, so a changed value there must be
// matched in the golden texts.
struct Case {
  std::string name;
  ToUi message;
  std::string golden;
};
std::string describe(const Case& c) { return c.name; }

// Leaves several fields at their defaults, and the golden text pins those too: state "idle",
// limits of 120 and 2160, no host platform, relay false. Changing a default in Init therefore
// breaks both init cases.
Init session_init() {
  Init i;
  i.platform = "macos";
  i.version = "0.1.87";
  i.device_name = "Studio";
  i.capabilities = Capabilities::desktop(true);
  i.settings = {{"fps", 60}};
  i.renderer = "AVSampleBufferDisplayLayer · VideoToolbox";
  return i;
}

// Stops before the closing brace so that both init cases can share it. One adds "}" and the other
// adds the "home" key first, which shows that an unset home is left out and not written as null.
// The adjacent literals join with no line break, so the expected text is a single line.
const std::string kInitHead =
    R"({"type":"init","v":1,"platform":"macos","appEdition":"direct","version":"0.1.87","deviceName":"Studio",)"
    R"("hostPlatform":null,"capabilities":{"displays":true,"quality":true,"audio":true,"clipboard":true,)"
    R"("files":true,"systemKeys":true,"remoteCursor":true,"swapCtrlCmd":true,"relativeMouse":true,)"
    R"("matchWindow":true,"videoCodec":true,"dropFiles":true,"view":true,"appUpdate":true,"isTouch":false},)"
    R"("limits":{"maxFps":120,"maxHeight":2160},"settings":{"fps":60},"state":"idle","reason":null,)"
    R"("detail":null,"fullscreen":false,"screen":null,"renderer":"AVSampleBufferDisplayLayer · VideoToolbox",)"
    R"("relay":false)";

// The computer leaves its online, last seen and locked values unset, which the golden text shows
// as false, null and false. The copy test also uses this message and relies on it holding exactly
// one computer.
ToUi home_init() {
  Init i = session_init();
  HomeView h;
  h.site = "https://quillstone.app";
  h.loaded = true;
  h.account = account::Account{"a@b.c"};
  account::Computer c;
  c.id = "9f1c";
  c.name = "Mac";
  c.platform = "macos";
  h.computers.push_back(c);
  h.refused = Refusal{"9f1c", "Not allowed", std::nullopt};
  i.home = h;
  return i;
}

// The round trip time is a parameter so that the same sample serves the golden row with 12.5 and
// the test that passes NaN and infinity. Optional measurements left unset here, such as jitter,
// appear as null in the golden text.
Stats sample_stats(double rtt) {
  Stats s;
  s.fps = 60;
  s.bitrate_kbps = 8000;
  s.rtt_ms = rtt;
  s.unmeasured = {"decodeMs"};
  s.width = 1920;
  s.height = 1080;
  s.codec = "H265";
  s.decoder = "Display layer";
  s.path = "relay";
  s.packets_lost = 3;
  s.packet_loss_pct = 0.5;
  s.target_bitrate_kbps = 9000;
  s.encoder = "hevc";
  s.fec_percent = 10;
  s.local_candidate = Candidate{"relay", "10.0.0.1", 3478, "udp"};
  return s;
}

// The messages are built by position, so reordering the fields of a message struct changes what a
// row means even where it still compiles.
std::vector<Case> cases() {
  Transfer t;
  t.available = true;
  t.status = "Ready";
  t.report = 2;
  // The inner quotes check escaping: the golden text must carry them as \" inside the JSON string.
  t.text = "hi \"there\"";
  TransferProgress p;
  p.id = 7;
  p.name = "a.txt";
  p.size = 10;
  p.bytes = 5;
  p.speed = 2.5;
  t.transfers.push_back(p);
  // push_back has already copied the first row, so reusing p changes the second one alone. Row 7
  // keeps the default state "active" and has no "error" key; row 8 has both the state "error" and
  // its text.
  p.id = 8;
  p.state = "error";
  p.error = "disk full";
  t.transfers.push_back(p);
  t.remote_files.push_back({"b.bin", 4, false});

  protocol::MonitorInfo m;
  m.index = 1;
  m.name = "Built-in";
  m.width = 3024;
  m.height = 1964;
  // Scales are written without a fraction when whole: 2.0 here becomes 2 in the golden text. The
  // touch and view rows differ, where a whole coordinate such as 1 becomes 1.0.
  m.scale = 2.0;
  m.primary = true;

  // Absent values follow two rules, and the rows pin which one applies. State, stats, window and
  // home write null, while the gamepad's slot, player and reason, a false log notice and a
  // transfer row's missing error leave the key out. Key order is part of each golden text as well.
  return {
      {"init session window", session_init(), kInitHead + "}"},
      {"init home window", home_init(),
       kInitHead +
           R"(,"home":{"site":"https://quillstone.app","loaded":true,"account":{"email":"a@b.c"},)"
           R"("computers":[{"id":"9f1c","name":"Mac","platform":"macos","online":false,"lastSeenAt":null,)"
           R"("locked":false}],"signingIn":false,"opening":null,"error":null,)"
           R"("refused":{"device":"9f1c","message":"Not allowed","reason":null}}})"},
      {"runtime", to_ui::Runtime{RuntimeState{true, "refused", "Allow it", true, std::nullopt, std::nullopt}},
       R"({"type":"runtime","status":{"captureReady":true,"keyboard":"refused","keyboardReason":"Allow it",)"
       R"("fullscreenAvailable":true,"fullscreenError":null,"audioError":null}})"},
      {"feedback", to_ui::Feedback{"capture", true}, R"({"type":"feedback","event":"capture","active":true})"},
      {"touch", to_ui::Touch{"start", 3, 1, 2.5, true},
       R"({"type":"touch","kind":"start","id":3,"x":1.0,"y":2.5,"primary":true})"},
      {"view", to_ui::View{ViewState{2, 10, -4.25, true, 1280, 720}},
       R"({"type":"view","view":{"zoom":2.0,"x":10.0,"y":-4.25,"panView":true,"width":1280.0,"height":720.0}})"},
      {"state without reason", to_ui::StateMsg{State::Connecting, std::nullopt, std::nullopt},
       R"({"type":"state","state":"connecting","reason":null,"detail":null})"},
      {"state failed", to_ui::StateMsg{State::Failed, Reason::HostBusy, "Host busy"},
       R"({"type":"state","state":"failed","reason":"host-busy","detail":"Host busy"})"},
      {"stats", to_ui::StatsMsg{sample_stats(12.5), 59, std::nullopt},
       R"({"type":"stats","stats":{"fps":60,"bitrateKbps":8000,"rttMs":12.5,"jitterMs":null,)"
       R"("jitterBufferMs":null,"decodeMs":null,"inputRttMs":null,"inputQueueMs":null,"inputInjectMs":null,)"
       R"("inputTimedOut":false,"unmeasured":["decodeMs"],"width":1920,"height":1080,"codec":"H265",)"
       R"("decoder":"Display layer","path":"relay","packetsLost":3,"packetLossPct":0.5,)"
       R"("targetBitrateKbps":9000,"hostFrameMs":null,"hostCaptureQueueMs":null,"hostEncodeMs":null,)"
       R"("hostSendQueueMs":null,"encoder":"hevc","fecPercent":10,"framesRepaired":null,"audioBufferMs":null,)"
       R"("localCandidate":{"type":"relay","address":"10.0.0.1","port":3478,"protocol":"udp"},)"
       R"("remoteCandidate":null},"presentedFps":59,"pacingMs":null})"},
      {"displays", to_ui::Displays{{m}},
       R"({"type":"displays","list":[{"index":1,"name":"Built-in","width":3024,"height":1964,"x":0,"y":0,)"
       R"("scale":2,"primary":true}]})"},
      {"stream", to_ui::StreamMsg{Stream{true, false, true, 20000, false, true, "matched", std::nullopt, false,
                                         "pro", false}},
       R"({"type":"stream","stream":{"localCursor":true,"adaptiveResolution":false,"allDisplays":true,)"
       R"("maxBitrateKbps":20000,"matchScreenApplied":false,"displayResize":true,"layoutStatus":"matched",)"
       R"("controllers":null,"hostMute":false,"edition":"pro","hostLocked":false}})"},
      {"settings", to_ui::Settings{{{"muted", true}, {"volume", 0.5}}},
       R"({"type":"settings","settings":{"muted":true,"volume":0.5}})"},
      {"window key order", to_ui::Window{false, std::nullopt},
       R"({"type":"window","fullscreen":false,"screen":null})"},
      {"window with screen", to_ui::Window{true, protocol::ViewerDisplay{1512, 982, 2.0, 120}},
       R"({"type":"window","fullscreen":true,"screen":{"width":1512,"height":982,"scale":2,"refresh":120}})"},
      {"audio", to_ui::Audio{true}, R"({"type":"audio","available":true})"},
      {"command last", to_ui::CommandMsg{Command::StreamPointerDown},
       R"({"type":"command","action":"stream-pointerdown"})"},
      {"command camel", to_ui::CommandMsg{Command::ReleaseMouse}, R"({"type":"command","action":"releaseMouse"})"},
      {"log without notice", to_ui::Log{"info", "Resolution: Auto", false},
       R"({"type":"log","level":"info","message":"Resolution: Auto"})"},
      {"log with notice", to_ui::Log{"error", "line\nbreak", true},
       R"({"type":"log","level":"error","message":"line\nbreak","notice":true})"},
      {"transfer", to_ui::TransferMsg{t},
       R"({"type":"transfer","transfer":{"available":true,"syncSupported":false,"busy":false,"fileActive":false,)"
       R"("status":"Ready","report":2,"clipboardRevision":0,"text":"hi \"there\"","image":null,"transfers":[)"
       R"({"id":7,"name":"a.txt","size":10,"bytes":5,"speed":2.5,"direction":"send","state":"active"},)"
       R"({"id":8,"name":"a.txt","size":10,"bytes":5,"speed":2.5,"direction":"send","state":"error",)"
       R"("error":"disk full"}],"remoteFiles":[{"name":"b.bin","size":4,"dir":false}],"reveal":false}})"},
      {"gamepad omissions", to_ui::Gamepad{std::nullopt, "connected", std::nullopt, std::nullopt},
       R"({"type":"gamepad","state":"connected"})"},
      {"gamepad full", to_ui::Gamepad{2, "refused", 1, "busy"},
       R"({"type":"gamepad","slot":2,"state":"refused","player":1,"reason":"busy"})"},
      {"gamepads", to_ui::Gamepads{2}, R"({"type":"gamepads","count":2})"},
      {"codec", to_ui::Codec{true}, R"({"type":"codec","h265Stalled":true})"},
      {"home", to_ui::Home{HomeView{}},
       R"({"type":"home","home":{"site":"","loaded":false,"account":null,"computers":[],"signingIn":false,)"
       R"("opening":null,"error":null,"refused":null}})"},
  };
}

class ToUiGolden : public ::testing::TestWithParam<Case> {};

TEST_P(ToUiGolden, WritesExactTextThatReadsBack) {
  const Case& c = GetParam();
  const std::string text = c.message.json();
  EXPECT_EQ(text, c.golden);
  // The last argument turns exceptions off, so bad JSON gives a discarded value and the next check
  // can print the text instead of the test ending in a throw.
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << text;
  // Must hold before at() is called, which throws on anything but an object.
  ASSERT_TRUE(parsed.is_object());
  EXPECT_EQ(parsed.at("type"), std::string(c.message.type()));
  // Compares values, where nlohmann::json ignores key order; the order is held by the string
  // comparison above. Parsing the golden text here also throws if a hand-written row is not valid
  // JSON.
  EXPECT_EQ(parsed, nlohmann::json::parse(c.golden));
}

INSTANTIATE_TEST_SUITE_P(AllTypes, ToUiGolden, ::testing::ValuesIn(cases()), test::DescribedName{});

TEST(ToUi, EveryTypeHasAGolden) {
  // One flag for each alternative of the variant. Several rows may set the same flag, as the two
  // init rows do.
  std::vector<bool> seen(std::variant_size_v<ToUi::variant>, false);
  for (const Case& c : cases()) seen[c.message.index()] = true;
  // EXPECT keeps the loop going, so one run lists every type that lacks a row.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "type index " << i;
}

TEST(ToUi, NonFiniteNumbersAreNull) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    // The bad number goes in twice, once inside the stats and once as the pacing beside them,
    // because the two are separate fields of the message.
    const std::string text = ToUi(to_ui::StatsMsg{sample_stats(bad), std::nullopt, bad}).json();
    // The search includes the key because the sample has other null fields, so finding a bare null
    // would prove nothing.
    EXPECT_NE(text.find(R"("rttMs":null)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("pacingMs":null)"), std::string::npos) << text;
  }
}

TEST(ToUi, CopiesAreDeepAndRuntimeEquality) {
  ToUi a = home_init();
  ToUi b = a;
  // Changes the copy through its nested home. If the two messages shared that data, the original's
  // list would now have size 0 instead of 1.
  std::get<Init>(b).home->computers.clear();
  EXPECT_EQ(std::get<Init>(a).home->computers.size(), 1u);
  RuntimeState r1, r2;
  EXPECT_EQ(r1, r2);
  // An error that is present but empty is not the same as no error, so the two states must compare
  // unequal.
  r2.audio_error = "";
  EXPECT_NE(r1, r2);
}

}  // namespace
}  // namespace qs::viewer::bridge
