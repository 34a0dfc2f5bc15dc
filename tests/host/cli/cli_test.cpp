/*
 * Runs argument lists through the host agent's command-line parser and checks what comes back:
 * either a Cli holding the chosen command and its options, or an Exit with status, output stream
 * and text. Environment variables reach the parser through a lookup function, so these tests feed
 * it a small map or lambda and the machine's own settings don't interfere. The two parameterized
 * suites cover lines that end in the parser, while the single tests unwrap an accepted line with
 * parsed() and alternative<T>() and read its fields. The last two tests go past the parser, to the
 * choice of display and to a switch set through EnvGuard.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "host/cli/cli.h"
#include "protocol/monitor.h"
#include "tests/support/case_name.h"
#include "host/local/config.h"
#include "program/process.h"
#include "tests/support/env_guard.h"

namespace qs::host::cli {
namespace {

using Env = std::map<std::string, std::string>;

// The lambda captures the map by value, so the returned function owns its copy. That matters
// because parse() and parsed() are often called with a temporary or defaulted Env, and a reference
// would tie the function to the caller's object.
cmdline::EnvLookup lookup(const Env& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    // A missing name gives nullopt, while a name present in the map gives its string even when
    // that string has no characters. The parser can thus tell unset from set.
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// The program name is passed apart from the arguments, so args starts at the first real word, and
// the name given here is the one the expected usage lines begin with. With the default Env no
// variable is seen as set, which is why the expected help ends its --api line in
// "QUILLSTONE_API=]".
std::variant<Cli, cmdline::Exit> parse(std::vector<std::string> args, const Env& env = {}) {
  return parse_command_line(args, "quillstone-host", lookup(env));
}

// For lines that should be accepted. A refusal is recorded with ADD_FAILURE, which marks the test
// failed but doesn't return from it, and which, unlike the ASSERT macros, may be used in a
// function that returns a value. The caller then goes on with a default Cli, so further failures
// after "refused:" are usually just a consequence of it.
Cli parsed(std::vector<std::string> args, const Env& env = {}) {
  auto r = parse(args, env);
  if (auto* e = std::get_if<cmdline::Exit>(&r)) {
    ADD_FAILURE() << "refused: " << e->text;
    return {};
  }
  return std::get<Cli>(r);
}

// Takes the command of type T out of a parsed Cli. An absent command and a command of another type
// are reported with different messages, and both fall back to T{}, so T has to be default
// constructible. As in parsed(), the test carries on after the failure, now comparing default
// field values.
template <class T>
T alternative(const Cli& cli) {
  // The command is optional because a line without a subcommand is accepted, so it has to be
  // checked before its variant is looked at.
  if (!cli.command) {
    ADD_FAILURE() << "no command";
    return T{};
  }
  const T* v = std::get_if<T>(&cli.command->value);
  if (!v) {
    ADD_FAILURE() << "other alternative";
    return T{};
  }
  // Returns a copy because callers pass the temporary from parsed() straight in. A pointer or
  // reference into that Cli would dangle once the calling statement ends.
  return *v;
}

// The complete top-level help, compared character by character for --help, -h and help, so column
// widths and line ends count. The commands display-helper and controller-check are accepted by the
// parser but are absent from this list. Adding a visible command or changing a description means
// editing this text too, along with the row below that repeats that description in the
// subcommand's own help.
const char* kTopHelp =
    "Quillstone host agent\n"
    "\n"
    "Usage: quillstone-host [OPTIONS] [COMMAND]\n"
    "\n"
    "Commands:\n"
    "  setup      Pair if needed, enable autostart and start the agent in the background\n"
    "  pair       Claim this computer with the six-character code from the dashboard\n"
    "  link       Link this computer to your account by signing in in the browser\n"
    "  update     Check for and download signed desktop app updates\n"
    "  unlink     Remove this computer from your account, and the pairing here\n"
    "  run        Stay online and accept viewers\n"
    "  status     Show pairing state, config path and capture capabilities\n"
    "  settings   Save advanced stream limits without changing pairing. Takes effect on host "
    "restart\n"
    "  bench      Capture and encode locally for a few seconds and report the achieved frame "
    "rate\n"
    "  unpair     Forget the pairing on this computer only (the device stays listed in the "
    "dashboard until removed there; `unlink` removes it from the account too)\n"
    "  autostart  Start the agent automatically at login (launchd / Run key / systemd user unit)\n"
    "  help       Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "      --api <API>  Override the backend URL (default: https://api.quillstone.app, or the "
    "saved value) [env: QUILLSTONE_API=]\n"
    "  -h, --help       Print help\n"
    "  -V, --version    Print version\n";

// argv → standard output, standard error and exit status, for the command
// lines that end in the parser.
struct ExitCase {
  // The words after the program name, one element per word as a shell would have split them, so a
  // value with spaces stays in one element.
  std::vector<std::string> args;
  Env env;
  // In this table 0 goes with help or version text that was asked for, and 2 with refused lines
  // and with commands named without the nested command they need.
  int status;
  // Follows the status in these rows: text with status 0 goes to standard output and text with
  // status 2 to standard error, even when that text is help, as for a bare "link".
  bool to_stderr;
  std::string text;  // exact text, or a prefix when `prefix_only`
  // Kept last with a default so that rows comparing the exact text can leave it out of their
  // braces. Rows that set it check only the opening description and leave the rest of the help
  // unchecked.
  bool prefix_only = false;
};

std::string describe(const ExitCase& c) {
  std::string out = "status " + std::to_string(c.status) + ":";
  for (const auto& a : c.args) out += " " + a;
  for (const auto& [k, v] : c.env) out += " " + k + "=" + v;
  return out;
}
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ExitCase. Without it a failing row would be shown as a dump of the object's bytes.
void PrintTo(const ExitCase& c, std::ostream* os) { *os << describe(c); }

class ExitTable : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitTable, PrintsAndExits) {
  const ExitCase& c = GetParam();
  // The result needs a name of its own because e below points into it.
  auto r = parse(c.args, c.env);
  const auto* e = std::get_if<cmdline::Exit>(&r);
  // ASSERT rather than EXPECT, since the lines below dereference e. An accepted command line ends
  // the test here.
  ASSERT_NE(e, nullptr) << "parsed, but should have ended";
  EXPECT_EQ(e->status, c.status);
  EXPECT_EQ(e->to_stderr, c.to_stderr);
  if (c.prefix_only) {
    // substr cuts the real text to the length of the expected opening and copes with text that is
    // shorter, so too little output fails the comparison instead of throwing. The whole text is
    // added to the message because the comparison shows only the cut part.
    EXPECT_EQ(e->text.substr(0, c.text.size()), c.text) << e->text;
  } else {
    EXPECT_EQ(e->text, c.text);
  }
}

// Wraps a message in the frame shared by the parser's refusals: "error: ", the message, a blank
// line, the usage line, another blank line and the hint. The usage belongs to the command reached
// when parsing stopped: "frobnicate" is answered with the top-level usage, but "link start" with
// that of link, because link had already been recognized.
std::string error_text(const std::string& message, const std::string& usage) {
  return "error: " + message + "\n\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
}

// Options that must be given are spelled out after [OPTIONS], while --api and --match-display,
// which may be left out, are covered by [OPTIONS]. The help row and the error rows share this
// constant, so both forms of output must print the same usage.
const std::string kSettingsUsage =
    "quillstone-host settings [OPTIONS] --encoder <ENCODER> --fps <FPS> --bitrate <BITRATE>";

// Several rows sit just outside a limit: for settings, fps 0 is below 1..=120 and bitrate 499
// below 500..=200000, and for run, 4294967296 is one more than 32 bits can hold. The word after an
// option decides which error appears: "--fps -1" takes -1 as the value and refuses it as a number,
// while "--fps --background" counts as a missing value. Missing required arguments are listed
// together in the order of the help. An --api before the subcommand and one after it count as the
// same option given twice.
INSTANTIATE_TEST_SUITE_P(
    Cli, ExitTable,
    ::testing::Values(
        ExitCase{{"--help"}, {}, 0, false, kTopHelp},
        ExitCase{{"-h"}, {}, 0, false, kTopHelp},
        ExitCase{{"help"}, {}, 0, false, kTopHelp},
        ExitCase{{"--version"}, {}, 0, false, "quillstone-host 0.1.87-macos\n"},
        ExitCase{{"-V"}, {}, 0, false, "quillstone-host 0.1.87-macos\n"},
        ExitCase{{"status", "--version"},
                 {},
                 2,
                 true,
                 error_text("unexpected argument '--version' found",
                            "quillstone-host status [OPTIONS]")},
        ExitCase{{"status", "-V"},
                 {},
                 2,
                 true,
                 error_text("unexpected argument '-V' found", "quillstone-host status [OPTIONS]")},
        // Subcommands that need a nested one show their help on standard error.
        ExitCase{{"link"},
                 {},
                 2,
                 true,
                 "Link this computer to your account by signing in in the browser\n"
                 "\n"
                 "Usage: quillstone-host link [OPTIONS] <COMMAND>\n"
                 "\n"
                 "Commands:\n"
                 "  begin    Start linking: prints the page to open in the browser\n"
                 "  finish   Finish with the quillstone-host://link link the browser handed over, "
                 "read from standard input (never an argument: other programs can read those)\n"
                 "  confirm  Confirm the account in the launcher; the pending device id is read "
                 "from stdin\n"
                 "  cancel   Forget an attempt that was started and not finished\n"
                 "  help     Print this message or the help of the given subcommand(s)\n"
                 "\n"
                 "Options:\n"
                 "      --api <API>  Override the backend URL (default: "
                 "https://api.quillstone.app, or the saved value) [env: QUILLSTONE_API=]\n"
                 "  -h, --help       Print help\n"},
        ExitCase{{"update"}, {}, 2, true, "Check for and download signed desktop app updates\n",
                 true},
        ExitCase{{"autostart"}, {}, 2, true,
                 "Start the agent automatically at login (launchd / Run key / systemd user unit)\n",
                 true},
        ExitCase{{"link", "--help"}, {}, 0, false,
                 "Link this computer to your account by signing in in the browser\n", true},
        // The global option was added first: it leads the options of every command.
        ExitCase{{"help", "link", "begin"},
                       {{"QUILLSTONE_API", "https://x.test"}},
                       0,
                       false,
                       "Start linking: prints the page to open in the browser\n"
                       "\n"
                       "Usage: quillstone-host link begin [OPTIONS]\n"
                       "\n"
                       "Options:\n"
                       "      --api <API>    Override the backend URL (default: "
                       "https://api.quillstone.app, or the saved value) [env: "
                       "QUILLSTONE_API=https://x.test]\n"
                       "      --name <NAME>  The computer's name in the account (default: this "
                       "computer's name)\n"
                       "      --json\n"
                       "  -h, --help         Print help\n"},
        ExitCase{{"link", "help", "cancel"}, {}, 0, false,
                 "Forget an attempt that was started and not finished\n", true},
        // Hidden commands have help of their own when named.
        ExitCase{{"help", "display-helper"}, {}, 0, false,
                 "Internal: owns a session's virtual display (started by the host on macOS)\n",
                 true},
        ExitCase{{"controller-check", "--help"},
                 {},
                 0,
                 false,
                 "Plugs a virtual controller in and presses its buttons and sticks one after the "
                 "other: the Mac app's `--check-controllers` starts this and reads the controller\n"
                 "\n"
                 "Usage: quillstone-host controller-check [OPTIONS] [KIND]\n"
                 "\n"
                 "Arguments:\n"
                 "  [KIND]  \"xbox\" or \"ps\" [default: xbox]\n"
                 "\n"
                 "Options:\n"
                 "      --api <API>  Override the backend URL (default: "
                 "https://api.quillstone.app, or the saved value) [env: QUILLSTONE_API=]\n"
                 "  -h, --help       Print help\n"},
        ExitCase{{"settings", "--help"},
                 {},
                 0,
                 false,
                 "Save advanced stream limits without changing pairing. Takes effect on host "
                 "restart\n"
                 "\n"
                 "Usage: " +
                     kSettingsUsage +
                     "\n"
                     "\n"
                     "Options:\n"
                     "      --api <API>                      Override the backend URL (default: "
                     "https://api.quillstone.app, or the saved value) [env: QUILLSTONE_API=]\n"
                     "      --encoder <ENCODER>              [possible values: auto, hardware, "
                     "software]\n"
                     "      --fps <FPS>\n"
                     "      --bitrate <BITRATE>\n"
                     "      --match-display <MATCH_DISPLAY>  Give the desktop each viewer's "
                     "screen size (default on) [possible values: true, false]\n"
                     "  -h, --help                           Print help\n"},
        ExitCase{{"pair", "--help"},
                 {},
                 0,
                 false,
                 "Claim this computer with the six-character code from the dashboard\n"
                 "\n"
                 "Usage: quillstone-host pair [OPTIONS] <CODE>\n"
                 "\n"
                 "Arguments:\n"
                 "  <CODE>\n"
                 "\n"
                 "Options:\n"
                 "      --api <API>  Override the backend URL (default: "
                 "https://api.quillstone.app, or the saved value) [env: QUILLSTONE_API=]\n"
                 "      --run        Start streaming right after pairing\n"
                 "      --json       One line of JSON for the apps: {\"ok\":true,\u2026} or "
                 "{\"ok\":false,\"reason\":\u2026,\"error\":\u2026}\n"
                 "  -h, --help       Print help\n"},
        ExitCase{{"bench", "--help"},
                 {},
                 0,
                 false,
                 "Capture and encode locally for a few seconds and report the achieved frame rate\n"
                 "\n"
                 "Usage: quillstone-host bench [OPTIONS]\n"
                 "\n"
                 "Options:\n"
                 "      --api <API>                Override the backend URL (default: "
                 "https://api.quillstone.app, or the saved value) [env: QUILLSTONE_API=]\n"
                 "      --fps <FPS>                [default: 60]\n"
                 "      --max-height <MAX_HEIGHT>  [default: 1080]\n"
                 "      --bitrate <BITRATE>        [default: 20000]\n"
                 "      --seconds <SECONDS>        [default: 5]\n"
                 "      --monitor <MONITOR>        Display to capture: its number from `status` "
                 "(0 is the primary), or `all` for every display in one picture [default: 0]\n"
                 "      --steady                   Encode at the target frame rate even while the "
                 "desktop is still (encoder load)\n"
                 "      --png <PNG>                Save the last captured picture as a PNG, scaled "
                 "to at most 1600 px wide\n"
                 "      --hevc                     Encode H.265 where the hardware supports it, as "
                 "for a viewer that negotiated it\n"
                 "  -h, --help                     Print help\n"},
        // Ranges and decimal-only numbers.
        ExitCase{{"settings", "--encoder", "auto", "--fps", "0", "--bitrate", "20000"},
                 {},
                 2,
                 true,
                 error_text("invalid value '0' for '--fps <FPS>': 0 is not in 1..=120",
                            kSettingsUsage)},
        ExitCase{{"settings", "--encoder", "auto", "--fps", "60", "--bitrate", "499"},
                 {},
                 2,
                 true,
                 error_text("invalid value '499' for '--bitrate <BITRATE>': 499 is not in "
                            "500..=200000",
                            kSettingsUsage)},
        ExitCase{{"settings", "--encoder", "Auto", "--fps", "60", "--bitrate", "800"},
                 {},
                 2,
                 true,
                 error_text("invalid value 'Auto' for '--encoder <ENCODER>'\n  [possible values: "
                            "auto, hardware, software]",
                            kSettingsUsage)},
        ExitCase{{"settings", "--encoder", "auto", "--fps", "60"},
                 {},
                 2,
                 true,
                 error_text("the following required arguments were not provided:\n  --bitrate "
                            "<BITRATE>",
                            kSettingsUsage)},
        ExitCase{{"settings"},
                 {},
                 2,
                 true,
                 error_text("the following required arguments were not provided:\n  --encoder "
                            "<ENCODER>\n  --fps <FPS>\n  --bitrate <BITRATE>",
                            kSettingsUsage)},
        ExitCase{{"settings", "--encoder", "auto", "--fps", "60", "--bitrate", "800",
                  "--match-display", "yes"},
                 {},
                 2,
                 true,
                 error_text("invalid value 'yes' for '--match-display <MATCH_DISPLAY>'\n  "
                            "[possible values: true, false]",
                            kSettingsUsage)},
        ExitCase{{"run", "--fps", "0x10"},
                 {},
                 2,
                 true,
                 error_text("invalid value '0x10' for '--fps <FPS>': not a decimal whole number",
                            "quillstone-host run [OPTIONS]")},
        ExitCase{{"run", "--fps", "-1"},
                 {},
                 2,
                 true,
                 error_text("invalid value '-1' for '--fps <FPS>': not a decimal whole number",
                            "quillstone-host run [OPTIONS]")},
        ExitCase{{"run", "--fps=1.5"},
                 {},
                 2,
                 true,
                 error_text("invalid value '1.5' for '--fps <FPS>': not a decimal whole number",
                            "quillstone-host run [OPTIONS]")},
        ExitCase{{"run", "--bitrate", "4294967296"},
                 {},
                 2,
                 true,
                 error_text("invalid value '4294967296' for '--bitrate <BITRATE>': 4294967296 is "
                            "not in 0..=4294967295",
                            "quillstone-host run [OPTIONS]")},
        ExitCase{{"run", "--fps", ""},
                 {},
                 2,
                 true,
                 error_text("invalid value '' for '--fps <FPS>': a number is required",
                            "quillstone-host run [OPTIONS]")},
        ExitCase{{"run", "--fps"},
                 {},
                 2,
                 true,
                 error_text("a value is required for '--fps <FPS>' but none was supplied",
                            "quillstone-host run [OPTIONS]")},
        ExitCase{{"run", "--fps", "--background"},
                 {},
                 2,
                 true,
                 error_text("a value is required for '--fps <FPS>' but none was supplied",
                            "quillstone-host run [OPTIONS]")},
        ExitCase{{"run", "--fps", "5", "--fps", "6"},
                 {},
                 2,
                 true,
                 error_text("the argument '--fps <FPS>' cannot be used multiple times",
                            "quillstone-host run [OPTIONS]")},
        ExitCase{{"status", "--json=yes"},
                 {},
                 2,
                 true,
                 error_text("unexpected value 'yes' for '--json' found; no more were expected",
                            "quillstone-host status [OPTIONS]")},
        ExitCase{{"bench", "--png", ""},
                 {},
                 2,
                 true,
                 error_text("invalid value '' for '--png <PNG>': a path must not be empty",
                            "quillstone-host bench [OPTIONS]")},
        ExitCase{{"pair"},
                 {},
                 2,
                 true,
                 error_text("the following required arguments were not provided:\n  <CODE>",
                            "quillstone-host pair [OPTIONS] <CODE>")},
        ExitCase{{"pair", "A", "B"},
                 {},
                 2,
                 true,
                 error_text("unexpected argument 'B' found",
                            "quillstone-host pair [OPTIONS] <CODE>")},
        ExitCase{{"frobnicate"},
                 {},
                 2,
                 true,
                 error_text("unrecognized subcommand 'frobnicate'",
                            "quillstone-host [OPTIONS] [COMMAND]")},
        ExitCase{{"link", "start"},
                 {},
                 2,
                 true,
                 error_text("unrecognized subcommand 'start'",
                            "quillstone-host link [OPTIONS] <COMMAND>")},
        ExitCase{{"status", "--verbose"},
                 {},
                 2,
                 true,
                 error_text("unexpected argument '--verbose' found",
                            "quillstone-host status [OPTIONS]")},
        ExitCase{{"--api"},
                 {},
                 2,
                 true,
                 error_text("a value is required for '--api <API>' but none was supplied",
                            "quillstone-host [OPTIONS] [COMMAND]")},
        ExitCase{{"--api", "https://a.test", "status", "--api", "https://b.test"},
                 {},
                 2,
                 true,
                 error_text("the argument '--api <API>' cannot be used multiple times",
                            "quillstone-host status [OPTIONS]")},
        ExitCase{{"status", std::string("--api=\xff")},
                 {},
                 2,
                 true,
                 error_text("invalid UTF-8 was detected", "quillstone-host status [OPTIONS]")},
        ExitCase{{"status"},
                 {{"QUILLSTONE_API", "\xC3"}},
                 2,
                 true,
                 error_text("invalid UTF-8 was detected", "quillstone-host status [OPTIONS]")},
        ExitCase{{"help", "nothing"},
                 {},
                 2,
                 true,
                 error_text("unrecognized subcommand 'nothing'",
                            "quillstone-host [OPTIONS] [COMMAND]")}),
    test::DescribedName());

// A line without words is accepted rather than answered with help, leaving command empty for the
// caller to deal with. The environment is still read in that case, as the last check shows.
TEST(Cli, NoArgumentsMeansNoCommand) {
  Cli cli = parsed({});
  EXPECT_FALSE(cli.api);
  EXPECT_FALSE(cli.command);
  EXPECT_EQ(parsed({}, {{"QUILLSTONE_API", "http://127.0.0.1:9"}}).api, "http://127.0.0.1:9");
}

// The option may stand before the subcommand, after it or after a nested one, joined with "=" or
// as a separate word, with the same result. When option and variable are both given the option
// wins, and with neither api stays empty: the parser doesn't fill in the default address that its
// help mentions.
TEST(Cli, ApiBeforeAfterAndFromEnvironment) {
  // The second address is plain http, which is accepted because its host is loopback. Its port and
  // path must come through unchanged.
  const std::string x = "https://x.test", e = "http://127.0.0.1:8080/base";
  EXPECT_EQ(parsed({"status", "--api", x}).api, x);
  EXPECT_EQ(parsed({"--api", x, "status"}).api, x);
  EXPECT_EQ(parsed({"--api=" + x, "link", "begin"}).api, x);
  EXPECT_EQ(parsed({"link", "begin", "--api", x}).api, x);
  EXPECT_EQ(parsed({"status"}, {{"QUILLSTONE_API", e}}).api, e);
  EXPECT_EQ(parsed({"status", "--api", x}, {{"QUILLSTONE_API", e}}).api, x);
  EXPECT_FALSE(parsed({"status"}).api);
}

// The service address is checked as it is read, by the service client's rule:
// https, or plain http to a loopback address, and no control characters.
struct ApiRefusal {
  // Becomes the last part of the test's name, so it must be unique within the table and made of
  // letters, digits or underscores, as GoogleTest requires.
  std::string name;
  std::string value;
  // The opening of the explanation that follows "for '--api <API>': " in the error, written
  // without that lead-in.
  std::string reason;
};

// Prints the name instead of the value, because some values hold line breaks or terminal escape
// bytes that would garble the test output.
void PrintTo(const ApiRefusal& c, std::ostream* os) { *os << c.name; }

class ApiRefused : public ::testing::TestWithParam<ApiRefusal> {};

TEST_P(ApiRefused, OnTheCommandLineAndFromTheEnvironment) {
  const ApiRefusal& c = GetParam();
  // The settings command is given without its required --encoder, --fps and --bitrate, yet the
  // expected error is about the address. So the address has to be checked before missing arguments
  // are reported; moving that check later would fail here.
  auto from_option = parse_command_line({"settings", "--api", c.value}, "quillstone-host",
                                        [](const std::string&) { return std::nullopt; });
  // The same value now arrives through the variable alone, with a command that has no such option
  // on its line. The expected message still names --api, so both routes must share one check and
  // one wording. Capturing c by reference is fine because the lookup is used within this test.
  auto from_env = parse_command_line({"unpair"}, "quillstone-host",
                                     [&](const std::string& n) -> std::optional<std::string> {
                                       if (n == "QUILLSTONE_API") return c.value;
                                       return std::nullopt;
                                     });
  // Loops over pointers so the results aren't copied. Inside the loop the name parsed hides the
  // helper function of that name.
  for (auto* parsed : {&from_option, &from_env}) {
    const auto* exit = std::get_if<cmdline::Exit>(parsed);
    // Stops the test if the address was accepted, since the checks below read through exit.
    ASSERT_TRUE(exit) << "accepted " << c.value;
    EXPECT_EQ(exit->status, 2);
    EXPECT_TRUE(exit->to_stderr);
    // Searches for a fragment instead of comparing the whole text, because the two commands differ
    // in their usage lines and the message also repeats the refused value.
    EXPECT_NE(exit->text.find("for '--api <API>': " + c.reason), std::string::npos) << exit->text;
    // The refused value is shown with its control characters escaped.
    for (char ch : exit->text) {
      // Plain char is signed on many platforms, where a byte of 0x80 or above would be negative
      // and look like a control character. After the cast only bytes below 0x20 fail, for example
      // 0x1b from the TerminalEscape row. The line feed is exempt because the error layout itself
      // uses it.
      const auto u = static_cast<unsigned char>(ch);
      EXPECT_TRUE(u >= 0x20 || ch == '\n') << "raw control character in " << exit->text;
    }
  }
}

// The lambda names each case after its row, giving for example
// Cli/ApiRefused.OnTheCommandLineAndFromTheEnvironment/LineBreak, so a failure can be found and
// rerun without counting rows.
INSTANTIATE_TEST_SUITE_P(
    Cli, ApiRefused,
    ::testing::Values(ApiRefusal{"OtherScheme", "gopher://api.test/", "the address must use https"},
                      ApiRefusal{"PlainHttpElsewhere", "http://api.example.test",
                                 "plain http is allowed only to a loopback address; use https"},
                      ApiRefusal{"LineBreak", "https://api.test/\r\nX-Injected: 1",
                                 "the address is not a valid URL"},
                      ApiRefusal{"TerminalEscape", "https://api.test/\x1b]0;owned\x07",
                                 "the address is not a valid URL"},
                      ApiRefusal{"Empty", "", "the address is not a valid URL"},
                      ApiRefusal{"NotAnAddress", "X", "the address is not a valid URL"}),
    [](const ::testing::TestParamInfo<ApiRefusal>& info) { return info.param.name; });

// Being left out of the top-level help doesn't stop these commands from being parsed like others.
// The kind falls back to "xbox", matching the default that the controller-check help announces.
TEST(Cli, HiddenCommandsRun) {
  EXPECT_TRUE(std::holds_alternative<CliCommand::DisplayHelper>(parsed({"display-helper"}).command->value));
  EXPECT_EQ(alternative<CliCommand::ControllerCheck>(parsed({"controller-check"})).kind, "xbox");
  EXPECT_EQ(alternative<CliCommand::ControllerCheck>(parsed({"controller-check", "ps"})).kind, "ps");
}

// The code keeps its spaces, dash and letter case: the parser neither trims nor normalizes it, so
// code that uses it must not assume a tidy form.
TEST(Cli, PairKeepsTheCodeAsTyped) {
  auto p = alternative<CliCommand::Pair>(parsed({"pair", " ab-C1 ", "--json"}));
  EXPECT_EQ(p.code, " ab-C1 ");
  EXPECT_FALSE(p.run);
  EXPECT_TRUE(p.json);
  // After "--" the words are positional, which lets a code start with a dash instead of being
  // looked up as an option.
  EXPECT_EQ(alternative<CliCommand::Pair>(parsed({"pair", "--", "-x"})).code, "-x");
}

// An fps or bitrate that isn't given stays empty, which is different from a given 0. Unlike
// settings, run sets no narrower range than 32 bits, so "--fps 0" is accepted here and refused
// there.
TEST(Cli, RunOptions) {
  auto r = alternative<CliCommand::Run>(parsed({"run"}));
  EXPECT_FALSE(r.fps);
  EXPECT_FALSE(r.bitrate);
  EXPECT_FALSE(r.background);
  r = alternative<CliCommand::Run>(parsed({"run", "--background", "--fps", "30"}));
  EXPECT_EQ(r.fps, 30u);
  EXPECT_FALSE(r.bitrate);
  EXPECT_TRUE(r.background);
  EXPECT_EQ(alternative<CliCommand::Run>(parsed({"run", "--fps", "0"})).fps, 0u);
  // Numbers are read as decimal whatever their leading zeros: "010" is 10, not the 8 that an octal
  // reading would give. A leading plus sign is accepted as well.
  EXPECT_EQ(alternative<CliCommand::Run>(parsed({"run", "--fps", "010"})).fps, 10u);
  EXPECT_EQ(alternative<CliCommand::Run>(parsed({"run", "--fps=+7"})).fps, 7u);
  // The largest 32-bit value still passes; the next one up, 4294967296, is refused in the exit
  // table.
  EXPECT_EQ(alternative<CliCommand::Run>(parsed({"run", "--bitrate", "4294967295"})).bitrate,
            4294967295u);
}

TEST(Cli, Settings) {
  auto s = alternative<CliCommand::Settings>(
      parsed({"settings", "--encoder", "software", "--fps", "60", "--bitrate", "8000"}));
  EXPECT_EQ(s.encoder, host::local::EncoderPreference::Software);
  EXPECT_EQ(s.fps, 60u);
  EXPECT_EQ(s.bitrate, 8000u);
  // This asks whether the option is absent, not whether it is false. With match_display left out
  // the optional stays empty, so the caller can tell "not mentioned" from "switch it off".
  EXPECT_FALSE(s.match_display);
  // Uses the upper limits, 120 and 200000, to show that both ranges include their ends.
  s = alternative<CliCommand::Settings>(parsed({"settings", "--encoder", "hardware", "--fps",
                                                "120", "--bitrate", "200000", "--match-display",
                                                "false"}));
  EXPECT_EQ(s.encoder, host::local::EncoderPreference::Hardware);
  EXPECT_EQ(s.fps, 120u);
  EXPECT_EQ(s.bitrate, 200000u);
  // Comparing with false needs a value to be present: an empty optional isn't equal to false, so
  // this check would fail if the option had been dropped.
  EXPECT_EQ(s.match_display, false);
  // Uses the lower limits, fps 1 and bitrate 500, with the options in another order and joined by
  // "=". A refusal would be reported by parsed().
  s = alternative<CliCommand::Settings>(parsed(
      {"settings", "--match-display=true", "--bitrate=500", "--fps=1", "--encoder=auto"}));
  EXPECT_EQ(s.encoder, host::local::EncoderPreference::Auto);
  EXPECT_EQ(s.match_display, true);
}

// The first half repeats the defaults printed by the bench help, so a changed default has to be
// updated in both places. The second half shows that the parser takes the monitor as plain text
// and lets "two" through; turning it into a display, and refusing it, is left to
// display_selection. A PNG path may hold a byte such as 0xff, whereas the same byte in --api is
// refused as invalid UTF-8.
TEST(Cli, BenchDefaultsAndValues) {
  auto b = alternative<CliCommand::Bench>(parsed({"bench"}));
  EXPECT_EQ(b.fps, 60u);
  EXPECT_EQ(b.max_height, 1080u);
  EXPECT_EQ(b.bitrate, 20000u);
  EXPECT_EQ(b.seconds, 5u);
  EXPECT_EQ(b.monitor, "0");
  EXPECT_FALSE(b.png);
  EXPECT_FALSE(b.steady);
  EXPECT_FALSE(b.hevc);
  b = alternative<CliCommand::Bench>(parsed({"bench", "--seconds", "0", "--monitor", "two",
                                             "--png", "/tmp/x.png", "--steady", "--hevc"}));
  EXPECT_EQ(b.seconds, 0u);
  EXPECT_EQ(b.monitor, "two");
  EXPECT_EQ(b.png, "/tmp/x.png");
  EXPECT_TRUE(b.steady);
  EXPECT_TRUE(b.hevc);
  // The value is 2^64 - 1, the largest unsigned 64-bit number. It would not survive in a 32-bit
  // field like the other bench numbers, so the width of seconds matters here.
  EXPECT_EQ(alternative<CliCommand::Bench>(parsed({"bench", "--seconds", "18446744073709551615"}))
                .seconds,
            18446744073709551615ull);
  // A path may hold bytes that are not UTF-8.
  EXPECT_EQ(alternative<CliCommand::Bench>(parsed({"bench", "--png", "/tmp/\xff.png"})).png,
            "/tmp/\xff.png");
}

// Commands with a nested one are unwrapped in two steps: alternative<T>() gives the outer command,
// whose own command member then says which nested one was chosen. For link and update that member
// is a variant carrying options, for autostart a plain enumeration.
TEST(Cli, NestedCommands) {
  // The outer command is kept in a variable because b points into it; taking the pointer from a
  // temporary would leave it dangling on the next line.
  auto l = alternative<CliCommand::Link>(parsed({"link", "begin", "--name", "Studio", "--json"}));
  auto* b = std::get_if<CliCommand::LinkBegin>(&l.command);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->name, "Studio");
  EXPECT_TRUE(b->json);
  auto u = alternative<CliCommand::Update>(parsed({"update", "check"}));
  ASSERT_TRUE(std::holds_alternative<CliCommand::UpdateCheck>(u.command));
  EXPECT_FALSE(std::get<CliCommand::UpdateCheck>(u.command).json);
  auto a = alternative<CliCommand::Autostart>(parsed({"autostart", "disable"}));
  EXPECT_EQ(a.command, CliCommand::AutostartCommand::disable);
  // json() is asked on the outer command, yet it has to report the flag of the nested one: "link
  // finish --json" gives true. Commands parsed without the flag give false, so a caller can ask
  // without knowing which command it holds.
  EXPECT_TRUE(parsed({"link", "finish", "--json"}).command->json());
  EXPECT_FALSE(parsed({"link", "cancel"}).command->json());
  EXPECT_TRUE(parsed({"status", "--json"}).command->json());
  EXPECT_FALSE(parsed({"run"}).command->json());
}

// A pairing code is optional for setup, unlike pair, where leaving it out is an error. An empty
// code therefore means that none was given on the command line.
TEST(Cli, Setup) {
  auto s = alternative<CliCommand::Setup>(parsed({"setup"}));
  EXPECT_FALSE(s.code);
  EXPECT_FALSE(s.no_prompt);
  EXPECT_FALSE(s.force);
  s = alternative<CliCommand::Setup>(parsed({"setup", "--code", "ABC123", "--no-prompt", "--force"}));
  EXPECT_EQ(s.code, "ABC123");
  EXPECT_TRUE(s.no_prompt);
  EXPECT_TRUE(s.force);
}

// Letter case is ignored but nothing is trimmed, so "ALL" matches and "all " doesn't. Text that
// isn't "all" has to be a whole decimal number that fits 32 bits, with an optional plus sign.
TEST(Cli, IsAllAndDisplaySelection) {
  EXPECT_TRUE(is_all("all"));
  EXPECT_TRUE(is_all("ALL"));
  EXPECT_TRUE(is_all("aLl"));
  EXPECT_FALSE(is_all("all "));
  EXPECT_FALSE(is_all("al"));
  EXPECT_EQ(display_selection("ALL").value(), protocol::kAllDisplays);
  EXPECT_EQ(display_selection("all").value(), protocol::kAllDisplays);
  EXPECT_EQ(display_selection("2").value(), 2u);
  EXPECT_EQ(display_selection("+3").value(), 3u);
  // The largest 32-bit number and kAllDisplays are the same value, so typing 4294967295 selects
  // all displays and can't stand for a single one.
  EXPECT_EQ(display_selection("4294967295").value(), protocol::kAllDisplays);
  // Each of these fails for its own reason, among them a space on either side, one more than 32
  // bits can hold, a minus sign and a sign without digits. They share one message, which names the
  // option and what it takes instead of the specific mistake.
  for (const char* bad : {" 1", "1 ", "4294967296", "", "two", "-1", "+"}) {
    auto r = display_selection(bad);
    // Stops at the first accepted input, because error() may only be read from a result that
    // failed; the message tells which input it was.
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(), "--monitor takes a display number or all");
  }
}

TEST(Process, SyntheticSwitchCountsWhenSetToTheEmptyValue) {
  EnvGuard env;
  // Cleared explicitly first, since the shell or build machine running the tests may already have
  // the variable set, and the first check needs it absent.
  env.unset("QUILLSTONE_SYNTHETIC");
  EXPECT_FALSE(host::local::synthetic_capture_on());
  env.set("QUILLSTONE_SYNTHETIC", "");
  EXPECT_TRUE(host::local::synthetic_capture_on());
}

}  // namespace
}  // namespace qs::host::cli
