// The shell's session status and statistics, the window geometry with the
// host's layout match, and the toolbar's reveal and pull-tab, driven by
// transcripts on the virtual clock and by tables of cases.
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>

#include "tests/support/case_name.h"
#include "tests/support/shell_transcript.h"
#include "viewer/media/decode_output.h"
#include "viewer/media/gamepads.h"
#include "viewer/session/smoothness.h"
#include "viewer/shell/overlay.h"
#include "viewer/shell/shell.h"
#include "viewer/shell/view_transform.h"

namespace qs::viewer::shell {
namespace {

using test::ShellTranscript;
using test::TranscriptOptions;

struct FeatureCase {
  std::string name;
  TranscriptOptions options;
  std::string script;
  std::string golden;
};
std::string describe(const FeatureCase& c) { return c.name; }

TranscriptOptions with(std::string_view settings, bool full_posts = false) {
  TranscriptOptions o;
  o.settings = protocol::JsonValue::parse(settings);
  o.full_posts = full_posts;
  return o;
}

TranscriptOptions stalled(double days, std::string_view settings = "{}") {
  TranscriptOptions o = with(settings);
  o.h265_stalled_at = static_cast<std::uint64_t>(1'700'000'000'000.0 - days * 86'400'000.0);
  return o;
}

TranscriptOptions on_linux(bool full_posts = true) {
  TranscriptOptions o;
  o.platform = "linux";
  o.full_posts = full_posts;
  return o;
}

std::vector<FeatureCase> feature_cases();

class Features : public ::testing::TestWithParam<FeatureCase> {};

TEST_P(Features, MatchesGolden) {
  const FeatureCase& c = GetParam();
  smoothness::minute().reset();
  decode_output::reset_timing();
  ShellTranscript t(c.options);
  const std::string got = t.run(c.script);
  if (std::getenv("QS_PRINT_TRANSCRIPTS")) std::cout << "=== " << c.name << "\n" << got;
  EXPECT_EQ(got, c.golden);
}

INSTANTIATE_TEST_SUITE_P(Goldens, Features, ::testing::ValuesIn(feature_cases()), test::DescribedName{});

#include "shell_features.inc"

}  // namespace
}  // namespace qs::viewer::shell

