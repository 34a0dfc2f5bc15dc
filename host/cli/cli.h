// The host agent's command line: its definition (subcommands, options,
// ranges, defaults, help texts) and the parsed command value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/cmdline.h"
#include "base/result.h"
#include "host/local/config.h"
#include "host/local/encoder_preference.h"

namespace qs::host::cli {

struct Cli;

// The version text of this build; `status` reports the same text.
inline constexpr std::string_view kHostVersion = "0.1.87-macos";

// The alternatives of the parsed command, one per subcommand.
namespace cli_command {

struct Setup {
  std::optional<std::string> code;
  bool no_prompt = false;
  bool force = false;
};
struct Pair {
  std::string code;
  bool run = false;
  bool json = false;
};
struct LinkBegin {
  std::optional<std::string> name;
  bool json = false;
};
struct LinkFinish {
  bool json = false;
};
struct LinkConfirm {
  bool json = false;
};
struct LinkCancel {
  bool json = false;
};
using LinkCommand = std::variant<LinkBegin, LinkFinish, LinkConfirm, LinkCancel>;
struct Link {
  LinkCommand command;
};
struct UpdateCheck {
  bool json = false;
};
struct UpdateLater {
  bool json = false;
};
struct UpdateDownload {
  bool json = false;
};
using UpdateCommand = std::variant<UpdateCheck, UpdateLater, UpdateDownload>;
struct Update {
  UpdateCommand command;
};
struct Unlink {
  bool json = false;
};
struct DisplayHelper {};
struct Run {
  std::optional<std::uint32_t> fps;
  std::optional<std::uint32_t> bitrate;  // kbit/s
  bool background = false;
};
struct Status {
  bool json = false;
};
struct Settings {
  local::EncoderPreference encoder = local::EncoderPreference::Auto;
  std::uint32_t fps = 0;
  std::uint32_t bitrate = 0;  // kbit/s
  std::optional<bool> match_display;
};
struct Bench {
  std::uint32_t fps = 60;
  std::uint32_t max_height = 1080;
  std::uint32_t bitrate = 20000;
  std::uint64_t seconds = 5;
  std::string monitor = "0";
  bool steady = false;
  std::optional<std::string> png;  // a file path (any bytes)
  bool hevc = false;
};
struct Unpair {};
enum class AutostartCommand { enable, disable, status };
struct Autostart {
  AutostartCommand command = AutostartCommand::status;
};
struct ControllerCheck {
  std::string kind = "xbox";
};

}  // namespace cli_command

struct CliCommand {
  using Setup = cli_command::Setup;
  using Pair = cli_command::Pair;
  using LinkBegin = cli_command::LinkBegin;
  using LinkFinish = cli_command::LinkFinish;
  using LinkConfirm = cli_command::LinkConfirm;
  using LinkCancel = cli_command::LinkCancel;
  using LinkCommand = cli_command::LinkCommand;
  using Link = cli_command::Link;
  using UpdateCheck = cli_command::UpdateCheck;
  using UpdateLater = cli_command::UpdateLater;
  using UpdateDownload = cli_command::UpdateDownload;
  using UpdateCommand = cli_command::UpdateCommand;
  using Update = cli_command::Update;
  using Unlink = cli_command::Unlink;
  using DisplayHelper = cli_command::DisplayHelper;
  using Run = cli_command::Run;
  using Status = cli_command::Status;
  using Settings = cli_command::Settings;
  using Bench = cli_command::Bench;
  using Unpair = cli_command::Unpair;
  using AutostartCommand = cli_command::AutostartCommand;
  using Autostart = cli_command::Autostart;
  using ControllerCheck = cli_command::ControllerCheck;

  using Value = std::variant<Setup, Pair, Link, Update, Unlink, DisplayHelper, Run, Status,
                             Settings, Bench, Unpair, Autostart, ControllerCheck>;
  Value value;

  // Appends the thirteen subcommands, in help order, to `top`.
  static cmdline::Command definitions(cmdline::Command top);

  // Reads the process's own argument list, parses it and gives the command
  // value. Help, version and refused command lines are reported here and end
  // the process (statuses 0 and 2).
  static Cli from_matches();

  // True for the alternatives that carry --json.
  bool json() const;
};

struct Cli {
  std::optional<std::string> api;
  std::optional<CliCommand> command;

  // The complete definition: the top command with --api and the subcommands.
  static cmdline::Command command_definition();
};

// Parses `args` (without the program path). Gives the value, or what to print
// and the exit status when the parse ends without a command to run.
std::variant<Cli, cmdline::Exit> parse_command_line(const std::vector<std::string>& args,
                                                     const std::string& bin_name,
                                                     const cmdline::EnvLookup& env);

// True when `text` is "all" in any ASCII letter case.
bool is_all(std::string_view text);

// The display selection of `bench --monitor`: a display number, or
// protocol::kAllDisplays for every display in one picture.
Result<std::uint32_t> display_selection(std::string_view monitor);

}  // namespace qs::host::cli
