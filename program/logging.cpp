#include "program/logging.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

#include "base/files.h"

namespace qs::program {

void install_or_stop(std::shared_ptr<log::Sink> sink, log::Filter filter, log::LineStyle style) {
  if (!log::install(std::move(sink), std::move(filter), style)) {
    std::fputs("Unable to install global subscriber\n", stderr);
    std::exit(1);
  }
}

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

Result<int> open_log_file(const std::string& path, long long size_limit) {
  const std::string folder = parent_folder(path);
  if (!folder.empty()) QS_TRY(create_folders(folder, 0700));
  // Opened without following a link and checked before anything changes: a
  // link planted in the folder must not make us chmod or empty another file.
  // The log may name the computer and the account's e-mail: owner only (0600).
  UniqueFd fd = QS_TRY(open_in_place(path, InPlace::append, 0600));
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > size_limit) QS_TRY(empty_file(fd.get()));
  return fd.release();
}

}  // namespace qs::program
