/*
 * Defines the program's command line and turns what was typed into a Cli value. kSubcommands pairs
 * each definition with its converter: definitions() builds the parser's tree from the table, and
 * convert() finds the entry again by name. Converters fetch values by id through a Reader, which
 * remembers the first missing one, so they can read every field and leave the check to the end.
 * Ids and value types must agree between a definition and its converter: a wrong type aborts, a
 * missing value becomes a usage error. from_matches() does this for the running process and may
 * end it.
 */
#include "host/cli/cli.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "base/ascii.h"
#include "base/env.h"
#include "base/http_client.h"
#include "host/cli/dispatch.h"
#include "program/console.h"
#include "program/process.h"
#include "protocol/monitor.h"

namespace qs::host::cli {
namespace {

using cmdline::Arg;
using cmdline::Command;
using cmdline::ValueKind;

// Upper bounds for numbers. An option that is read back as 32 bits is defined with kU32Max, so
// that the parser turns down a larger value before the Reader sees it.
constexpr std::uint64_t kU32Max = 4294967295u;
constexpr std::uint64_t kU64Max = UINT64_MAX;

Command sub(std::string name, std::string about, std::vector<Arg> args = {}) {
  Command c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.args = std::move(args);
  return c;
}

Arg json_flag(std::string help = {}) { return cmdline::flag("json", "json", std::move(help)); }

// The text applies when the option is not given, which is why bench_value() can read such fields
// as if they were required.
Arg with_default(Arg a, std::string text) {
  a.default_text = std::move(text);
  return a;
}

Arg required(Arg a) {
  a.required = true;
  return a;
}

// For a definition and a converter that disagree, which is a programming error and not something
// the user typed, so it aborts instead of giving a usage error. The lengths are passed along
// because a string_view need not end in a zero byte.
[[noreturn]] void mismatch(std::string_view id, std::string_view reason) {
  std::fprintf(stderr, "Mismatch between definition and access of `%.*s`. %.*s\n",
               static_cast<int>(id.size()), id.data(), static_cast<int>(reason.size()),
               reason.data());
  std::abort();
}

// Reads the fields of one alternative by id; a missing value of a field that
// is not optional is a conversion failure.
class Reader {
 public:
  explicit Reader(const cmdline::Matches& m) : m_(m) {}

  // Has to be looked at after the reads: once it is set, some of the values handed out were only
  // placeholders.
  const std::optional<std::string>& failure() const { return failure_; }

  // A flag without an entry counts as missing, not as false, so the parser has to store false for
  // a flag that was not typed.
  bool flag(std::string_view id) {
    const auto* v = find(id);
    if (!v) return missing(id), false;
    if (const auto* b = std::get_if<bool>(v)) return *b;
    mismatch(id, "Could not downcast to bool");
  }

  // Absence is a normal answer here, unlike in text(); a value of another type still aborts.
  std::optional<std::string> optional_text(std::string_view id) {
    const auto* v = find(id);
    if (!v) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(v)) return *s;
    mismatch(id, "Could not downcast to text");
  }

  // Gives an empty string for a missing value after noting the failure, so that the converter can
  // carry on with its other fields.
  std::string text(std::string_view id) {
    auto t = optional_text(id);
    if (!t) return missing(id), std::string();
    return *t;
  }

  // The limit is not a check of user input, which belongs to the definition's own range. A number
  // above it means that the definition allows more than the field can hold, hence the abort.
  std::optional<std::uint64_t> optional_number(std::string_view id, std::uint64_t max) {
    const auto* v = find(id);
    if (!v) return std::nullopt;
    if (const auto* n = std::get_if<std::uint64_t>(v)) {
      if (*n > max) mismatch(id, "value outside the type's range");
      return *n;
    }
    mismatch(id, "Could not downcast to a number");
  }

  std::uint64_t number(std::string_view id, std::uint64_t max) {
    auto n = optional_number(id, max);
    if (!n) return missing(id), 0;
    return *n;
  }

  // The cast loses nothing: number() does not return a value above kU32Max.
  std::uint32_t u32(std::string_view id) { return static_cast<std::uint32_t>(number(id, kU32Max)); }

  std::optional<std::uint32_t> optional_u32(std::string_view id) {
    auto n = optional_number(id, kU32Max);
    if (!n) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
  }

