#include "host/cli/logging.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "base/env.h"
#include "host/cli/config.h"
#include "host/cli/files.h"
#include "host/cli/process.h"

namespace qs::logging {
namespace {

void install_or_stop(std::shared_ptr<log::Sink> sink, log::Filter filter, log::LineStyle style) {
  if (!log::install(std::move(sink), std::move(filter), style)) {
    std::fputs("Unable to install global subscriber\n", stderr);
    std::exit(1);
  }
}

}  // namespace

log::Filter default_filter() {
  log::Filter f(log::Level::info);
  f.set("transport", log::Level::warn);
  f.set("transport::ice", log::Level::error);
  f.set("transport::ice::mdns", log::Level::error);
  f.set("transport::dtls", log::Level::error);
  f.set("transport::peer::handler", log::Level::error);
  f.set("transport::ice::gather", log::Level::off);
  return f;
}

log::Filter filter_from(const std::optional<std::string>& variable) {
  if (variable) {
    if (auto f = log::Filter::parse(*variable)) return *f;
  }
  return default_filter();
}

bool colour_from(const std::optional<std::string>& no_color) {
  return !(no_color && !no_color->empty());
}

Result<int> open_host_log(const std::string& path) {
  const std::string folder = parent_folder(path);
  if (!folder.empty()) QS_TRY(create_folders(folder, 0700));
  // Opened without following a link and checked before anything changes: a
  // link planted in the folder must not make us chmod or empty another file.
  // The log may name the computer and the account's e-mail: owner only (0600).
  UniqueFd fd = QS_TRY(open_in_place(path, InPlace::append, 0600));
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > kLogSizeLimit) QS_TRY(empty_file(fd.get()));
  return fd.release();
}

void install(bool background, bool json) {
  const bool colour = colour_from(env_value("NO_COLOR"));
  log::Filter filter = filter_from(env_value(kFilterVariable));
  if (background) {
    if (auto p = config::log_path()) {
      if (auto fd = open_host_log(*p)) {
        install_or_stop(std::make_shared<log::FdSink>(*fd, true), std::move(filter),
                        log::LineStyle{.time = true, .level = true, .target = false, .colour = false});
        return;
      }
    }
  }
  const int fd = json ? STDERR_FILENO : STDOUT_FILENO;
  install_or_stop(std::make_shared<log::FdSink>(fd, false), std::move(filter),
                  log::LineStyle{.time = true, .level = true, .target = false, .colour = colour});
}

void install_helper() {
  install_or_stop(std::make_shared<log::FdSink>(STDERR_FILENO, false), log::Filter(log::Level::info),
                  log::LineStyle{.time = false, .level = true, .target = false, .colour = false});
}

}  // namespace qs::logging
