/*
 * Runs one host command to its end and turns the captured result into a HostOutput or an error.
 * run_host wraps the blocking run_host_now in a detached thread that owns all its arguments, and
 * hands the result to the poster, so the callback does not run on that thread.
 */
#include "menubar/services/runner.h"

#include <thread>

#include "base/process.h"
#include "base/utf8.h"
#include "menubar/services/texts.h"

namespace qs::menubar {

Result<HostOutput> run_host_now(const std::string& program, const HostCommand& command) {
  SpawnOptions options;
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), command.words.begin(), command.words.end());
  options.search_path = false;
  CaptureLimits limits;
  limits.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(command.timeout);
  limits.term_grace = kCommandKillGrace;
  limits.eof_grace = kCommandOutputGrace;
  auto output = QS_TRY(run_capture(std::move(options), command.input.value_or(""), limits));
  // Output captured before the time-out is dropped here.
  if (output.timed_out) return fail(app_texts().timeout);
  HostOutput result;
  result.by_signal = !output.status.exited;
  // Holds the signal number when by_signal is set, so 9 can mean exit code 9 or SIGKILL.
  result.exit_code = output.status.exited ? output.status.code : output.status.signal;
  result.stdout_text = utf8_lossy(output.out);
  result.stderr_text = utf8_lossy(output.err);
  return result;
}

void run_host(std::shared_ptr<StrandPoster> poster, std::string program, HostCommand command,
              std::function<void(Result<HostOutput>)> done) {
  std::thread([poster = std::move(poster), program = std::move(program), command = std::move(command),
               done = std::move(done)]() mutable {
    auto result = run_host_now(program, command);
    poster->post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
  }).detach();
}

// Compares by text, so this must stay the same string that run_host_now fails with.
bool is_timeout(const Error& error) { return error.to_string() == app_texts().timeout; }

}  // namespace qs::menubar
