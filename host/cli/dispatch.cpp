/*
 * Turns one parsed command line into one handler call, which works mostly through Services and
 * writes to the given Console. dispatch loads the configuration, puts the address override into
 * that in-memory copy and visits the command's alternative; the handlers then read or change the
 * same Config object. An empty Services entry is tested before use and becomes an error or, for
 * facts that may be absent, a missing value. Control comes back as an error for the caller to
 * report, as an empty ExitRequest for plain success, or as an ExitRequest holding the status a
 * handler chose.
 */
#include "host/cli/dispatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <unistd.h>

#include "base/epoch_time.h"
#include "base/utf8.h"
#include "host/capture/display_list.h"
#include "host/cli/autostart.h"
#include "host/cli/bench.h"
#include "host/cli/controller_check.h"
#include "base/files.h"
#include "program/process.h"
#include "host/local/runtime_status.h"
#include "host/cli/setup.h"
#include "base/epoch_time.h"
#include "host/encode/encoder.h"
#include "host/account/account_api.h"
#include "host/update/edition.h"

namespace qs::host::cli {
namespace {

// Calling an empty std::function throws std::bad_function_call, so handlers test the entry and
// return this error instead. For "pairing" the text reads "pairing is not available in this
// build".
Error unavailable(std::string_view what) {
  return Error(fmt::format("{} is not available in this build", what));
}

// Text from outside (the account service, config.json, the system) as it is
// shown on the console: control characters escaped, so that it cannot move
// the cursor, rewrite lines or set the terminal's title.
// Bytes that are not UTF-8 show as U+FFFD.
// A backslash stays one backslash: the terminal does not act on it.
std::string shown(std::string_view text) { return escape_controls(utf8_lossy(text), Backslash::kept); }

const Clock& clock_of(const Services& s) { return s.clock ? *s.clock : real_clock(); }

// JSON text is UTF-8 and cannot carry other bytes. status_json uses this check so that its reader
// gets the exact path or a failure; shown would put U+FFFD in place of bad bytes and so name a
// different path.
Result<void> checked_utf8(const std::string& path) {
  if (!is_valid_utf8(path)) return fail("path contains invalid UTF-8 characters");
  return {};
}

// The scale factor in its shortest form that reads back the same (2, 1.5).
std::string shortest(double v) {
  // The order of the tests matters: NaN and infinity are ruled out first, and the bound keeps the
  // cast within the range of long long, outside which it would be undefined. Whole doubles below
  // 1e15 convert exactly, so 2.0 gives "2".
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
    return fmt::format("{}", static_cast<long long>(v));
  }
  // Fractions such as 1.5 arrive here, as do huge and non-finite values; fmt's default format is
  // the shortest one that round-trips.
  return fmt::format("{}", v);
}

// ---- pair -------------------------------------------------------------------

Result<ExitRequest> run_pair(const CliCommand::Pair& cmd, local::Config& config, Services& s, Console& c) {
  if (!s.pair) return fail(unavailable("pairing"));
  auto paired = s.pair(config, cmd.code);
  if (!paired) {
    // With json the refusal is itself the answer: a line with the reason word and the text, then
    // status 1. Without json only the text goes on, as an error for the entry point to report.
    if (cmd.json) {
      c.out(reply_line(failure_reply(paired.error().reason, paired.error().error)));
      return ExitRequest{1};
    }
    return fail(paired.error().error);
  }
  if (cmd.json) {
    JsonValue v = JsonValue::object();
    v["accountEmail"] = paired->account_email ? JsonValue(*paired->account_email) : JsonValue(nullptr);
    v["deviceName"] = paired->pairing.device_name;
    v["ok"] = true;
    c.out(reply_line(v));
  } else {
    c.out(fmt::format("Paired as \"{}\" ({})\n", shown(paired->pairing.device_name), shown(paired->pairing.device_id)));
    if (!paired->pairing.realtime) {
      c.out("Note: the server runs without Supabase; streaming needs a configured deployment.\n");
    }
    c.out(fmt::format("Saved to {}\n", shown(QS_TRY(local::config::path()))));
  }
  // The answer is written before the agent loop starts, because agent_run may not return for a
  // long time. It gets the same config object that pair was given.
  if (cmd.run) {
    if (!s.agent_run) return fail(unavailable("the agent"));
    QS_TRY(s.agent_run(config));
    return ExitRequest{};
  }
  if (!cmd.json) c.out("Start streaming with: quillstone-host run\n");
  return ExitRequest{};
}

// ---- link -------------------------------------------------------------------

Result<ExitRequest> run_link(const CliCommand::Link& cmd, local::Config& config, Services& s, Console& c) {
  if (const auto* begin = std::get_if<CliCommand::LinkBegin>(&cmd.command)) {
    if (!s.link_begin) return fail(unavailable("linking"));
    auto url = s.link_begin(config.api_base, begin->name);
    if (begin->json) {
      // A JSON caller gets a fixed sentence in the answer while the detailed cause goes to
      // standard error. Without json the cause itself is returned as the error.
      if (!url) {
        c.err(fmt::format("could not start linking: {}\n", shown(url.error().to_string())));
        c.out(reply_line(failure_reply("begin", "Could not start linking. Please try again.")));
        return ExitRequest{1};
      }
      c.out(reply_line(JsonValue{{"ok", true}, {"url", *url}}));
      return ExitRequest{};
    }
    if (!url) return fail(std::move(url).error());
    c.out(fmt::format("Open this page in your browser to link this computer:\n{}\n", shown(*url)));
    return ExitRequest{};
  }
  if (const auto* finish = std::get_if<CliCommand::LinkFinish>(&cmd.command)) {
    // Tested before the read below, so that an unavailable command fails at once instead of
    // waiting for input.
    if (!s.link_finish) return fail(unavailable("linking"));
    const std::string line = c.read_stdin_line();
    const LinkOutcome outcome = s.link_finish(config, line);
    if (finish->json) {
      c.out(reply_line(outcome_reply(outcome)));
    } else if (outcome.kind == LinkOutcome::Kind::linked) {
      c.out(fmt::format("Linked \"{}\" to {}.\n", shown(outcome.device_name),
                        outcome.account_email ? shown(*outcome.account_email) : "your Quillstone account"));
    } else if (outcome.kind == LinkOutcome::Kind::failed) {
      c.err(shown(outcome.error) + "\n");
    }
    // The status tells the outcomes apart in both modes: 0 for linked, 2 for ignored, 1 for
    // failed. An ignored outcome prints no text without json, so status 2 is then its only sign.
    // The failed case leaves the switch and reaches the return below.
    switch (outcome.kind) {
      case LinkOutcome::Kind::linked: return ExitRequest{0};
      case LinkOutcome::Kind::ignored: return ExitRequest{2};
      case LinkOutcome::Kind::failed: break;
    }
    return ExitRequest{1};
  }
  if (const auto* confirm = std::get_if<CliCommand::LinkConfirm>(&cmd.command)) {
    if (!s.link_confirm) return fail(unavailable("linking"));
    const std::string line = c.read_stdin_line();
    QS_TRY(s.link_confirm(config, line));
    c.out(confirm->json ? reply_line(JsonValue{{"ok", true}}) : std::string("Link confirmed.\n"));
    return ExitRequest{};
  }
  // The branches above have returned for the other link commands. std::get throws
  // std::bad_variant_access on a different alternative, so a new link command needs its own branch
  // before this line.
  const auto& cancel = std::get<CliCommand::LinkCancel>(cmd.command);
  if (!s.link_cancel) return fail(unavailable("linking"));
  QS_TRY(s.link_cancel());
  c.out(cancel.json ? reply_line(JsonValue{{"ok", true}}) : std::string("Linking cancelled.\n"));
  return ExitRequest{};
}

// ---- update -----------------------------------------------------------------

Result<ExitRequest> run_update(const CliCommand::Update& cmd, local::Config& config, Services& s, Console& c) {
  // The generic lambda is compiled for each alternative of the update command, so every one of
  // them must have a json member.
  const bool json = std::visit([](const auto& v) { return v.json; }, cmd.command);
  // An empty refusal serves only as a starting value: each branch below either returns or assigns
  // answer.
  Result<JsonValue, Refusal> answer = unexpected(Refusal{});
  if (std::holds_alternative<CliCommand::UpdateCheck>(cmd.command)) {
    if (!s.update_check) return fail(unavailable("updating"));
    answer = s.update_check(config.api_base, update::current());
  } else if (std::holds_alternative<CliCommand::UpdateLater>(cmd.command)) {
    if (!s.update_snooze) return fail(unavailable("updating"));
    answer = s.update_snooze();
  } else {
    if (!s.update_download) return fail(unavailable("updating"));
    answer = s.update_download(config.api_base, json, update::current());
  }
  // A successful answer is printed as a JSON line with or without json. The flag decides how a
  // refusal is shown, and update_download is told of it as well.
  if (answer) {
    c.out(reply_line(*answer));
    return ExitRequest{};
  }
  if (json) {
    c.out(reply_line(failure_reply(answer.error().reason, answer.error().error)));
  } else {
    c.err(shown(answer.error().error) + "\n");
  }
  return ExitRequest{1};
}

// ---- unlink and unpair --------------------------------------------------------

Result<ExitRequest> run_unlink(const CliCommand::Unlink& cmd, local::Config& config, Services& s, Console& c) {
  // The answer holds the device name as stored: the JSON writer escapes it
  // for the answer line, and the console text is escaped on its own.
  constexpr std::string_view kNotReached =
      "Unlinked on this computer. Quillstone could not be reached, so remove {} in your dashboard too.";
  // This is already the complete answer for a computer that was not paired. It is printed only
  // after unpair has succeeded, so "ok" speaks for the local side and "removedFromAccount" for the
  // account side.
  JsonValue answer{{"ok", true}, {"removedFromAccount", false}};
  std::string device_name;
  if (config.pairing) {
    // A missing unlink_call counts the same as a call that did not succeed: the account side is
    // reported as not done and the local unlinking goes on.
    const bool done = s.unlink_call && s.unlink_call(config.api_base, *config.pairing);
    answer["removedFromAccount"] = done;
    device_name = config.pairing->device_name;
    if (!done) answer["error"] = fmt::format(fmt::runtime(kNotReached), device_name);
  }
  if (!s.unpair) return fail(unavailable("unpairing"));
  // This must follow the account call, which needs the pairing that the default unpair clears. The
  // device name was copied beforehand for the same reason, as the messages below still use it.
  QS_TRY(s.unpair(config));
  if (cmd.json) {
    c.out(reply_line(answer));
  } else if (answer.contains("error")) {
    c.out(fmt::format(fmt::runtime(kNotReached), shown(device_name)) + "\n");
  } else if (answer["removedFromAccount"].get<bool>()) {
    c.out("Unlinked: this computer was removed from your account.\n");
  } else {
    c.out("This computer was not linked.\n");
  }
  return ExitRequest{};
}

// ---- run and bench ------------------------------------------------------------

Result<ExitRequest> run_agent(const CliCommand::Run& cmd, local::Config& config, Services& s) {
  // Options outside the limits are pulled to the nearest bound, not refused: 0 fps becomes 1 and
  // 500 becomes 240, while a bitrate of 100 becomes 500. The changes are made to the loaded
  // config, which is not stored here.
  if (cmd.fps) config.max_fps = *cmd.fps == 0 ? 1 : std::min<std::uint32_t>(*cmd.fps, 240);
  if (cmd.bitrate) config.max_bitrate_kbps = std::clamp<std::uint32_t>(*cmd.bitrate, 500, 200000);
  if (!s.agent_run) return fail(unavailable("the agent"));
  QS_TRY(s.agent_run(config));
  return ExitRequest{};
}

Result<ExitRequest> run_bench(const CliCommand::Bench& cmd, local::Config& config, Services& s) {
  // The monitor choice is resolved first, so a bad one is reported even when no benchmark is
  // available.
  const std::uint32_t display = QS_TRY(display_selection(cmd.monitor));
  if (!s.bench) return fail(unavailable("the benchmark"));
  QS_TRY(s.bench(cmd, display, config.encoder));
  return ExitRequest{};
}

// ---- status -------------------------------------------------------------------

// What both views of `status` show of the pairing, the account and the encoders.
struct StatusFacts {
  std::string folder;
  std::optional<std::string> email;
  bool removed = false;
  std::string account_state;
  std::vector<std::string> backends;
};

// Collects what both views need, so that they agree on it. Only an unknown folder makes it fail; a
// missing email or encoder service leaves that fact empty.
Result<StatusFacts> status_facts(const local::Config& config, Services& s) {
  StatusFacts f;
  f.folder = QS_TRY(local::config::folder());
  if (config.pairing) {
    if (s.account_email_in) f.email = s.account_email_in(f.folder, config.pairing->device_id);
    f.removed = local::runtime_status::removed_for(f.folder, config.pairing->device_id);
  }
  // The pairing is tested first because f.removed keeps its default false without one. Paired and
  // removed gives "removed", paired and not removed gives "linked".
  f.account_state = !config.pairing ? "not-linked" : f.removed ? "removed" : "linked";
  f.backends = s.encoder_backend_names ? s.encoder_backend_names() : std::vector<std::string>{};
  return f;
}

// The answer of `status --json`: one object for the apps.
Result<JsonValue> status_json(const local::Config& config, const StatusFacts& f, Services& s) {
  const Clock& clock = clock_of(s);
  const std::string config_path = QS_TRY(local::config::path());
  const std::string log_path = QS_TRY(local::config::log_path());
  const std::string runtime_path = QS_TRY(local::runtime_status::path());
  QS_TRY(checked_utf8(config_path));
  QS_TRY(checked_utf8(log_path));
  QS_TRY(checked_utf8(runtime_path));
  // One reading of the time serves both the link and the update state, so the two are judged at
  // the same moment.
  const std::uint64_t now = wall_ms(clock);
  std::optional<JsonValue> link = s.link_progress ? s.link_progress(f.folder, now) : std::nullopt;
  std::optional<JsonValue> update =
      s.update_status ? s.update_status(f.folder, update::current(), now) : std::nullopt;
  const std::optional<std::string> device_id =
      config.pairing ? std::optional<std::string>(config.pairing->device_id) : std::nullopt;
  JsonValue v = JsonValue::object();
  // Values that do not exist are written as null, so the object has the same keys whether or not
  // the computer is paired.
  v["accountEmail"] = f.email ? JsonValue(*f.email) : JsonValue(nullptr);
  v["accountState"] = f.account_state;
  v["apiBase"] = config.api_base;
  v["autostart"] = cli::status();
  v["configPath"] = config_path;
  v["deviceId"] = config.pairing ? JsonValue(config.pairing->device_id) : JsonValue(nullptr);
  v["deviceName"] = config.pairing ? JsonValue(config.pairing->device_name) : JsonValue(nullptr);
  v["edition"] = std::string(update::word());
  v["encoderBackends"] = f.backends;
  v["encoderPreference"] = std::string(local::to_text(config.encoder));
  v["link"] = link ? *link : JsonValue(nullptr);
  v["linkConfirmationPending"] = config.link_confirmation_pending;
  v["logPath"] = log_path;
  v["matchDisplay"] = config.match_display;
  v["maxBitrateKbps"] = config.max_bitrate_kbps;
  v["maxFps"] = config.max_fps;
  v["paired"] = config.pairing.has_value();
  v["runtimePath"] = runtime_path;
  v["signalingConfigured"] = config.signaling_configured();
  v["update"] = update ? *update : JsonValue(nullptr);
  v["version"] = std::string(kHostVersion);
  v["viewers"] = local::runtime_status::live_viewer_count(device_id, f.folder, clock);
  return v;
}

// The text of `status` for people.
Result<void> status_text(const local::Config& config, const StatusFacts& f, Services& s, Console& c) {
  c.out(fmt::format("quillstone-host {}\n", kHostVersion));
  c.out("edition:  direct download\n");
  c.out(fmt::format("config:   {}\n", shown(QS_TRY(local::config::path()))));
  c.out(fmt::format("backend:  {}\n", shown(config.api_base)));
  if (config.pairing) {
    c.out(fmt::format("paired:   yes, as \"{}\" ({})\n", shown(config.pairing->device_name),
                      shown(config.pairing->device_id)));
    // Removal takes precedence over the email, which may still be found in the folder after the
    // account has dropped this computer.
    if (f.removed) {
      c.out("account:  this computer was removed from the account; link it again\n");
    } else if (f.email) {
      c.out(fmt::format("account:  {}\n", shown(*f.email)));
    }
    c.out(fmt::format("signal:   {}\n", config.pairing->realtime ? "configured" : "missing"));
  } else {
    c.out("paired:   no\n");
  }
  std::string joined;
  for (const auto& b : f.backends) joined += (joined.empty() ? "" : ", ") + shown(b);
  c.out(fmt::format("encoders: {}\n", joined));
  c.out("audio:    Opus 48 kHz stereo (ScreenCaptureKit system audio)\n");
  c.out("gamepad:  Xbox Wireless Controller or DualShock 4 via the Quillstone app (macOS 15 or later)\n");
  c.out(fmt::format("autostart: {}\n", cli::status() ? "enabled" : "disabled"));
  c.out(fmt::format("limits:   {} fps, {} kbit/s\n", config.max_fps, config.max_bitrate_kbps));
  auto displays = s.list_displays ? s.list_displays()
                                  : Result<std::vector<DisplayInfo>>(fail(unavailable("the display list")));
  // A failing display list costs only its own line: the cause is printed in its place and the
  // command still succeeds.
  if (!displays) {
    c.out(fmt::format("monitors: unavailable ({})\n", shown(displays.error().to_string())));
  } else {
    for (const auto& d : *displays) {
      // Scale and primary appear only when they say something. A primary 2560x1440 display at the
      // origin with scale 2 ends in "(2560x1440 at 0,0, scale 2, primary)"; a secondary one with
      // scale 1 stops after the position.
      c.out(fmt::format("monitor {}: {} ({}x{} at {},{}{}{})\n", d.number, shown(d.name), d.width, d.height, d.x,
                        d.y, d.scale == 1.0 ? std::string() : ", scale " + shortest(d.scale),
                        d.primary ? ", primary" : ""));
    }
  }
  return {};
}

Result<ExitRequest> run_status(const CliCommand::Status& cmd, local::Config& config, Services& s, Console& c) {
  const StatusFacts facts = QS_TRY(status_facts(config, s));
  if (cmd.json) {
    c.out(reply_line(QS_TRY(status_json(config, facts, s))));
  } else {
    QS_TRY(status_text(config, facts, s, c));
  }
  return ExitRequest{};
}

// ---- setup --------------------------------------------------------------------

Result<void> setup_steps(const CliCommand::Setup& cmd, local::Config& config, Services& s, bool& cancelled) {
  auto exe = s.executable_path ? s.executable_path() : current_executable();
  if (!exe) return fail(std::move(exe).error());
  // The location comes first, so that nothing is paired or enabled for autostart from a place that
  // check_location refuses.
  QS_TRY(cli::check_location(*exe));

  // The order decides which source wins. A code on the command line pairs again even when a
  // pairing exists; otherwise an existing pairing is kept unless force is set; only then does
  // no_prompt choose between failing and asking.
  if (cmd.code) {
    if (!s.pair) return fail(unavailable("pairing"));
    auto paired = s.pair(config, *cmd.code);
    if (!paired) return fail(paired.error().error);
  } else if (config.pairing && !cmd.force) {
    // Already paired: nothing to ask.
  } else if (cmd.no_prompt) {
    return fail(std::string(cli::kNotPaired));
  } else {
    std::string prompt(cli::kFirstPrompt);
    // Each refusal's text becomes the next prompt, so the dialog opens again with the cause. The
    // loop ends when pairing succeeds, when a needed service is missing, or when the dialog gives
    // no code.
    for (;;) {
      if (!s.osascript) return fail(unavailable("the pairing dialog"));
      auto code = s.osascript(cli::code_dialog_script(prompt));
      if (!code || code->empty()) {
        // No output and an empty code both count as cancelling. That is not an error, so it
        // travels in the flag beside a successful result.
        cancelled = true;
        return {};
      }
      if (!s.pair) return fail(unavailable("pairing"));
      auto paired = s.pair(config, *code);
      if (paired) break;
      prompt = paired.error().error;
    }
  }

  // All routes that did not return meet here. The check covers a pair call that succeeded without
  // filling config.pairing, and run_setup relies on it when it dereferences the pairing
  // afterwards.
  if (!config.pairing) return fail(std::string(cli::kNotPaired));
  if (!config.pairing->realtime) return fail(cli::no_signaling_text(config.pairing->device_name));
  if (!s.autostart_enable) return fail(unavailable("autostart"));
  (void)QS_TRY(s.autostart_enable());
  return {};
}

Result<ExitRequest> run_setup(const CliCommand::Setup& cmd, local::Config& config, Services& s, Console& c) {
  bool cancelled = false;
  auto r = setup_steps(cmd, config, s, cancelled);
  // Must be tested before the success path: a cancelled setup also returns success, but
  // config.pairing may be empty then.
  if (cancelled) return ExitRequest{0};
  if (!r) {
    // The failure is reported here, on the console and in an alert where dialogs are available.
    // Returning status 1 instead of the error keeps the entry point from being handed the same
    // failure to report again.
    const std::string text = r.error().to_string();
    c.err(shown(text) + "\n");
    if (s.osascript) (void)s.osascript(cli::failure_alert_script(text));
    return ExitRequest{1};
  }
  const std::string message = cli::success_text(shown(config.pairing->device_name));
  c.out(message + "\n");
  if (s.osascript) (void)s.osascript(cli::success_dialog_script(message));
  return ExitRequest{};
}

// ---- the rest -----------------------------------------------------------------

Result<ExitRequest> run_settings(const CliCommand::Settings& cmd, local::Config& config, Console& c) {
  // Read again and stored under the update lock: a concurrent change (an
  // unpair, say) is kept. The service address stored is the working one.
  const std::string api = config.api_base;
  // The lambda changes only the fields this command owns, and what else is in the stored
  // configuration stays. Leaving out the match-display option keeps the stored choice, while the
  // other three settings are overwritten each time.
  QS_TRY(local::Config::update(config, [&](local::Config& stored) {
    stored.api_base = api;
    stored.encoder = cmd.encoder;
    stored.max_fps = cmd.fps;
    stored.max_bitrate_kbps = cmd.bitrate;
    if (cmd.match_display) stored.match_display = *cmd.match_display;
  }));
  c.out("Settings saved. Restart the host to apply them.\n");
  return ExitRequest{};
}

// These calls go straight to the autostart functions, not through Services, so replacing
// autostart_enable there affects setup but not this command.
Result<ExitRequest> run_autostart(const CliCommand::Autostart& cmd, Console& c) {
  switch (cmd.command) {
    case CliCommand::AutostartCommand::enable:
      c.out(QS_TRY(cli::enable()) + "\n");
      break;
    case CliCommand::AutostartCommand::disable:
      c.out(QS_TRY(cli::disable()) + "\n");
      break;
    case CliCommand::AutostartCommand::status:
      c.out(cli::status() ? "autostart is enabled\n" : "autostart is disabled\n");
      break;
  }
  return ExitRequest{};
}

// Asks the account service to remove the device. Without a client (an
// address the client refuses included) the account side is not done.
bool default_unlink_call(const std::string& api, const local::Pairing& pairing) {
  auto client = account::user_agent(api);
  if (!client) return false;
  return account::unlink(*client, pairing.agent_token, pairing.device_id);
}

Result<void> default_unpair(local::Config& config) {
  const std::string api = config.api_base;
  // The pairing is cleared in the stored configuration before the files go. If that fails, the
  // function returns with both files still in place.
  QS_TRY(local::Config::update(config, [&](local::Config& stored) {
    stored.api_base = api;
    stored.pairing.reset();
    stored.link_confirmation_pending = false;
  }));
  // Removing the files is best effort: an unknown folder or a failed ::unlink, for instance
  // because a file does not exist, does not turn the finished unpairing into a failure.
  if (auto folder = local::config::folder()) {
    ::unlink(join_path(*folder, "account.json").c_str());
    ::unlink(join_path(*folder, "runtime-status.json").c_str());
  }
  return {};
}

}  // namespace

