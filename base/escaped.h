// Exceptions that escape a thread's root or end a spawned task. The program
// chooses what becomes of them (quillstone-client reports each one as a
// panic); until it does they are dropped, as asio::detached drops them. A
// cancellation (operation_aborted: how the awaited operation of an aborted
// task ends) is the usual end of a stopped task and is never reported.
//
//   asio::co_spawn(strand, pump(), escaped::task_end());
//   std::thread([] { escaped::run_reported([] { decode_loop(); }); });
#pragma once

#include <exception>
#include <functional>
#include <source_location>

namespace qs::escaped {

using Reporter = void (*)(std::exception_ptr e, const std::source_location& where);

// Sets the process's reporter; the first one stays.
void set_reporter(Reporter reporter);
// Whether a reporter is set.
bool has_reporter();

// True for the exception with which an awaited operation ends once its task
// was cancelled.
bool is_cancellation(std::exception_ptr e);

// Hands `e` to the reporter, unless it is empty or a cancellation or no
// reporter is set.
void report(std::exception_ptr e, const std::source_location& where);

// The completion handler of a spawned task, in place of asio::detached: the
// task has ended; what ended it is reported; the runtime goes on.
inline auto task_end(const std::source_location& where = std::source_location::current()) {
  return [where](std::exception_ptr e, auto&&...) { report(e, where); };
}

// Runs `body` (a thread's root) and reports what escapes it; true when
// nothing did.
bool run_reported(const std::function<void()>& body,
                  const std::source_location& where = std::source_location::current());

}  // namespace qs::escaped
