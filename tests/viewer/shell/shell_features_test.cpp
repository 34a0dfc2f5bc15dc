// The shell's session status and statistics, the window geometry with the
// host's layout match, and the toolbar's reveal and pull-tab, driven by
// transcripts on the virtual clock and by tables of cases.
#include <cmath>
#include <cstdlib>
#include <limits>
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

// The options build a fresh transcript, the script is run on it, and the golden must equal the
// whole output, so one extra or missing line fails the case.
struct FeatureCase {
  std::string name;
  TranscriptOptions options;
  std::string script;
  std::string golden;
};
std::string describe(const FeatureCase& c) { return c.name; }

// Settings come as JSON text and replace the option's settings whole. Everything else keeps the
// defaults of TranscriptOptions.
TranscriptOptions with(std::string_view settings, bool full_posts = false) {
  TranscriptOptions o;
  o.settings = protocol::JsonValue::parse(settings);
  o.full_posts = full_posts;
  return o;
}

// The stall time is counted back from 1'700'000'000'000 ms, at 86'400'000 ms a day. One day gives
// 1'699'913'600'000, and fractions of a day work too, because the sum is done in doubles, which
// hold whole numbers of this size exactly.
TranscriptOptions stalled(double days, std::string_view settings = "{}") {
  TranscriptOptions o = with(settings);
  o.h265_stalled_at = static_cast<std::uint64_t>(1'700'000'000'000.0 - days * 86'400'000.0);
  return o;
}

// Full posts are on by default here but off in with(), so a golden made with one helper does not
// carry over to the other without setting the flag.
TranscriptOptions on_linux(bool full_posts = true) {
  TranscriptOptions o;
  o.platform = "linux";
  o.full_posts = full_posts;
  return o;
}

// Declared ahead because the instantiation below names it before the .inc file is included. Being
// in an unnamed namespace, it must be defined within this same translation unit.
std::vector<FeatureCase> feature_cases();

class Features : public ::testing::TestWithParam<FeatureCase> {};

TEST_P(Features, MatchesGolden) {
  const FeatureCase& c = GetParam();
  // The smoothness record and the decode timing live outside the transcript and outlast it.
  // Without both resets, the figures of one case would leak into the statistics of the next and
  // the result would depend on test order.
  smoothness::minute().reset();
  decode_output::reset_timing();
  ShellTranscript t(c.options);
  const std::string got = t.run(c.script);
  // Prints the output before comparing it, so passing cases are shown as well. The variable only
  // has to exist; its value is not read.
  if (std::getenv("QS_PRINT_TRANSCRIPTS")) std::cout << "=== " << c.name << "\n" << got;
  EXPECT_EQ(got, c.golden);
}

INSTANTIATE_TEST_SUITE_P(Goldens, Features, ::testing::ValuesIn(feature_cases()), test::DescribedName{});

#include "shell_features.inc"

}  // namespace
}  // namespace qs::viewer::shell

namespace qs::viewer::shell {
namespace {

// HANDLE_Y is a placeholder, so this is not valid JSON until ready_with_handle() fills it in. The
// reveal zone covers the top left 100 × 10 points, which is why "pointer 5 5" counts as dwelling.
// Reduced motion lets the scripts see the final placement without advancing the clock.
constexpr std::string_view kHandleLayout =
    R"(page {"type":"layout","layout":{"revealZone":{"x":0,"y":0,"width":100,"height":10},)"
    R"("handle":{"x":600,"y":HANDLE_Y,"width":80,"height":12},"reducedMotion":true}})";

// The last tab placement a script showed, as the recording window wrote it.
std::string last_handle(ShellTranscript& t, const std::string& script) {
  // A script may place the tab several times, so the search runs from the end. The result is one
  // line without its newline, or an empty string when no placement was written, which then fails
  // the callers' searches for a piece of it.
  const std::string out = t.run(script);
  const auto at = out.rfind("window handle ");
  if (at == std::string::npos) return "";
  return out.substr(at, out.find('\n', at) - at);
}

// The page must report ready before it sends its layout, so the script keeps that order. The 8 is
// the length of HANDLE_Y; if the placeholder were renamed in the layout alone, replace() would
// throw.
std::string ready_with_handle(double handle_y = 0) {
  std::string layout(kHandleLayout);
  layout.replace(layout.find("HANDLE_Y"), 8, test::fmt_num(handle_y));
  return "page {\"type\":\"ready\",\"v\":1}\nflush\n" + layout + "\n";
}

// The expected status is a number: 0 while there is nothing to judge, then 1 to 3 as the
// connection gets worse.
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
  // The closing update_handle asks for a placement after the last state or figures, so the line
  // read does not have to come from an earlier state.
  const std::string line = last_handle(t, ready_with_handle() + c.script + "update_handle\n");
  // The spaces on both sides make this match the whole number, so an expected 1 cannot be
  // satisfied by 10 or 31.
  EXPECT_NE(line.find(" status " + std::to_string(c.status) + " "), std::string::npos) << line;
}

// The worse of the two figures decides. The limits themselves still count as good: 50 ms with 1
// percent loss gives 1, while 1.1 percent gives 2 even at 10 ms. Loss is a fraction in the script,
// so 0.051 means 5.1 percent. Without a round trip the status stays 0, even at half the packets
// lost.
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

// The expected text is only a piece of the placement line, so each case checks one property and
// ignores the rest.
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
  // Unlike the dot test, nothing is appended here. A case whose change needs a new placement has
  // to ask for it in its own script, as the one for the screen's scale does.
  const std::string line = last_handle(t, ready_with_handle() + c.script);
  EXPECT_NE(line.find(c.expected), std::string::npos) << line;
}

