// The quillstone-host program itself: argv → standard output, standard error
// and exit status, with a temporary configuration folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <thread>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_folder.h"

namespace qs {
namespace {

class Program : public ::testing::Test {
 protected:
  ProgramResult run(const std::vector<std::string>& args,
                    std::map<std::string, std::optional<std::string>> env = {}, const std::string& input = {}) {
    // emplace adds a key only if it is absent, so a test can replace any of these values through
    // `env`. Runs within one test share the folder in `dir`, and what one run stores the next one
    // finds.
    env.emplace("QUILLSTONE_CONFIG_DIR", dir.path("config"));
    env.emplace("HOME", dir.path("home"));
    env.emplace("QUILLSTONE_API", std::nullopt);
    env.emplace("QUILLSTONE_LOG", std::nullopt);
    env.emplace("NO_COLOR", std::nullopt);
    return run_program(host_program(), args, env, input);
  }
  TempFolder dir;
};

struct Row {
  std::vector<std::string> args;
  int status;
  // A non-empty prefix is compared with the start of the stream only. An empty one demands that
  // the stream is empty.
  std::string out_prefix;
  std::string err_prefix;
};

TEST_F(Program, ArgvTable) {
  const std::string usage_hint = "\n\nFor more information, try '--help'.\n";
  // Errors in the arguments give status 2 and text on standard error alone. For --fps, 0x10 and -1
  // fail as numbers and 0 fails by its range, while 010 with its leading zero is accepted.
  for (const Row& r : std::vector<Row>{
           {{"--help"}, 0, "Quillstone host agent\n\nUsage: quillstone-host [OPTIONS] [COMMAND]\n", ""},
           {{"help"}, 0, "Quillstone host agent\n", ""},
           {{"--version"}, 0, "quillstone-host 0.1.87-macos\n", ""},
           {{"status", "--version"}, 2, "", "error: unexpected argument '--version' found\n\nUsage: quillstone-host status [OPTIONS]" + usage_hint},
           {{"link"}, 2, "", "Link this computer to your account by signing in in the browser\n"},
           {{"update"}, 2, "", "Check for and download signed desktop app updates\n"},
           {{"autostart"}, 2, "", "Start the agent automatically at login"},
           {{"run", "--fps", "0x10"}, 2, "", "error: invalid value '0x10' for '--fps <FPS>': not a decimal whole number\n"},
           {{"run", "--fps", "-1"}, 2, "", "error: invalid value '-1' for '--fps <FPS>': not a decimal whole number\n"},
           {{"settings", "--encoder", "auto", "--fps", "0", "--bitrate", "20000"}, 2, "",
            "error: invalid value '0' for '--fps <FPS>': 0 is not in 1..=120\n"},
           {{"pair"}, 2, "", "error: the following required arguments were not provided:\n  <CODE>\n"},
           {{"nonsense"}, 2, "", "error: unrecognized subcommand 'nonsense'\n"},
           {{"autostart", "status"}, 0, "autostart is disabled\n", ""},
           {{"unpair"}, 0, "Pairing removed.\n", ""},
           {{"settings", "--encoder", "auto", "--fps", "010", "--bitrate", "800"}, 0,
            "Settings saved. Restart the host to apply them.\n", ""},
       }) {
    TempFolder fresh;  // every row starts without a configuration
    const auto res = run(r.args, {{"QUILLSTONE_CONFIG_DIR", fresh.path("config")}});
    std::string joined;
    for (const auto& a : r.args) joined += a + " ";
    EXPECT_EQ(res.status, r.status) << joined << res.out << res.err;
    // substr returns what there is when the output is shorter than the prefix, so short output
    // fails the comparison instead of throwing.
    EXPECT_EQ(res.out.substr(0, r.out_prefix.size()), r.out_prefix) << joined;
    EXPECT_EQ(res.err.substr(0, r.err_prefix.size()), r.err_prefix) << joined;
    if (r.out_prefix.empty()) {
      EXPECT_EQ(res.out, "") << joined;
    }
    if (r.err_prefix.empty()) {
      EXPECT_EQ(res.err, "") << joined;
    }
  }
}

TEST_F(Program, ApiFromEverywhere) {
  auto api_of = [&](const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env) {
    const auto res = run(args, env);
    EXPECT_EQ(res.status, 0) << res.err;
    const auto at = res.out.find("\"apiBase\":\"");
    if (at == std::string::npos) return std::string();
    // The searched key with its quotes, colon and opening quote is 11 characters long, so the
    // value starts there and runs to the next quote. This suits addresses, which hold no escaped
    // quotes. A missing key gives an empty string.
    const auto start = at + 11;
    return res.out.substr(start, res.out.find('"', start) - start);
  };
  // The option is accepted before and after the subcommand and in the form with an equals sign. It
  // wins over the environment variable, which in turn wins over the built-in address.
  EXPECT_EQ(api_of({"status", "--json", "--api", "http://127.0.0.1:1"}, {}), "http://127.0.0.1:1");
  EXPECT_EQ(api_of({"--api", "http://127.0.0.1:2", "status", "--json"}, {}), "http://127.0.0.1:2");
  EXPECT_EQ(api_of({"status", "--json"}, {{"QUILLSTONE_API", "http://127.0.0.1:3"}}), "http://127.0.0.1:3");
  EXPECT_EQ(api_of({"status", "--json", "--api=http://127.0.0.1:4"}, {{"QUILLSTONE_API", "http://127.0.0.1:3"}}),
            "http://127.0.0.1:4");
  EXPECT_EQ(api_of({"status", "--json"}, {}), "https://api.quillstone.app");
}

TEST_F(Program, StatusJsonIsOneLineOnStandardOutput) {
  // At the trace level log lines could mix with the answer. Exactly one line break shows that none
  // of them reaches standard output.
  const auto res = run({"status", "--json"}, {{"QUILLSTONE_LOG", "trace"}});
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(std::count(res.out.begin(), res.out.end(), '\n'), 1);
  EXPECT_EQ(res.out.front(), '{');
  // Compact: no white space between tokens (texts such as encoder names hold spaces).
  EXPECT_EQ(res.out.find("\": "), std::string::npos);
  EXPECT_EQ(res.out.find(", \""), std::string::npos);
  EXPECT_EQ(res.out.find("{ "), std::string::npos);
}

TEST_F(Program, BrokenConfigAnswersAsJson) {
  ::mkdir(dir.path("config").c_str(), 0700);
  // An empty file is an error and not the same as a missing one, which the other tests treat as a
  // fresh start.
  write_file(dir.path("config/config.json"), "");
  // With --json the failure is the answer itself on standard output and standard error stays
  // empty. Without it the same text goes to standard error behind "Error: ".
  auto res = run({"status", "--json"});
  EXPECT_EQ(res.status, 1);
  EXPECT_EQ(res.out.rfind("{\"error\":\"config at " + dir.path("config/config.json") + " is not valid JSON: ", 0), 0u)
      << res.out;
  // The expected end is 30 characters long, counting the closing quote of the message and the line
  // break. The parser's own words between start and end are not compared.
  EXPECT_EQ(res.out.substr(res.out.size() - 30), "\",\"ok\":false,\"reason\":\"host\"}\n");
  EXPECT_EQ(res.err, "");
  res = run({"status"});
  EXPECT_EQ(res.status, 1);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err.rfind("Error: config at " + dir.path("config/config.json") + " is not valid JSON: ", 0), 0u);
}

TEST_F(Program, LinkFinishReadsStandardInput) {
  // A line that is not a link is ignored: exit status 2, one line on each stream.
  const auto res = run({"link", "finish", "--json"}, {}, "not a link\n");
  EXPECT_EQ(res.status, 2);
  EXPECT_EQ(res.out, "{\"ignored\":true,\"ok\":false}\n");
  EXPECT_EQ(res.err, "ignored something that is not a Quillstone link\n");
}

}  // namespace
}  // namespace qs

