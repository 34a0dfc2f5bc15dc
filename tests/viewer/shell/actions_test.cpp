// The page's actions that reach beyond the window, as transcripts: the home
// model's actions (ignored in a session window), the computer list, the
// reveal of a received file, the transfer actions without a session and the
// report counters; then the real file-manager and program launches against
// recording stand-ins on PATH.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "platform/window_shell.h"
#include "tests/support/case_name.h"
#include "tests/support/env_guard.h"
#include "tests/support/eventually.h"
#include "tests/support/shell_transcript.h"
#include "tests/support/stub_tools.h"
#include "tests/support/temp_folder.h"
#include "viewer/shell/shell.h"

namespace qs::viewer::shell {
namespace {

using test::ShellTranscript;
using test::TranscriptOptions;

std::string action(std::string_view json) { return R"(page {"type":"action","action":)" + std::string(json) + "}\n"; }

// Each action() ends in a newline, so this is five script lines that can be split again with
// getline.
const std::string kHomeActions = action(R"({"name":"signIn"})") + action(R"({"name":"cancelSignIn"})") +
                                 action(R"({"name":"signOut"})") + action(R"({"name":"refreshHome"})") +
                                 action(R"({"name":"connect","device":"0b7e2a6c-4c1f-4d8e-9a3b-2f6d1c0e5a71"})");

TEST(HomeActionsDispatch, AreIgnoredInASessionWindow) {
  ShellTranscript t;
  std::string expected;
  std::istringstream lines(kHomeActions);
  // The expected transcript is the echoes alone, so a single window, connection or log line from
  // any of the five actions fails the comparison.
  for (std::string line; std::getline(lines, line);) expected += "> " + line + "\n";
  EXPECT_EQ(t.run(kHomeActions), expected);
}

// The layout comes last because its region gives a focusUi that is still pending the chance to
// act. With focusStream in between, it must not.
TEST(PageActions, FocusStreamForgetsAWaitingFocusUi) {
  ShellTranscript t;
  const std::string got = t.run(action(R"({"name":"focusUi"})") + action(R"({"name":"focusStream"})") +
                                R"(page {"type":"layout","layout":{"regions":[{"x":0,"y":0,"width":200,"height":40}]}})");
  // The echoed script spells the action focusUi, so this text can only match a call on the window,
  // not the input.
  EXPECT_EQ(got.find("window focus_ui"), std::string::npos) << got;
  EXPECT_NE(got.find("window focus_stream"), std::string::npos) << got;
}

TEST(PageActions, TransferActionsWithoutASessionDoNothing) {
  ShellTranscript t;
  const std::string script = action(R"({"name":"pasteText","text":"x"})") + action(R"({"name":"receiveClipboard"})") +
                             action(R"({"name":"receiveAll"})") + action(R"({"name":"receiveFile","index":0})") +
                             action(R"({"name":"cancelTransfer","id":3})") + action(R"({"name":"showReceivedFile"})");
  // Echoes alone again: without a session none of the six actions may reach the window, the
  // connection or the log.
  std::string expected;
  std::istringstream lines(script);
  for (std::string line; std::getline(lines, line);) expected += "> " + line + "\n";
  EXPECT_EQ(t.run(script), expected);
  EXPECT_FALSE(t.shell().model().transfer.busy);
  // report_transfer raises this counter by one per call, so zero shows that no refusal was
  // reported to the page either.
  EXPECT_EQ(t.shell().model().transfer.report, 0u);
}

TEST(PageActions, ChooseFilesWithoutASessionOnlyAsksTheWindow) {
  ShellTranscript t;
  // The window has a file to hand back, so the silence after choose_files shows that a choice made
  // without a session leads to nothing.
  t.window().chosen = {"/tmp/a.txt"};
  EXPECT_EQ(t.run(action(R"({"name":"chooseFiles"})")),
            "> " + action(R"({"name":"chooseFiles"})") + "window choose_files\n");
}

// One outcome of opening the computer list. The golden text holds only the lines after the two
// echoed script lines.
struct BackCase {
  std::string name;
  // The message the port fails with; nullopt makes it succeed.
  std::optional<std::string> error;
  std::string golden;
};
std::string describe(const BackCase& c) { return c.name; }

class BackToComputers : public ::testing::TestWithParam<BackCase> {};

// Input is released and the connection ended before the outcome of the launch matters, so both
// cases begin with the same three lines. Only a successful launch lets the window quit; after a
// failed one it stays open and the reason is logged.
TEST_P(BackToComputers, EndsTheSessionThenOpensTheList) {
  const auto& c = GetParam();
  TranscriptOptions o;
  // Replaces the port's usual transcript line, so the launch shows here only through its result.
  // Capturing c by reference works because gtest keeps the parameter for the whole test.
  o.ports.open_computers = [&c]() -> Result<void> {
    if (c.error) return fail(*c.error);
    return {};
  };
  ShellTranscript t(o);
  EXPECT_EQ(t.run("session on\n" + action(R"({"name":"backToComputers"})")),
            "> session on\n> " + action(R"({"name":"backToComputers"})") + c.golden);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BackToComputers,
    ::testing::ValuesIn(std::vector<BackCase>{
        {"started", std::nullopt,
         "window release_keys\nwindow release_mouse\nconnection disconnect\nwindow quit\nlog INFO Disconnected\n"},
        {"not started", std::string("no such program"),
         "window release_keys\nwindow release_mouse\nconnection disconnect\nlog INFO Disconnected\n"
         "log WARN Could not open computers: no such program\n"},
    }),
    test::DescribedName{});

TEST(PageActions, ShowReceivedFileRevealsTheLastOne) {
  // Shared between the test and the port's lambda, which is copied along with the options; every
  // copy must append to the same list.
  auto revealed = std::make_shared<std::vector<std::string>>();
  TranscriptOptions o;
  o.ports.reveal = [revealed](const std::string& path) -> Result<void> {
    // Recorded before the failure below, so a refused path is counted as an attempt too.
    revealed->push_back(path);
    // Only b.txt fails, which lets one shell show both the quiet success and the logged failure.
    if (path.ends_with("b.txt")) return fail("no file manager");
    return {};
  };
  ShellTranscript t(o);
  (void)t.run(action(R"({"name":"showReceivedFile"})"));
  // Nothing has been received yet, so the action has no path to reveal and the port is not called.
  EXPECT_TRUE(revealed->empty());
  t.shell().received_files({"/home/u/Downloads/Quillstone/a.txt"});
  (void)t.run(action(R"({"name":"showReceivedFile"})"));
  // Two files in one delivery: the next action reveals b.txt, the last of them, and not a.txt
  // again.
  t.shell().received_files({"/home/u/Downloads/Quillstone/a.txt", "/home/u/Downloads/Quillstone/b.txt"});
  const std::string got = t.run(action(R"({"name":"showReceivedFile"})"));
  // Three actions gave two reveals: none before a delivery, a.txt after the first and b.txt after
  // the second.
  EXPECT_EQ(*revealed,
            (std::vector<std::string>{"/home/u/Downloads/Quillstone/a.txt", "/home/u/Downloads/Quillstone/b.txt"}));
  EXPECT_NE(got.find("Could not show the received file: no file manager"), std::string::npos) << got;
}

// Reports given to one fresh shell in order, and the transfer state expected after the last of
// them.
struct ReportCase {
  std::string name;
  std::vector<std::pair<std::string, bool>> reports;
  // Whether the page may still offer to show the received file once all reports are in.
  bool reveal;
  // Goes up for every report, including a repeated text and progress that is not logged.
  std::uint32_t count;
  // Log lines the reports add, which can be fewer than the count.
  std::size_t logged;
};
std::string describe(const ReportCase& c) { return c.name; }

class Reports : public ::testing::TestWithParam<ReportCase> {};

// A report replaces the status and raises the count. The reveal mark is set by a report that asks
// for it, survives a repeat of the same text and is cleared by a different text that does not ask.
TEST_P(Reports, CountAndKeepTheRevealMark) {
  const auto& c = GetParam();
  ShellTranscript t;
  // The log may already hold lines from before the first report, so the test counts the difference
  // and not the total.
  const std::size_t before = test::log_lines().lines().size();
  for (const auto& [text, reveal] : c.reports) t.shell().report_transfer(text, reveal);
  const auto transfer = t.shell().model().transfer;
  EXPECT_EQ(transfer.reveal, c.reveal);
  EXPECT_EQ(transfer.report, c.count);
  EXPECT_EQ(transfer.status, c.reports.back().first);
  EXPECT_EQ(test::log_lines().lines().size() - before, c.logged);
}

// Example: "Saved 1 file…" with true and then the same text with false keeps the mark, with count
// 2 and two log lines. "Transfer failed" as the second text clears it. The progress pair also
// counts 2 but logs nothing, so a running transfer does not fill the log.
INSTANTIATE_TEST_SUITE_P(
    Table, Reports,
    ::testing::ValuesIn(std::vector<ReportCase>{
        {"saved files", {{"Saved 1 file to Downloads/Quillstone.", true}}, true, 1, 1},
        {"the same saved text again",
         {{"Saved 1 file to Downloads/Quillstone.", true}, {"Saved 1 file to Downloads/Quillstone.", false}},
         true,
         2,
         2},
        {"another text after saving", {{"Saved 1 file to Downloads/Quillstone.", true}, {"Transfer failed", false}},
         false,
         2,
         2},
        {"the same plain text twice", {{"Transfer failed", false}, {"Transfer failed", false}}, false, 2, 2},
        {"progress is not logged", {{"Sending a.txt 40%", false}, {"Sending a.txt 80%", false}}, false, 2, 0},
    }),
    test::DescribedName{});

// The real launches, against recording stand-ins first on PATH.
class Launches : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so dir and env exist before stubs takes
  // them, and stubs is destroyed before either. Keep stubs last.
  Launches() : stubs(dir, env) {}
  TempFolder dir;
  EnvGuard env;
  StubTools stubs;
};

TEST_F(Launches, RevealAsksTheFileManagerToSelectTheItem) {
  stubs.add("dbus-send", "exit 0");
  // Not expected to run: it is there so that an unwanted fallback is recorded as a second call and
  // does not start the desktop's real program.
  stubs.add("xdg-open", "exit 0");
  ASSERT_TRUE(reveal_in_file_manager("/home/u/Downloads/Quillstone/a, b%.txt"));
  const auto calls = stubs.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The path becomes a file URI with the comma as %2C, the space as %20 and the percent sign as
  // %25. The comma matters most: dbus-send separates array elements at commas, so a bare one would
  // split this path into two items. With --print-reply it waits for the answer, here up to 5000
  // milliseconds, so a failed call can be noticed.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"dbus-send", "--session", "--print-reply", "--reply-timeout=5000",
                                                "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                "org.freedesktop.FileManager1.ShowItems",
                                                "array:string:file:///home/u/Downloads/Quillstone/a%2C%20b%25.txt",
                                                "string:"}));
}

