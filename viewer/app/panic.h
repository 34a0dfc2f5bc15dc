// Panic reports: what the viewer does when something that must not happen
// happens (a failed check, an exception that reaches a thread root or the end
// of a task, std::terminate). One report per panic, on the panicking thread:
// the log file, standard error, and an alert or an in-window notice.
//
//   QS_CHECK(queue.size() < kMax, "decoded-frame queue overflow");
//   std::thread t = logging::spawn_thread("audio", [] { ... });
//   asio::co_spawn(ex, task(), logging::task_end());
//
// The report is "PANIC on thread '{name}' at {file}:{line}: {message}",
// then "\nbacktrace:\n" and the backtrace, every part through redact_text.
// A panic ends the thread's work or the task; the process lives on (a panic
// on the main thread ends the process with kExitPanic).
#pragma once

#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/escaped.h"
#include "viewer/app/log_file.h"

namespace qs::viewer::logging {

// The exit status of a process whose main thread panicked.
inline constexpr int kExitPanic = 101;

// The name this thread gives in panic reports ("main" for the main thread).
void set_thread_name(std::string name);
// The name set, or "unnamed".
std::string thread_name();

// Where the panic happened: "file:line".
std::string location_text(const std::source_location& where);

// Everything a report goes to; `from_process` reads the once-set values.
struct PanicOutputs {
  LogFile* log = nullptr;
  std::function<void(std::string_view)> alert;     // empty: none set
  std::function<void(std::string_view)> notifier;  // empty: none set
  bool first_frame = false;
  std::function<void(std::string_view)> err;  // standard error under its lock
  static PanicOutputs from_process();
};

// The report's text (no trailing line end).
std::string panic_report(std::string_view thread, std::string_view location, std::string_view message,
                         std::string_view backtrace);
// The current thread's backtrace, one frame a line.
std::string capture_backtrace();
// Reports one panic to `out`: the log file line, standard error, then the
// notice or the alert as the thread and the first picture decide.
void report_panic(const PanicOutputs& out, std::string_view thread, std::string_view location,
                  std::string_view message, std::string_view backtrace);
// The same for the current thread and the process's outputs.
void report_panic_here(std::string_view message, const std::source_location& where);

// Thrown after a panic was reported, to unwind to the thread's root or the
// task's end, which then only stop.
struct PanicUnwind {};

// Reports and unwinds: the body of QS_CHECK.
[[noreturn]] void panic(std::string_view message,
                        const std::source_location& where = std::source_location::current());

// Reports the exception `e` (not yet reported unless it is a PanicUnwind):
// its what() text, or "unknown panic".
void report_exception(std::exception_ptr e, const std::source_location& where);

// The message of a caught exception: its what() text, or "unknown panic"
// for anything that is not a std::exception.
std::string exception_text(std::exception_ptr e);

// Runs `body` and reports anything that escapes it; true when nothing did.
bool run_guarded(const std::function<void()>& body,
                 const std::source_location& where = std::source_location::current());

// A thread that carries `name` and whose root reports what escapes `body`.
std::thread spawn_thread(std::string name, std::function<void()> body,
                         const std::source_location& where = std::source_location::current());

// The completion handler of a spawned task, in place of asio::detached:
// reports an exception that ended the task (a cancellation ends it quietly);
// the runtime and the process go on. Once the panic hook is installed, the
// lower modules' tasks and thread roots (escaped::task_end,
// escaped::run_reported) report the same way.
using escaped::task_end;

// Installs std::set_terminate with the panic report (then abort), and makes
// report_exception the reporter of escaped exceptions.
void install_panic_hook();

}  // namespace qs::viewer::logging

// Checks a condition that must hold; a panic with the source location when
// it does not.
#define QS_CHECK(condition, message)                                      \
  do {                                                                    \
    if (!(condition)) ::qs::viewer::logging::panic((message));            \
  } while (0)
