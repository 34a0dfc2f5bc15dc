// Writing control messages to the viewer: `send_control` is the one way the
// host session writes a `ControlMessage` on a data channel (compact JSON, one
// text message, the send awaited); `send_control_task` wraps one send as a
// task of its own for callers that must not wait. A failed send is logged at
// debug level and never retried.
//
// Also the session's log lines: INFO lines carry the field `session`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <initializer_list>
#include <memory>
#include <string_view>

#include "base/log.h"
#include "host/session/session_log.h"
#include "protocol/control.h"

namespace qs::datachannel {
class DataChannel;
}

namespace qs::host::session {

// True when the message was handed to the channel. The message is read
// before the first suspension: a reference to the caller's local is fine.
boost::asio::awaitable<bool> send_control(std::shared_ptr<datachannel::DataChannel> channel,
                                          const protocol::ControlMessage& message);

boost::asio::awaitable<void> send_control_task(std::shared_ptr<datachannel::DataChannel> channel,
                                               protocol::ControlMessage message);

// Starts `send_control_task` on the current executor and does not wait.
void spawn_send_control(const boost::asio::any_io_executor& ex, std::shared_ptr<datachannel::DataChannel> channel,
                        protocol::ControlMessage message);

// One session log line with these fields (text fields are quoted by the
// logger; peer text must be escaped by the caller).
void log_session(log::Level level, std::string_view message, std::initializer_list<log::Field> fields);

}  // namespace qs::host::session