#include "tests/support/stub_tools.h"

namespace qs {
namespace {

// `setup` with recording launchctl and osascript on PATH.
class ProgramSetup : public Program {
 protected:
  // The base class has already built `dir` when this runs, so it can be handed to `stubs` together
  // with `env`.
  ProgramSetup() : stubs(dir, env) {
    stubs.add("launchctl", "exit 0");
    stubs.add("osascript", "exit 1");  // every dialog cancelled
  }
  // `name_json` is the device name as a JSON string's inside.
  void paired(bool realtime, const std::string& name_json = "Studio") {
    ::mkdir(dir.path("config").c_str(), 0700);
    // name_json is put into the text as it is, so the caller must pass valid content for a JSON
    // string. With `realtime` false the field is null, the state in which `setup` reports that
    // signaling is not configured.
    write_file(dir.path("config/config.json"),
               std::string("{\"pairing\":{\"deviceId\":\"d1\",\"deviceName\":\"") + name_json +
                   "\",\"agentToken\":\"tok\",\"signalingChannel\":\"c\",\"realtime\":" +
                   (realtime ? "{\"url\":\"https://rt.test\",\"anonKey\":\"k\"}" : "null") +
                   "},\"settingsRevision\":4}");
  }
  std::map<std::string, std::optional<std::string>> tool_env() const {
    // Both variables are read at the time of the call and must be set, since no string can be
    // built from a null result of getenv. Passing them on lets the program find the stubs and lets
    // the stubs record their calls.
    return {{"PATH", std::getenv("PATH")}, {"QS_STUB_CALLS", std::getenv("QS_STUB_CALLS")}};
  }
  // Has to stay above `stubs`: members are built in the order of declaration, and the constructor
  // hands `env` to `stubs`.
  EnvGuard env;
  StubTools stubs;
};

TEST_F(ProgramSetup, PairedInstallsTheLaunchAgentAndShowsTheResult) {
  paired(true);
  const auto r = run({"setup"}, tool_env());
  // The osascript stub exits with 1, yet the status is 0: a cancelled result dialog does not make
  // the setup fail.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("\"Studio\" is paired and online.", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");
  const std::string plist = dir.path("home/Library/LaunchAgents/com.quillstone.host.plist");
  EXPECT_NE(read_file(plist).find("<string>" + host_program() + "</string>"), std::string::npos);
  const auto calls = stubs.calls();
  // Each call is a list with the tool's name first and its arguments after it. The count must be
  // asserted before the indexing below. The old agent is booted out before the new one is
  // bootstrapped, and the dialog comes last.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0][1], "bootout");
  EXPECT_EQ(calls[1][1], "bootstrap");
  EXPECT_EQ(calls[2][0], "osascript");
  EXPECT_EQ(calls[2][1], "-e");
  EXPECT_EQ(calls[2][2].rfind("display dialog \"\\\"Studio\\\" is paired and online.", 0), 0u) << calls[2][2];
}

// A backslash of the device name is no terminal control: it is shown as one
// backslash, and the dialog's script quotes it once.
TEST_F(ProgramSetup, BackslashOfTheNameIsShownOnce) {
  paired(true, "My \\\"Mac\\\" \\\\ 1");
  const auto r = run({"setup"}, tool_env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("\"My \"Mac\" \\ 1\" is paired and online.", 0), 0u) << r.out;
  const auto calls = stubs.calls();
  ASSERT_EQ(calls.size(), 3u);
  // Inside the script each quote and each backslash of the name gets one backslash before it, so
  // the single backslash appears as two.
  EXPECT_EQ(calls[2][2].rfind("display dialog \"\\\"My \\\"Mac\\\" \\\\ 1\\\" is paired and online.", 0), 0u)
      << calls[2][2];
}

// The one-line answer holds the name as the JSON writer escapes it, once; the
// console text shows the controls escaped for the terminal.
TEST_F(ProgramSetup, UnlinkAnswerEscapesTheNameOnce) {
  // Nothing normally listens on port 1 of the own machine, so the connection fails at once and the
  // run needs no network.
  const std::map<std::string, std::optional<std::string>> unreachable{{"QUILLSTONE_API", "http://127.0.0.1:1"}};
  paired(true, "Caf\u00e9\\u0001\\t\u2603");
  auto r = run({"unlink", "--json"}, unreachable);
  // Removing the pairing on this computer counts as success even when the service cannot be told.
  // The answer says so through removedFromAccount.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"error\":\"Unlinked on this computer. Quillstone could not be reached, so remove Caf\u00e9\\u0001\\t"
            "\u2603 in your dashboard too.\",\"ok\":true,\"removedFromAccount\":false}\n");
  // The first run removed the pairing, so it has to be written again before the second.
  paired(true, "Caf\u00e9\\u0001\\t\u2603");
  r = run({"unlink"}, unreachable);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Unlinked on this computer. Quillstone could not be reached, so remove Caf\u00e9\\x01\\t\u2603 in your "
            "dashboard too.\n");
}

