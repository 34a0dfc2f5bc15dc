// Exceptions that escape a task, a thread's root or a runtime worker reach
// the process's reporter, with where the task was started; a cancellation
// never does.
#include "base/escaped.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/task_handle.h"
#include "tests/support/eventually.h"

namespace qs {
namespace {

// Guards g_reported, which is appended to on runtime threads and read on the test's own thread.
std::mutex g_mutex;
// Nothing clears the list, so the sizes checked below are running totals: 1, 2, 3, then 4.
std::vector<std::string> g_reported;

// "{what} from {file name}".
void record(std::exception_ptr e, const std::source_location& where) {
  // Stays "?" for a thrown object that is not a std::exception.
  std::string what = "?";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    what = x.what();
  } catch (...) {
  }
  std::string file = where.file_name();
  // Keeps what follows the last slash. Without a slash rfind gives npos, and npos + 1 wraps to 0,
  // so the whole name is kept.
  file = file.substr(file.rfind('/') + 1);
  std::lock_guard lock(g_mutex);
  g_reported.push_back(what + " from " + file);
}

std::vector<std::string> reported() {
  std::lock_guard lock(g_mutex);
  // Returns a copy made under the lock, so the caller can read it while other threads append.
  return g_reported;
}

// The co_return is never reached but makes this a coroutine. Without it the exception would be
// thrown at the call, in the test, and not when the task runs.
Task<void> throwing(std::exception_ptr e) {
  std::rethrow_exception(e);
  co_return;
}

std::exception_ptr aborted() {
  // The error with which asio ends an operation that was cancelled.
  return std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
}

TEST(Escaped, OnlyACancellationIsNoFailure) {
  namespace asio_error = boost::asio::error;
  const struct {
    const char* name;
    std::exception_ptr e;
    bool cancellation;
  } cases[] = {
      {"operation aborted", aborted(), true},
      {"end of stream", std::make_exception_ptr(boost::system::system_error(asio_error::eof)), false},
      {"connection reset", std::make_exception_ptr(boost::system::system_error(asio_error::connection_reset)), false},
      {"a standard exception", std::make_exception_ptr(std::runtime_error("broke")), false},
      {"anything else", std::make_exception_ptr(7), false},
      {"nothing", nullptr, false},
  };
  // The last row is a null pointer, which a task that ended well hands over; it must be told apart
  // without rethrowing it, since that is undefined for null.
  for (const auto& c : cases) EXPECT_EQ(escaped::is_cancellation(c.e), c.cancellation) << c.name;
}

TEST(Escaped, TasksAndThreadRootsReportWhatEndedThem) {
  // Set before the runtime exists, so no task can end without the recorder in place.
  escaped::set_reporter(record);
  Runtime rt(1);
  // Spawned tasks, in order: a failure, a cancellation, a success.
  for (auto e : {std::make_exception_ptr(std::runtime_error("task broke")), aborted(), std::exception_ptr()}) {
    // Lives on the stack of this round and is captured by reference, so the wait at the end of the
    // round is what keeps it valid. The wait also fixes the order of the three tasks.
    std::promise<void> ended;
    // The lambda captures nothing, so its coroutine does not depend on the temporary lambda object
    // staying alive.
    asio::co_spawn(rt.context(), e ? throwing(e) : []() -> Task<void> { co_return; }(),
                   [end = escaped::task_end(), &ended](std::exception_ptr x) {
                     // Must run before set_value: once the wait returns, a report from this task
                     // is already in the list.
                     end(x);
                     ended.set_value();
                   });
    ended.get_future().wait();
  }
  // Of the three only the failure is listed, with the file in which task_end() was called.
  EXPECT_EQ(reported(), (std::vector<std::string>{"task broke from escaped_test.cpp"}));

  TaskHandle h = TaskHandle::spawn(rt.executor(), throwing(std::make_exception_ptr(std::logic_error("handle broke"))));
  // Waits for both conditions, as nothing here says whether the handle finishes or the report
  // arrives first.
  ASSERT_TRUE(test::eventually([&] { return h.finished() && reported().size() == 2; }));
  EXPECT_EQ(reported().back(), "handle broke from escaped_test.cpp");

  EXPECT_TRUE(escaped::run_reported([] {}));
  // False tells the caller that an exception ended the function. The report is made before the
  // call returns, so it is read below without waiting.
  EXPECT_FALSE(escaped::run_reported([] { throw std::runtime_error("root broke"); }));
  EXPECT_EQ(reported().back(), "root broke from escaped_test.cpp");
  EXPECT_EQ(reported().size(), 3u);

  // A plain handler that throws on a worker: reported, and the worker runs on.
  asio::post(rt.context(), [] { throw std::runtime_error("handler broke"); });
  // The runtime still completes a task after the handler has thrown.
  EXPECT_EQ(rt.block_on([]() -> Task<int> { co_return 7; }()), 7);
  ASSERT_TRUE(test::eventually([&] { return reported().size() == 4; }));
  // A posted handler brings no place of its own, so the report names the runtime's source file and
  // not this one.
  EXPECT_EQ(reported().back(), "handler broke from async.cpp");
}

}  // namespace
}  // namespace qs