// When dbus-send fails, the fallback opens the containing folder. Giving xdg-open the file itself
// would open it with whatever handles its type, which for a received script is not the same as
// showing it.
TEST_F(Launches, WithoutAFileManagerTheFolderOpensNeverTheFile) {
  stubs.add("dbus-send", "exit 1");
  stubs.add("xdg-open", "exit 0");
  // Succeeds although dbus-send exits with 1, because the fallback counts as a reveal.
  ASSERT_TRUE(reveal_in_file_manager("/home/u/Downloads/Quillstone/run-me.sh"));
  // The stand-in writes its record while it runs: waited for whole.
  ASSERT_TRUE(test::eventually([&] { return stubs.calls().size() == 2 && stubs.calls()[1].size() == 2; }));
  // Call 0 is the failed dbus-send attempt and call 1 the fallback, holding the program name and
  // the folder without the file name.
  EXPECT_EQ(stubs.calls()[1], (std::vector<std::string>{"xdg-open", "/home/u/Downloads/Quillstone"}));
}

TEST_F(Launches, RevealRefusesARelativePath) {
  stubs.add("dbus-send", "exit 0");
  EXPECT_FALSE(reveal_in_file_manager("a.txt"));
  EXPECT_FALSE(reveal_in_file_manager(""));
  EXPECT_TRUE(stubs.calls().empty());
}

