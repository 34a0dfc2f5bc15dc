// A small program that sets up the viewer's logging as quillstone-client does
// and then panics where its argument says: "worker" (a named thread),
// "task" (a task on the runtime), "main"; "cancelled" ends a task the way a
// cancelled one ends, which is no panic; with "shown" as a second argument
// a picture counts as shown first. The in-window notice goes to standard
// output as "notice: {text}", the alert to standard error as "alert: {text}".
#include <unistd.h>

#include <cstdio>
#include <future>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/async.h"
#include "program/config_folder.h"
#include "viewer/app/logging.h"
#include "viewer/app/panic.h"

using namespace qs::viewer::logging;

namespace {

void alert_to_stderr(std::string_view text) { write_stderr("alert: " + std::string(text) + "\n"); }

qs::Task<void> failing_task() {
  throw std::runtime_error("task broke on quillstone://connect?device=d&key=K");
  co_return;
}

// The awaited operation of a cancelled task throws this.
qs::Task<void> cancelled_task() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string where = argc > 1 ? argv[1] : "";
  set_thread_name("main");
  if (auto home = qs::program::home_folder()) {
    if (auto f = LogFile::open(log_path_in(*home))) LOG.set(*f);
  }
  install_pipeline(std::nullopt, false, LOG.get() ? *LOG.get() : nullptr);
  install_panic_hook();
  ALERT.set(alert_to_stderr);
  NOTIFIER.set([](std::string_view text) { std::printf("notice: %.*s\n", int(text.size()), text.data()); });
  if (argc > 2 && std::string(argv[2]) == "shown") first_frame_shown();

  if (where == "worker") {
    auto t = spawn_thread("worker", [] { QS_CHECK(1 + 1 == 3, "worker broke with ticket=T1"); });
    t.join();
  } else if (where == "task" || where == "cancelled") {
    qs::Runtime rt(1);
    std::promise<void> ended;
    boost::asio::co_spawn(rt.context(), where == "task" ? failing_task() : cancelled_task(),
                          [&ended](std::exception_ptr e) {
      task_end()(e);
      ended.set_value();
    });
    ended.get_future().wait();
  } else if (where == "main") {
    int status = 0;
    if (!run_guarded([] { QS_CHECK(false, "main broke"); })) status = kExitPanic;
    std::fflush(stdout);
    return status;
  }
  std::printf("alive\n");
  std::fflush(stdout);
  return 0;
}
