/*
 * Checks how loosely typed JSON settings become a complete, valid set, and how typed values are
 * read back from it. Viewer::parse() fills in defaults, converts old key names and keeps a limited
 * number of unknown keys; set() applies the same kind of checks to one key, and changed() compares
 * two sets. The later tests cover the typed readers and the small settings helpers that turn a
 * single value into a number or an allowed word. Comparisons go through same_json(), which tells 1
 * from 1.0, so expected values must be written in the right numeric kind.
 */
#include "viewer/app/viewer_settings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "protocol/json/wire.h"

namespace qs::viewer {
namespace {

// A text that does not parse marks the test as failed but does not stop it; the caller goes on
// with a default value.
JsonValue json(std::string_view text) {
  auto v = protocol::parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : JsonValue();
}

// Adds the type name so that a failure caused only by the numeric kind can be read from the
// message.
std::string shown(const JsonValue& v) { return protocol::print_value(v) + " (" + v.type_name() + ")"; }

// The full result for an empty input. The kinds matter: `fps` is an integer, while `volume` and
// `mouseSpeed` are floats. `monitor` is present with the value null, not left out.
constexpr std::string_view kDefaults = R"({
  "accent":"brand","altCmd":false,"autoFullscreen":false,"bandwidth":"auto","captureMouse":false,
  "clipboardSync":true,"codec":"auto","dockBehavior":"slide","dockEdge":"top","dockOffset":0.5,"fps":120,
  "immersive":false,"matchScreen":false,"matchWindow":false,"monitor":null,"motion":"even","mouseMode":"auto",
  "mouseSpeed":1.0,"muteHost":true,"muted":false,"overlayStyle":"detailed","overlayX":0.0,"overlayY":1.0,
  "priority":"smoothness","receiveFiles":"ask","remoteCursor":true,"resolution":"auto","scaling":"fit",
  "statsOverlay":false,"swapCtrlCmd":false,"touchControl":"trackpad","videoPath":"standard","volume":1.0,
  "zoomAllDisplays":false})";

TEST(ViewerParse, AnythingButAnObjectGivesTheWholeDefaultSet) {
  const JsonValue defaults = json(kDefaults);
  // Guards the table above: 34 is also the base count in the tests for extra keys, so a new
  // setting means changing the number in those places too.
  ASSERT_EQ(defaults.size(), 34u);
  // An empty object is in the list as well, since it must give the same set as text, a list, null
  // or a number.
  for (const char* input : {R"("text")", "[1, 2]", "null", "{}", "7"}) {
    const JsonValue got = Viewer::parse(json(input)).to_value();
    EXPECT_TRUE(same_json(got, defaults)) << input << " gave " << protocol::print_value(got);
  }
}

// One key of the result for one input object; the expected value's kind
// counts (120 is an unsigned integer, 1.0 a float).
struct KeyCase {
  std::string_view input;
  std::string_view key;
  // JSON text, not a bare word, so an expected string carries its own quotes: `"\"auto\""` stands
  // for the string and `null` for the null value.
  std::string_view expected;
};

class ViewerKeys : public ::testing::TestWithParam<KeyCase> {};

// Only the named key is compared. An input that affects two keys, such as `toolbarEdge`, therefore
// needs one case for each.
TEST_P(ViewerKeys, SettlesTheKey) {
  const KeyCase& c = GetParam();
  const Viewer v = Viewer::parse(json(c.input));
  const JsonValue* got = v.find(c.key);
  ASSERT_NE(got, nullptr) << c.input;
  const JsonValue want = json(c.expected);
  EXPECT_TRUE(same_json(*got, want)) << c.input << ": " << c.key << " is " << shown(*got) << ", want " << shown(want);
}

