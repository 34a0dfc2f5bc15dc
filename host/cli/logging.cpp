/*
 * Chooses the log sink from the kind of command and passes it, with a filter and a line style, to
 * program::install_or_stop. A process calls either install or install_helper, once, before its
 * command starts.
 */
#include "host/cli/logging.h"

#include <unistd.h>

#include "base/env.h"
#include "host/local/config.h"
#include "program/process.h"

namespace qs::host::cli {

Result<int> open_host_log(const std::string& path) { return program::open_log_file(path, kLogSizeLimit); }

void install(bool background, bool json) {
  const bool colour = program::colour_from(env_value("NO_COLOR"));
  log::Filter filter = program::filter_from(env_value(program::kFilterVariable));
  if (background) {
    // With no log path, or a file that does not open, control falls through to the stream sink
    // below.
    if (auto p = local::config::log_path()) {
      if (auto fd = open_host_log(*p)) {
        program::install_or_stop(std::make_shared<log::FdSink>(*fd, true), std::move(filter),
                                 log::LineStyle{.time = true, .level = true, .target = false, .colour = false});
        return;
      }
    }
  }
  const int fd = json ? STDERR_FILENO : STDOUT_FILENO;
  program::install_or_stop(std::make_shared<log::FdSink>(fd, false), std::move(filter),
                           log::LineStyle{.time = true, .level = true, .target = false, .colour = colour});
}

void install_helper() {
  // Standard output carries the helper's protocol, so log lines must stay off it.
  program::install_or_stop(std::make_shared<log::FdSink>(STDERR_FILENO, false), log::Filter(log::Level::info),
                           log::LineStyle{.time = false, .level = true, .target = false, .colour = false});
}

}  // namespace qs::host::cli