 private:
  const cmdline::Value* find(std::string_view id) const {
    auto it = m_.values.find(id);
    return it == m_.values.end() ? nullptr : &it->second;
  }
  // Keeps only the first id, so the message names the field that was read first; later ones are
  // dropped.
  void missing(std::string_view id) {
    if (!failure_) {
      failure_ = fmt::format("the following required argument was not provided: {}", id);
    }
  }

  // Held by reference: the matches must outlive the reader.
  const cmdline::Matches& m_;
  std::optional<std::string> failure_;
};

// Gives nothing when the subcommand is one of `names`, otherwise the failure text. The callers'
// last branch depends on it, since it takes the one remaining name without testing it. A name
// added to a definition must be added to the caller's list too, or it is reported as not
// recognized.
std::optional<std::string> nested_failure(const cmdline::Matches& m,
                                          std::initializer_list<std::string_view> names) {
  // Checks the nested matches as well as the name, because the callers dereference m.sub right
  // afterwards.
  if (m.subcommand.empty() || !m.sub) return "a subcommand is required but one was not provided";
  for (auto n : names) {
    if (m.subcommand == n) return std::nullopt;
  }
  return fmt::format("the subcommand '{}' wasn't recognized", m.subcommand);
}

// What a conversion gives: the command value, or the failure text when a
// nested subcommand is missing or unknown.
using Converted = std::variant<CliCommand::Value, std::string>;

// One subcommand: its definition and, beside it, the conversion of its
// matches into the command value.
struct Subcommand {
  // A function instead of a finished Command, because a Command owns strings and vectors and could
  // not sit in a constexpr table.
  Command (*definition)();
  // `r` reads the subcommand's own fields. `m` is for commands with nested subcommands, which need
  // the inner name and its matches.
  Converted (*convert)(Reader& r, const cmdline::Matches& m);
};

// ---- setup ------------------------------------------------------------------

Command setup_definition() {
  return sub("setup", "Pair if needed, enable autostart and start the agent in the background",
             {
                 cmdline::option("code", "code", "CODE", ValueKind::text,
                                 "Pairing code; asked for interactively when omitted and "
                                 "not yet paired"),
                 cmdline::flag("no_prompt", "no-prompt",
                               "Fail instead of asking for a code (used by the Windows "
                               "installer)"),
                 cmdline::flag("force", "force", "Ask for a new code even if this computer is already paired"),
             });
}

Converted setup_value(Reader& r, const cmdline::Matches&) {
  CliCommand::Setup v;
  // Stays empty when no code was typed, so the command can tell that from a code that was given.
  v.code = r.optional_text("code");
  v.no_prompt = r.flag("no_prompt");
  v.force = r.flag("force");
  return v;
}

// ---- pair -------------------------------------------------------------------

Command pair_definition() {
  return sub("pair", "Claim this computer with the six-character code from the dashboard",
             {
                 required(cmdline::positional("code", "CODE", ValueKind::text)),
                 cmdline::flag("run", "run", "Start streaming right after pairing"),
                 json_flag("One line of JSON for the apps: {\"ok\":true,\u2026} or "
                           "{\"ok\":false,\"reason\":\u2026,\"error\":\u2026}"),
             });
}

Converted pair_value(Reader& r, const cmdline::Matches&) {
  CliCommand::Pair v;
  // Declared as required above, so a missing code should be stopped by the parser; text() still
  // notes a failure if one gets through.
  v.code = r.text("code");
  v.run = r.flag("run");
  v.json = r.flag("json");
  return v;
}

// ---- link -------------------------------------------------------------------

Command link_definition() {
  Command link = sub("link", "Link this computer to your account by signing in in the browser");
  // Asks the parser to refuse a bare `link`; nested_failure() covers the same case during
  // conversion.
  link.subcommand_required = true;
  link.subcommands.push_back(
      sub("begin", "Start linking: prints the page to open in the browser",
          {cmdline::option("name", "name", "NAME", ValueKind::text,
                           "The computer's name in the account (default: this computer's name)"),
           json_flag()}));
  link.subcommands.push_back(sub("finish",
                                 "Finish with the quillstone-host://link link the browser handed "
                                 "over, read from standard input (never an argument: other "
                                 "programs can read those)",
                                 {json_flag()}));
  link.subcommands.push_back(
      sub("confirm", "Confirm the account in the launcher; the pending device id is read from stdin",
          {json_flag()}));
  link.subcommands.push_back(sub("cancel", "Forget an attempt that was started and not finished", {json_flag()}));
  return link;
}

Converted link_value(Reader&, const cmdline::Matches& m) {
  if (auto f = nested_failure(m, {"begin", "finish", "confirm", "cancel"})) return *f;
  // The fields belong to the nested subcommand, so they are read from its matches and the outer
  // reader stays unused.
  Reader n(*m.sub);
  CliCommand::Link v;
  if (m.subcommand == "begin") {
    CliCommand::LinkBegin b;
    b.name = n.optional_text("name");
    b.json = n.flag("json");
    v.command = b;
  } else if (m.subcommand == "finish") {
    v.command = CliCommand::LinkFinish{n.flag("json")};
  } else if (m.subcommand == "confirm") {
    v.command = CliCommand::LinkConfirm{n.flag("json")};
  } else {
    // Only `cancel` is left here, as nested_failure() let no other name through.
    v.command = CliCommand::LinkCancel{n.flag("json")};
  }
  // Has to be passed on here, because convert() looks only at the outer reader and would not
  // notice a field missing from `n`.
  if (n.failure()) return *n.failure();
  return v;
}

// ---- update -----------------------------------------------------------------

Command update_definition() {
  Command update = sub("update", "Check for and download signed desktop app updates");
  update.subcommand_required = true;
  // The same three names are listed in update_value(); the two lists have to stay equal.
  for (const char* n : {"check", "later", "download"}) update.subcommands.push_back(sub(n, "", {json_flag()}));
  return update;
}

// Works as link_value() does: the name is checked first, a second reader takes the nested fields,
// and the last branch stands for `download`.
Converted update_value(Reader&, const cmdline::Matches& m) {
  if (auto f = nested_failure(m, {"check", "later", "download"})) return *f;
  Reader n(*m.sub);
  CliCommand::Update v;
  if (m.subcommand == "check") {
    v.command = CliCommand::UpdateCheck{n.flag("json")};
  } else if (m.subcommand == "later") {
    v.command = CliCommand::UpdateLater{n.flag("json")};
  } else {
    v.command = CliCommand::UpdateDownload{n.flag("json")};
  }
  if (n.failure()) return *n.failure();
  return v;
}

// ---- unlink -----------------------------------------------------------------

Command unlink_definition() {
  return sub("unlink", "Remove this computer from your account, and the pairing here",
             {json_flag("One line of JSON for the apps: "
                        "{\"ok\":true,\"removedFromAccount\":\u2026}")});
}

Converted unlink_value(Reader& r, const cmdline::Matches&) { return CliCommand::Unlink{r.flag("json")}; }

// ---- display-helper ---------------------------------------------------------

Command display_helper_definition() {
  Command helper = sub("display-helper", "Internal: owns a session's virtual display (started by the host on macOS)");
  // Does not affect the conversion: the command has its entry in kSubcommands and is found by name
  // like the others.
  helper.hidden = true;
  return helper;
}

Converted display_helper_value(Reader&, const cmdline::Matches&) { return CliCommand::DisplayHelper{}; }

// ---- run --------------------------------------------------------------------

Command run_definition() {
  return sub("run", "Stay online and accept viewers",
             {
                 cmdline::number("fps", "fps", "FPS", 0, kU32Max, "Maximum frames per second to encode"),
                 cmdline::number("bitrate", "bitrate", "BITRATE", 0, kU32Max, "Maximum bitrate in kbit/s"),
                 cmdline::flag("background", "background",
                               "Log to a file instead of the console (autostart on Windows "
                               "has no console)"),
             });
}

Converted run_value(Reader& r, const cmdline::Matches&) {
  CliCommand::Run v;
  // Left empty when not given, so the command can tell that from a number. The definition allows
  // 0, which arrives here as 0.
  v.fps = r.optional_u32("fps");
  v.bitrate = r.optional_u32("bitrate");
  v.background = r.flag("background");
  return v;
}

// ---- status -----------------------------------------------------------------

Command status_definition() {
  return sub("status", "Show pairing state, config path and capture capabilities",
             {json_flag("Machine-readable status, without requesting screen capture "
                        "permissions")});
}

Converted status_value(Reader& r, const cmdline::Matches&) { return CliCommand::Status{r.flag("json")}; }

// ---- settings ---------------------------------------------------------------

Command settings_definition() {
  Arg encoder = required(cmdline::option("encoder", "encoder", "ENCODER", ValueKind::choice));
  // The words come from the same module that settings_value() asks to translate them back, so the
  // two cannot drift apart through a copied list.
  for (auto w : local::encoder_preference_values()) encoder.choices.emplace_back(w);
  Arg match = cmdline::option("match_display", "match-display", "MATCH_DISPLAY", ValueKind::choice,
                              "Give the desktop each viewer's screen size (default on)");
  match.choices = {"true", "false"};
  return sub("settings",
             "Save advanced stream limits without changing pairing. Takes effect on host "
             "restart",
             {
                 std::move(encoder),
                 required(cmdline::number("fps", "fps", "FPS", 1, 120)),
                 required(cmdline::number("bitrate", "bitrate", "BITRATE", 500, 200000)),
                 std::move(match),
             });
}

Converted settings_value(Reader& r, const cmdline::Matches&) {
  CliCommand::Settings v;
  const std::string word = r.text("encoder");
  // A missing encoder leaves `word` empty, and looking that up could end in the abort below.
  // Skipping it lets convert() return the usage error instead.
  if (!r.failure()) {
    const auto p = local::encoder_preference_from_word(word);
    if (!p) mismatch("encoder", "Could not downcast to EncoderPreference");
    v.encoder = *p;
  }
  // The ranges of 1 to 120 fps and 500 to 200000 kbit/s are set in the definition and not checked
  // again here.
  v.fps = r.u32("fps");
  v.bitrate = r.u32("bitrate");
  // Without the option the field keeps its initial value. The definition allows only `true` and
  // `false`, so whatever is not `true` means false.
  if (auto t = r.optional_text("match_display")) v.match_display = *t == "true";
  return v;
}

// ---- bench ------------------------------------------------------------------

Command bench_definition() {
  return sub("bench", "Capture and encode locally for a few seconds and report the achieved frame rate",
             {
                 with_default(cmdline::number("fps", "fps", "FPS", 0, kU32Max), "60"),
                 with_default(cmdline::number("max_height", "max-height", "MAX_HEIGHT", 0, kU32Max), "1080"),
                 with_default(cmdline::number("bitrate", "bitrate", "BITRATE", 0, kU32Max), "20000"),
                 with_default(cmdline::number("seconds", "seconds", "SECONDS", 0, kU64Max), "5"),
                 with_default(cmdline::option("monitor", "monitor", "MONITOR", ValueKind::text,
                                              "Display to capture: its number from `status` (0 is the "
                                              "primary), or `all` for every display in one picture"),
                              "0"),
                 cmdline::flag("steady", "steady",
                               "Encode at the target frame rate even while the desktop is still (encoder "
                               "load)"),
                 cmdline::option("png", "png", "PNG", ValueKind::path,
                                 "Save the last captured picture as a PNG, scaled to at most 1600 px wide"),
                 cmdline::flag("hevc", "hevc",
                               "Encode H.265 where the hardware supports it, as for a viewer that "
                               "negotiated it"),
             });
}

Converted bench_value(Reader& r, const cmdline::Matches&) {
  CliCommand::Bench v;
  v.fps = r.u32("fps");
  v.max_height = r.u32("max_height");
  v.bitrate = r.u32("bitrate");
  // Uses the full 64 bits; deadline_after() holds a duration that the clock cannot represent at
  // its latest instant.
  v.seconds = r.number("seconds", kU64Max);
  // Kept as text because `all` is allowed beside a number; display_selection() interprets it, so a
  // wrong word is not noticed here.
  v.monitor = r.text("monitor");
  v.steady = r.flag("steady");
  // Declared as a path but read as text, so the parser must store a path as a plain string or this
  // aborts.
  v.png = r.optional_text("png");
  v.hevc = r.flag("hevc");
  return v;
}

// ---- unpair -----------------------------------------------------------------

Command unpair_definition() {
  return sub("unpair",
             "Forget the pairing on this computer only (the device stays listed in the "
             "dashboard until removed there; `unlink` removes it from the account too)");
}

Converted unpair_value(Reader&, const cmdline::Matches&) { return CliCommand::Unpair{}; }

// ---- autostart --------------------------------------------------------------

Command autostart_definition() {
  Command autostart = sub("autostart", "Start the agent automatically at login (launchd / Run key / systemd user unit)");
  autostart.subcommand_required = true;
  // The same names appear in autostart_value(), in its check and in the comparisons after it.
  for (const char* n : {"enable", "disable", "status"}) autostart.subcommands.push_back(sub(n, ""));
  return autostart;
}

Converted autostart_value(Reader&, const cmdline::Matches& m) {
  // No second reader is needed: these subcommands have no fields, so the name alone decides the
  // value. Once this check has passed, `status` is what remains after the two comparisons below.
  if (auto f = nested_failure(m, {"enable", "disable", "status"})) return *f;
  CliCommand::Autostart v;
  v.command = m.subcommand == "enable"    ? CliCommand::AutostartCommand::enable
              : m.subcommand == "disable" ? CliCommand::AutostartCommand::disable
                                          : CliCommand::AutostartCommand::status;
  return v;
}

// ---- controller-check -------------------------------------------------------

Command controller_check_definition() {
  Command check = sub("controller-check",
                      "Plugs a virtual controller in and presses its buttons and sticks one after "
                      "the other: the Mac app's `--check-controllers` starts this and reads the "
                      "controller",
                      {with_default(cmdline::positional("kind", "KIND", ValueKind::text, "\"xbox\" or \"ps\""),
                                    "xbox")});
  check.hidden = true;
  return check;
}

Converted controller_check_value(Reader& r, const cmdline::Matches&) {
  // The definition sets no choices, so text other than the two kinds in the help also reaches the
  // command.
  return CliCommand::ControllerCheck{r.text("kind")};
}

// The subcommands in help order.
constexpr Subcommand kSubcommands[] = {
    {setup_definition, setup_value},
    {pair_definition, pair_value},
    {link_definition, link_value},
    {update_definition, update_value},
    {unlink_definition, unlink_value},
    {display_helper_definition, display_helper_value},
    {run_definition, run_value},
    {status_definition, status_value},
    {settings_definition, settings_value},
    {bench_definition, bench_value},
    {unpair_definition, unpair_value},
    {autostart_definition, autostart_value},
    {controller_check_definition, controller_check_value},
};

// Converts the matches of a successful parse into the command value; gives
// the conversion's failure text instead when a field has no value.
std::variant<CliCommand, std::string> convert(const std::string& name, const cmdline::Matches& m) {
  for (const Subcommand& s : kSubcommands) {
    // Compares with the name inside the definition, so the table needs no second copy of the names
    // that could differ.
    if (s.definition().name != name) continue;
    Reader r(m);
    Converted converted = s.convert(r, m);
    // The converter's own failure goes first. The reader's is checked before the value is used,
    // because a missing field leaves a placeholder in it.
    if (auto* failure = std::get_if<std::string>(&converted)) return std::move(*failure);
    if (r.failure()) return *r.failure();
    CliCommand out;
    out.value = std::get<CliCommand::Value>(std::move(converted));
    return out;
  }
  // An unknown name gives a default command and no failure. parse_command_line() looks the name up
  // in the definition first, and that is built from the same table.
  return CliCommand{};
}

}  // namespace