// Each key has its own tolerance. `resolution` takes a number as text, so "+1080" gives 1080, but
// `fps` and `bandwidth` do not. A float with a whole value becomes an integer: 60.0 gives 60.
// `volume` is held within 0 to 1, so 7 gives 1.0, while `mouseSpeed` falls back to 1.0 for an
// unlisted 1.25. `monitor` accepts 9007199254740991, which is 2^53 - 1, and turns 2^53 + 1 into
// null, since a double cannot hold each whole number beyond 2^53.
INSTANTIATE_TEST_SUITE_P(
    Table, ViewerKeys,
    ::testing::Values(
        KeyCase{R"({"fps":"60"})", "fps", "120"}, KeyCase{R"({"fps":60.0})", "fps", "60"},
        KeyCase{R"({"fps":25})", "fps", "120"}, KeyCase{R"({"fps":30})", "fps", "30"},
        KeyCase{R"({"resolution":"720"})", "resolution", "720"},
        KeyCase{R"({"resolution":"+1080"})", "resolution", "1080"},
        KeyCase{R"({"resolution":721})", "resolution", "\"auto\""},
        KeyCase{R"({"resolution":"Native"})", "resolution", "\"auto\""},
        KeyCase{R"({"resolution":"native"})", "resolution", "\"native\""},
        KeyCase{R"({"resolution":2160.0})", "resolution", "2160"},
        KeyCase{R"({"bandwidth":"20"})", "bandwidth", "\"auto\""},
        KeyCase{R"({"bandwidth":20.0})", "bandwidth", "20"},
        KeyCase{R"({"bandwidth":15})", "bandwidth", "\"auto\""},
        KeyCase{R"({"bandwidth":100})", "bandwidth", "100"},
        KeyCase{R"({"bandwidth":"auto"})", "bandwidth", "\"auto\""},
        KeyCase{R"({"monitor":-1})", "monitor", "null"}, KeyCase{R"({"monitor":2.5})", "monitor", "null"},
        KeyCase{R"({"monitor":"3"})", "monitor", "null"}, KeyCase{R"({"monitor":3})", "monitor", "3"},
        KeyCase{R"({"monitor":3.0})", "monitor", "3"}, KeyCase{R"({"monitor":"all"})", "monitor", "\"all\""},
        KeyCase{R"({"monitor":9007199254740991})", "monitor", "9007199254740991"},
        KeyCase{R"({"monitor":9007199254740993})", "monitor", "null"},
        KeyCase{R"({"mouseSpeed":1.25})", "mouseSpeed", "1.0"},
        KeyCase{R"({"mouseSpeed":2})", "mouseSpeed", "2.0"},
        KeyCase{R"({"mouseSpeed":0.75})", "mouseSpeed", "0.75"},
        KeyCase{R"({"volume":7})", "volume", "1.0"}, KeyCase{R"({"volume":-3})", "volume", "0.0"},
        KeyCase{R"({"volume":"0.5"})", "volume", "1.0"}, KeyCase{R"({"volume":0.25})", "volume", "0.25"},
        KeyCase{R"({"remoteCursor":"no"})", "remoteCursor", "true"},
        KeyCase{R"({"remoteCursor":false})", "remoteCursor", "false"},
        KeyCase{R"({"swapCtrlCmd":1})", "swapCtrlCmd", "false"},
        KeyCase{R"({"accent":"Jade"})", "accent", "\"brand\""}, KeyCase{R"({"accent":"jade"})", "accent", "\"jade\""},
        KeyCase{R"({"toolbarEdge":"bottom"})", "dockEdge", "\"bottom\""},
        KeyCase{R"({"toolbarEdge":"bottom"})", "overlayY", "0.0"},
        KeyCase{R"({"toolbarEdge":"bottom","overlayY":0.7})", "overlayY", "0.7"},
        KeyCase{R"({"toolbarEdge":"left","toolbarOffset":0.3})", "dockOffset", "0.0"},
        KeyCase{R"({"toolbarEdge":"left","toolbarOffset":0.3})", "dockEdge", "\"top\""},
        KeyCase{R"({"toolbarEdge":"right"})", "dockOffset", "1.0"},
        KeyCase{R"({"toolbarOffset":0.3})", "dockOffset", "0.3"},
        KeyCase{R"({"toolbarOffset":3})", "dockOffset", "1.0"},
        KeyCase{R"({"toolbarEdge":"right","toolbarOffset":0.3,"dockOffset":0.2})", "dockOffset", "0.2"},
        KeyCase{R"({"toolbarEdge":"bottom","dockEdge":"sideways"})", "dockEdge", "\"top\""},
        KeyCase{R"({"toolbarBehavior":"hidden"})", "dockBehavior", "\"hidden\""},
        KeyCase{R"({"toolbarBehavior":"hidden","dockBehavior":"visible"})", "dockBehavior", "\"visible\""},
        KeyCase{R"({"toolbarBehavior":"gone"})", "dockBehavior", "\"slide\""},
        KeyCase{R"({"overlayX":0.5})", "overlayX", "0.5"}, KeyCase{R"({"overlayX":-0.5})", "overlayX", "0.0"}));

