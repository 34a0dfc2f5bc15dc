// quillstone-client as a process: arguments and standard input in; standard
// output, standard error (where this build's alert goes too), exit status
// and the log file out. Modes this build lacks fail with a clear error.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "tests/support/case_name.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_folder.h"

namespace qs {
namespace {

// Runs the real client program once or twice per test, each time with a temporary folder as HOME,
// and judges it from outside. A table of cases fixes arguments, input and environment, and one
// parameterized test checks exit status, output, alert and start line for each row. Since the log
// path changes with every run, expected texts carry {log}, which expand fills in just before the
// comparison. The separate tests after the table cover the log file itself: what it must not
// contain, its permissions, its absence and its rotation.
struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string input;
  int status;
  std::string out_starts;              // standard output begins with this
  std::vector<std::string> err_holds;  // standard error holds each of these ({log} is the log file's path)
  bool alert;                          // an alert ("Quillstone could not ...") reached standard error
  // Variables set or taken out beyond the run's own.
  std::map<std::string, std::optional<std::string>> env = {};
};

// Replaces the first {log} only; the 5 is the length of that mark. A text without it comes back
// unchanged, so every expected string can pass through here.
std::string expand(std::string text, const std::string& log) {
  const auto at = text.find("{log}");
  if (at != std::string::npos) text.replace(at, 5, log);
  return text;
}

class ClientProgram : public ::testing::TestWithParam<Case> {};

// The folder is new for each case, so the log read at the end can hold only this run's lines. An
// empty out_starts matches any output, which means standard output is not checked in those rows.
TEST_P(ClientProgram, Runs) {
  const Case& c = GetParam();
  TempFolder home;
  const std::string log = home.path("Library/Logs/Quillstone/client.log");
  // No display; the home window's lock and socket in the run's own folder.
  std::map<std::string, std::optional<std::string>> env{{"HOME", home.root()},
                                                        {"NO_COLOR", "1"},
                                                        {"QUILLSTONE_LOG", std::nullopt},
                                                        {"DISPLAY", std::nullopt},
                                                        {"XDG_DATA_HOME", std::nullopt},
                                                        {"XDG_RUNTIME_DIR", home.root()}};
  // The case's entries go in last and replace the defaults of the same name, as the row that
  // points XDG_DATA_HOME below /dev/null needs.
  for (const auto& [name, value] : c.env) env[name] = value;
  auto r = run_program(QS_CLIENT_PROGRAM, c.args, env, c.input);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out.rfind(c.out_starts, 0), 0u) << r.out;
  for (const auto& want : c.err_holds) EXPECT_NE(r.err.find(expand(want, log)), std::string::npos) << r.err;
  // Compared in both directions: a row with alert false fails if the alert text does appear, not
  // only when an expected one is absent.
  EXPECT_EQ(r.err.find("Quillstone could not") != std::string::npos, c.alert) << r.err;
  // Every run starts with its start line in the log.
  EXPECT_NE(read_file(log).find("INFO quillstone_client::logging: Quillstone viewer 0.1.87 (macos x86_64, direct "
                               "download) started, pid "),
            std::string::npos);
}

// Ends the rows that get as far as opening a window, since the test takes DISPLAY away. Seeing it
// therefore also shows that the arguments were accepted, as with --fps 0.
const std::string kNoDisplay =
    "Quillstone could not start: no display to open the window on (DISPLAY is not set)\n\nDetails are in {log}";
// Only the common beginning; a row appends the parser's own message, which must follow directly
// after the blank line.
const std::string kInvalid = "Quillstone could not start: the link or arguments are not valid.\n\n";