cmdline::Command CliCommand::definitions(cmdline::Command top) {
  for (const Subcommand& s : kSubcommands) top.subcommands.push_back(s.definition());
  return top;
}

cmdline::Command Cli::command_definition() {
  cmdline::Command top;
  top.name = "quillstone-host";
  Arg api = cmdline::option(
      "api", "api", "API", ValueKind::text,
      fmt::format("Override the backend URL (default: {}, or the saved value)", local::kDefaultApiBase));
  // parse_command_line() looks for `api` in the top-level matches only, so a value typed after a
  // subcommand has to arrive there too.
  api.global = true;
  api.env = "QUILLSTONE_API";
  // The address is checked as it is read, by the service client's own rule,
  // so that no command uses or stores an address the client would refuse.
  api.check = [](const std::string& text) -> std::optional<std::string> {
    // The lambda answers with the error text, or with nothing when the address is accepted.
    if (auto ok = http::check_url(text); !ok) return ok.error().to_string();
    return std::nullopt;
  };
  top.args.push_back(std::move(api));
  top = CliCommand::definitions(std::move(top));
  top.version = std::string(kHostVersion);
  top.about = "Quillstone host agent";
  return top;
}

// Finds the flag by type: a command with a `json` member gives its value, Link and Update pass the
// question on to their nested command, and the rest answer false. Another command that keeps
// `json` only in its nested commands has to join the first test, or it silently answers false.
bool CliCommand::json() const {
  return std::visit(
      [](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Link> || std::is_same_v<T, Update>) {
          // Compiles only while each nested command of both has a `json` field.
          return std::visit([](const auto& n) { return n.json; }, v.command);
        } else if constexpr (requires { v.json; }) {
          return v.json;
        } else {
          return false;
        }
      },
      value);
}

