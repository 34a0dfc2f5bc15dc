/*
 * Runs the command-line host in-process and checks the text it prints, the config it stores and
 * the way the process would end. In the fixture tests, run() parses an argument list and passes
 * the result to dispatch() with a table of replaceable service hooks and a console that collects
 * output in strings. Config goes through real files in a temporary folder picked by an environment
 * variable, so saving and then running covers loading as well. Hooks and files have to be in place
 * before run(), and collected output has to be cleared between runs that compare it whole. The
 * last tests skip dispatch and feed the ending, reply and line-reading functions directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/local/config.h"
#include "host/cli/dispatch.h"
#include "host/cli/entry.h"
#include "base/files.h"
#include "tools/local-services/account_service.h"
#include "tests/support/env_guard.h"
#include "tests/support/stub_tools.h"
#include "tests/support/temp_folder.h"

namespace qs::host::cli {
namespace {

// Output is appended, so text from an earlier run stays until a test clears out_ or err_. Reading
// standard input hands back stdin_line without using it up, so two runs in a row see the same
// line.
class CapturingConsole final : public Console {
 public:
  void out(std::string_view t) override { out_ += t; }
  void err(std::string_view t) override { err_ += t; }
  std::string read_stdin_line() override { return stdin_line; }

  std::string stdin_line;
  std::string out_;
  std::string err_;
};

// With realtime false the optional part stays empty, which status shows as missing signaling and
// setup turns into a failure. The token and key are distinctive words so that a test can search
// printed output for them.
local::Pairing a_pairing(bool realtime = true) {
  local::Pairing p;
  p.device_id = "dev-1";
  p.device_name = "Studio";
  p.agent_token = "secret-token";
  p.signaling_channel = "chan";
  if (realtime) p.realtime = local::RealtimeConfig{"https://rt.test", "anon-key"};
  return p;
}

class Dispatch : public ::testing::Test {
 protected:
  // The config folder and HOME point into the temporary folder so that runs neither read nor
  // change the developer's own files. QUILLSTONE_API is unset because run() lets the parser look
  // up environment variables, and a value left in the shell could change the backend address the
  // tests expect.
  Dispatch() {
    env.set("QUILLSTONE_CONFIG_DIR", dir.path("config"));
    env.set("HOME", dir.path("home"));
    env.unset("QUILLSTONE_API");
    services = default_services();
    // Stands in for dialogs: the script is recorded first, then the oldest queued answer is taken.
    // An empty queue gives nullopt, the same as a queued cancel, so a loop that keeps asking for a
    // code ends once the answers run out.
    services.osascript = [this](const std::string& script) -> std::optional<std::string> {
      scripts.push_back(script);
      if (dialog_answers.empty()) return std::nullopt;
      auto a = dialog_answers.front();
      dialog_answers.erase(dialog_answers.begin());
      return a;
    };
    // Reads exe when it is called and not when it is installed, so a test can change the path
    // after the fixture has been built.
    services.executable_path = [this]() -> Result<std::string> { return exe; };
    // The call is counted before the failure switch is looked at, so autostart_calls includes
    // failed attempts.
    services.autostart_enable = [this]() -> Result<std::string> {
      ++autostart_calls;
      if (autostart_fails) return fail("launchctl bootstrap failed: nope");
      return std::string("LaunchAgent installed");
    };
  }

  // Goes through the real parser, so the tests also cover how flags reach dispatch(). A refused
  // command line is recorded as a test failure on the spot, because otherwise a test that expects
  // an error from dispatch() would pass on a mere typing mistake in its arguments.
  Result<ExitRequest> run(std::vector<std::string> args) {
    // The lookup keeps an unset variable (nullopt) apart from one that is set to an empty string.
    auto parsed = parse_command_line(args, "quillstone-host", [](const std::string& n) -> std::optional<std::string> {
      const char* v = std::getenv(n.c_str());
      return v ? std::optional<std::string>(v) : std::nullopt;
    });
    const Cli* cli = std::get_if<Cli>(&parsed);
    if (!cli) {
      ADD_FAILURE() << "refused: " << std::get<cmdline::Exit>(parsed).text;
      return fail("refused");
    }
    // Stored before dispatching, so that ending_for() can be given the right command even when
    // dispatch() returns an error.
    last_cli = *cli;
    return dispatch(*cli, services, console);
  }

  // A failed ASSERT leaves only this helper, not the test that called it; the test is marked as
  // failed but runs on.
  void save(const local::Config& c) { ASSERT_TRUE(local::Config::save(c)); }
  // Loads from disk again, so checks made through it see what was really stored and not an object
  // still held in memory.
  local::Config saved() { return local::Config::load().value(); }
  std::string config_file() const { return dir.path("config/config.json"); }

  // A pairing hook that accepts one code.
  void accept_code(const std::string& good, bool realtime = true) {
    // Codes are recorded before they are judged, so pair_codes also lists wrong ones. A good code
    // changes the caller's config and saves it, so later steps of the same command see the pairing
    // in memory and later runs find it on disk. The code and flag are captured by value because
    // the hook outlives this call.
    services.pair = [this, good, realtime](local::Config& c, const std::string& code) -> Result<Paired, Refusal> {
      pair_codes.push_back(code);
      if (code != good) return unexpected(Refusal{"unknown-code", "That code is not valid. Check it and try again."});
      c.pairing = a_pairing(realtime);
      if (auto r = local::Config::save(c); !r) return unexpected(Refusal{"save", r.error().to_string()});
      return Paired{*c.pairing, std::string("me@example.test")};
    };
  }

  // Members are destroyed in reverse order, so the folder goes last, after the environment guard
  // whose values point into it.
  TempFolder dir;
  EnvGuard env;
  Services services;
  CapturingConsole console;
  Cli last_cli;
  std::vector<std::string> scripts;
  // Answers are used from the front, one for each dialog. A nullopt entry means that the user
  // cancelled.
  std::vector<std::optional<std::string>> dialog_answers;
  std::vector<std::string> pair_codes;
  // A path inside the Applications folder, which setup accepts; SetupFailures swaps it for one on
  // a mounted volume to get the refusal.
  std::string exe = "/Applications/Quillstone.app/Contents/MacOS/quillstone-host";
  int autostart_calls = 0;
  bool autostart_fails = false;
};

// ---- configuration ------------------------------------------------------------

TEST_F(Dispatch, EmptyConfigFailsEveryCommand) {
  // A file of zero bytes is not treated like a missing one. A missing file gives the defaults, as
  // the never-paired status test shows, while an empty file stops the command before it prints
  // anything. Because nothing is printed, out_ can be compared with an empty string in each round
  // without being cleared.
  ASSERT_TRUE(create_folders(dir.path("config"), 0700));
  write_file(config_file(), "");
  for (auto args : std::vector<std::vector<std::string>>{
           {"autostart", "status"}, {"controller-check"}, {"bench"}, {"status", "--json"}}) {
    auto r = run(args);
    ASSERT_FALSE(r) << args[0];
    EXPECT_EQ(r.error().text(), "config at " + config_file() + " is not valid JSON");
    EXPECT_EQ(console.out_, "");
  }
}

TEST_F(Dispatch, UnreadableConfig) {
  ASSERT_TRUE(create_folders(config_file(), 0700));  // a folder where the file should be
  auto r = run({"status", "--json"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "could not read " + config_file() + ": Is a directory");
  // Under --json the error travels on standard output as one JSON line, with standard error left
  // empty, so a program reading the output gets an answer on failure too.
  const Ending e = ending_for(last_cli, r);
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.out, "{\"error\":\"could not read " + config_file() +
                       ": Is a directory\",\"ok\":false,\"reason\":\"host\"}\n");
  EXPECT_EQ(e.err, "");
}

// ---- settings -------------------------------------------------------------------

TEST_F(Dispatch, SettingsKeepTheRestAndStoreTheOverride) {
  // match_display is set to false because the default is true: if settings rebuilt the config from
  // defaults and not from the stored file, the check after the first run would fail. The pairing
  // is compared whole for the same reason.
  local::Config c = local::Config::defaults();
  c.match_display = false;
  c.pairing = a_pairing();
  save(c);
  // Here --api is written to the stored api_base, so it still applies to later runs that do not
  // pass it.
  ASSERT_TRUE(run({"settings", "--encoder", "software", "--fps", "30", "--bitrate", "8000", "--api",
                   "http://127.0.0.1:9"}));
  EXPECT_EQ(console.out_, "Settings saved. Restart the host to apply them.\n");
  local::Config s = saved();
  EXPECT_EQ(s.encoder, local::EncoderPreference::Software);
  EXPECT_EQ(s.max_fps, 30u);
  EXPECT_EQ(s.max_bitrate_kbps, 8000u);
  EXPECT_FALSE(s.match_display);
  EXPECT_EQ(s.pairing, c.pairing);
  EXPECT_EQ(s.api_base, "http://127.0.0.1:9");
  ASSERT_TRUE(run({"settings", "--encoder", "auto", "--fps", "60", "--bitrate", "9000", "--match-display", "true"}));
  EXPECT_TRUE(saved().match_display);
}

TEST_F(Dispatch, SettingsMigrateFirst) {
  ASSERT_TRUE(create_folders(dir.path("config"), 0700));
  // The file carries no settings revision, so loading it has to bring it up to revision 4. The
  // values given on the command line must win over both the old file and the migration: 60 becomes
  // 90 and 20000 becomes 9000.
  write_file(config_file(), "{\"maxFps\": 60, \"maxBitrateKbps\": 20000}");
  ASSERT_TRUE(run({"settings", "--encoder", "auto", "--fps", "90", "--bitrate", "9000"}));
  local::Config s = saved();
  EXPECT_EQ(s.settings_revision, 4u);
  EXPECT_EQ(s.max_fps, 90u);
  EXPECT_EQ(s.max_bitrate_kbps, 9000u);
}

// ---- status ---------------------------------------------------------------------

TEST_F(Dispatch, StatusJsonOfAComputerNeverPaired) {
  ASSERT_TRUE(run({"status", "--json"}));
  const std::string folder = dir.path("config");
  // The whole line is compared, which fixes the alphabetical key order and the rule that absent
  // values appear as null and are not left out. It also pins the defaults of 240 fps and 100000
  // kbit/s that later tests rely on.
  EXPECT_EQ(console.out_,
            "{\"accountEmail\":null,\"accountState\":\"not-linked\",\"apiBase\":\"https://api.quillstone.app\","
            "\"autostart\":false,\"configPath\":\"" + folder + "/config.json\",\"deviceId\":null,"
            "\"deviceName\":null,\"edition\":\"direct\",\"encoderBackends\":[\"VideoToolbox H.265 (hardware)\","
            "\"VideoToolbox (hardware)\",\"OpenH264 (software)\"],\"encoderPreference\":\"auto\","
            "\"link\":null,\"linkConfirmationPending\":false,\"logPath\":\"" + folder + "/host.log\","
            "\"matchDisplay\":true,\"maxBitrateKbps\":100000,\"maxFps\":240,\"paired\":false,"
            "\"runtimePath\":\"" + folder + "/runtime-status.json\",\"signalingConfigured\":false,"
            "\"update\":null,\"version\":\"0.1.87-macos\",\"viewers\":0}\n");
  // Loading a missing file writes nothing.
  EXPECT_EQ(mode_of(config_file()), 0u);
}

TEST_F(Dispatch, StatusJsonOfAPairedComputer) {
  local::Config c = local::Config::defaults();
  c.pairing = a_pairing();
  c.encoder = local::EncoderPreference::Hardware;
  c.link_confirmation_pending = true;
  save(c);
  // Gives an address only for a non-empty folder, so the accountEmail check below also proves that
  // status passed a folder along.
  services.account_email_in = [](const std::string& folder, const std::string& id) -> std::optional<std::string> {
    EXPECT_EQ(id, "dev-1");
    return folder.empty() ? std::nullopt : std::optional<std::string>("me@example.test");
  };
  services.encoder_backend_names = [] { return std::vector<std::string>{"VideoToolbox (hardware)", "OpenH264 (software)"}; };
  services.link_progress = [](const std::string&, std::uint64_t) -> std::optional<JsonValue> {
    return JsonValue{{"state", "expired"}};
  };
  services.update_status = [](const std::string&, bool store, std::uint64_t) -> std::optional<JsonValue> {
    EXPECT_FALSE(store);
    return JsonValue{{"available", false}, {"checkedAtMs", 5}, {"current", "0.1.87"}, {"latest", nullptr}, {"snoozed", false}};
  };
  // The --api value must show up in the answer in place of the stored address.
  ASSERT_TRUE(run({"status", "--json", "--api", "http://127.0.0.1:1"}));
  const JsonValue v = JsonValue::parse(console.out_);
  // A computer that was never paired prints the same 22 keys. Pairing changes values but not the
  // set of keys, so a reader need not test for missing ones.
  EXPECT_EQ(v.size(), 22u);
  EXPECT_EQ(v["accountEmail"], "me@example.test");
  EXPECT_EQ(v["accountState"], "linked");
  EXPECT_EQ(v["apiBase"], "http://127.0.0.1:1");
  EXPECT_EQ(v["deviceId"], "dev-1");
  EXPECT_EQ(v["deviceName"], "Studio");
  EXPECT_EQ(v["encoderBackends"], (JsonValue{"VideoToolbox (hardware)", "OpenH264 (software)"}));
  EXPECT_EQ(v["encoderPreference"], "hardware");
  EXPECT_EQ(v["link"], (JsonValue{{"state", "expired"}}));
  EXPECT_EQ(v["linkConfirmationPending"], true);
  EXPECT_EQ(v["paired"], true);
  EXPECT_EQ(v["signalingConfigured"], true);
  EXPECT_EQ(v["update"]["current"], "0.1.87");
  // Neither the token nor the access key reaches the answer.
  EXPECT_EQ(console.out_.find("secret-token"), std::string::npos);
  EXPECT_EQ(console.out_.find("anon-key"), std::string::npos);
}

TEST_F(Dispatch, StatusReadsTheRuntimeFile) {
  local::Config c = local::Config::defaults();
  c.pairing = a_pairing();
  save(c);
  // The clock stands 5000 ms after the updatedAtMs written below, so the age of the runtime file
  // does not depend on when the test runs. services holds only a pointer to it, so the clock has
  // to live through each run that uses it.
  VirtualClock clock(WallTime(std::chrono::milliseconds(1700000005000)));
  services.clock = &clock;
  services.account_email_in = [](const std::string&, const std::string&) -> std::optional<std::string> {
    return "me@example.test";
  };
  const std::string file = dir.path("config/runtime-status.json");
  write_file(file, "{\"deviceId\":\"dev-1\",\"updatedAtMs\":1700000000000,\"viewers\":1}");
  ASSERT_TRUE(run({"status", "--json"}));
  EXPECT_NE(console.out_.find("\"accountState\":\"linked\""), std::string::npos);
  // The closing brace in the search text works because viewers is the last key in the sorted
  // output.
  EXPECT_NE(console.out_.find("\"viewers\":1}"), std::string::npos);
  // A runtime file written for another device must be ignored as a whole: its removed flag does
  // not change the account state, and its one viewer is reported as 0.
  write_file(file, "{\"deviceId\":\"other\",\"updatedAtMs\":1700000000000,\"viewers\":1,\"removed\":true}");
  console.out_.clear();
  ASSERT_TRUE(run({"status", "--json"}));
  EXPECT_NE(console.out_.find("\"accountState\":\"linked\""), std::string::npos);
  EXPECT_NE(console.out_.find("\"viewers\":0}"), std::string::npos);
  // With the matching device id the same flag does count. It outranks the account address that the
  // hook still returns, so the state becomes removed and the text form asks for a new link.
  write_file(file, "{\"deviceId\":\"dev-1\",\"updatedAtMs\":1700000000000,\"viewers\":0,\"removed\":true}");
  console.out_.clear();
  ASSERT_TRUE(run({"status", "--json"}));
  EXPECT_NE(console.out_.find("\"accountState\":\"removed\""), std::string::npos);
  console.out_.clear();
  ASSERT_TRUE(run({"status"}));
  EXPECT_NE(console.out_.find("paired:   yes, as \"Studio\" (dev-1)\n"
                              "account:  this computer was removed from the account; link it again\n"
                              "signal:   configured\n"),
            std::string::npos);
}

TEST_F(Dispatch, StatusJsonRefusesPathsThatAreNotText) {
  // The byte 0xff cannot occur in valid UTF-8, and JSON text has to be valid, so the JSON form
  // fails before it prints anything. The text form puts U+FFFD in its place, which is the three
  // bytes EF BF BD in the expected line.
  env.set("QUILLSTONE_CONFIG_DIR", dir.path("bad\xff"));
  auto r = run({"status", "--json"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(console.out_, "");
  // The text form shows the path as well as it can.
  ASSERT_TRUE(run({"status"}));
  EXPECT_NE(console.out_.find("config:   " + dir.path("bad\xEF\xBF\xBD") + "/config.json\n"), std::string::npos);
}

TEST_F(Dispatch, StatusText) {
  local::Config c = local::Config::defaults();
  // Without the realtime part, the computer counts as paired but the signal line says missing.
  c.pairing = a_pairing(false);
  save(c);
  services.encoder_backend_names = [] { return std::vector<std::string>{"A", "B"}; };
  // The three displays cover the forms of the monitor line. The scale is printed only when it is
  // not 1, without decimals when whole (2 against 1.5), primary appears only for the flagged
  // display, and negative positions are printed as they are.
  services.list_displays = []() -> Result<std::vector<DisplayInfo>> {
    return std::vector<DisplayInfo>{{0, "Built-in", 1512, 982, 0, 0, 2.0, true},
                                    {1, "Side", 1920, 1080, -1920, -200, 1.0, false},
                                    {2, "Odd", 800, 600, 10, 20, 1.5, false}};
  };
  ASSERT_TRUE(run({"status", "--api", "http://127.0.0.1:2"}));
  EXPECT_EQ(console.out_,
            "quillstone-host 0.1.87-macos\n"
            "edition:  direct download\n"
            "config:   " + config_file() + "\n"
            "backend:  http://127.0.0.1:2\n"
            "paired:   yes, as \"Studio\" (dev-1)\n"
            "signal:   missing\n"
            "encoders: A, B\n"
            "audio:    Opus 48 kHz stereo (ScreenCaptureKit system audio)\n"
            "gamepad:  Xbox Wireless Controller or DualShock 4 via the Quillstone app (macOS 15 or later)\n"
            "autostart: disabled\n"
            "limits:   240 fps, 100000 kbit/s\n"
            "monitor 0: Built-in (1512x982 at 0,0, scale 2, primary)\n"
            "monitor 1: Side (1920x1080 at -1920,-200)\n"
            "monitor 2: Odd (800x600 at 10,20, scale 1.5)\n");
}

TEST_F(Dispatch, StatusTextNotPairedAndNoDisplays) {
  // A display list that cannot be read does not fail the command; the reason goes in brackets on
  // the monitors line and the rest is still printed.
  services.list_displays = []() -> Result<std::vector<DisplayInfo>> { return fail("Screen Recording is not allowed"); };
  ASSERT_TRUE(run({"status"}));
  // The encoders line must follow the paired line directly, because the account and signal lines
  // are left out when there is no pairing.
  EXPECT_NE(console.out_.find("paired:   no\nencoders: VideoToolbox H.265 (hardware), VideoToolbox (hardware), "
                              "OpenH264 (software)\n"),
            std::string::npos);
  EXPECT_EQ(console.out_.find("account:"), std::string::npos);
  EXPECT_EQ(console.out_.find("signal:"), std::string::npos);
  EXPECT_NE(console.out_.find("monitors: unavailable (Screen Recording is not allowed)\n"), std::string::npos);
}

// Text from the account service, config.json and the system cannot drive the
// terminal: escape sequences, carriage returns and title changes are shown
// escaped.
TEST_F(Dispatch, StatusTextEscapesOutsideText) {
  local::Config c = local::Config::defaults();
  c.pairing = a_pairing(true);
  c.pairing->device_name = "Studio\x1b[2J\rOwned";
  // The literal is split because a hex escape takes in as many hex digits as follow it: written in
  // one piece, the 31 would become part of the escape. C2 9B is the UTF-8 form of U+009B, a
  // control character that some terminals treat like the start of an escape sequence.
  c.pairing->device_id = "dev\xC2\x9B" "31m";
  c.api_base = "https://api.test/\x1b]0;title\x07";
  save(c);
  services.account_email_in = [](const std::string&, const std::string&) -> std::optional<std::string> {
    // A newline in the address could fake a status line of its own, and U+2028 is a Unicode line
    // separator; both have to come out as visible escapes.
    return std::string("me@example.test\nforged: line\u2028");
  };
  services.list_displays = []() -> Result<std::vector<DisplayInfo>> {
    return std::vector<DisplayInfo>{{0, "Panel\x1b[1A", 800, 600, 0, 0, 1.0, true}};
  };
  ASSERT_TRUE(run({"status"}));
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and would
  // fail the comparison. Those bytes pass this loop, so the two-byte control character needs the
  // separate search below.
  for (char ch : console.out_) {
    const auto u = static_cast<unsigned char>(ch);
    EXPECT_TRUE(u >= 0x20 || ch == '\n') << "raw control character in:\n" << console.out_;
  }
  EXPECT_EQ(console.out_.find("\xC2\x9B"), std::string::npos) << "raw C1 control";
  EXPECT_NE(console.out_.find("backend:  https://api.test/\\x1b]0;title\\x07\n"), std::string::npos) << console.out_;
  EXPECT_NE(console.out_.find("paired:   yes, as \"Studio\\x1b[2J\\rOwned\" (dev\\u{009b}31m)\n"),
            std::string::npos)
      << console.out_;
  EXPECT_NE(console.out_.find("account:  me@example.test\\nforged: line\\u{2028}\n"), std::string::npos)
      << console.out_;
  EXPECT_NE(console.out_.find("monitor 0: Panel\\x1b[1A (800x600"), std::string::npos) << console.out_;
}

// ---- unlink and unpair ----------------------------------------------------------

TEST_F(Dispatch, UnlinkNeverPaired) {
  bool called = false;
  // The hook notes that it was called, to show that without a pairing unlink does not contact the
  // service and still reports success.
  services.unlink_call = [&](const std::string&, const local::Pairing&) { return called = true; };
  ASSERT_TRUE(run({"unlink", "--json"}));
  EXPECT_EQ(console.out_, "{\"ok\":true,\"removedFromAccount\":false}\n");
  EXPECT_FALSE(called);
  console.out_.clear();
  ASSERT_TRUE(run({"unlink"}));
  EXPECT_EQ(console.out_, "This computer was not linked.\n");
}

// Goes through both answers of the service in both output forms. The local side is cleared either
// way: the pairing, the pending flag and both side files are gone even when the service was not
// reached. That is why the JSON says ok true together with an error text, and only
// removedFromAccount tells the two cases apart.
TEST_F(Dispatch, UnlinkAnswers) {
  for (bool done : {true, false}) {
    for (bool json : {true, false}) {
      local::Config c = local::Config::defaults();
      c.pairing = a_pairing();
      c.link_confirmation_pending = true;
      // Saved again in each round because the round before has removed the pairing.
      save(c);
      write_file(dir.path("config/account.json"), "{}");
      write_file(dir.path("config/runtime-status.json"), "{}");
      std::string seen_api;
      // The call has to be made while the pairing is still at hand, since it needs the token. It
      // must also use the --api address and not the stored one.
      services.unlink_call = [&](const std::string& api, const local::Pairing& p) {
        seen_api = api;
        EXPECT_EQ(p.agent_token, "secret-token");
        return done;
      };
      console.out_.clear();
      std::vector<std::string> args{"unlink", "--api", "http://127.0.0.1:3"};
      if (json) args.push_back("--json");
      ASSERT_TRUE(run(args));
      EXPECT_EQ(seen_api, "http://127.0.0.1:3");
      const std::string error =
          "Unlinked on this computer. Quillstone could not be reached, so remove Studio in your dashboard too.";
      if (json) {
        EXPECT_EQ(console.out_, done ? "{\"ok\":true,\"removedFromAccount\":true}\n"
                                     : "{\"error\":\"" + error + "\",\"ok\":true,\"removedFromAccount\":false}\n");
      } else {
        EXPECT_EQ(console.out_, done ? "Unlinked: this computer was removed from your account.\n" : error + "\n");
      }
      const local::Config after = saved();
      EXPECT_FALSE(after.pairing);
      EXPECT_FALSE(after.link_confirmation_pending);
      EXPECT_EQ(mode_of(dir.path("config/account.json")), 0u);
      EXPECT_EQ(mode_of(dir.path("config/runtime-status.json")), 0u);
    }
  }
}

// Leaves the default unlink hook in place, so a real HTTP request goes to a server on this
// machine. The cases show what counts as removed: a 2xx status whose body parses as JSON, even
// just null, or a 403 with the reason removed. An HTML page with status 200, a 500 and a refused
// connection all leave the account side open.
TEST_F(Dispatch, UnlinkAgainstTheLoopbackService) {
  auto service = local_services::AccountService::start();
  ASSERT_TRUE(service) << service.error().to_string();
  auto& svc = **service;
  const auto offline_port = local_services::closed_loopback_port().value();
  struct Case {
    std::string name;
    std::optional<local_services::ScriptedReply> reply;  // none: the service is offline
    bool removed;
  };
  for (const Case& k : std::vector<Case>{
           {"2xx", local_services::ScriptedReply::json(200, "{\"ok\":true}"), true},
           {"204-like empty JSON", local_services::ScriptedReply::json(201, "null"), true},
           {"2xx not JSON", local_services::ScriptedReply::html(200, "<html></html>"), false},
           {"403", local_services::ScriptedReply::json(403, "{\"error\":\"gone\",\"reason\":\"removed\"}"), true},
           {"500", local_services::ScriptedReply::json(500, "{\"error\":\"boom\"}"), false},
           {"offline", std::nullopt, false}}) {
    local::Config c = local::Config::defaults();
    c.pairing = a_pairing();
    save(c);
    // Requests from the round before are dropped so that the count below covers this round only.
    svc.clear_requests();
    std::string api = svc.base_url();
    if (k.reply) {
      svc.set_reply("POST", "/api/agent/unlink", *k.reply);
    } else {
      api = "http://127.0.0.1:" + std::to_string(offline_port);
    }
    console.out_.clear();
    ASSERT_TRUE(run({"unlink", "--json", "--api", api})) << k.name;
    EXPECT_EQ(console.out_,
              k.removed ? "{\"ok\":true,\"removedFromAccount\":true}\n"
                        : "{\"error\":\"Unlinked on this computer. Quillstone could not be reached, so remove "
                          "Studio in your dashboard too.\",\"ok\":true,\"removedFromAccount\":false}\n")
        << k.name;
    EXPECT_FALSE(saved().pairing) << k.name;
    if (k.reply) {
      const auto requests = svc.requests_to("/api/agent/unlink");
      // Exactly one request is expected for each reply, so a 500 must not be retried.
      ASSERT_EQ(requests.size(), 1u) << k.name;
      EXPECT_EQ(requests[0].method, "POST");
      EXPECT_EQ(requests[0].header("authorization"), "Bearer secret-token");
      EXPECT_EQ(requests[0].header("content-type"), "application/json");
      EXPECT_EQ(requests[0].header("user-agent"), "quillstone-host/0.1.87-macos");
      EXPECT_EQ(requests[0].body, "{\"deviceId\":\"dev-1\"}");
    }
  }
}

TEST_F(Dispatch, UnpairNeverPaired) {
  // Having nothing to remove is not an error here, and the message does not mention it, whereas
  // unlink says that the computer was not linked.
  ASSERT_TRUE(run({"unpair"}));
  EXPECT_EQ(console.out_, "Pairing removed.\n");
  EXPECT_FALSE(saved().pairing);
}

TEST_F(Dispatch, UnpairStoreFailure) {
  ASSERT_TRUE(create_folders(dir.path("config"), 0700));
  // Points the config at a folder that cannot be created. Even without a pairing, unlink stores
  // the config, so it has to fail, and no success line may have been printed by then.
  env.set("QUILLSTONE_CONFIG_DIR", "/sys/qs-none");
  auto r = run({"unlink", "--json"});
  ASSERT_FALSE(r);
  EXPECT_EQ(console.out_, "");
  const Ending e = ending_for(last_cli, r);
  EXPECT_EQ(e.status, 1);
  // Searching backwards from position 0 tests for a prefix. Only the start is compared because the
  // system's own reason follows it.
  EXPECT_EQ(e.out.rfind("{\"error\":\"could not create /sys/qs-none", 0), 0u) << e.out;
}

// ---- pair, link, update ---------------------------------------------------------

TEST_F(Dispatch, PairAnswers) {
  // Pairing without the realtime part brings in the note about streaming. The same note is absent
  // from the JSON form, which also shows that pairing again over an existing pairing is accepted.
  accept_code("ABC123", false);
  ASSERT_TRUE(run({"pair", "ABC123"}));
  EXPECT_EQ(console.out_,
            "Paired as \"Studio\" (dev-1)\n"
            "Note: the server runs without Supabase; streaming needs a configured deployment.\n"
            "Saved to " + config_file() + "\n"
            "Start streaming with: quillstone-host run\n");
  console.out_.clear();
  ASSERT_TRUE(run({"pair", "ABC123", "--json"}));
  EXPECT_EQ(console.out_, "{\"accountEmail\":\"me@example.test\",\"deviceName\":\"Studio\",\"ok\":true}\n");
  console.out_.clear();
  // A refused code is reported in two ways. With --json, dispatch() prints the answer itself and
  // returns status 1 as a value; without it, the refusal comes back as an error that is left for
  // the caller to print.
  auto r = run({"pair", "nope", "--json"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(console.out_,
            "{\"error\":\"That code is not valid. Check it and try again.\",\"ok\":false,\"reason\":\"unknown-code\"}\n");
  console.out_.clear();
  r = run({"pair", "nope"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "That code is not valid. Check it and try again.");
}

TEST_F(Dispatch, PairRunFailureIsTheErrorLine) {
  accept_code("ABC123");
  services.agent_run = [](local::Config&) -> Result<void> { return fail("agent failed"); };
  // With --run the command goes on into the agent after pairing, and ending_for() then reports a
  // failure as a plain line on standard error in spite of --json.
  auto r = run({"pair", "ABC123", "--json", "--run"});
  ASSERT_FALSE(r);
  const Ending e = ending_for(last_cli, r);
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.err, "Error: agent failed\n");
  EXPECT_EQ(e.out, "");
}

TEST_F(Dispatch, LinkCommands) {
  // The address is echoed in the URL so that the test can see that --api arrived. The name bad
  // gives an error with a layer of context, which is printed in front of the inner cause.
  services.link_begin = [](const std::string& api, const std::optional<std::string>& name) -> Result<std::string> {
    if (name == std::optional<std::string>("bad")) return fail(Error("refused").context("link begin failed"));
    return api + "/link?x=1";
  };
  ASSERT_TRUE(run({"link", "begin", "--json", "--api", "http://127.0.0.1:4"}));
  EXPECT_EQ(console.out_, "{\"ok\":true,\"url\":\"http://127.0.0.1:4/link?x=1\"}\n");
  console.out_.clear();
  // The detailed cause goes to standard error only, while the JSON answer carries a fixed general
  // sentence and the reason begin.
  auto r = run({"link", "begin", "--json", "--name", "bad"});
  EXPECT_EQ(r.value(), 1);
  EXPECT_EQ(console.err_, "could not start linking: link begin failed: refused\n");
  EXPECT_EQ(console.out_,
            "{\"error\":\"Could not start linking. Please try again.\",\"ok\":false,\"reason\":\"begin\"}\n");
  console.out_.clear();
  ASSERT_TRUE(run({"link", "begin", "--api", "http://127.0.0.1:4"}));
  EXPECT_EQ(console.out_, "Open this page in your browser to link this computer:\nhttp://127.0.0.1:4/link?x=1\n");

  std::string line_seen;
  // Sorts lines into the three outcomes by their text: a different scheme is ignored, a link that
  // contains fail has expired, and other links succeed. line_seen shows that the input line
  // arrives unchanged.
  services.link_finish = [&](local::Config&, const std::string& line) {
    line_seen = line;
    LinkOutcome o;
    if (line.rfind("quillstone-host://link", 0) != 0) {
      o.kind = LinkOutcome::Kind::ignored;
    } else if (line.find("fail") != std::string::npos) {
      o.kind = LinkOutcome::Kind::failed;
      o.reason = "expired";
      o.error = "The link expired.";
    } else {
      o.kind = LinkOutcome::Kind::linked;
      o.device_name = "Studio";
    }
    return o;
  };
  // The outcome sets the exit status: 2 for ignored, 0 for linked and 1 for failed. A caller can
  // thus tell a line that was not meant for this program from a link that went wrong.
  console.stdin_line = "https://elsewhere";
  console.out_.clear();
  EXPECT_EQ(run({"link", "finish", "--json"}).value(), 2);
  EXPECT_EQ(console.out_, "{\"ignored\":true,\"ok\":false}\n");
  EXPECT_EQ(line_seen, "https://elsewhere");
  console.stdin_line = "quillstone-host://link?code=1";
  console.out_.clear();
  EXPECT_EQ(run({"link", "finish", "--json"}).value(), 0);
  EXPECT_EQ(console.out_, "{\"accountEmail\":null,\"deviceName\":\"Studio\",\"ok\":true}\n");
  console.out_.clear();
  EXPECT_EQ(run({"link", "finish"}).value(), 0);
  EXPECT_EQ(console.out_, "Linked \"Studio\" to your Quillstone account.\n");
  console.stdin_line = "quillstone-host://link?fail";
  console.out_.clear();
  // Standard error still holds the message from the failed link begin above, so it has to be
  // cleared before the exact comparison.
  console.err_.clear();
  EXPECT_EQ(run({"link", "finish"}).value(), 1);
  EXPECT_EQ(console.err_, "The link expired.\n");
  EXPECT_EQ(console.out_, "");

  // Unlike finish, a confirm that does not match comes back as an error from dispatch(), so
  // nothing is printed until ending_for() turns it into a JSON line with the reason host.
  services.link_confirm = [](local::Config&, const std::string& line) -> Result<void> {
    if (line != "dev-1") return fail("the pending link is for another computer");
    return {};
  };
  console.stdin_line = "dev-2";
  r = run({"link", "confirm", "--json"});
  ASSERT_FALSE(r);
  EXPECT_EQ(ending_for(last_cli, r).out,
            "{\"error\":\"the pending link is for another computer\",\"ok\":false,\"reason\":\"host\"}\n");
  console.stdin_line = "dev-1";
  console.out_.clear();
  ASSERT_TRUE(run({"link", "confirm"}));
  EXPECT_EQ(console.out_, "Link confirmed.\n");
  services.link_cancel = []() -> Result<void> { return {}; };
  console.out_.clear();
  ASSERT_TRUE(run({"link", "cancel", "--json"}));
  EXPECT_EQ(console.out_, "{\"ok\":true}\n");
}

TEST_F(Dispatch, UpdateCommands) {
  // The check prints its JSON even without --json, as the first run shows. A refusal from update
  // later follows the flag: a JSON line on standard output with it, plain text on standard error
  // without it, and status 1 in both forms.
  services.update_check = [](const std::string&, bool) -> Result<JsonValue, Refusal> {
    return JsonValue{{"available", true}, {"ok", true}};
  };
  services.update_snooze = []() -> Result<JsonValue, Refusal> {
    return unexpected(Refusal{"state", "Nothing to put off."});
  };
  ASSERT_TRUE(run({"update", "check"}));
  EXPECT_EQ(console.out_, "{\"available\":true,\"ok\":true}\n");
  console.out_.clear();
  EXPECT_EQ(run({"update", "later", "--json"}).value(), 1);
  EXPECT_EQ(console.out_, "{\"error\":\"Nothing to put off.\",\"ok\":false,\"reason\":\"state\"}\n");
  console.out_.clear();
  EXPECT_EQ(run({"update", "later"}).value(), 1);
  EXPECT_EQ(console.err_, "Nothing to put off.\n");
  EXPECT_EQ(console.out_, "");
}

TEST_F(Dispatch, RunBoundsAndBench) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
  // Records the limits as the agent would receive them. Out-of-range values are pulled to the
  // nearest bound and not refused: 0 fps becomes 1 and 500 becomes 240, 100 kbit/s becomes 500 and
  // 900000 becomes 200000. A flag that is not given leaves the config value, so the third run has
  // 100000 again and not the 200000 of the second.
  services.agent_run = [&](local::Config& c) -> Result<void> {
    seen.emplace_back(c.max_fps, c.max_bitrate_kbps);
    return {};
  };
  ASSERT_TRUE(run({"run", "--fps", "0", "--bitrate", "100"}));
  ASSERT_TRUE(run({"run", "--fps", "500", "--bitrate", "900000"}));
  ASSERT_TRUE(run({"run", "--fps", "30"}));
  ASSERT_TRUE(run({"run"}));
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                      {1, 500}, {240, 200000}, {30, 100000}, {240, 100000}}));
  EXPECT_EQ(mode_of(config_file()), 0u);  // never stored

  std::vector<std::uint32_t> displays;
  // The word all, in either case, is passed on as 4294967295, the largest 32-bit value. So -1 has
  // to be refused and not wrapped, since it would turn into that very number, and 4294967296 is
  // one past the range. Neither bad value may reach this hook, which is why the final list has two
  // entries.
  services.bench = [&](const CliCommand::Bench&, std::uint32_t d, local::EncoderPreference) -> Result<void> {
    displays.push_back(d);
    return {};
  };
  ASSERT_TRUE(run({"bench", "--monitor", "ALL"}));
  ASSERT_TRUE(run({"bench", "--monitor", "2"}));
  for (const char* bad : {"-1", "4294967296"}) {
    auto r = run({"bench", "--monitor", bad});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "--monitor takes a display number or all");
  }
  EXPECT_EQ(displays, (std::vector<std::uint32_t>{4294967295u, 2}));
}

// ---- setup ------------------------------------------------------------------------

TEST_F(Dispatch, SetupPairedSkipsPairing) {
  local::Config c = local::Config::defaults();
  c.pairing = a_pairing();
  save(c);
  // Success returns no exit status at all, which differs from the explicit 0 that a cancelled
  // dialog gives.
  ASSERT_EQ(run({"setup"}).value(), std::nullopt);
  EXPECT_EQ(autostart_calls, 1);
  const std::string message =
      "\"Studio\" is paired and online. Quillstone starts automatically when you log in.\n\nmacOS will ask for "
      "Screen Recording and Accessibility access. Allow both in System Settings > Privacy & Security; the host "
      "restarts on its own afterwards.";
  EXPECT_EQ(console.out_, message + "\n");
  ASSERT_EQ(scripts.size(), 1u);
  // The message sits inside a quoted AppleScript string, so the quotes around the device name need
  // a backslash, while the line breaks go in as they are. The console line above carries the same
  // text without those backslashes.
  EXPECT_EQ(scripts[0], "display dialog \"\\\"Studio\\\" is paired and online. Quillstone starts automatically when you "
                        "log in.\n\nmacOS will ask for Screen Recording and Accessibility access. Allow both in System "
                        "Settings > Privacy & Security; the host restarts on its own afterwards.\" with title "
                        "\"Quillstone\" buttons {\"OK\"} default button \"OK\"");
}

TEST_F(Dispatch, NoSubcommandAsksForTheCodeUntilCancel) {
  accept_code("ABC123");
  // The first answer is a wrong code and the second a cancel. The refusal text becomes the prompt
  // of the second dialog, so the user sees why the question is asked again. Cancelling is a quiet
  // ending: status 0, nothing printed and no autostart installed.
  dialog_answers = {std::string("WRONG1"), std::nullopt};
  auto r = run({});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(console.out_, "");
  EXPECT_EQ(console.err_, "");
  EXPECT_EQ(pair_codes, std::vector<std::string>{"WRONG1"});
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_NE(scripts[0].find("Enter the six-character pairing code from your Quillstone dashboard (Add computer)."),
            std::string::npos);
  EXPECT_NE(scripts[1].find("display dialog \"That code is not valid. Check it and try again.\" default answer"),
            std::string::npos);
  EXPECT_EQ(autostart_calls, 0);
}

TEST_F(Dispatch, SetupDialogPairsThenInstalls) {
  accept_code("ABC123");
  // Only one answer is queued, so the success dialog gets nullopt back, and that must not change
  // the result.
  dialog_answers = {std::string("ABC123")};
  ASSERT_EQ(run({"setup"}).value(), std::nullopt);
  EXPECT_EQ(autostart_calls, 1);
  EXPECT_TRUE(saved().pairing);
  EXPECT_EQ(scripts.size(), 2u);  // the code dialog and the success dialog
}

// Each failure has to show up in three places: status 1, one line on standard error and a single
// alert dialog. The alert also appears under --no-prompt, which holds back the question for a code
// but not the report of a failure.
TEST_F(Dispatch, SetupFailures) {
  struct Case {
    std::vector<std::string> args;
    std::string exe;
    bool paired;
    bool realtime;
    bool autostart_fails;
    std::string text;
  };
  const std::string normal = "/Applications/Quillstone.app/Contents/MacOS/quillstone-host";
  // The first row fails on its path although the computer is paired. The --force row has a pairing
  // too but is treated as not paired, so with prompting turned off there is no way left to get a
  // code. The row without realtime has to fail before setup can claim that the computer is online.
  for (const Case& k : std::vector<Case>{
           {{"setup"}, "/Volumes/Quillstone/Quillstone.app/x", true, true, false,
            "move Quillstone to the Applications folder first, then open it from there"},
           {{"setup", "--no-prompt"}, normal, false, true, false, "this computer is not paired yet"},
           {{"setup", "--force", "--no-prompt"}, normal, true, true, false, "this computer is not paired yet"},
           {{"setup", "--code", "nope"}, normal, false, true, false, "That code is not valid. Check it and try again."},
           {{"setup"}, normal, true, false, false,
            "paired as \"Studio\", but the server has no signaling configured (Supabase), so this computer cannot "
            "accept connections yet"},
           {{"setup"}, normal, true, true, true, "launchctl bootstrap failed: nope"},
       }) {
    // Each case starts from a freshly saved default config, so a pairing from the row before
    // cannot leak into one that expects none.
    local::Config c = local::Config::defaults();
    if (k.paired) c.pairing = a_pairing(k.realtime);
    save(c);
    accept_code("ABC123");
    exe = k.exe;
    autostart_fails = k.autostart_fails;
    scripts.clear();
    console.err_.clear();
    console.out_.clear();
    auto r = run(k.args);
    ASSERT_TRUE(r) << k.text;
    EXPECT_EQ(*r, 1) << k.text;
    EXPECT_EQ(console.err_, k.text + "\n");
    EXPECT_EQ(console.out_, "");
    ASSERT_EQ(scripts.size(), 1u) << k.text;
    EXPECT_EQ(scripts[0].rfind("display alert \"Quillstone\" message ", 0), 0u);
  }
}

// ---- the entry point's endings ------------------------------------------------------

TEST(Ending, Table) {
  // std::get throws if the parser refused the arguments, so a mistyped row fails loudly and is not
  // judged as some other command.
  auto cli_of = [](std::vector<std::string> args) {
    return std::get<Cli>(parse_command_line(args, "quillstone-host", {}));
  };
  // This error ends the process with status 78 where the other errors below give 1. It is still
  // recognised when context has been put in front of it, and it is printed as plain text on
  // standard error even for a command with --json.
  const Error removed("this computer was removed from the account; link it again in the Quillstone app");
  struct Case {
    std::vector<std::string> args;
    Result<ExitRequest> outcome;
    Ending ending;
  };
  // For other errors the form follows the command: with --json the message becomes a JSON line on
  // standard output, otherwise an Error line on standard error. pair with --run counts as plain
  // even with --json. Quotes and line breaks in a message are escaped, so the JSON reply stays on
  // one line.
  for (const auto& c : std::vector<Case>{
           {{"status"}, ExitRequest{}, {0, "", ""}},
           {{"link", "finish"}, ExitRequest{2}, {2, "", ""}},
           {{"run"}, fail(removed), {78, "", "Error: " + removed.text() + "\n"}},
           {{"run"}, fail(Error(removed).context("agent stopped")), {78, "", "Error: agent stopped: " + removed.text() + "\n"}},
           {{"status", "--json"}, fail(removed), {78, "", "Error: " + removed.text() + "\n"}},
           {{"status", "--json"}, fail("broken \"x\"\nline"),
            {1, "{\"error\":\"broken \\\"x\\\"\\nline\",\"ok\":false,\"reason\":\"host\"}\n", ""}},
           {{"update", "check", "--json"}, fail("u"), {1, "{\"error\":\"u\",\"ok\":false,\"reason\":\"host\"}\n", ""}},
           {{"link", "cancel", "--json"}, fail("c"), {1, "{\"error\":\"c\",\"ok\":false,\"reason\":\"host\"}\n", ""}},
           {{"pair", "X", "--json"}, fail("p"), {1, "{\"error\":\"p\",\"ok\":false,\"reason\":\"host\"}\n", ""}},
           {{"pair", "X", "--json", "--run"}, fail("p"), {1, "", "Error: p\n"}},
           {{"status"}, fail(Error("inner").context("outer")), {1, "", "Error: outer: inner\n"}},
       }) {
    const Ending e = ending_for(cli_of(c.args), c.outcome);
    EXPECT_EQ(e.status, c.ending.status) << c.args[0];
    EXPECT_EQ(e.out, c.ending.out) << c.args[0];
    EXPECT_EQ(e.err, c.ending.err) << c.args[0];
  }
}

TEST(Replies, Forms) {
  EXPECT_EQ(reply_line(failure_reply("host", "x")), "{\"error\":\"x\",\"ok\":false,\"reason\":\"host\"}\n");
  // An undecodable byte in an error text is replaced by U+FFFD so that the failure itself can
  // still be reported as valid JSON. Status is stricter with its own paths and refuses them.
  EXPECT_EQ(reply_line(failure_reply("host", "could not read /tmp/\xff")),
            "{\"error\":\"could not read /tmp/\xEF\xBF\xBD\",\"ok\":false,\"reason\":\"host\"}\n");
  LinkOutcome ignored;
  ignored.kind = LinkOutcome::Kind::ignored;
  EXPECT_EQ(reply_line(outcome_reply(ignored)), "{\"ignored\":true,\"ok\":false}\n");
  // The kind is left at its initial value, which already gives the failure form of the reply.
  LinkOutcome failed;
  failed.reason = "r";
  failed.error = "e";
  EXPECT_EQ(reply_line(outcome_reply(failed)), "{\"error\":\"e\",\"ok\":false,\"reason\":\"r\"}\n");
  LinkOutcome linked;
  linked.kind = LinkOutcome::Kind::linked;
  linked.device_name = "Mac \u00e9";
  linked.account_email = "a@b";
  EXPECT_EQ(reply_line(outcome_reply(linked)), "{\"accountEmail\":\"a@b\",\"deviceName\":\"Mac \u00e9\",\"ok\":true}\n");
}

TEST(ReadLine, Limits) {
  // The whole input is written before reading starts, which works because the largest case, 4098
  // bytes, fits in the pipe's buffer. The write end has to be closed first: without that, input
  // that lacks a newline would never reach its end and the read would block.
  auto from = [](const std::string& input) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    EXPECT_EQ(::write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(p[1]);
    std::string line = read_line_from(p[0]);
    ::close(p[0]);
    return line;
  };
  // Only the text before the first newline is returned, and the end of input closes a line just as
  // well.
  EXPECT_EQ(from("dev-1\nrest"), "dev-1");
  EXPECT_EQ(from("no newline"), "no newline");
  EXPECT_EQ(from(""), "");
  // The limit of 4096 bytes does not count the newline. One byte more gives an empty string and
  // not a shortened line, so a cut-off link or id cannot be taken for a whole one. Invalid UTF-8
  // ends the same way, which means that a caller cannot tell these cases from an empty line.
  EXPECT_EQ(from(std::string(4096, 'a') + "\n"), std::string(4096, 'a'));
  EXPECT_EQ(from(std::string(4096, 'a')), std::string(4096, 'a'));
  EXPECT_EQ(from(std::string(4097, 'a') + "\n"), "");
  EXPECT_EQ(from("bad \xff\n"), "");
}

}  // namespace
}  // namespace qs::host::cli