// Pairing, linking, updates and agent_run stay empty here, so the caller must set them before
// their commands can work. The clock stays null, which clock_of turns into the real one.
Services default_services() {
  Services s;
  s.unpair = default_unpair;
  s.unlink_call = default_unlink_call;
  s.executable_path = current_executable;
  s.osascript = cli::run_osascript;
  s.autostart_enable = cli::enable;
  s.bench = [](const CliCommand::Bench& options, std::uint32_t display, local::EncoderPreference preference) {
    BenchEnv env = default_bench_env();
    return cli::bench(options, display, preference, env);
  };
  s.encoder_backend_names = encode::backend_names;
  s.controller_check = [](const std::string& kind) {
    ControllerCheckEnv env;
    // The check writes to the process console, not to the Console given to dispatch, because the
    // service's signature carries only the kind.
    env.console = &process_console();
    return controller_check(kind, env);
  };
  s.list_displays = []() -> Result<std::vector<DisplayInfo>> {
    // Copies the capture entries into the dispatcher's own type; the entry's index becomes the
    // number that status prints.
    auto entries = QS_TRY(capture::list_displays());
    std::vector<DisplayInfo> out;
    for (const auto& e : entries) {
      out.push_back(DisplayInfo{e.index, e.name, e.width, e.height, e.x, e.y, e.scale, e.primary});
    }
    return out;
  };
  return s;
}