// Accent names match by exact case, so "Jade" gets the same colour as no accent at all. In the
// dock cases the 80 × 12 tab grows to 88 × 16, and an offset of 0.25 moves it from 600 to 600 - 8
// × 0.25 = 598. Offsets are held between 0 and 1.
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

// The limit belongs to the lower half, so the two placements sit on either side of it.
TEST(TabPlacement, ACentreAtHalfTheWindowHangsFromTheBottom) {
  ShellTranscript above, half;
  // The centre is 353.9 + 6 = 359.9, just short of the middle, so the tab still hangs from the
  // top.
  EXPECT_NE(last_handle(above, ready_with_handle(353.9)).find(" top"), std::string::npos);
  // 354 + 12 / 2 = 360, half of the 720-point window.
  const std::string line = last_handle(half, ready_with_handle(354));
  EXPECT_NE(line.find(" bottom"), std::string::npos) << line;
  // Dwelling, a bottom tab grows upwards by 4 points.
  EXPECT_NE(last_handle(half, "pointer 5 5\n").find(",350,88,16]"), std::string::npos);
}

}  // namespace
}  // namespace qs::viewer::shell

namespace qs::viewer::shell {
namespace {

using ui::ViewTransform;

// The scaling mode is set before the sizes, and place() runs last because it works out the zoom
// from all of them. A missing native size is passed as a false flag with an empty size, so only
// the flag tells the two cases apart.
ViewTransform placed(ui::Scaling scaling, ui::ViewSize window, ui::ViewSize picture, double scale = 1.0,
                     std::optional<ui::ViewSize> native = std::nullopt) {
  ViewTransform v;
  v.scaling = scaling;
  v.resize(native.has_value(), native.value_or(ui::ViewSize{}), window, picture, scale);
  v.place();
  return v;
}

// Zoom is relative to the fitted picture. Fitted to 1024 points across, a 16:9 picture is 576
// high, so covering 768 takes 768 / 576 = 4/3, and the width becomes 1365.333. Half of the excess,
// (1365.333 - 1024) / 2 = 170.667, is how far it may pan each way. There is no excess in height,
// so vertical pan stays at 0.
TEST(ViewTransform, FillCoversTheWindowAndPansOnlyAcross) {
  ViewTransform v = placed(ui::Scaling::Fill, {1024, 768}, {1920, 1080});
  EXPECT_DOUBLE_EQ(v.zoom, 4.0 / 3.0);
  EXPECT_NEAR(v.shown().width, 1365.333, 1e-3);
  EXPECT_DOUBLE_EQ(v.shown().height, 768);
  EXPECT_EQ(v.pan, (ui::ViewPoint{0, 0}));
  v.gesture(1, 1000, 1000, 0, 0);
  EXPECT_NEAR(v.pan.x, 170.667, 1e-3);
  EXPECT_DOUBLE_EQ(v.pan.y, 0);
  v.gesture(1, -5000, -5000, 0, 0);
  EXPECT_NEAR(v.pan.x, -170.667, 1e-3);
  EXPECT_DOUBLE_EQ(v.pan.y, 0);
}

// Fitted, the picture takes 1280 × 720 points, which at scale 2 are 2560 × 1440 device pixels.
// That is already one to one, hence zoom 1.
TEST(ViewTransform, NativeShowsOnePicturePixelPerDevicePixel) {
  // A 2560 × 1440 picture in a 1280 × 800 window at scale 2.
  EXPECT_DOUBLE_EQ(placed(ui::Scaling::Native, {1280, 800}, {2560, 1440}, 2, ui::ViewSize{2560, 1440}).zoom, 1.0);
  // Without a known native size the picture's own size counts.
  EXPECT_DOUBLE_EQ(placed(ui::Scaling::Native, {1280, 800}, {1280, 720}, 1).zoom, 1.0);
  // Far too large a window for the picture: at most 5; far too small: at least 0.1.
  EXPECT_DOUBLE_EQ(placed(ui::Scaling::Native, {100, 100}, {3840, 2160}, 2).zoom, 5.0);
  // Unclamped, the case above would need 1920 / 100 = 19.2, and this one 16 / 8000 = 0.002.
  EXPECT_DOUBLE_EQ(placed(ui::Scaling::Native, {8000, 8000}, {16, 9}, 1).zoom, 0.1);
}

TEST(ViewTransform, GesturesKeepThePointUnderThePointer) {
  ViewTransform v = placed(ui::Scaling::Fit, {1280, 720}, {1920, 1080});
  v.gesture(2, 0, 0, 640, 360);
  EXPECT_DOUBLE_EQ(v.zoom, 2);
  EXPECT_EQ(v.pan, (ui::ViewPoint{0, 0}));
  EXPECT_TRUE(v.user_zoomed);
  // 100 points right of the centre: that picture point stays at 740.
  ViewTransform w = placed(ui::Scaling::Fit, {1280, 720}, {1920, 1080});
  // At zoom 2 the point 100 right of the centre would move to 200 right of it, so a pan of -100
  // brings it back under the pointer.
  w.gesture(2, 0, 0, 740, 360);
  EXPECT_DOUBLE_EQ(w.pan.x, -100);
  const ViewTransform before = w;
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  // A gesture with one unusable number is dropped whole. The calls with factor 2 matter most: a
  // valid factor must not be applied when the movement or the pointer position is not finite.
  for (double bad : {0.0, -1.0, nan, inf}) w.gesture(bad, 0, 0, 1, 1);
  for (double bad : {nan, inf}) w.gesture(2, bad, 0, 1, 1);
  w.gesture(2, 0, 0, std::nan(""), 1);
  EXPECT_EQ(w.zoom, before.zoom);
  EXPECT_EQ(w.pan, before.pan);
}

// The lower bound for a zoom chosen by the user is 1, the fitted picture. Only native placement
// may go below that, down to 0.1.
TEST(ViewTransform, SetZoomStaysWithinOneToFive) {
  ViewTransform v = placed(ui::Scaling::Fit, {1280, 720}, {1920, 1080});
  v.set_zoom(7);
  EXPECT_DOUBLE_EQ(v.zoom, 5);
  v.set_zoom(0.5);
  EXPECT_DOUBLE_EQ(v.zoom, 1);
  v.set_zoom(std::nan(""));
  EXPECT_DOUBLE_EQ(v.zoom, 1);
  // A user zoom survives placing again.
  v.set_zoom(3);
  v.place();
  EXPECT_DOUBLE_EQ(v.zoom, 3);
}

TEST(ViewTransform, BadSizesAndScalesFallBack) {
  ViewTransform v;
  // One bad side discards the whole pair: the window becomes 1 × 1 although 720 was usable, and
  // the picture 16 × 9 although 1080 was. A native size that is not a number counts as not known,
  // even with its flag set.
  v.resize(true, {std::nan(""), 5}, {std::nan(""), 720}, {0, 1080}, -2);
  EXPECT_EQ(v.window, (ui::ViewSize{1, 1}));
  EXPECT_EQ(v.picture, (ui::ViewSize{16, 9}));
  EXPECT_EQ(v.scale, 1.0);
  EXPECT_FALSE(v.native);
  EXPECT_TRUE(v.valid());
}

// Whatever numbers come, the transform stays usable.
TEST(ViewTransform, StaysValidUnderArbitraryInput) {
  // A fixed seed and a plain linear generator, not std::random, keep the numbers repeatable. The
  // shift drops the low bits, which repeat after short periods when the modulus is a power of two.
  std::uint64_t state = 42;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 11;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double specials[] = {0, -0.0, 1e-320, -1, 1e308, inf, -inf, std::nan(""), 0.5, 3, 1920, 1080};
  auto number = [&] {
    const auto r = next();
    if (r % 3 == 0) return specials[r % std::size(specials)];
    // Gives hundredths from -10000.00 to 10000.00. The conversion to double comes before the
    // subtraction, because the unsigned value would wrap below zero.
    return (static_cast<double>(next() % 2000001) - 1000000.0) / 100.0;
  };
  ViewTransform v;
  for (int i = 0; i < 20000; ++i) {
    switch (next() % 5) {
      case 0: v.resize(next() % 2, {number(), number()}, {number(), number()}, {number(), number()}, number()); break;
      case 1: v.gesture(number(), number(), number(), number(), number()); break;
      case 2: v.set_zoom(number()); break;
      // Clearing user_zoomed lets place() take the zoom from the new mode; otherwise an earlier
      // user zoom would be kept.
      case 3: v.scaling = static_cast<ui::Scaling>(next() % 3); v.user_zoomed = false; v.place(); break;
      default: v.place(); break;
    }
    // Checked after every step and fatal, so the message shows the first step that broke the
    // transform and not a later consequence.
    ASSERT_TRUE(v.valid()) << "step " << i << " zoom " << v.zoom << " pan " << v.pan.x << "," << v.pan.y;
  }
}

// A notice takes precedence over the statistics line, and the line is built even while the overlay
// is hidden. Figures are rounded to a tenth, so 12345 kbit/s reads 12.3 Mbit/s and 4.06 ms reads
// 4.1, and a missing figure shows as a dash. Once the encoder is known, it and the FEC share stand
// where the name was.
TEST(Overlay, NoticesWhileConnectingAndTheStatisticsLine) {
  ui::Overlay o;
  o.name = "Studio";
  o.status(Status::Connecting{});
  EXPECT_EQ(o.shown(), "Connecting to Studio…");
  o.status(Status::Reconnecting{});
  EXPECT_EQ(o.notice, "Connection lost – reconnecting…");
  o.status(Status::Connected{});
  EXPECT_FALSE(o.shown());
  VideoStats v;
  v.fps = 60;
  v.kbps = 12345;
  v.losses = 3;
  v.frames_dropped = 2;
  v.fec_recovered = 7;
  v.rtt_ms = 12.34;
  o.status(Status::Stats{v});
  EXPECT_EQ(o.line, "60 fps · 12.3 Mbit/s · RTT 12.3 ms · host – · Studio\nlost 3 · dropped frames 2 · repaired by FEC 7");
  o.visible = true;
  EXPECT_EQ(o.shown(), o.line);
  o.encoder = "VideoToolbox H.265";
  o.fec = 10;
  v.host_frame_age_ms = 4.06;
  v.rtt_ms.reset();
  o.status(Status::Stats{v});
  EXPECT_EQ(o.line,
            "60 fps · 12.3 Mbit/s · RTT – · host 4.1 ms · VideoToolbox H.265 · FEC 10 %\nlost 3 · dropped frames 2 · "
            "repaired by FEC 7");
  o.status(Status::Ended{"Host ended the session"});
  EXPECT_EQ(o.shown(), "Session ended: Host ended the session");
  // A path report after the end must not wipe the reason the user is reading.
  o.status(Status::Path{});
  EXPECT_EQ(o.shown(), "Session ended: Host ended the session");
}

// A minute of statistics on the virtual clock: the first call only starts
// the window; the report follows 60 s later with the minute's figures.
TEST(ViewerStats, OnceAMinuteWithPercentilesAndMeans) {
  TranscriptOptions o;
  o.platform = "linux";
  ShellTranscript t(o);
  // These switches are process-wide. While motion is even, an EXTRA_US of all ones is reported as
  // a null jitterBufferMs; with EVEN off, the same value gives 0.0 in the second minute.
  pacing::EVEN = true;
  pacing::EXTRA_US = ~std::uint64_t{0};
  // The first call supplies the baseline of the running drop counter: 17 at the end less 5 here
  // gives the 12 in the report.
  std::string script = "session on\nconnecting\nstats {\"dropped\":5,\"presented\":60,\"loss\":0.01,\"audio\":40}\n";
  t.run(script);
  // The 101 samples run downwards from 100.3 to 0.3, so the percentiles come out right only if
  // they are sorted first. Sorted, index 50 holds 50.3, index 95 holds 95.3 and index 99 holds
  // 99.3.
  smoothness::minute().with([](smoothness::Smoothness& r) {
    for (int i = 0; i <= 100; ++i) r.samples.push_back(100.3 - i);
    r.freezes = 2;
    r.freeze_ms = 250.5;
    r.stutters = 3;
    r.dropped = 4;
    r.receive_stutters = 5;
  });
  std::string minute;
  // Only 59 steps of a second, so the report is still one second away and must not appear yet.
  for (int i = 1; i < 60; ++i) minute += "advance 1000\nstats {\"dropped\":9,\"presented\":60,\"loss\":0.01,\"audio\":40.25}\n";
  const std::string quiet = t.run(minute);
  EXPECT_EQ(quiet.find("viewer-stats"), std::string::npos);
  const std::string out = t.run("advance 1000\nstats {\"dropped\":17,\"presented\":60,\"loss\":0.02,\"audio\":40.25,\"rtt\":33.5}\n");
  // The mean loss stays at 1.0 percent because a single 0.02 hardly moves it. The only round trip,
  // 33.5, is rounded to 34.0, and 250.5 ms of freezes to 251.
  const std::string expected =
      R"(session control {"type":"viewer-stats","seconds":60.0,"fps":60.0,"framesDropped":12,"freezes":2,)"
      R"("freezeMs":251,"lossPct":1.0,"jitterBufferMs":null,"rttMs":34.0,"audioConcealedPct":null,)"
      R"("decoder":"Software; audio buffer 40 ms; frame time p50 50.3 p95 95.3 p99 99.3 ms while moving, )"
      R"(3 shown late here, 4 skipped here, 5 gaps from the host"})";
  EXPECT_NE(out.find(expected), std::string::npos) << out;

  // The next minute: instant motion counts as no pacing delay, four samples
  // put the median at index round(1.5) = 2, and without a session nothing is sent.
  pacing::EVEN = false;
  // Only the samples are set. The zero counts in the second report therefore show that the first
  // one emptied the record. The upper percentiles land on the last index: round(0.95 × 3) = 3,
  // which is 40.
  smoothness::minute().with([](smoothness::Smoothness& r) { r.samples = {40, 10, 30, 20}; });
  std::string next;
  for (int i = 0; i < 60; ++i) next += "advance 1000\nstats {\"dropped\":17,\"fps\":30}\n";
  const std::string second = t.run(next);
  EXPECT_NE(second.find(R"("fps":30.0,"framesDropped":0,"freezes":0,"freezeMs":0,"lossPct":0.0,"jitterBufferMs":0.0,)"
                        R"("rttMs":null,"audioConcealedPct":null,"decoder":"Software; frame time p50 30.0 p95 40.0 )"
                        R"(p99 40.0 ms while moving, 0 shown late here, 0 skipped here, 0 gaps from the host"})"),
            std::string::npos)
      << second;
  // Puts the shared switch back to even motion, which also keeps the instant setting from reaching
  // later tests.
  pacing::EVEN = true;
  const std::string gone = t.run("session off\n" + next);
  EXPECT_EQ(gone.find("viewer-stats"), std::string::npos);
}

}  // namespace
}  // namespace qs::viewer::shell

