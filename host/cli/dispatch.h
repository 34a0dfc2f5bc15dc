// The command dispatcher: loads config.json, applies the service-address
// override, runs one subcommand and writes its console text or its one-line
// JSON answer.
//
// The operations of other subsystems (pairing, linking, updates, the agent
// loop, the benchmark, the display list…) reach the dispatcher through
// `Services`, which the program fills in; an operation that is missing fails
// its command with "… is not available in this build".
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "host/cli/cli.h"
#include "host/local/config.h"
#include "host/cli/reply.h"
#include "program/console.h"

namespace qs::host::cli {

// The console of the program layer.
using program::checked_exit_status;
using program::Console;
using program::process_console;
using program::read_line_from;
using program::standard_output_failure;
using program::write_stream;

// A pairing failure: a reason word ("invalid-code", "network", …) and a text.
struct Refusal {
  std::string reason;
  std::string error;
};

struct Paired {
  local::Pairing pairing;
  std::optional<std::string> account_email;
};

struct DisplayInfo {
  std::uint32_t number = 0;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  double scale = 1.0;
  bool primary = false;
};

struct Services {
  Clock* clock = nullptr;  // the real clock when null

  // Pairing and linking.
  std::function<Result<Paired, Refusal>(local::Config&, const std::string& code)> pair;
  std::function<Result<std::string>(const std::string& api, const std::optional<std::string>& name)>
      link_begin;
  std::function<LinkOutcome(local::Config&, const std::string& line)> link_finish;
  std::function<Result<void>(local::Config&, const std::string& line)> link_confirm;
  std::function<Result<void>()> link_cancel;
  // Forgets the pairing here; the default clears it, stores config.json and
  // removes account.json and runtime-status.json.
  std::function<Result<void>(local::Config&)> unpair;
  // Asks the service to remove the device; true when it counts as done.
  std::function<bool(const std::string& api, const local::Pairing&)> unlink_call;

  // Updates: the answer object, or a refusal.
  std::function<Result<JsonValue, Refusal>(const std::string& api, bool store_edition)> update_check;
  std::function<Result<JsonValue, Refusal>()> update_snooze;
  std::function<Result<JsonValue, Refusal>(const std::string& api, bool json, bool store_edition)>
      update_download;

  // Long-running and hardware commands.
  std::function<Result<void>(local::Config&)> agent_run;
  std::function<Result<void>(const CliCommand::Bench&, std::uint32_t display, local::EncoderPreference)> bench;
  std::function<Result<void>(const std::string& kind)> controller_check;

  // What `status` reports of other subsystems.
  std::function<std::optional<std::string>(const std::string& folder, const std::string& device_id)>
      account_email_in;
  std::function<std::optional<JsonValue>(const std::string& folder, std::uint64_t now_ms)> link_progress;
  std::function<std::optional<JsonValue>(const std::string& folder, bool store_edition,
                                         std::uint64_t now_ms)>
      update_status;
  std::function<std::vector<std::string>()> encoder_backend_names;
  std::function<Result<std::vector<DisplayInfo>>()> list_displays;

  // The path of the running executable (setup's location check, autostart).
  std::function<Result<std::string>()> executable_path;
  // Dialogs of `setup`: the output of osascript, or nothing.
  std::function<std::optional<std::string>(const std::string& script)> osascript;
  std::function<Result<std::string>()> autostart_enable;
};

// Services with this subsystem's own defaults filled in: the one place that
// sets them (the dispatcher fills in nothing).
Services default_services();

// What the entry point does after a command that returned: nothing more
// (ordinary success), or end the process with the command's own status.
using ExitRequest = std::optional<int>;

// Runs one command line. A failure is answered by the entry point.
Result<ExitRequest> dispatch(const Cli& cli, Services& services, Console& console);

}  // namespace qs::host::cli
