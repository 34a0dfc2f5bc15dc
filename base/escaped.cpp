/*
 * Hands exceptions that end a thread or task to one process-wide function, kept in an atomic
 * pointer so that threads may set and read it at the same time. run_reported catches and passes on
 * to report, which filters out cancellations.
 */
#include "base/escaped.h"

#include <atomic>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace qs::escaped {
namespace {

std::atomic<Reporter> g_reporter{nullptr};

}  // namespace

void set_reporter(Reporter reporter) {
  // The exchange succeeds only while the pointer is still null, so the first reporter stays even
  // when two threads race.
  Reporter none = nullptr;
  g_reporter.compare_exchange_strong(none, reporter);
}

bool has_reporter() { return g_reporter.load() != nullptr; }

bool is_cancellation(std::exception_ptr e) {
  // Rethrowing a null exception_ptr is undefined, so it is ruled out first.
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    return x.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void report(std::exception_ptr e, const std::source_location& where) {
  if (!e || is_cancellation(e)) return;
  if (const Reporter r = g_reporter.load()) r(e, where);
}

bool run_reported(const std::function<void()>& body, const std::source_location& where) {
  try {
    body();
    return true;
  } catch (...) {
    report(std::current_exception(), where);
    return false;
  }
}

}  // namespace qs::escaped