namespace qs::viewer::shell {
namespace {

// The mean decode time since the last statistics, to a tenth of a
// millisecond; none when nothing was decoded, and never for pictures the
// display layer decodes itself.
TEST(PageStats, DecodeTimeIsTheMeanSinceTheLastCall) {
  TranscriptOptions o;
  o.platform = "linux";
  o.full_posts = true;
  ShellTranscript t(o);
  // The timing is process-wide but now reads a clock that belongs to this transcript. It has to be
  // detached again before the transcript is destroyed, as the last line does.
  decode_output::DECODE_TIMING.use_clock(&t.clock());
  decode_output::reset_timing();
  t.run("page {\"type\":\"ready\",\"v\":1}\nflush\n");
  // The second argument counts microseconds, so 4000 is a decode of 4 ms. The clock moves between
  // begin and complete, which makes the measured time exact.
  auto decode = [&](std::uint32_t id, int ms) {
    decode_output::begin(id);
    t.clock().advance(std::chrono::microseconds(ms));
    decode_output::complete(id);
  };
  decode(1, 4000);
  decode(2, 4250);
  std::string out = t.run("stats {}\nflush\n");
  // (4.0 + 4.25) / 2 = 4.125, shown as 4.1. Reading the figure also starts a new interval, so the
  // next call, with no decode in between, reports null.
  EXPECT_NE(out.find("\"decodeMs\":4.1,"), std::string::npos) << out;
  out = t.run("stats {}\nflush\n");
  EXPECT_NE(out.find("\"decodeMs\":null,"), std::string::npos) << out;
  decode(3, 3000);
  out = t.run("stats {\"decoder\":\"Display layer\"}\nflush\n");
  EXPECT_NE(out.find("\"decodeMs\":null,"), std::string::npos) << out;
  decode_output::DECODE_TIMING.use_clock(nullptr);
}

}  // namespace
}  // namespace qs::viewer::shell
