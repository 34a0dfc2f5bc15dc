// The shell's view of the window's connection and of the running session.
// The connection and the session handle live in other modules; the shell
// reaches them only through these two interfaces, which an adapter over
// `Connection` and `Controller` implements (a recording fake in tests).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/control.h"
#include "protocol/input.h"
#include "viewer/exchange/types.h"
#include "viewer/media/displays.h"
#include "viewer/session/options.h"

namespace qs::viewer {
class Exchange;
}

namespace qs::viewer::shell {

// The running session.
class SessionHandle {
 public:
  virtual ~SessionHandle() = default;
  // Applies new preferences and queues the `quality` message.
  virtual void set_preferences(const Preferences& preferences) = 0;
  // Queues a `monitor` request; false when it was not sent.
  virtual bool select_monitor(displays::Choice choice) = 0;
  // H.264 (true) or the automatic choice, as the session allows.
  virtual void set_video_codec(bool h264) = 0;
  // Whether the session can switch codecs at all.
  virtual bool can_switch_codec() const = 0;
  // The host-mute choice of this session, and whether its host can mute.
  virtual void set_host_mute(bool on) = 0;
  virtual bool host_can_mute() const = 0;
  // Queues a control message; false when the session has ended.
  virtual bool send_control(protocol::ControlMessage message) = 0;
  // The session's clipboard and file exchange (none: no transfers).
  virtual std::shared_ptr<Exchange> exchange() const { return nullptr; }
};

// The window's connection, living as long as the process.
class ConnectionPort {
 public:
  virtual ~ConnectionPort() = default;
  // The running session, or none.
  virtual std::shared_ptr<SessionHandle> controller() = 0;
  // Stored for sessions started later.
  virtual void store_preferences(const Preferences& preferences) = 0;
  virtual void set_host_mute(bool on) = 0;
  virtual void set_prefer_h264(bool on) = 0;
  // The host's stream configuration named its `controllers` value (none:
  // the platform rule decides whether controller input reaches the host).
  virtual void apply_stream_config(std::optional<bool> controllers) = 0;
  // The host's platform named by the window's grant, and whether the grant
  // lists relay servers.
  virtual std::optional<std::string> host_platform() const = 0;
  virtual bool relay() const = 0;
  // Queues one input message for the running session (dropped without one).
  virtual void input(protocol::InputMessage message) = 0;
  // Ends the running session as a new connect attempt would (a later
  // connect starts again): a session still starting is discarded, and the
  // running one's exchange is shut down and the session stopped. Gives the
  // transfer rows of that exchange, read after the shutdown; none when no
  // session ran.
  virtual std::optional<std::vector<TransferProgress>> disconnect() = 0;
  virtual void close() = 0;
};

}  // namespace qs::viewer::shell
