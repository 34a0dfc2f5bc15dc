// A session window's `Connection`: it owns the window's grant, starts one
// session per attempt (first start and every reconnect), keeps the handle of
// the one running session, hands input to it and ends it when the window
// goes away. Each start is an attempt with a number; a newer attempt or a
// close makes every older attempt's results invisible to the window.
//
//   auto conn = Connection::create(runtime.executor(), grant, {.start = start});
//   conn->connect(options, window_sink);   // results arrive through the sink
//   conn->input(message);                   // to the running session, if any
//   conn->close();                          // final
//
// It also turns error chains into the short texts the user sees
// (`connection::io_text`, `connection::error_text`).
//
// Every operation may be called from any thread. The connect task runs on the
// async runtime and requests grants on the blocking pool. Locks: the session
// slot's lock is the outer one, the preferences lock is taken inside it.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/error.h"
#include "base/result.h"
#include "protocol/input.h"
#include "transport/error_foreign.h"
#include "viewer/app/grant.h"
#include "viewer/session/options.h"
#include "viewer/session/sink.h"
#include "viewer/session/state.h"

namespace qs::viewer {

namespace connection {

// Starts one session: the grant, the options and the sink the session
// reports through; the controller of the running session or why it could
// not start. Its shape is `session::start`'s.
using Starter = std::function<Task<Result<Controller>>(Grant grant, Options options, std::shared_ptr<Sink> sink)>;

// A fresh grant for a computer (its device id). Blocking: it runs on the
// blocking pool. Its shape is `account::reconnect_grant`'s.
using GrantSource = std::function<Result<Grant>(std::string_view device)>;

// What a Connection calls out to. An empty `start` makes every attempt fail
// with "session start is not available"; an empty `reconnect_grant` means
// `account::reconnect_grant`.
struct Services {
  Starter start;
  GrantSource reconnect_grant;
};

// The program's services: sessions started by `session::start` on the
// runtime `io` with the program's settings, grants from the account.
Services session_services(boost::asio::io_context& io);

// The text of a failed grant job (an exception escaped it).
inline constexpr std::string_view kGrantJobFailed = "Could not request a new session";

// Whether "gp" input is passed on for a host: false for a macOS host, true
// without a grant, without a platform or for any other platform.
bool gamepads_by_platform(const std::optional<Grant>& grant);

// The short lower-case text of an operating-system error, by its kind:
// "connection refused", "timed out", ... followed by " (os error N)" when the
// error has a code. An error of any other kind gives its own text.
std::string io_text(const error::OsError& error);

// One line from an error chain, outermost first: an operating-system error
// shows its `io_text`; a context whose text ends with its cause's text shows
// that tail as the cause's `io_text`; empty texts and causes the previous
// part already ends with are left out; parts are joined with ": ".
std::string error_text(const error::Cause& head);
// The same over a base error's text and causes. A link whose text is exactly
// the system's text for an errno value followed by " (os error N)" counts as
// that operating-system error.
std::string error_text(const Error& error);

}  // namespace connection

// What an attempt was started with, kept for the hand-over.
struct StartedWith {
  Preferences preferences;
  bool prefer_h264 = false;
  bool mute_host = true;
  friend bool operator==(const StartedWith&, const StartedWith&) = default;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // A connection for one window. `grant` is absent in a window without a
  // computer (which never starts a session).
  static std::shared_ptr<Connection> create(boost::asio::any_io_executor runtime, std::optional<Grant> grant,
                                            connection::Services services = {});

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts a new attempt and returns at once; every outcome arrives through
  // `sink`. Does nothing without a grant or after `close`.
  void connect(Options options, std::shared_ptr<Sink> sink);

  // A clone of the running session's handle, or none.
  std::optional<Controller> controller() const;

  // Queues one input message on the running session; a "gp" message only
  // while gamepad forwarding is on. Dropped silently with no session or a
  // closed input queue.
  void input(protocol::InputMessage message);

  // Ends the running session; later connects do nothing.
  void close();

  // Ends the running session the way a new attempt begins, leaving the
  // connection open for a later connect: the attempt number moves on (a
  // session still starting is discarded when it arrives), `connected` is
  // cleared, and the running session, when there is one, has its exchange
  // shut down and is told to stop. Gives that session's handle.
  std::optional<Controller> disconnect();

  // Installs a freshly started session of attempt `attempt`, applying what
  // the user changed while it started; ends it instead when the attempt is
  // no longer current. Used by the connect task.
  void hand_over(Controller controller, const StartedWith& started, std::uint64_t attempt);

  // Whether attempt `n` is the latest one and the connection is open.
  bool is_current(std::uint64_t n) const;

  // The number of the latest attempt (0 before the first).
  std::uint64_t attempt() const { return attempt_.load(); }
  // Makes every running attempt's results invisible (the window disconnected
  // on its own) and clears `connected`. Returns the new attempt number.
  std::uint64_t supersede();

  // The current attempt has reported Connected.
  bool connected() const { return connected_.load(); }
  void set_connected(bool on) { connected_.store(on); }
  bool closed() const { return closed_.load(); }

  // The preferences new sessions start with (and a starting one is brought to).
  Preferences preferences() const;
  void set_preferences(const Preferences& preferences);

  // H.264 instead of the automatic codec choice.
  bool prefer_h264() const { return prefer_h264_.load(); }
  void set_prefer_h264(bool on);
  // The user's wish that the host's sound be muted.
  bool mute_host() const { return mute_host_.load(); }
  void set_mute_host(bool on);

  // Whether "gp" input messages reach the host.
  bool forward_gamepads() const { return forward_gamepads_.load(); }
  void set_forward_gamepads(bool on) { forward_gamepads_.store(on); }
  // The host's stream configuration: its `controllers` value, or the
  // platform rule when it has none.
  void apply_stream_config(std::optional<bool> controllers);

  const std::optional<Grant>& grant() const { return grant_; }

 private:
  Connection(boost::asio::any_io_executor runtime, std::optional<Grant> grant, connection::Services services);

  Task<void> run_attempt(Options options, std::shared_ptr<Sink> current, std::shared_ptr<Sink> window,
                         std::uint64_t n, StartedWith started);
  Task<Result<Grant>> take_grant();
  Result<Grant> grant_job();

  const boost::asio::any_io_executor runtime_;
  const std::optional<Grant> grant_;
  const connection::Services services_;

  // The running session's handle; the outer lock.
  mutable std::mutex session_lock_;
  std::optional<Controller> session_;

  // The preferences; taken inside the session lock, never around it. The
  // codec and mute wishes are written under it too, so a snapshot of the
  // three is consistent.
  mutable std::mutex preferences_lock_;
  Preferences preferences_;

  std::atomic<std::uint64_t> attempt_{0};
  std::atomic<bool> grant_used_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> prefer_h264_{false};
  std::atomic<bool> mute_host_{true};
  std::atomic<bool> forward_gamepads_;
};

}  // namespace qs::viewer
