/*
 * Takes the process from start to exit status. main builds the runtime and publishes it in a slot,
 * then run parses the command line, installs a log sink and either serves the display helper or
 * dispatches the command. Both routes end in a Result that ending_for turns into a status and the
 * text for each output stream. The services factory, the helper server and the runtime pointer are
 * process-wide, so the setters must run before main.
 */
#include "host/cli/entry.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/async.h"
#include "base/utf8.h"
#include "host/cli/logging.h"
#include "host/account/removed.h"

namespace qs::host::cli {
namespace {

std::function<Services()>& services_factory() {
  static std::function<Services()> make = default_services;
  return make;
}

Runtime*& runtime_slot() {
  static Runtime* runtime = nullptr;
  return runtime;
}

std::function<Result<void>()>& helper_server() {
  static std::function<Result<void>()> serve;
  return serve;
}

void write_fd(std::FILE* f, const std::string& text) {
  if (text.empty()) return;
  write_stream(f, text);
}

// Runs the command line on the runtime; gives the process's exit status.
int run(Runtime& runtime) {
  // TLS: the HTTPS client's provider (OpenSSL) sets itself up on first use.
  const Cli cli = CliCommand::from_matches();

  if (cli.command && std::holds_alternative<CliCommand::DisplayHelper>(cli.command->value)) {
    cli::install_helper();
    auto& serve = helper_server();
    // An empty request counts as success: ending_for reads it as status 0, so a failed or absent
    // server is what changes the outcome.
    Result<ExitRequest> outcome = ExitRequest{};
    if (serve) {
      if (auto r = serve(); !r) outcome = fail(std::move(r).error());
    } else {
      outcome = fail("the display helper is not available in this build");
    }
    const Ending e = ending_for(cli, outcome);
    write_fd(stdout, e.out);
    write_fd(stderr, e.err);
    return checked_exit_status(e.status);
  }

  bool background = false;
  if (cli.command) {
    if (const auto* r = std::get_if<CliCommand::Run>(&cli.command->value)) background = r->background;
  }
  // The sink goes in before the services are made, so that what they log on creation has somewhere
  // to go.
  cli::install(background, cli.command && cli.command->json());

  Services services = services_factory()();
  // Commands block (files, processes, HTTPS): they run on the blocking pool,
  // and the long-running ones use the runtime from there.
  Result<ExitRequest> outcome = runtime.block_on([&]() -> Task<Result<ExitRequest>> {
    // The captures by reference hold because block_on keeps this frame, and the temporary lambda
    // that owns the coroutine's captures, alive until the command is done.
    co_return co_await run_blocking([&] { return dispatch(cli, services, process_console()); });
  }());
  const Ending e = ending_for(cli, outcome);
  write_fd(stdout, e.out);
  write_fd(stderr, e.err);
  return checked_exit_status(e.status);
}

}  // namespace

Runtime* current_runtime() { return runtime_slot(); }

void set_services(std::function<Services()> make) { services_factory() = std::move(make); }
void set_display_helper(std::function<Result<void>()> serve) { helper_server() = std::move(serve); }

bool answers_as_json(const Cli& cli) {
  if (!cli.command || !cli.command->json()) return false;
  if (const auto* p = std::get_if<CliCommand::Pair>(&cli.command->value)) return !p->run;
  return true;
}

Ending ending_for(const Cli& cli, const Result<ExitRequest>& outcome) {
  if (outcome) return Ending{outcome->value_or(0), {}, {}};
  const Error& error = outcome.error();
  // Removal is tested before the JSON case, so a --json command that fails with it also ends with
  // kExitRemoved and a plain line on standard error.
  const bool removed = account::holds_removed(error);
  if (!removed && answers_as_json(cli)) {
    return Ending{kExitFailure, reply_line(failure_reply("host", error.to_string())), {}};
  }
  return Ending{removed ? kExitRemoved : kExitFailure, {}, "Error: " + escape_controls(error.to_string(), Backslash::kept) + "\n"};
}

int main() {
  ignore_sigpipe();
  std::optional<Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    std::abort();
  }
  runtime_slot() = &*runtime;
  const int status = run(*runtime);
  // Cleared before the stop, so that current_runtime does not hand out a stopped runtime.
  runtime_slot() = nullptr;
  // Other tasks are not waited for; exit hooks still run.
  runtime->stop();
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(status);
}

}  // namespace qs::host::cli