// Exit status 2 goes with arguments the parser refuses, 1 with a failure after parsing. Windowed
// failures raise the alert; headless, probe and self-test runs do not. Some rows also pin an order
// of precedence: without a folder for the lock the lock error appears although DISPLAY is unset
// too, so the lock is tried first. In "link stdin wins" the complaint is about a sign-in link,
// which came from standard input, and not about the connect link among the arguments.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientProgram,
    ::testing::Values(
        Case{"help", {"--help"}, "", 0, "Quillstone native viewer: low-latency streaming for games.", {}, false},
        Case{"version", {"--version"}, "", 0, "quillstone-client 0.1.87\n", {}, false},
        Case{"unknown option",
             {"--bogus"},
             "",
             2,
             "",
             {"error: unexpected argument '--bogus' found\n", kInvalid + "error: unexpected argument '--bogus' found\n\n"
                                                              "Details are in {log}"},
             true},
        Case{"fps 0 accepted", {"--fps", "0"}, "", 1, "", {kNoDisplay}, true},
        Case{"fps -1 refused", {"--fps", "-1"}, "", 2, "", {kInvalid + "error: "}, true},
        Case{"fps 1.5 refused",
             {"--fps", "1.5"},
             "",
             2,
             "",
             {kInvalid + "error: invalid value '1.5' for '--fps <FPS>': not a decimal whole number"},
             true},
        Case{"home window", {}, "", 1, "", {kNoDisplay}, true},
        // The lock's folder cannot be made under a file.
        Case{"home window without a place for its lock",
             {},
             "",
             1,
             "",
             {"Quillstone could not start: could not reserve the home window\n\nDetails are in {log}"},
             true,
             {{"XDG_DATA_HOME", "/dev/null/data"}}},
        Case{"headless without link",
             {"--headless", "5"},
             "",
             1,
             "",
             {"ERROR quillstone_client: could not start: pass a quillstone:// connect link",
              "Error: pass a quillstone:// connect link\n"},
             false},
        Case{"headless with a link",
             {"--headless", "5", "quillstone://connect?device=d&ticket=t"},
             "",
             1,
             "",
             {"Error: link is missing `session`\n"},
             false},
        Case{"link stdin wins",
             {"--link-stdin", "quillstone://connect?device=d"},
             "quillstone://signed-in?code=c\n",
             1,
             "",
             {"Quillstone could not finish signing in: the sign-in link has no valid `code`.\n",
              "Quillstone could not start: the sign-in link has no valid `code`\n\nDetails are in {log}"},
             true},
        // The probe wins over headless; standard input at its end ends the
        // session at once, and the report follows the 4 s warm-up.
        Case{"probe",
             {"--probe", "1", "--headless", "3", "--bind", "127.0.0.1:0"},
             "",
             0,
             "SIGNAL {\"type\":\"hello\"",
             {"probe session ended: Signaling closed\n"},
             false},
        Case{"self-test",
             {"--selftest-decode", "missing.h264"},
             "",
             1,
             "",
             {"Error: No such file or directory"},
             false},
        Case{"home grant with a 65-byte session id",
             {"--home-grant-stdin", "--headless", "1"},
             "quillstone://connect?device=d&session=" + std::string(65, 's') +
                 "&ticket=t&key=k&rt=https://rt.test/&anon=a\n",
             1,
             "",
             {"Error: session id too long\n"},
             false},
        Case{"home grant with a realtime address that is no URL",
             {"--home-grant-stdin", "--headless", "1"},
             "quillstone://connect?device=d&session=s&ticket=t&key=k&rt=no+url&anon=a\n",
             1,
             "",
             {"Error: invalid realtime URL: "},
             false},
        Case{"shorter than the sign-in prefix",
             {"--headless", "1", "quillstone://signed"},
             "",
             1,
             "",
             {"Error: not a Quillstone connect link\n"},
             false},
        Case{"bad viewer display",
             {"--viewer-display", "1x2"},
             "",
             2,
             "",
             {"error: invalid value '1x2' for '--viewer-display <VIEWER_DISPLAY>': expected WIDTHxHEIGHT@SCALE@HZ"},
             true}),
    [](const auto& info) { return test::case_name(info.index, info.param.name); });

