// The viewer's command line and the --viewer-display value parser.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/case_name.h"
#include "viewer/app/cli.h"

namespace qs::viewer {
namespace {

// The parser must turn text into the four numbers. Width, height and refresh are whole numbers,
// while scale stays a double and keeps its fraction.
struct DisplayCase {
  const char* name;
  const char* text;
  std::uint32_t width, height;
  double scale;
  std::uint32_t refresh;
};

class ViewerDisplayTest : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(ViewerDisplayTest, Parses) {
  const auto& c = GetParam();
  auto d = parse_viewer_display(c.text);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->width, c.width);
  EXPECT_EQ(d->height, c.height);
  // NaN is not equal to itself, so a plain comparison would fail even when the parser returned the
  // right value.
  if (std::isnan(c.scale)) {
    EXPECT_TRUE(std::isnan(d->scale));
  } else {
    EXPECT_EQ(d->scale, c.scale);
  }
  EXPECT_EQ(d->refresh, c.refresh);
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Whole-number fields are cut toward zero and limited to the 32-bit range: 59.94 gives 59, -5
// gives 0, 1e10 gives 4294967295 and NaN gives 0. Scale has no such limits and may be negative or
// infinite, and 1e-400 underflows to 0. The separators x and @ are interchangeable, so
// 1470@956x2x60 reads like the usual form.
INSTANTIATE_TEST_SUITE_P(
    Table, ViewerDisplayTest,
    ::testing::Values(DisplayCase{"usual", "1470x956@2@60", 1470, 956, 2, 60},
                      DisplayCase{"separators in another order", "1470@956x2x60", 1470, 956, 2, 60},
                      DisplayCase{"fractions cut, scale kept", "1470.9x956@1.5@59.94", 1470, 956, 1.5, 59},
                      DisplayCase{"negative width gives 0", "-5x956@2@60", 0, 956, 2, 60},
                      DisplayCase{"huge width saturates", "1e10x956@2@60", 4294967295u, 956, 2, 60},
                      DisplayCase{"plus signs and exponents", "+1.47E3x9.56e+2@2e-0@6E1", 1470, 956, 2, 60},
                      DisplayCase{"inf and NaN in any case", "INFx-Infinity@nAn@NaN", 4294967295u, 0, kNaN, 0},
                      DisplayCase{"scale unbounded", "1x1@inf@1", 1, 1, kInf, 1},
                      DisplayCase{"point forms", "1.x.5@-2@.9", 1, 0, -2, 0},
                      DisplayCase{"overflowing exponent", "1e400x1@1e-400@1", 4294967295u, 1, 0, 1}),
    [](const auto& info) { return test::case_name(info.index, info.param.name); });

// The message is compared as a whole, because the command line shows it to the user after the name
// of the option.
struct BadCase {
  const char* name;
  const char* text;
  const char* message;
};

class ViewerDisplayRefusal : public ::testing::TestWithParam<BadCase> {};

TEST_P(ViewerDisplayRefusal, Refused) {
  auto d = parse_viewer_display(GetParam().text);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), GetParam().message);
}

// The number of pieces is checked before any number is read. So 0x10 splits at the x into 0 and 10
// and gets the format message, not a float error. 1470xx2@60 does have four pieces, but the second
// is empty and has its own message. White space is not trimmed.
INSTANTIATE_TEST_SUITE_P(
    Table, ViewerDisplayRefusal,
    ::testing::Values(BadCase{"three pieces", "1470x956@2", "expected WIDTHxHEIGHT@SCALE@HZ"},
                      BadCase{"five pieces", "1470x956@2@60@1", "expected WIDTHxHEIGHT@SCALE@HZ"},
                      BadCase{"empty text", "", "expected WIDTHxHEIGHT@SCALE@HZ"},
                      BadCase{"empty piece", "1470xx2@60", "cannot parse float from empty string"},
                      BadCase{"letters", "wide x956@2@60", "invalid float literal"},
                      BadCase{"hex float", "0x10", "expected WIDTHxHEIGHT@SCALE@HZ"},
                      BadCase{"lone point", "1x.@2@60", "invalid float literal"},
                      BadCase{"exponent without digits", "1e+x1@2@60", "invalid float literal"},
                      BadCase{"white space", " 1x1@2@60", "invalid float literal"},
                      BadCase{"double sign", "--1x1@2@60", "invalid float literal"}),
    [](const auto& info) { return test::case_name(info.index, info.param.name); });

// Takes the arguments without a program name. The result holds either the parsed options or an
// Exit with a status and a text, so a test has to check which one before reading it.
std::variant<Cli, cmdline::Exit> parse(std::vector<std::string> args) { return cli::parse(args); }