TEST_F(ProgramSetup, FailureShowsTheAlert) {
  paired(false);
  const auto r = run({"setup"}, tool_env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string text =
      "paired as \"Studio\", but the server has no signaling configured (Supabase), so this computer cannot "
      "accept connections yet";
  EXPECT_EQ(r.err, text + "\n");
  const auto calls = stubs.calls();
  // The alert is the only call. No launchctl call comes before it, so the agent is not installed
  // when the computer cannot accept connections.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"osascript", "-e",
                                                "display alert \"Quillstone\" message \"paired as \\\"Studio\\\", but the "
                                                "server has no signaling configured (Supabase), so this computer "
                                                "cannot accept connections yet\" as critical"}));
}

TEST_F(ProgramSetup, NoSubcommandOnANewComputerAsksForTheCode) {
  const auto r = run({}, tool_env());
  // A run without arguments acts like `setup`. The stub cancels the question for the code, and
  // cancelling ends the program quietly with status 0 instead of an error.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const auto calls = stubs.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0][2].find("display dialog \"Enter the six-character pairing code from your Quillstone dashboard "
                             "(Add computer).\" default answer \"\""),
            std::string::npos);
  // --no-prompt refuses instead.
  const auto refused = run({"setup", "--no-prompt"}, tool_env());
  // Without a question there is no way to get a code, so the same state is now a failure with
  // status 1.
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "this computer is not paired yet\n");
}

