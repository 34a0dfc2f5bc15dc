// One host command: the host agent of the app's own bundle run as a child
// process, off the main strand, bounded by a time-out; its exit status and
// whole standard output and error come back on the main strand.
//
// Time-out: the child gets SIGTERM and, should it ignore that, SIGKILL 2 s
// later; the run then ends with the time-out error whatever was read. Once
// the child has ended its pipes are read for a short grace at most, so a
// descendant that keeps them open cannot hold the run. Descriptors of the
// app (the controller socket, a lifetime pipe) never reach the child.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "menubar/services/host_output.h"
#include "menubar/services/strand_poster.h"

namespace qs::menubar {

inline constexpr std::chrono::seconds kHostCommandTimeout{25};
inline constexpr std::chrono::seconds kBenchTimeout{30};
// Between SIGTERM and SIGKILL of a command past its time-out.
inline constexpr std::chrono::seconds kCommandKillGrace{2};
// How long the pipes are read once the command's process has ended.
inline constexpr std::chrono::milliseconds kCommandOutputGrace{500};

struct HostCommand {
  HostCommand(std::vector<std::string> words, std::optional<std::string> input = std::nullopt,
              Duration timeout = kHostCommandTimeout)
      : words(std::move(words)), input(std::move(input)), timeout(timeout) {}
  std::vector<std::string> words;     // without the program path
  std::optional<std::string> input;   // for standard input (else it is empty)
  Duration timeout = kHostCommandTimeout;
};

// Runs `program` with the command on a thread of its own and calls `done`
// through `poster` exactly once: with the output, the launch error, or the
// time-out error (whose text is `app_texts().timeout`). A run that ends after
// the poster was closed calls nothing.
void run_host(std::shared_ptr<StrandPoster> poster, std::string program, HostCommand command,
              std::function<void(Result<HostOutput>)> done);

// The same, blocking the calling thread.
Result<HostOutput> run_host_now(const std::string& program, const HostCommand& command);

// Whether `error` is the runner's time-out error.
bool is_timeout(const Error& error);

}  // namespace qs::menubar
