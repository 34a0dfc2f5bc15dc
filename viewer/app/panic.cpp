/*
 * Turns failed checks, escaped exceptions and std::terminate into one report each. The entry
 * points (panic, run_guarded, the terminate handler) meet in report_panic_here, which adds the
 * thread's name, a backtrace and the process's outputs, and report_panic then picks who hears of
 * it. PanicUnwind marks a failure already reported, so the catch at the thread's root stays
 * silent. Outputs are read from the once-set cells at the moment of the panic, so a cell filled
 * later has no effect on earlier reports.
 */
#include "viewer/app/panic.h"

#include <execinfo.h>
#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "viewer/app/logging.h"
#include "viewer/app/redact.h"

namespace qs::viewer::logging {
namespace {

// Empty until set_thread_name runs on this thread. The name also steers report_panic: a main
// thread that was not named "main" is treated as a worker.
thread_local std::string t_name;

constexpr int kMaxFrames = 64;

// "2025-03-04T05:06:07.123Z".
std::string utc_millis_now() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // Splits the count into whole seconds and a rest: 1500 ms gives second 1 and ".500".
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

std::string_view without_trailing_line_ends(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

void terminate_handler() {
  // Guards against recursion: if reporting itself terminates on this thread, the second entry goes
  // straight to abort.
  static thread_local bool inside = false;
  if (!inside) {
    inside = true;
    if (auto e = std::current_exception()) {
      // The location passed here is this handler's own line, so only the backtrace can lead to the
      // origin.
      report_exception(e, std::source_location::current());
    } else {
      report_panic_here("terminate called without an active exception", std::source_location::current());
    }
  }
  std::abort();
}

}  // namespace

void set_thread_name(std::string name) {
  // The system's name holds 15 bytes; the report keeps the whole one.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
  t_name = std::move(name);
}

std::string thread_name() { return t_name.empty() ? "unnamed" : t_name; }

std::string location_text(const std::source_location& where) {
  return fmt::format("{}:{}", where.file_name(), where.line());
}

PanicOutputs PanicOutputs::from_process() {
  PanicOutputs out;
  out.log = log_file();
  if (const auto* a = ALERT.get(); a && *a) out.alert = *a;
  if (const auto* n = NOTIFIER.get(); n && *n) out.notifier = *n;
  // The acquire pairs with the release store in first_frame_shown.
  out.first_frame = FIRST_FRAME.load(std::memory_order_acquire);
  out.err = write_stderr;
  return out;
}

std::string panic_report(std::string_view thread, std::string_view location, std::string_view message,
                         std::string_view backtrace) {
  return fmt::format("PANIC on thread '{}' at {}: {}\nbacktrace:\n{}", redact_text(thread), redact_text(location),
                     redact_text(message), redact_text(backtrace));
}

std::string capture_backtrace() {
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  std::string out;
  char** symbols = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += fmt::format("  {}: {}\n", i, symbols ? symbols[i] : fmt::format("{}", frames[i]));
  }
  // backtrace_symbols allocates one block for the array and its strings, so one free is enough.
  // When it returned null, the loop printed bare addresses and this free does nothing.
  std::free(symbols);
  return out;
}

void report_panic(const PanicOutputs& out, std::string_view thread, std::string_view location,
                  std::string_view message, std::string_view backtrace) {
  const std::string report = panic_report(thread, location, message, backtrace);
  // The notice and the alert get the message alone, not the report, so it needs its own redaction.
  const std::string redacted_message = redact_text(message);
  const std::string details =
      out.log ? fmt::format("Details are in {}", out.log->path()) : std::string("No log file could be written.");
  if (out.log) {
    out.log->write(fmt::format("{} {}\n", utc_millis_now(), without_trailing_line_ends(report)));
  }
  if (out.err) out.err(report + "\n");
  // A worker thread shows a notice, and before the first picture an alert as well; after it, the
  // notice is enough. The main thread skips the notice and goes to the alert in both cases.
  if (thread != "main") {
    if (out.notifier) out.notifier(fmt::format("Internal error: {}. {}", redacted_message, details));
    if (out.first_frame) return;
  }
  if (out.alert) {
    const char* title = out.first_frame ? "Quillstone stopped" : "Quillstone could not start";
    out.alert(fmt::format("{}: {}\n\n{}", title, redacted_message, details));
  }
}

void report_panic_here(std::string_view message, const std::source_location& where) {
  report_panic(PanicOutputs::from_process(), thread_name(), location_text(where), message, capture_backtrace());
}

void panic(std::string_view message, const std::source_location& where) {
  report_panic_here(message, where);
  // PanicUnwind does not derive from std::exception, so a handler for that type on the way up does
  // not stop it.
  throw PanicUnwind{};
}

void report_exception(std::exception_ptr e, const std::source_location& where) {
  try {
    std::rethrow_exception(e);
  } catch (const PanicUnwind&) {
    // Reported where it happened.
  } catch (...) {
    report_panic_here(exception_text(std::current_exception()), where);
  }
}

bool run_guarded(const std::function<void()>& body, const std::source_location& where) {
  try {
    body();
    return true;
  } catch (...) {
    // The stack is already unwound to this point, so the backtrace shows the thread's root and not
    // the throwing function.
    report_exception(std::current_exception(), where);
    return false;
  }
}

std::thread spawn_thread(std::string name, std::function<void()> body, const std::source_location& where) {
  // `where` is copied into the thread, so an escaped exception is reported at the place that
  // called spawn_thread. The lambda is mutable so that the name can be moved out.
  return std::thread([name = std::move(name), body = std::move(body), where]() mutable {
    set_thread_name(std::move(name));
    run_guarded(body, where);
  });
}

void install_panic_hook() {
  std::set_terminate(terminate_handler);
  escaped::set_reporter(report_exception);
}

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown panic";
  }
}

}  // namespace qs::viewer::logging