namespace qs::viewer::shell {
namespace {

constexpr std::string_view kHandleLayout =
    R"(page {"type":"layout","layout":{"revealZone":{"x":0,"y":0,"width":100,"height":10},)"
    R"("handle":{"x":600,"y":HANDLE_Y,"width":80,"height":12},"reducedMotion":true}})";

// The last tab placement a script showed, as the recording window wrote it.
std::string last_handle(ShellTranscript& t, const std::string& script) {
  const std::string out = t.run(script);
  const auto at = out.rfind("window handle ");
  if (at == std::string::npos) return "";
  return out.substr(at, out.find('\n', at) - at);
}

std::string ready_with_handle(double handle_y = 0) {
  std::string layout(kHandleLayout);
  layout.replace(layout.find("HANDLE_Y"), 8, test::fmt_num(handle_y));
  return "page {\"type\":\"ready\",\"v\":1}\nflush\n" + layout + "\n";
}

struct DotCase {
  std::string name;
  std::string script;  // after the page is ready and the tab shown
  int status;
};
std::string describe(const DotCase& c) { return c.name; }

class TabDot : public ::testing::TestWithParam<DotCase> {};

TEST_P(TabDot, FollowsTheSessionAndItsFigures) {
  const DotCase& c = GetParam();
  ShellTranscript t;
  const std::string line = last_handle(t, ready_with_handle() + c.script + "update_handle\n");
  EXPECT_NE(line.find(" status " + std::to_string(c.status) + " "), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TabDot,
    ::testing::ValuesIn(std::vector<DotCase>{
        {"connected, round trip 121 ms", "state connected\nstats {\"rtt\":121}\n", 3},
        {"connected, loss 5.1 percent", "state connected\nstats {\"rtt\":10,\"loss\":0.051}\n", 3},
        {"connected, round trip 60 ms, loss 0.5 percent", "state connected\nstats {\"rtt\":60,\"loss\":0.005}\n", 2},
        {"connected, loss 1.1 percent", "state connected\nstats {\"rtt\":10,\"loss\":0.011}\n", 2},
        {"connected, round trip 50 ms, loss 1 percent", "state connected\nstats {\"rtt\":50,\"loss\":0.01}\n", 1},
        {"connected, no loss figure", "state connected\nstats {\"rtt\":50}\n", 1},
        {"reconnecting whatever the figures", "state connected\nstats {\"rtt\":1}\nstate reconnecting\n", 3},
        {"connected without figures yet", "state connected\n", 0},
        {"connected, figures without a round trip", "state connected\nstats {\"loss\":0.5}\n", 0},
        {"closed", "state connected\nstats {\"rtt\":300}\nstate closed\n", 0},
    }),
    test::DescribedName{});

struct LookCase {
  std::string name;
  std::string settings;
  std::string script;    // after the page is ready and the tab shown
  std::string expected;  // a piece of the last placement
};
std::string describe(const LookCase& c) { return c.name; }

class TabLook : public ::testing::TestWithParam<LookCase> {};

TEST_P(TabLook, ComesFromTheSettingsAndTheScreen) {
  const LookCase& c = GetParam();
  TranscriptOptions o;
  o.settings = protocol::JsonValue::parse(c.settings);
  ShellTranscript t(o);
  const std::string line = last_handle(t, ready_with_handle() + c.script);
  EXPECT_NE(line.find(c.expected), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TabLook,
    ::testing::ValuesIn(std::vector<LookCase>{
        {"jade", R"({"accent":"jade"})", "", "accent 75,219,160 "},
        {"mono", R"({"accent":"mono"})", "", "accent 235,235,235 "},
        {"aurora", R"({"accent":"aurora"})", "", "accent 80,217,239 "},
        {"ember", R"({"accent":"ember"})", "", "accent 254,168,59 "},
        {"another letter case", R"({"accent":"Jade"})", "", "accent 150,139,255 "},
        {"no accent", "{}", "", "accent 150,139,255 "},
        // Dwelling with reduced motion: the tab is fully out at once, 8
        // points wider, moved left by 8 × the dock offset.
        {"dock offset 1", R"({"dockOffset":1})", "pointer 5 5\n", "[592,0,88,16]"},
        {"dock offset 0", R"({"dockOffset":0})", "pointer 5 5\n", "[600,0,88,16]"},
        {"dock offset 0.25", R"({"dockOffset":0.25})", "pointer 5 5\n", "[598,0,88,16]"},
        {"dock offset 2 acts as 1", R"({"dockOffset":2})", "pointer 5 5\n", "[592,0,88,16]"},
        {"dock offset -1 acts as 0", R"({"dockOffset":-1})", "pointer 5 5\n", "[600,0,88,16]"},
        {"no screen yet: scale 2", "{}", "", " scale 2 "},
        {"the screen's scale", "{}", "window windowed 1440 900 1.5 60\nupdate_handle\n", " scale 1.5 "},
    }),
    test::DescribedName{});

TEST(TabPlacement, ACentreAtHalfTheWindowHangsFromTheBottom) {
  ShellTranscript above, half;
  EXPECT_NE(last_handle(above, ready_with_handle(353.9)).find(" top"), std::string::npos);
  // 354 + 12 / 2 = 360, half of the 720-point window.
  const std::string line = last_handle(half, ready_with_handle(354));
  EXPECT_NE(line.find(" bottom"), std::string::npos) << line;
  // Dwelling, a bottom tab grows upwards by 4 points.
  EXPECT_NE(last_handle(half, "pointer 5 5\n").find(",350,88,16]"), std::string::npos);
}

}  // namespace
}  // namespace qs::viewer::shell