// Old toolbar keys are converted, then dropped. As the table above shows, a left edge becomes the
// top edge with offset 0.0 and a right edge gives offset 1.0, both overriding an old offset of
// 0.3. A bottom edge also moves the overlay to `overlayY` 0.0 unless that key is given. A new key
// beats its old one even when invalid: `dockEdge` "sideways" gives the default "top", not the old
// "bottom".
TEST(ViewerParse, LegacyKeysNeverAppear) {
  const Viewer v = Viewer::parse(json(R"({"toolbarEdge":"bottom","toolbarOffset":0.3,"toolbarBehavior":"hidden"})"));
  EXPECT_EQ(v.find("toolbarEdge"), nullptr);
  EXPECT_EQ(v.find("toolbarOffset"), nullptr);
  EXPECT_EQ(v.find("toolbarBehavior"), nullptr);
  EXPECT_EQ(v.entries().size(), 34u);
}

// An unknown key survives if its name has at most 40 characters and its value is null, a flag, a
// number or a text of at most 100 characters. Lists and objects are dropped whatever they contain.
TEST(ViewerParse, ExtraKeysWithinTheLimits) {
  JsonValue in = JsonValue::object();
  in["textOf100"] = std::string(100, 'a');
  in["textOf101"] = std::string(101, 'a');
  in[std::string(40, 'k')] = 1;
  in[std::string(41, 'k')] = 1;
  in["list"] = JsonValue::array({1});
  in["object"] = JsonValue::object();
  in["nothing"] = nullptr;
  in["half"] = 0.5;
  in["flag"] = true;
  const Viewer v = Viewer::parse(in);
  EXPECT_NE(v.find("textOf100"), nullptr);
  EXPECT_EQ(v.find("textOf101"), nullptr);
  EXPECT_NE(v.find(std::string(40, 'k')), nullptr);
  EXPECT_EQ(v.find(std::string(41, 'k')), nullptr);
  EXPECT_EQ(v.find("list"), nullptr);
  EXPECT_EQ(v.find("object"), nullptr);
  ASSERT_NE(v.find("nothing"), nullptr);
  EXPECT_TRUE(v.find("nothing")->is_null());
  EXPECT_TRUE(same_json(*v.find("half"), json("0.5")));
  // The five kept are the 100-character text, the 40-character name, `nothing`, `half` and `flag`.
  EXPECT_EQ(v.entries().size(), 34u + 5u);
}

TEST(ViewerParse, KeepsTheFirst32ExtraKeysInKeyOrder) {
  JsonValue in = JsonValue::object();
  // The two-digit padding makes key order match number order; without it `extra10` would sort
  // before `extra2`. Of extra00 to extra39, the first 32 end at extra31.
  for (int i = 0; i < 40; ++i) in[fmt::format("extra{:02}", i)] = i;
  const Viewer v = Viewer::parse(in);
  EXPECT_EQ(v.entries().size(), 34u + 32u);
  EXPECT_NE(v.find("extra31"), nullptr);
  EXPECT_EQ(v.find("extra32"), nullptr);
  // Known keys never count against the limit, whatever their place in order.
  EXPECT_NE(v.find("zoomAllDisplays"), nullptr);
}