TEST(ViewerCli, Defaults) {
  auto r = parse({});
  ASSERT_TRUE(std::holds_alternative<Cli>(r));
  const Cli& c = std::get<Cli>(r);
  EXPECT_EQ(c.fps, 120u);
  EXPECT_EQ(c.height, 2160u);
  EXPECT_EQ(c.bitrate_kbps, 100000u);
  // An unset optional counts as false whatever type it holds, so one expression can show that none
  // of these options has a value by default.
  EXPECT_FALSE(c.link || c.headless || c.probe || c.dump || c.bind || c.viewer_display || c.selftest_decode);
  EXPECT_FALSE(c.link_stdin || c.home_grant_stdin);
}

// Uses values at the ends of the ranges: 0 for fps, the largest 32-bit number for height and the
// largest 64-bit number for headless. All are kept without clamping. The link is the one argument
// that has no option name.
TEST(ViewerCli, EveryOption) {
  auto r = parse({"--link-stdin", "--home-grant-stdin", "--fps", "0", "--height", "4294967295", "--bitrate-kbps",
                  "5", "--headless", "18446744073709551615", "--dump", "out.h264", "--probe", "3", "--bind",
                  "127.0.0.1:0", "--viewer-display", "1470x956@2@60", "--selftest-decode", "a.hevc",
                  "quillstone://connect?x=1"});
  // The text after << is evaluated only when the assertion fails, and then the variant does hold
  // an Exit, so the std::get is valid.
  ASSERT_TRUE(std::holds_alternative<Cli>(r)) << std::get<cmdline::Exit>(r).text;
  const Cli& c = std::get<Cli>(r);
  EXPECT_TRUE(c.link_stdin && c.home_grant_stdin);
  EXPECT_EQ(c.fps, 0u);
  EXPECT_EQ(c.height, 4294967295u);
  EXPECT_EQ(c.bitrate_kbps, 5u);
  // Comparing with a filled optional makes an unset value fail the check instead of being
  // dereferenced.
  EXPECT_EQ(c.headless, std::optional<std::uint64_t>(18446744073709551615ull));
  EXPECT_EQ(c.dump, std::optional<std::string>("out.h264"));
  EXPECT_EQ(c.probe, std::optional<std::uint64_t>(3));
  EXPECT_EQ(c.bind, std::optional<std::string>("127.0.0.1:0"));
  ASSERT_TRUE(c.viewer_display);
  EXPECT_EQ(c.viewer_display->width, 1470u);
  EXPECT_EQ(c.selftest_decode, std::optional<std::string>("a.hevc"));
  EXPECT_EQ(c.link, std::optional<std::string>("quillstone://connect?x=1"));
}

// The parser accepts the two options side by side, so code that runs after it has to cope with
// both being set.
TEST(ViewerCli, HeadlessAndProbeTogetherParse) {
  EXPECT_TRUE(std::holds_alternative<Cli>(parse({"--headless", "10", "--probe", "5"})));
}

// Only a part of the printed text is given in contains, so help and error output may grow without
// breaking a row.
struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* contains;
};

class ViewerCliExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ViewerCliExit, Exits) {
  auto r = parse(GetParam().args);
  ASSERT_TRUE(std::holds_alternative<cmdline::Exit>(r));
  const auto& e = std::get<cmdline::Exit>(r);
  EXPECT_EQ(e.status, GetParam().status);
  EXPECT_NE(e.text.find(GetParam().contains), std::string::npos) << e.text;
}

// Help and version leave with status 0, bad input with 2. 4294967296 is one more than fps can
// hold, and 1.5 is refused here although the display text cuts fractions. The bad display row
// shows the display parser's message placed behind the general one. A second plain argument is an
// error, since there is room for one link.
INSTANTIATE_TEST_SUITE_P(
    Table, ViewerCliExit,
    ::testing::Values(
        ExitCase{"help", {"--help"}, 0, "Quillstone native viewer: low-latency streaming for games."},
        ExitCase{"short help", {"-h"}, 0, "Usage: quillstone-client [OPTIONS] [LINK]"},
        ExitCase{"version", {"--version"}, 0, "quillstone-client 0.1.87\n"},
        ExitCase{"short version", {"-V"}, 0, "quillstone-client 0.1.87"},
        ExitCase{"unknown option", {"--bogus"}, 2, "unexpected argument '--bogus' found"},
        ExitCase{"negative fps", {"--fps", "-1"}, 2, "--fps"},
        ExitCase{"fractional fps", {"--fps", "1.5"}, 2, "invalid value '1.5' for '--fps <FPS>'"},
        ExitCase{"fps out of range", {"--fps", "4294967296"}, 2, "--fps"},
        ExitCase{"missing value", {"--headless"}, 2, "a value is required for '--headless <HEADLESS>'"},
        ExitCase{"bad display", {"--viewer-display", "1x2@3"}, 2,
                 "invalid value '1x2@3' for '--viewer-display <VIEWER_DISPLAY>': expected WIDTHxHEIGHT@SCALE@HZ"},
        ExitCase{"two links", {"a", "b"}, 2, "unexpected argument 'b'"}),
    [](const auto& info) { return test::case_name(info.index, info.param.name); });

}  // namespace
}  // namespace qs::viewer