// Takes the arguments, program name and environment as parameters and hands an Exit back instead
// of ending the process, so from_matches() alone does the printing. `args` must not contain the
// program's name.
std::variant<Cli, cmdline::Exit> parse_command_line(const std::vector<std::string>& args,
                                                     const std::string& bin_name,
                                                     const cmdline::EnvLookup& env) {
  const cmdline::Command def = Cli::command_definition();
  auto parsed = cmdline::parse(def, args, bin_name, env);
  if (auto* exit = std::get_if<cmdline::Exit>(&parsed)) return *exit;
  const auto& m = std::get<cmdline::Matches>(parsed);
  Cli cli;
  // Without a value cli.api keeps its initial state, which lets the caller fall back to another
  // address.
  if (auto it = m.values.find("api"); it != m.values.end()) {
    if (const auto* s = std::get_if<std::string>(&it->second)) cli.api = *s;
  }
  // A command line without a subcommand is still a success; cli.command then keeps its initial
  // state.
  if (!m.subcommand.empty() && m.sub && def.find_subcommand(m.subcommand)) {
    auto converted = convert(m.subcommand, *m.sub);
    if (auto* failure = std::get_if<std::string>(&converted)) {
      // Formatted with the usage line of a freshly built definition.
      return cmdline::usage_error(Cli::command_definition(), bin_name, *failure);
    }
    cli.command = std::get<CliCommand>(std::move(converted));
  }
  return cli;
}