// ---- read-modify-write of config.json -------------------------------------------

// `unpair` beside concurrent `settings` writers: every update holds the lock
// and reads the stored record again, so the pairing never comes back.
TEST_F(Program, ConcurrentSettingsNeverUndoAnUnpair) {
  const std::string folder = dir.path("config");
  ::mkdir(folder.c_str(), 0700);
  for (int round = 0; round < 6; ++round) {
    // Every round starts from a paired record again, because the round before it ended with the
    // pairing removed.
    write_file(folder + "/config.json",
               "{\"pairing\":{\"deviceId\":\"d\",\"deviceName\":\"n\",\"agentToken\":\"secret-token\","
               "\"signalingChannel\":\"c\",\"realtime\":null},\"settingsRevision\":4}");
    ::chmod((folder + "/config.json").c_str(), 0600);
    std::vector<std::thread> writers;
    // Sized in advance so that each thread writes to its own element and the vector never moves
    // while threads hold references to it.
    std::vector<ProgramResult> results(9);
    for (int i = 0; i < 9; ++i) {
      writers.emplace_back([&, i] {
        // The fifth of nine runs removes the pairing, so writers start both before and after it.
        // The others store rates from 10 to 18 without 14.
        results[i] = i == 4 ? run({"unpair"})
                            : run({"settings", "--encoder", "software", "--fps", std::to_string(10 + i), "--bitrate",
                                   "900"});
      });
    }
    // All threads must have ended before their results and the file are read.
    for (auto& t : writers) t.join();
    for (const auto& r : results) ASSERT_EQ(r.status, 0) << r.err;
    const std::string stored = read_file(folder + "/config.json");
    // Whatever order the runs took, the token must be gone. A writer that stored a record read
    // before the removal would bring it back.
    EXPECT_EQ(stored.find("secret-token"), std::string::npos) << "round " << round << ": the pairing came back";
    // The settings must survive too: a removal that stored an old record after the other writers
    // would lose them.
    EXPECT_NE(stored.find("\"encoder\": \"software\""), std::string::npos) << stored;
  }
}

// In a configuration folder on a read-only file system the lock file cannot
// be made: the commands that store say they could not write in the folder.
TEST_F(Program, ReadOnlyFolderIsToldAsAFolderThatCannotBeWritten) {
  const std::string folder = dir.path("config");
  ::mkdir(folder.c_str(), 0700);
  write_file(folder + "/config.json", "{\"settingsRevision\":4}");
  ::chmod((folder + "/config.json").c_str(), 0600);
  // A private mount namespace in which the folder is mounted read-only.
  const std::string script = "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" || exit 99; shift; exec \"$@\"";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"settings", "--encoder", "auto", "--fps", "30", "--bitrate", "900"}, {"unlink"}, {"unpair"}}) {
    // After the script, `sh` takes the second "sh" as $0 and the folder as $1. The script mounts
    // $1, drops it with shift and then runs what is left, the program with its arguments, in its
    // own place.
    std::vector<std::string> wrapped{"-m", "sh", "-c", script, "sh", folder, host_program()};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    // The program started here is unshare and not the host, so the fixture's run cannot be used
    // and its environment is spelled out again.
    const auto res = run_program("/usr/bin/unshare", wrapped,
                                 {{"QUILLSTONE_CONFIG_DIR", folder}, {"HOME", dir.path("home")},
                                  {"QUILLSTONE_API", std::nullopt}, {"QUILLSTONE_LOG", std::nullopt}});
    // Status 99 comes from the script when a mount fails, and the prefix shows that unshare itself
    // was not allowed to make the namespace. Both depend on the machine, so the test is skipped.
    if (res.status == 99 || res.err.rfind("unshare:", 0) == 0) GTEST_SKIP() << "no read-only mount here: " << res.err;
    EXPECT_EQ(res.status, 1) << args.front() << ": " << res.err;
    EXPECT_EQ(res.out, "") << args.front();
    EXPECT_EQ(res.err, "Error: could not write in " + folder + ": Read-only file system\n") << args.front();
  }
  // The stored record must be the same as before, after all three commands.
  EXPECT_EQ(read_file(folder + "/config.json"), "{\"settingsRevision\":4}");
}