TEST_F(Launches, TheComputerListStartsAsAProgramWithoutArguments) {
  stubs.add("computers", "exit 0");
  ASSERT_TRUE(start_program_alone(dir.path("bin/computers")));
  // The start does not wait for the program to finish, so its record may appear later, and may be
  // there before its first word is.
  ASSERT_TRUE(test::eventually([&] { return stubs.calls().size() == 1 && !stubs.calls()[0].empty(); }));
  // A record starts with the program's name, so a single entry means that no arguments were
  // passed.
  EXPECT_EQ(stubs.calls()[0], (std::vector<std::string>{"computers"}));
  // A program that does not exist must come back as a failure to the caller; the computer-list
  // action relies on that to keep its window open.
  EXPECT_FALSE(start_program_alone(dir.path("bin/missing")));
}

}  // namespace
}  // namespace qs::viewer::shell

namespace qs::viewer::shell {
namespace {

// Every action once, in a connected session window whose page is ready.
constexpr std::string_view kEveryAction = R"x(page {"type":"ready","v":1}
flush
session on
state connected
page {"type":"action","action":{"name":"zoom","factor":2,"x":10,"y":10}}
page {"type":"action","action":{"name":"setZoom","zoom":3}}
page {"type":"action","action":{"name":"zoomReset"}}
page {"type":"action","action":{"name":"panView","on":true}}
page {"type":"action","action":{"name":"pan","dx":5,"dy":5}}
page {"type":"action","action":{"name":"reconnect"}}
page {"type":"action","action":{"name":"input","input":{"t":"kd","code":"KeyA","key":"a"}}}
page {"type":"action","action":{"name":"fullscreen"}}
page {"type":"action","action":{"name":"openSystemKeySettings"}}
page {"type":"action","action":{"name":"releaseMouse"}}
page {"type":"action","action":{"name":"focusStream"}}
page {"type":"action","action":{"name":"focusUi"}}
page {"type":"action","action":{"name":"releaseKeys"}}
page {"type":"action","action":{"name":"keys","codes":["ControlLeft","KeyC"]}}
page {"type":"action","action":{"name":"pasteText","text":"x"}}
page {"type":"action","action":{"name":"receiveClipboard"}}
page {"type":"action","action":{"name":"chooseFiles"}}
page {"type":"action","action":{"name":"receiveFile","index":0}}
page {"type":"action","action":{"name":"receiveAll"}}
page {"type":"action","action":{"name":"cancelTransfer"}}
page {"type":"action","action":{"name":"showReceivedFile"}}
page {"type":"action","action":{"name":"openUrl","url":"https://quillstone.example/help"}}
page {"type":"action","action":{"name":"update"}}
page {"type":"action","action":{"name":"pointer","kind":"move","x":4,"y":5}}
page {"type":"action","action":{"name":"wheel","x":0,"y":0,"dx":1,"dy":-2}}
page {"type":"action","action":{"name":"signIn"}}
page {"type":"action","action":{"name":"cancelSignIn"}}
page {"type":"action","action":{"name":"signOut"}}
page {"type":"action","action":{"name":"refreshHome"}}
page {"type":"action","action":{"name":"connect","device":"0b7e2a6c-4c1f-4d8e-9a3b-2f6d1c0e5a71"}}
page {"type":"action","action":{"name":"disconnect"}}
page {"type":"action","action":{"name":"backToComputers"}}
page {"type":"action","action":{"name":"close"}}
flush
)x";

// The session here has no exchange: the transfer actions find no session;
// in the pan view the pointer and the wheel move the view; the home actions
// are ignored.
constexpr std::string_view kEveryActionGolden = R"x(> page {"type":"ready","v":1}
post {"type":"init",…}
post {"type":"view","view":{"zoom":1.0,"x":0.0,"y":0.0,"panView":false,"width":16.0,"height":9.0}}
post {"type":"stream",…}
post {"type":"displays","list":[]}
post {"type":"runtime",…}
post {"type":"audio","available":false}
post {"type":"transfer",…}
window native_ui false
log INFO session interface ready ()
> flush
> session on
> state connected
> page {"type":"action","action":{"name":"zoom","factor":2,"x":10,"y":10}}
> page {"type":"action","action":{"name":"setZoom","zoom":3}}
> page {"type":"action","action":{"name":"zoomReset"}}
> page {"type":"action","action":{"name":"panView","on":true}}
window release_keys
window release_mouse
> page {"type":"action","action":{"name":"pan","dx":5,"dy":5}}
> page {"type":"action","action":{"name":"reconnect"}}
window reconnect
> page {"type":"action","action":{"name":"input","input":{"t":"kd","code":"KeyA","key":"a"}}}
connection input {"t":"kd","code":"KeyA","key":"a"}
> page {"type":"action","action":{"name":"fullscreen"}}
window toggle_fullscreen
> page {"type":"action","action":{"name":"openSystemKeySettings"}}
window open_system_key_settings
> page {"type":"action","action":{"name":"releaseMouse"}}
window release_mouse
> page {"type":"action","action":{"name":"focusStream"}}
window focus_stream
> page {"type":"action","action":{"name":"focusUi"}}
> page {"type":"action","action":{"name":"releaseKeys"}}
window release_keys
log INFO Released all keys
> page {"type":"action","action":{"name":"keys","codes":["ControlLeft","KeyC"]}}
window press_keys ControlLeft KeyC
> page {"type":"action","action":{"name":"pasteText","text":"x"}}
> page {"type":"action","action":{"name":"receiveClipboard"}}
> page {"type":"action","action":{"name":"chooseFiles"}}
window choose_files
> page {"type":"action","action":{"name":"receiveFile","index":0}}
> page {"type":"action","action":{"name":"receiveAll"}}
> page {"type":"action","action":{"name":"cancelTransfer"}}
> page {"type":"action","action":{"name":"showReceivedFile"}}
> page {"type":"action","action":{"name":"openUrl","url":"https://quillstone.example/help"}}
window open_url https://quillstone.example/help
> page {"type":"action","action":{"name":"update"}}
log WARN app updates are unavailable in this edition
> page {"type":"action","action":{"name":"pointer","kind":"move","x":4,"y":5}}
> page {"type":"action","action":{"name":"wheel","x":0,"y":0,"dx":1,"dy":-2}}
> page {"type":"action","action":{"name":"signIn"}}
> page {"type":"action","action":{"name":"cancelSignIn"}}
> page {"type":"action","action":{"name":"signOut"}}
> page {"type":"action","action":{"name":"refreshHome"}}
> page {"type":"action","action":{"name":"connect","device":"0b7e2a6c-4c1f-4d8e-9a3b-2f6d1c0e5a71"}}
> page {"type":"action","action":{"name":"disconnect"}}
window release_keys
window release_mouse
connection disconnect
log INFO Disconnected
> page {"type":"action","action":{"name":"backToComputers"}}
window release_keys
window release_mouse
connection disconnect
program open_computers
window quit
log INFO Disconnected
> page {"type":"action","action":{"name":"close"}}
window quit
> flush
window release_keys
window release_mouse
post {"type":"state","state":"connected","reason":null,"detail":null}
post {"type":"view","view":{"zoom":2.0,"x":630.0,"y":350.0,"panView":false,"width":16.0,"height":9.0}}
post {"type":"view","view":{"zoom":3.0,"x":630.0,"y":350.0,"panView":false,"width":16.0,"height":9.0}}
post {"type":"view","view":{"zoom":1.0,"x":0.0,"y":0.0,"panView":false,"width":16.0,"height":9.0}}
post {"type":"view","view":{"zoom":1.0,"x":0.0,"y":0.0,"panView":true,"width":16.0,"height":9.0}}
post {"type":"log","level":"info","message":"Released all keys"}
post {"type":"transfer",…}
post {"type":"state","state":"closed","reason":null,"detail":null}
post {"type":"log","level":"info","message":"Disconnected"}
post {"type":"transfer",…}
post {"type":"log","level":"info","message":"Disconnected"}
)x";