// Saved settings are parsed again when loaded, so the output must be a fixed point. The input
// mixes an old key, an unknown key and a number given as text, the parts that the first pass
// rewrites or has to carry over.
TEST(ViewerParse, ParsingTwiceChangesNothing) {
  JsonValue in = json(R"({"fps":60,"toolbarEdge":"bottom","later":"x","resolution":"720"})");
  const Viewer once = Viewer::parse(in);
  const Viewer twice = Viewer::parse(once.to_value());
  EXPECT_TRUE(once == twice);
  EXPECT_TRUE(once.changed(twice).empty());
}

TEST(ViewerSet, InvalidValuesResetAndNewKeysAreKept) {
  Viewer v = Viewer::parse(json("{}"));
  v.set("fps", 60u);
  EXPECT_TRUE(same_json(*v.find("fps"), json("60")));
  // 25 is not an allowed rate, so the key goes back to the default 120, not to the 60 set just
  // before.
  v.set("fps", 25u);
  EXPECT_TRUE(same_json(*v.find("fps"), json("120")));
  v.set("newSwitch", true);
  ASSERT_NE(v.find("newSwitch"), nullptr);
  EXPECT_TRUE(same_json(*v.find("newSwitch"), json("true")));
  // An unknown key follows the same value rules as in parse(), so a list is dropped without an
  // entry being made.
  v.set("tooBig", JsonValue::array());
  EXPECT_EQ(v.find("tooBig"), nullptr);
}

TEST(ViewerChanged, ListsDifferingKeysThenKeysOnlyTheOtherHas) {
  const Viewer a = Viewer::parse(json(R"({"fps":60})"));
  const Viewer b = Viewer::parse(json(R"({"fps":120})"));
  EXPECT_EQ(a.changed(b), std::vector<std::string>{"fps"});

  const Viewer c = Viewer::parse(json(R"({"fps":120,"zz":1})"));
  EXPECT_EQ(a.changed(c), (std::vector<std::string>{"fps", "zz"}));
  // Seen from this side `zz` is one of the set's own keys, missing from the other. A key present
  // on one side only counts as a difference in both directions.
  EXPECT_EQ(c.changed(a), (std::vector<std::string>{"fps", "zz"}));

  // 1 and 1.0 are different values.
  const Viewer one = Viewer::parse(json(R"({"extra":1})"));
  const Viewer one_float = Viewer::parse(json(R"({"extra":1.0})"));
  EXPECT_EQ(one.changed(one_float), std::vector<std::string>{"extra"});
}

TEST(ViewerReads, Resolution) {
  EXPECT_EQ(Viewer::parse(json(R"({"resolution":"native"})")).resolution(),
            (Resolution{Resolution::Kind::Native, 0}));
  EXPECT_EQ(Viewer::parse(json(R"({"resolution":720})")).resolution(),
            (Resolution{Resolution::Kind::Height, 720}));
  // A Viewer built without parse() is not filled with defaults. Here both forms agree, but the
  // frame rate and the overlay corner below show where they differ.
  EXPECT_EQ(Viewer().resolution(), Resolution{});
  EXPECT_EQ(Viewer::parse(json("{}")).resolution(), Resolution{});
}

// The frame-rate limit as it is read from a value (the settings layer
// itself keeps only 30, 60 and 120): any number held within the 32-bit
// range and cut to a whole one.
TEST(ViewerReads, FrameRateLimitCutsAnyNumber) {
  struct Case {
    const char* value;  // JSON
    std::uint32_t fps;
  };
  // Fractions are cut, not rounded, so 59.94 gives 59. Numbers outside the range stop at its ends:
  // -1 gives 0 and 1e12 gives 4294967295. Values that are not numbers give 0, even the text "60".
  const Case cases[] = {
      {"59.94", 59}, {"60", 60}, {"0.5", 0}, {"-1", 0}, {"-0.5", 0}, {"4294967295", 4294967295u},
      {"1e12", 4294967295u}, {"\"60\"", 0}, {"null", 0}, {"true", 0},
  };
  for (const auto& c : cases) {
    const JsonValue value = json(c.value);
    EXPECT_EQ(settings::frame_rate_limit(&value), c.fps) << c.value;
  }
  // A null pointer is what find() returns for an absent key, so a lookup can be passed on without
  // a check.
  EXPECT_EQ(settings::frame_rate_limit(nullptr), 0u);
}

