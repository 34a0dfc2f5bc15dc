#include "viewer/macos/window_life.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <memory>

#include "base/async.h"
#include "base/escaped.h"
#include "base/log.h"
#include "viewer/macos/log_target.h"

namespace qs::viewer::macos {
namespace {

Task<void> wait_and_quit(std::shared_ptr<asio::signal_set> signals, platform::WindowShell& shell) {
  boost::system::error_code ec;
  co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Aborted: the runtime is going away with the process; nothing to end.
  if (ec == asio::error::operation_aborted) co_return;
  shell.qs_quit();
}

}  // namespace

void watch_signals(Runtime& runtime, platform::WindowShell& shell) {
  auto signals = std::make_shared<asio::signal_set>(runtime.context());
  boost::system::error_code ec;
  signals->add(SIGTERM, ec);
  if (ec) QS_WARN(kWindowLog, "SIGTERM cannot end this window: {}", ec.message());
  // A failed SIGINT registration fails the wait, which ends the window.
  signals->add(SIGINT, ec);
  asio::co_spawn(runtime.context(), wait_and_quit(std::move(signals), shell), escaped::task_end());
}

void window_closed() { QS_INFO(kWindowLog, "{}", kWindowClosedText); }

}  // namespace qs::viewer::macos