// ---- the service address -------------------------------------------------------

TEST_F(Program, RefusedServiceAddressIsNeverStored) {
  // One scheme that is not supported, one plain http address of another host, and one with a line
  // break inside. Plain http as such is not the reason, since the tests above use it for the own
  // machine.
  for (const std::string api : {"gopher://api.test/", "http://api.example.test", "https://api.test/\r\nX: 1"}) {
    TempFolder fresh;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--api", api, "settings", "--encoder", "auto", "--fps", "30", "--bitrate", "900"}, {"--api", api, "unpair"}}) {
      const auto res = run(args, {{"QUILLSTONE_CONFIG_DIR", fresh.path("config")}});
      // Status 2 marks an error in the arguments: the address is refused before the command does
      // its work, even for `unpair`, which would otherwise succeed.
      EXPECT_EQ(res.status, 2) << res.out << res.err;
      EXPECT_EQ(res.err.rfind("error: invalid value '", 0), 0u) << res.err;
      EXPECT_EQ(res.out, "");
    }
    // Also from the environment.
    const auto res = run({"unpair"}, {{"QUILLSTONE_CONFIG_DIR", fresh.path("config")}, {"QUILLSTONE_API", api}});
    EXPECT_EQ(res.status, 2) << res.err;
    // mode_of is expected to give 0 for a file that does not exist.
    EXPECT_EQ(mode_of(fresh.path("config/config.json")), 0u) << "config.json was written";
  }
}

// ---- output that cannot be written ---------------------------------------------

// Runs the program with standard output on /dev/full.
ProgramResult run_into_full_device(const std::vector<std::string>& args, const std::string& config_dir) {
  std::vector<std::string> argv{host_program()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The child gets these two variables and nothing else, so no setting of the calling shell
  // reaches it.
  std::vector<std::string> envs{"QUILLSTONE_CONFIG_DIR=" + config_dir, "HOME=" + config_dir};
  // posix_spawn wants arrays of pointers that end with null. They point into the strings of `argv`
  // and `envs`, so neither vector may change until the spawn is done.
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : envs) e.push_back(s.data());
  e.push_back(nullptr);
  int err[2];
  // With O_CLOEXEC the child does not inherit the two pipe ends themselves. The copy that adddup2
  // makes as descriptor 2 does not carry the flag and stays open.
  if (::pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/full", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = -1;
  // The error number is the return value here and not errno; 0 means that the child was started.
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(err[1]);
  ProgramResult r;
  char buf[4096];
  // read gives 0 only when all write ends are closed, so the parent had to close its own before
  // this loop. Reading to the end before waiting matters too: a child that fills the pipe would
  // block and never exit. After a failed spawn nothing is read.
  for (ssize_t n; rc == 0 && (n = ::read(err[0], buf, sizeof buf)) > 0;) r.err.append(buf, static_cast<std::size_t>(n));
  ::close(err[0]);
  if (rc != 0) return r;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and is reported as -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST_F(Program, OutputThatCannotBeWrittenFails) {
  // Each write to /dev/full fails with "No space left on device", which stands in for a full disk.
  // The device is missing on some systems, hence the skip.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "this system has no /dev/full";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"status", "--json"}, {"status"}, {"autostart", "status"}, {"--help"}, {"--version"}}) {
    const auto res = run_into_full_device(args, dir.path("config"));
    // The commands themselves have nothing to complain about, so status 1 comes from the lost
    // output alone. This holds for --help and --version too.
    EXPECT_EQ(res.status, 1) << args.front() << ": " << res.err;
    EXPECT_NE(res.err.find("could not write to standard output: No space left on device\n"), std::string::npos)
        << args.front() << ": " << res.err;
  }
}

}  // namespace
}  // namespace qs