TEST(ViewerReads, FpsAndMonitor) {
  EXPECT_EQ(Viewer::parse(json(R"({"fps":60})")).fps(), 60u);
  // Zero here, although parse() of an empty object would store 120: with no entry to read, the
  // limit falls to 0.
  EXPECT_EQ(Viewer().fps(), 0u);
  EXPECT_EQ(Viewer::parse(json(R"({"monitor":"all"})")).monitor(), (MonitorChoice{MonitorChoice::Kind::All, 0}));
  EXPECT_EQ(Viewer::parse(json(R"({"monitor":2})")).monitor(), (MonitorChoice{MonitorChoice::Kind::Index, 2}));
  EXPECT_EQ(Viewer::parse(json("{}")).monitor(), std::nullopt);
  // Kept by parse (below 2^53) but no display index.
  EXPECT_EQ(Viewer::parse(json(R"({"monitor":4294967296})")).monitor(), std::nullopt);
}

TEST(ViewerReads, OverlayCorner) {
  // The default position is x 0.0 and y 1.0, so y grows downwards and 1.0 is the bottom edge.
  EXPECT_EQ(Viewer::parse(json("{}")).overlay_corner(), OverlayPosition::BottomLeft);
  // The split lies at one half: x of exactly 0.5 already counts as right, while y of 0.49 is still
  // top.
  EXPECT_EQ(Viewer::parse(json(R"({"overlayX":0.5,"overlayY":0.49})")).overlay_corner(), OverlayPosition::TopRight);
  // Without stored entries the corner is top left, not the bottom left that the parsed defaults
  // give.
  EXPECT_EQ(Viewer().overlay_corner(), OverlayPosition::TopLeft);
}

struct WholeCase {
  std::string_view input;
  std::optional<std::uint32_t> expected;
};

class SettingsWhole : public ::testing::TestWithParam<WholeCase> {};

TEST_P(SettingsWhole, ReadsWholeNumbers) {
  const JsonValue v = json(GetParam().input);
  EXPECT_EQ(settings::whole(&v), GetParam().expected) << GetParam().input;
}

// Text may have one leading plus and leading zeros, but no minus, space or other character, and at
// least one digit is needed. Floats pass only when whole, and -0.0 counts as 0. The upper end is
// 4294967295; the next number gives no result instead of wrapping round to 0, both as a number and
// as text.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsWhole,
    ::testing::Values(WholeCase{"5", 5u}, WholeCase{"5.0", 5u}, WholeCase{"5.5", std::nullopt},
                      WholeCase{"-1", std::nullopt}, WholeCase{"-0.0", 0u}, WholeCase{R"("+5")", 5u},
                      WholeCase{R"("007")", 7u}, WholeCase{R"("")", std::nullopt}, WholeCase{R"("+")", std::nullopt},
                      WholeCase{R"("5a")", std::nullopt}, WholeCase{R"("-5")", std::nullopt},
                      WholeCase{R"(" 5")", std::nullopt}, WholeCase{"4294967295", 4294967295u},
                      WholeCase{"4294967296", std::nullopt}, WholeCase{R"("4294967296")", std::nullopt},
                      WholeCase{R"("99999999999999999999999")", std::nullopt}, WholeCase{"true", std::nullopt},
                      WholeCase{"null", std::nullopt}, WholeCase{"[5]", std::nullopt}));

TEST(SettingsWhole, NothingGivesNone) { EXPECT_EQ(settings::whole(nullptr), std::nullopt); }

// Matching is case-sensitive, so "Fill" gives the fallback "fit", just as an absent value does.
TEST(SettingsOneOf, MatchesExactly) {
  constexpr std::array<std::string_view, 2> allowed = {"fit", "fill"};
  const JsonValue fill = "fill";
  const JsonValue upper = "Fill";
  EXPECT_EQ(settings::one_of(&fill, allowed, "fit"), "fill");
  EXPECT_EQ(settings::one_of(&upper, allowed, "fit"), "fit");
  EXPECT_EQ(settings::one_of(nullptr, allowed, "fit"), "fit");
}

}  // namespace
}  // namespace qs::viewer