// Compares the whole transcript, so a changed order fails as much as a missing line. The page
// hears of state and view only at the last flush, after all window calls. Four view posts arrive:
// zoom 2, zoom 3, the reset to 1 and the pan view switched on. The later pan, pointer and wheel
// actions add none, as the view is at zoom 1 by then. Both disconnect and backToComputers log
// "Disconnected", yet the closed state is posted once.
TEST(PageActions, EveryActionInASessionWindow) {
  ShellTranscript t;
  EXPECT_EQ(t.run(kEveryAction), kEveryActionGolden);
}

}  // namespace
}  // namespace qs::viewer::shell

namespace qs::viewer::shell {
namespace {

// Fills the fields with values that differ from their defaults, so a field left out of one of the
// two writers shows up as a difference. Only the clipboard text and image vary between cases.
bridge::Transfer busy_transfer(std::optional<std::string> text, std::optional<std::string> image) {
  bridge::Transfer t;
  t.available = t.busy = t.file_active = true;
  // The quotes here and the tab in the row's name need JSON escapes, so escaping is also tested
  // outside the spliced pieces.
  t.status = "Sending \"a\" 40%";
  t.report = 7;
  t.clipboard_revision = 3;
  t.text = std::move(text);
  t.image = std::move(image);
  TransferProgress row;
  row.id = 9;
  row.name = "a\tb.txt";
  row.size = 100;
  // 40 of 100 bytes, in step with the 40% in the status.
  row.bytes = 40;
  row.speed = 1.5;
  t.transfers = {row};
  t.remote_files = {{"x.txt", 3, false}, {"dir", 0, true}};
  return t;
}

// transfer_json takes the text and image as JSON values that are already written, which lets a
// caller reuse them. Its output must equal the message serialised in one go, byte for byte.
TEST(TransferMessages, SplicedPiecesGiveTheSameBytes) {
  // The cases are neither piece, text alone, image alone and both. The text mixes a quote, a
  // backslash, a newline, a control character and a multi-byte character, which a JSON writer has
  // to treat differently.
  for (const auto& [text, image] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {std::nullopt, std::nullopt},
           {std::string("quote \" backslash \\ newline \n bell \x07 ✓"), std::nullopt},
           {std::nullopt, std::string("data:image/png;base64,iVBORw0KGgo=")},
           {std::string(""), std::string("data:image/png;base64,")}}) {
    const bridge::Transfer t = busy_transfer(text, image);
    EXPECT_EQ(bridge::transfer_json(t, bridge::json_text_value(t.text), bridge::json_text_value(t.image)),
              bridge::ToUi(bridge::to_ui::TransferMsg{t}).json());
  }
}

// What the shell posts for its transfer state, whatever it has cached, is
// the state written whole.
TEST(TransferMessages, ThePostedStateFollowsTheClipboardRevisions) {
  TranscriptOptions o;
  // By default the transcript shortens a transfer post to "…", which would leave nothing to
  // compare.
  o.full_posts = true;
  ShellTranscript t(o);
  (void)t.run("page {\"type\":\"ready\",\"v\":1}\nflush\n");
  // Flushes so that pending posts come out, then takes the last transfer post, as one flush may
  // carry several. The offset 5 skips "post ": for a post at 10 whose newline is at 50, it returns
  // the 35 characters from 15 to 49. Without a transfer post it returns an empty string, which
  // cannot equal the expected JSON.
  auto last_transfer = [&] {
    const std::string out = t.run("flush\n");
    const auto at = out.rfind("post {\"type\":\"transfer\"");
    return at == std::string::npos ? std::string() : out.substr(at + 5, out.find('\n', at) - at - 5);
  };
  // Serialises the model afresh on each call, so no cached piece can slip into the expected value.
  auto expected = [&] { return bridge::ToUi(bridge::to_ui::TransferMsg{t.shell().model().transfer}).json(); };
  t.shell().received_content(Content::text("first \"text\""));
  EXPECT_EQ(last_transfer(), expected());
  // Changes the status but not the clipboard, so the text received before must still be in the
  // post.
  t.shell().report_transfer("Sending 10%", false);
  EXPECT_EQ(last_transfer(), expected());
  // An image takes the place of the text, so a cached text that was kept too long would show here.
  t.shell().received_content(Content::image({0x89, 'P', 'N', 'G'}));
  EXPECT_EQ(last_transfer(), expected());
  // Pins the literal value, since the comparison above would also pass if both sides were wrong
  // alike. The four bytes 89 50 4E 47 encode to iVBORw==, and the text is null again.
  EXPECT_NE(expected().find("\"text\":null,\"image\":\"data:image/png;base64,iVBORw==\""), std::string::npos);
  TransferSnapshot snapshot;
  snapshot.available = true;
  snapshot.transfers.push_back(TransferProgress{});
  // A snapshot changes the transfer rows and availability without new clipboard content arriving.
  t.shell().transfer_snapshot(snapshot);
  EXPECT_EQ(last_transfer(), expected());
}

}  // namespace
}  // namespace qs::viewer::shell

