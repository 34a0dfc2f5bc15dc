/*
 * Sends formatted log lines to standard error and the log file behind one filter, and builds the
 * start line. install_pipeline hands the log module a PipelineSink, which writes each line it
 * receives to both outputs. The file is reached in two ways: the sink owns a share of it, while
 * log_file() reads the once-set LOG cell. install_pipeline does not fill that cell, so LOG has to
 * be set separately before log_start, which otherwise reports that there is no log file.
 */
#include "viewer/app/logging.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"

namespace qs::viewer::logging {
namespace {

constexpr const char* kVersion = "0.1.87";
constexpr const char* kTarget = "quillstone_client::logging";
// "2025-03-04T05:06:07.123456Z" and a space.
constexpr std::size_t kTimeWidth = 28;
constexpr std::size_t kLevelWidth = 5;

// Levels are compared with their padding, right-aligned in five bytes, so " INFO" matches and
// "INFO" does not. Null tells coloured() to leave the line as it is.
const char* level_colour(std::string_view level) {
  if (level == "ERROR") return "\x1b[31m";
  if (level == " WARN") return "\x1b[33m";
  if (level == " INFO") return "\x1b[32m";
  if (level == "DEBUG") return "\x1b[34m";
  if (level == "TRACE") return "\x1b[35m";
  return nullptr;
}

}  // namespace

LogFile* log_file() {
  // Null covers both a cell not yet set and one set to an empty pointer. The raw pointer stays
  // valid because a set cell is not replaced.
  const auto* cell = LOG.get();
  return cell ? cell->get() : nullptr;
}

void alert(std::string_view text) {
  if (const auto* f = ALERT.get(); f && *f) (*f)(text);
}

std::string details_text() {
  if (LogFile* f = log_file()) return fmt::format("Details are in {}", f->path());
  return "No log file could be written.";
}

log::Filter default_filter() {
  log::Filter f(log::Level::info);
  f.set("transport", log::Level::warn);
  return f;
}

log::Filter filter_from(const std::optional<std::string>& variable) {
  if (variable) {
    if (auto f = log::Filter::parse(*variable)) return *f;
  }
  return default_filter();
}

std::mutex& stderr_lock() {
  // The mutex is not recursive, so a thread that holds it must not call write_stderr.
  static std::mutex m;
  return m;
}

void write_stderr(std::string_view bytes) {
  std::lock_guard lock(stderr_lock());
  (void)write_all(STDERR_FILENO, bytes);
}

std::string coloured(std::string_view line) {
  // The size test comes first because it keeps the indexes in range: 28 + 5 + 1 = 34 bytes, then
  // 'Z' at 26 and spaces at 27 and 33.
  if (line.size() < kTimeWidth + kLevelWidth + 1 || line[kTimeWidth - 1] != ' ' ||
      line[kTimeWidth - 2] != 'Z' || line[kTimeWidth + kLevelWidth] != ' ') {
    return std::string(line);
  }
  std::string_view level = line.substr(kTimeWidth, kLevelWidth);
  const char* colour = level_colour(level);
  if (!colour) return std::string(line);
  std::string out = "\x1b[2m";
  out += line.substr(0, kTimeWidth - 1);
  out += "\x1b[0m ";
  // Keep the alignment outside the colour.
  while (!level.empty() && level.front() == ' ') {
    out += ' ';
    level.remove_prefix(1);
  }
  out += colour;
  out += level;
  out += "\x1b[0m";
  out += line.substr(kTimeWidth + kLevelWidth);
  return out;
}

void PipelineSink::write(std::string_view line) {
  if (colour_) {
    write_stderr(coloured(line));
  } else {
    write_stderr(line);
  }
  if (file_) file_->write(line);
}

bool install_pipeline(const std::optional<std::string>& filter_variable, bool colour,
                      std::shared_ptr<LogFile> file) {
  auto sink = std::make_shared<PipelineSink>(colour, std::move(file));
  return static_cast<bool>(log::install(std::move(sink), filter_from(filter_variable), kLineStyle));
}

std::string log_path_in(const std::string& home) {
  return join_path(home, "Library/Logs/Quillstone/client.log");
}

std::string start_text(std::string_view edition, long pid, const std::vector<std::string>& args) {
  std::string joined;
  for (const auto& a : args) {
    if (!joined.empty()) joined += ' ';
    joined += redact(a);
  }
  return fmt::format("Quillstone viewer {} (macos x86_64, {}) started, pid {}, arguments: [{}]", kVersion,
                     edition, pid, joined);
}

void log_start(std::string_view edition, const std::vector<std::string>& args) {
  QS_INFO(kTarget, "{}", start_text(edition, static_cast<long>(::getpid()), args));
  if (LogFile* f = log_file()) {
    QS_INFO(kTarget, "log file {}", f->path());
  } else {
    QS_WARN(kTarget, "no log file: only stderr");
  }
}

}  // namespace qs::viewer::logging