// Returns only when the arguments gave a Cli. For an Exit it writes the text to the stream the
// parser chose and ends the process here.
Cli CliCommand::from_matches() {
  std::vector<std::string> args = process_arguments();
  std::string bin = "quillstone-host";
  if (!args.empty()) {
    const std::string& path = args.front();
    const auto slash = path.rfind('/');
    // Only the part after the last slash is kept: /usr/local/bin/quillstone-host becomes
    // quillstone-host, and a name without a slash stays whole. The entry is then removed, because
    // the parser expects arguments alone.
    bin = slash == std::string::npos ? path : path.substr(slash + 1);
    args.erase(args.begin());
  }
  auto result = parse_command_line(args, bin, env_value);
  if (auto* cli = std::get_if<Cli>(&result)) return std::move(*cli);
  const auto& exit = std::get<cmdline::Exit>(result);
  std::FILE* out = exit.to_stderr ? stderr : stdout;
  // Must come before _Exit, which runs no destructors or atexit handlers and on POSIX systems does
  // not flush stdio buffers.
  program::write_stream(out, exit.text);
  std::_Exit(program::checked_exit_status(exit.status));
}

// Ignores case, so `ALL` and `All` are accepted too.
bool is_all(std::string_view text) { return ascii_iequal(text, "all"); }

// Tests for the word first, since it would fail as a number. The number is not compared with the
// displays that exist, so a display that is not there has to be caught when the capture starts.
Result<std::uint32_t> display_selection(std::string_view monitor) {
  if (is_all(monitor)) return protocol::kAllDisplays;
  const auto n = cmdline::parse_decimal(monitor);
  // Refuses a number above 32 bits, which the cast below would wrap: 4294967296 would become 0,
  // the primary display.
  if (!n || *n > kU32Max) return fail("--monitor takes a display number or all");
  return static_cast<std::uint32_t>(*n);
}

}  // namespace qs::host::cli