namespace qs::viewer::shell {
namespace {

// A window shell whose pasteboard and image conversion answer as set.
class FilesWindowShell final : public platform::WindowShell {
 public:
  // The adapter under test needs only the clipboard and image functions further down; the rest do
  // nothing or give a neutral answer.
  void qs_run(std::string_view, platform::OnReady, platform::QSCallbacks) override {}
  void qs_alert(const char*) override {}
  void qs_connect_failed(const char*) override {}
  void qs_quit() override {}
  void qs_display_info(double*, double*, double*, double*) override {}
  void qs_set_overlay(const char*) override {}
  void qs_set_overlay_position(std::uint32_t) override {}
  void qs_toggle_fullscreen() override {}
  bool qs_is_fullscreen() override { return false; }
  void qs_video_size(double*, double*) override {}
  void qs_view_changed() override {}
  bool qs_open_url(const char*) override { return false; }
  void qs_open_accessibility() override {}
  std::int32_t qs_home_claim() override { return 0; }
  void qs_home_visibility(bool) override {}

  // Null stands for no files. Otherwise strdup gives the caller a block of its own, to be released
  // with free, so the member string stays untouched.
  char* qs_clipboard_files() override {
    if (!files) return nullptr;
    return ::strdup(files->c_str());
  }
  // The length has two meanings: with a returned buffer it is the byte count, with null it carries
  // the refusal code.
  std::uint8_t* qs_image_file(const char* path, std::size_t* out_len) override {
    last_path = path;
    if (code) {
      *out_len = *code;
      return nullptr;
    }
    // Taken from malloc because the caller releases it with free. The three bytes have no
    // terminator, so only the length marks the end.
    auto* bytes = static_cast<std::uint8_t*>(std::malloc(3));
    std::memcpy(bytes, "PNG", 3);
    *out_len = 3;
    return bytes;
  }
  // The JSON list the clipboard answers with; unset means the clipboard holds no files.
  std::optional<std::string> files;
  // When set, image conversion is refused with this code.
  std::optional<std::size_t> code;
  std::string last_path;
};

// Checks both directions of the adapter: null and C buffers become optional and vector values, and
// numeric codes become refusals.
TEST(WindowShellFilesAdapter, CopiesAndFreesWhatTheWindowGives) {
  FilesWindowShell window;
  WindowShellFiles files(window);
  EXPECT_EQ(files.clipboard_files(), std::nullopt);
  window.files = R"(["/tmp/a b.txt"])";
  EXPECT_EQ(files.clipboard_files(), R"(["/tmp/a b.txt"])");
  const auto png = files.image_file("/tmp/shot.png");
  ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(png));
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(png), (std::vector<std::uint8_t>{'P', 'N', 'G'}));
  // The path has to reach the window unchanged.
  EXPECT_EQ(window.last_path, "/tmp/shot.png");
  // Codes 0, 1 and 2 each have their refusal. 7 stands for a code the adapter does not know, which
  // must fall back to Unreadable and not be cast to an undefined enum value.
  for (const auto& [code, refusal] : std::vector<std::pair<std::size_t, WindowFiles::ImageRefusal>>{
           {0, WindowFiles::ImageRefusal::Unreadable},
           {1, WindowFiles::ImageRefusal::Pixels},
           {2, WindowFiles::ImageRefusal::TooLarge},
           {7, WindowFiles::ImageRefusal::Unreadable}}) {
    window.code = code;
    const auto refused = files.image_file("/tmp/x.gif");
    ASSERT_TRUE(std::holds_alternative<WindowFiles::ImageRefusal>(refused)) << code;
    EXPECT_EQ(std::get<WindowFiles::ImageRefusal>(refused), refusal) << code;
  }
}

}  // namespace
}  // namespace qs::viewer::shell