Result<ExitRequest> dispatch(const Cli& cli, Services& services, Console& console) {
  // Loading comes before the choice of command, so a configuration that cannot be loaded fails
  // every command here.
  local::Config config = QS_TRY(local::Config::load());
  // Changes only the loaded copy. The override lasts beyond this run when a command stores it, as
  // settings and the default unpair do with api_base.
  if (cli.api) config.api_base = *cli.api;

  const CliCommand command = cli.command ? *cli.command : CliCommand{CliCommand::Setup{}};
  // The explicit return type is needed because the branches return different types, such as
  // fail(...) and ExitRequest, which must all convert to the one Result.
  return std::visit(
      [&](const auto& cmd) -> Result<ExitRequest> {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, CliCommand::Setup>) {
          return run_setup(cmd, config, services, console);
        } else if constexpr (std::is_same_v<T, CliCommand::Pair>) {
          return run_pair(cmd, config, services, console);
        } else if constexpr (std::is_same_v<T, CliCommand::Link>) {
          return run_link(cmd, config, services, console);
        } else if constexpr (std::is_same_v<T, CliCommand::Update>) {
          return run_update(cmd, config, services, console);
        } else if constexpr (std::is_same_v<T, CliCommand::Unlink>) {
          return run_unlink(cmd, config, services, console);
        } else if constexpr (std::is_same_v<T, CliCommand::DisplayHelper>) {
          return fail("the display helper is served before the dispatcher");
        } else if constexpr (std::is_same_v<T, CliCommand::Run>) {
          return run_agent(cmd, config, services);
        } else if constexpr (std::is_same_v<T, CliCommand::Status>) {
          return run_status(cmd, config, services, console);
        } else if constexpr (std::is_same_v<T, CliCommand::Settings>) {
          return run_settings(cmd, config, console);
        } else if constexpr (std::is_same_v<T, CliCommand::Bench>) {
          return run_bench(cmd, config, services);
        } else if constexpr (std::is_same_v<T, CliCommand::Unpair>) {
          if (!services.unpair) return fail(unavailable("unpairing"));
          QS_TRY(services.unpair(config));
          console.out("Pairing removed.\n");
          return ExitRequest{};
        } else if constexpr (std::is_same_v<T, CliCommand::Autostart>) {
          return run_autostart(cmd, console);
        } else {
          // Makes the last branch exact: a new command alternative without a branch of its own
          // stops the build here instead of running as a controller check.
          static_assert(std::is_same_v<T, CliCommand::ControllerCheck>);
          if (!services.controller_check) return fail(unavailable("the controller check"));
          QS_TRY(services.controller_check(cmd.kind));
          return ExitRequest{};
        }
      },
      command.value);
}

}  // namespace qs::host::cli
