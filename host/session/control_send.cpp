/*
 * Writes control messages to a data channel, either awaited by the caller or as a detached task,
 * and emits the session's log lines. A failed send comes back as false with a debug line; the task
 * forms drop that result.
 */
#include "host/session/control_send.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <string>
#include <vector>

#include "transport/datachannel/connection.h"

namespace qs::host::session {

namespace asio = boost::asio;

asio::awaitable<bool> send_control(std::shared_ptr<datachannel::DataChannel> channel,
                                   const protocol::ControlMessage& message) {
  std::string text;
  text.reserve(128);
  message.serialize(text);
  auto sending = channel->send(datachannel::Message::text(text));
  auto sent = co_await std::move(sending);
  if (!sent) {
    QS_DEBUG(kTarget, "control send failed: {}", sent.error().to_string());
    co_return false;
  }
  co_return true;
}

// Takes the message by value: it stays in this coroutine's frame while `send_control` holds a
// reference to it.
asio::awaitable<void> send_control_task(std::shared_ptr<datachannel::DataChannel> channel,
                                        protocol::ControlMessage message) {
  // The awaitable apart from its co_await (co_await temporaries: see base/async.h).
  auto sending = send_control(std::move(channel), message);
  (void)co_await std::move(sending);
}

void spawn_send_control(const asio::any_io_executor& ex, std::shared_ptr<datachannel::DataChannel> channel,
                        protocol::ControlMessage message) {
  // Detached, so nobody learns the outcome; channel and message are moved in and live as long as
  // the task.
  asio::co_spawn(ex, send_control_task(std::move(channel), std::move(message)), asio::detached);
}

void log_session(log::Level level, std::string_view message, std::initializer_list<log::Field> fields) {
  // Checked first, so a disabled level costs no copy of the fields.
  if (!log::enabled(kTarget, level)) return;
  std::vector<log::Field> all(fields);
  log::emit(level, kTarget, message, all);
}

}  // namespace qs::host::session
