// The viewer's logging: the process-wide once-set values (the log file, the
// alert, the in-window notifier, the first-picture flag), the event
// pipeline (one filter in front of standard error and the log file) and the
// start line.
//
// Every module logs through base/log.h with its module path as target, e.g.
//   QS_INFO("quillstone_client::session", "connected");
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "viewer/app/log_file.h"
#include "viewer/app/redact.h"

namespace qs::viewer::logging {

// A value set at most once for the life of the process and then only read.
template <class T>
class OnceCell {
 public:
  // False when a value was already set (the new one is dropped).
  bool set(T value) {
    bool stored = false;
    std::call_once(once_, [&] {
      value_ = std::move(value);
      ready_.store(true, std::memory_order_release);
      stored = true;
    });
    return stored;
  }
  // The value, or null while none is set.
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &value_ : nullptr; }

 private:
  std::once_flag once_;
  std::atomic<bool> ready_{false};
  T value_{};
};

using AlertFunction = void (*)(std::string_view text);
using Notifier = std::function<void(std::string_view text)>;

// The log file, when one could be opened at start.
inline OnceCell<std::shared_ptr<LogFile>> LOG;
// Shows a text in a native alert (main sets it to macos::alert).
inline OnceCell<AlertFunction> ALERT;
// Shows a text as a notice inside the viewer's window (set by the window layer).
inline OnceCell<Notifier> NOTIFIER;
// Raised once the first picture has been on screen.
inline std::atomic<bool> FIRST_FRAME{false};

// Called by the window layer each time a picture is on screen.
inline void first_frame_shown() { FIRST_FRAME.store(true, std::memory_order_release); }

// The log file, or null.
LogFile* log_file();
// Calls ALERT with `text` when it is set.
void alert(std::string_view text);
// "Details are in {path}", or "No log file could be written.".
std::string details_text();

// The filter variable (the same one the host agent reads).
inline constexpr const char* kFilterVariable = "QUILLSTONE_LOG";
// Info for everything, the WebRTC stack ("transport") at warnings.
log::Filter default_filter();
// The variable's directives when they all parse, else the default.
log::Filter filter_from(const std::optional<std::string>& variable);

// The line layout of both outputs: time, level, target, message, fields.
inline constexpr log::LineStyle kLineStyle{true, true, true, false};

// The process-wide lock of standard error: whole lines from the pipeline
// and the panic report never interleave.
std::mutex& stderr_lock();
// Writes `bytes` to standard error under `stderr_lock`.
void write_stderr(std::string_view bytes);

// The two outputs behind the filter: standard error (coloured when asked)
// and the log file (never coloured; absent without one). Each line goes to
// the file in one `LogFile::write`.
class PipelineSink : public log::Sink {
 public:
  PipelineSink(bool colour, std::shared_ptr<LogFile> file) : colour_(colour), file_(std::move(file)) {}
  void write(std::string_view line) override;

 private:
  bool colour_;
  std::shared_ptr<LogFile> file_;
};

// A line of `kLineStyle` with ANSI colour added to its time and level; other
// lines unchanged.
std::string coloured(std::string_view line);

// Installs the pipeline as the process's logger. False when one already is.
bool install_pipeline(const std::optional<std::string>& filter_variable, bool colour,
                      std::shared_ptr<LogFile> file);

// "~/Library/Logs/Quillstone/client.log" under `home`.
std::string log_path_in(const std::string& home);

// The start line's text: "Quillstone viewer {version} (macos x86_64, {edition})
// started, pid {pid}, arguments: [{each through redact, joined by spaces}]".
std::string start_text(std::string_view edition, long pid, const std::vector<std::string>& args);
// Logs the start line (target quillstone_client::logging), then "log file
// {path}" or, without one, "no log file: only stderr" at warn level.
void log_start(std::string_view edition, const std::vector<std::string>& args);

}  // namespace qs::viewer::logging