// A link on standard input is a way to keep its ticket out of the argument list, so the ticket
// must not surface through the log or standard error either. The link has no session, so the run
// fails early with status 1 and its error path is covered too.
TEST(ClientProgramLog, StdinLinkNeverReachesTheStartLine) {
  TempFolder home;
  auto r = run_program(QS_CLIENT_PROGRAM, {"--link-stdin", "--headless", "1"}, {{"HOME", home.root()}},
                       "quillstone://connect?device=d&ticket=SECRET1\n");
  EXPECT_EQ(r.status, 1);
  const std::string log = read_file(home.path("Library/Logs/Quillstone/client.log"));
  // The closing bracket and line end are part of the match, so nothing may be listed after the two
  // options and their value.
  EXPECT_NE(log.find("arguments: [--link-stdin --headless 1]\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("SECRET1"), std::string::npos) << log;
  EXPECT_EQ(r.err.find("SECRET1"), std::string::npos) << r.err;
}

// Here the link is an argument and does get logged, with its values removed: the part before the
// question mark stays, followed by the number of values and their names. For
// device=d&ticket=SECRET2 that is 2 values, device and ticket.
TEST(ClientProgramLog, LinkArgumentIsRedactedInTheStartLine) {
  TempFolder home;
  auto r = run_program(QS_CLIENT_PROGRAM, {"--headless", "1", "quillstone://connect?device=d&ticket=SECRET2"},
                       {{"HOME", home.root()}});
  EXPECT_EQ(r.status, 1);
  const std::string log = read_file(home.path("Library/Logs/Quillstone/client.log"));
  EXPECT_NE(log.find("arguments: [--headless 1 quillstone://connect?<2 values redacted: device,ticket>]"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("SECRET2"), std::string::npos);
  EXPECT_EQ(r.err.find("SECRET2"), std::string::npos);
}

// Even --version creates the log, so the shortest run is enough. File and folder are checked
// apart: 0600 lets only the owner read and write the file, 0700 lets only the owner enter the
// folder.
TEST(ClientProgramLog, FileIsPrivate) {
  TempFolder home;
  (void)run_program(QS_CLIENT_PROGRAM, {"--version"}, {{"HOME", home.root()}});
  EXPECT_EQ(mode_of(home.path("Library/Logs/Quillstone/client.log")), 0600u);
  EXPECT_EQ(mode_of(home.path("Library/Logs/Quillstone")), 0700u);
}

// Losing the log must not stop the program from explaining itself: it warns on standard error,
// goes on, and fails for the usual reason, the unset DISPLAY.
TEST(ClientProgramLog, WithoutALogFileTheAlertSaysSo) {
  TempFolder home;
  // A file where the folder would be: no log file can be had.
  std::ofstream(home.path("Library")) << "";
  // No arguments means the home window, whose failure raises the alert this test needs.
  auto r = run_program(QS_CLIENT_PROGRAM, {},
                       {{"HOME", home.root()},
                        {"NO_COLOR", "1"},
                        {"DISPLAY", std::nullopt},
                        {"XDG_DATA_HOME", std::nullopt},
                        {"XDG_RUNTIME_DIR", home.root()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("WARN quillstone_client::logging: no log file: only stderr"), std::string::npos) << r.err;
  // The sentence about the log takes the place of "Details are in ...", so the alert never points
  // to a file that does not exist.
  EXPECT_NE(r.err.find("(DISPLAY is not set)\n\nNo log file could be written.\n"), std::string::npos) << r.err;
}

// The first run creates the folder and the file, because truncate can only resize a file that
// exists. The second run then finds a full log and has to move it aside before writing.
TEST(ClientProgramLog, FullFileIsRotatedAtStart) {
  TempFolder home;
  const std::string log = home.path("Library/Logs/Quillstone/client.log");
  (void)run_program(QS_CLIENT_PROGRAM, {"--version"}, {{"HOME", home.root()}});
  // Grows the file to 5 * 1024 * 1024 = 5,242,880 bytes without writing that much. A log of
  // exactly this size must already count as full.
  ASSERT_EQ(::truncate(log.c_str(), 5'242'880), 0);
  (void)run_program(QS_CLIENT_PROGRAM, {"--version"}, {{"HOME", home.root()}});
  struct stat st {};
  ASSERT_EQ(::stat(home.path("Library/Logs/Quillstone/client.1.log").c_str(), &st), 0);
  // The size is unchanged, so the second run's start line was not added to the old file before it
  // was renamed.
  EXPECT_EQ(st.st_size, 5'242'880);
  // The new log must have content of its own; an empty file would fail here.
  EXPECT_EQ(read_file(log).rfind("20", 0), 0u);
}

}  // namespace
}  // namespace qs
