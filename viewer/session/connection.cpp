/*
 * Runs the connection attempts of one window and words their errors. `connect` ends the old
 * session, takes a new attempt number and spawns `run_attempt`, which obtains a grant, starts a
 * session and passes its controller to `hand_over`. Nothing cancels an attempt that has been
 * replaced; it finds out by comparing its number through `is_current`, and then ends whatever it
 * started. Session output takes the same test in `Current` on its way to the window. Failures
 * become one line of text through `error_text` and are redacted before they are logged or shown.
 */
#include "viewer/session/connection.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>

#include <cerrno>
#include <charconv>
#include <exception>
#include <utility>
#include <vector>

#include "base/log.h"
#include "protocol/control.h"
#include "protocol/log_text.h"
#include "viewer/app/account.h"
#include "viewer/app/panic.h"
#include "viewer/app/redact.h"
#include "viewer/exchange/exchange.h"
#include "viewer/session/start.h"

namespace qs::viewer {

namespace {

constexpr std::string_view kTarget = "quillstone_client::connection";

// Shuts the session's exchange down (pending requests and transfers fail
// with "Session ended"), asks the session to end and drops the handle.
void end_session(Controller controller) {
  // The exchange may be null, but `close` is used unconditionally. Other copies of the controller
  // may exist, so dropping this one would not be enough to stop the session.
  if (controller.exchange) controller.exchange->shutdown();
  controller.close.send(std::monostate{});
}

// The sink of one attempt: passes the session's output to the window only
// while the attempt is current, and turns an end before the first Connected
// into a connect failure.
class Current final : public Sink {
 public:
  Current(std::shared_ptr<Connection> connection, std::shared_ptr<Sink> sink, std::uint64_t attempt)
      : connection_(std::move(connection)), sink_(std::move(sink)), attempt_(attempt) {}

  void frame(Frame frame) override {
    if (current()) sink_->frame(std::move(frame));
  }
  void audio(SharedBytes payload, std::uint16_t lost) override {
    if (current()) sink_->audio(std::move(payload), lost);
  }
  void control(const protocol::ControlMessage& message) override {
    if (current()) sink_->control(message);
  }
  // Connected must be recorded before later statuses are judged, because `connected()` decides how
  // an end is reported: before it, the window gets only `connect_failed`, after it the Ended
  // status itself.
  void status(Status status) override {
    if (!current()) return;
    if (std::holds_alternative<Status::Connected>(status)) {
      connection_->set_connected(true);
    } else if (auto* ended = std::get_if<Status::Ended>(&status); ended && !connection_->connected()) {
      const std::string text = logging::redact_text(ended->reason);
      // Asked again because a newer attempt may have begun while the text was being redacted.
      if (current()) sink_->connect_failed(text);
      return;
    }
    sink_->status(std::move(status));
  }
  // The connect task reports start failures itself.
  void connect_failed(std::string_view) override {}

 private:
  bool current() const { return connection_->is_current(attempt_); }

  std::shared_ptr<Connection> connection_;
  std::shared_ptr<Sink> sink_;
  std::uint64_t attempt_;
};

}  // namespace

// ---- user texts ----

namespace connection {

Services session_services(boost::asio::io_context& io) {
  Services services;
  // The starter keeps a reference to `io`, so the context must outlive the returned services and
  // each Connection made with them.
  services.start = [&io](Grant grant, Options options, std::shared_ptr<Sink> sink) {
    return session::start(std::move(grant), std::move(options), std::move(sink), session::Settings::program(io));
  };
  return services;
}

bool gamepads_by_platform(const std::optional<Grant>& grant) {
  return !(grant && grant->platform == HostPlatform::macos);
}

namespace {

// The table text of an errno value, or none for codes outside the table.
std::optional<std::string_view> code_text(int code) {
  // Only codes whose wording is fixed here are listed; for the others `io_text` falls back to the
  // system's own text.
  switch (code) {
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET: return "connection reset";
    case ECONNABORTED: return "connection aborted";
    case ETIMEDOUT: return "timed out";
    case ENETUNREACH: return "network unreachable";
    case EHOSTUNREACH: return "host unreachable";
    case ENETDOWN: return "network is down";
    case EADDRNOTAVAIL: return "address not available";
    case EACCES:
    case EPERM: return "access denied (a firewall?)";
    default: return std::nullopt;
  }
}

// The table text of an error kind without a code.
std::optional<std::string_view> kind_text(error::IoErrorKind kind) {
  using K = error::IoErrorKind;
  switch (kind) {
    case K::ConnectionRefused: return "connection refused";
    case K::ConnectionReset: return "connection reset";
    case K::ConnectionAborted: return "connection aborted";
    case K::TimedOut: return "timed out";
    case K::NetworkUnreachable: return "network unreachable";
    case K::HostUnreachable: return "host unreachable";
    case K::AddrNotAvailable: return "address not available";
    case K::PermissionDenied: return "access denied (a firewall?)";
    case K::UnexpectedEof: return "connection closed unexpectedly";
    default: return std::nullopt;
  }
}

// One link of a chain: its own text and, for an operating-system error, its
// io_text.
struct Link {
  std::string text;
  std::optional<std::string> io;
};

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The operating-system error a text stands for: exactly the system's text
// for a code followed by " (os error <code>)".
std::optional<error::OsError> os_error_of_text(std::string_view text) {
  // For "Connection refused (os error 111)", 33 characters long, the marker is found at 18 and is
  // 11 long, so the digits start at 29 and their length is 33 - 1 - 18 - 11 = 3, giving "111".
  constexpr std::string_view kMarker = " (os error ";
  if (!ends_with(text, ")")) return std::nullopt;
  const auto at = text.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view digits = text.substr(at + kMarker.size(), text.size() - 1 - at - kMarker.size());
  int code = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  // The whole of the digits must be one positive number: "111x" stops early, a number too large
  // for an int sets `ec`, and "-5" parses but is turned down by the sign test.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || code <= 0) return std::nullopt;
  auto os = error::OsError::from_errno(code);
  // Comparing with the full system text turns down anything with a prefix, such as "connect:
  // Connection refused (os error 111)". Such a text is reworded in `join_links` instead, when its
  // cause follows it.
  if (os.to_string() != text) return std::nullopt;
  return os;
}

// Works in two passes: the first picks the wording of each part and drops repeats, the second
// joins what is left, so a dropped part leaves no stray ": " behind.
std::string join_links(const std::vector<Link>& links) {
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < links.size(); ++i) {
    const Link& link = links[i];
    std::string part;
    if (link.io) {
      part = *link.io;
    } else if (i + 1 < links.size() && links[i + 1].io && ends_with(link.text, links[i + 1].text)) {
      // With "connect: Connection refused (os error 111)" followed by its cause "Connection
      // refused (os error 111)", the first 42 - 33 = 9 characters are kept and the result is
      // "connect: connection refused (os error 111)". The cause is now included, so the loop steps
      // over it.
      part = link.text.substr(0, link.text.size() - links[i + 1].text.size()) + *links[i + 1].io;
      ++i;
    } else {
      part = link.text;
    }
    if (part.empty()) continue;
    // Compared with the wording already chosen, not the raw text: after "connect: timed out", a
    // cause reading "timed out" adds nothing.
    if (!parts.empty() && ends_with(parts.back(), part)) continue;
    parts.push_back(std::move(part));
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ": ";
    out += p;
  }
  return out;
}

}  // namespace

std::string io_text(const error::OsError& error) {
  // A code takes precedence over the kind. One without a table entry gives the system's text and
  // never reaches `kind_text`.
  if (const auto code = error.code()) {
    if (const auto text = code_text(*code)) return fmt::format("{} (os error {})", *text, *code);
    return error.to_string();
  }
  if (const auto text = kind_text(error.kind())) return std::string(*text);
  return error.to_string();
}

std::string error_text(const error::Cause& head) {
  std::vector<Link> links;
  for (const error::Cause* c = &head; c != nullptr; c = c->source()) {
    Link link{c->to_string(), std::nullopt};
    // The typed chain still knows which link is an operating-system error, so the cast decides and
    // no text has to be parsed.
    if (const auto* os = dynamic_cast<const error::OsError*>(c)) link.io = io_text(*os);
    links.push_back(std::move(link));
  }
  return join_links(links);
}

// Here the causes are plain strings, so an operating-system error can only be recognised by its
// exact text. After that the links are joined as for a typed chain.
std::string error_text(const Error& error) {
  std::vector<Link> links;
  auto add = [&links](const std::string& text) {
    Link link{text, std::nullopt};
    if (const auto os = os_error_of_text(text)) link.io = io_text(*os);
    links.push_back(std::move(link));
  };
  add(error.text());
  for (const auto& cause : error.causes()) add(cause);
  return join_links(links);
}

}  // namespace connection

// ---- Connection ----

std::shared_ptr<Connection> Connection::create(boost::asio::any_io_executor runtime, std::optional<Grant> grant,
                                               connection::Services services) {
  return std::shared_ptr<Connection>(new Connection(std::move(runtime), std::move(grant), std::move(services)));
}

// `forward_gamepads_` is worked out from the member `grant_`, since the parameter has been moved
// from by then. This relies on `grant_` being declared before it.
Connection::Connection(boost::asio::any_io_executor runtime, std::optional<Grant> grant,
                       connection::Services services)
    : runtime_(std::move(runtime)),
      grant_(std::move(grant)),
      services_(std::move(services)),
      forward_gamepads_(connection::gamepads_by_platform(grant_)) {}

// Takes no lock, so the answer can be out of date as soon as it is given. `hand_over` therefore
// asks while holding the session lock.
bool Connection::is_current(std::uint64_t n) const { return attempt_.load() == n && !closed_.load(); }

// Moves the number on under the session lock, so it cannot change between the check and the store
// in `hand_over`. A session already installed is left running, unlike in `disconnect`.
std::uint64_t Connection::supersede() {
  std::lock_guard lock(session_lock_);
  const std::uint64_t n = attempt_.fetch_add(1) + 1;
  connected_.store(false);
  return n;
}

Preferences Connection::preferences() const {
  std::lock_guard lock(preferences_lock_);
  return preferences_;
}

void Connection::set_preferences(const Preferences& preferences) {
  std::lock_guard lock(preferences_lock_);
  preferences_ = preferences;
}

void Connection::set_prefer_h264(bool on) {
  std::lock_guard lock(preferences_lock_);
  prefer_h264_.store(on);
}

void Connection::set_mute_host(bool on) {
  std::lock_guard lock(preferences_lock_);
  mute_host_.store(on);
}

void Connection::apply_stream_config(std::optional<bool> controllers) {
  forward_gamepads_.store(controllers.value_or(connection::gamepads_by_platform(grant_)));
}

std::optional<Controller> Connection::controller() const {
  std::lock_guard lock(session_lock_);
  return session_;
}

// The message is sent under the session lock, so it goes to the session installed at that moment
// and cannot be mixed up with a replacement.
void Connection::input(protocol::InputMessage message) {
  if (std::holds_alternative<protocol::InputMessage::Gamepad>(message) && !forward_gamepads_.load()) return;
  std::lock_guard lock(session_lock_);
  if (session_) session_->input.send(std::move(message));
}

void Connection::close() {
  // Set before the lock is taken: a `hand_over` that holds the lock first has its session ended
  // below, and one that comes later sees the flag and ends its session itself.
  closed_.store(true);
  std::optional<Controller> running;
  {
    std::lock_guard lock(session_lock_);
    running.swap(session_);
    if (running) end_session(std::move(*running));
  }
}

std::optional<Controller> Connection::disconnect() {
  std::optional<Controller> running;
  std::lock_guard lock(session_lock_);
  attempt_.fetch_add(1);
  connected_.store(false);
  running.swap(session_);
  // Passes a copy, because the handle is still to be returned to the caller.
  if (running) end_session(*running);
  return running;
}

void Connection::connect(Options options, std::shared_ptr<Sink> sink) {
  if (!grant_ || closed_.load()) return;
  StartedWith started;
  std::uint64_t n = 0;
  {
    std::lock_guard lock(session_lock_);
    if (session_) {
      Controller old = std::move(*session_);
      session_.reset();
      end_session(std::move(old));
    }
    {
      std::lock_guard prefs(preferences_lock_);
      // The codec wish stored here overrides the one in `options`, whereas the preferences in
      // `options`, with their mute setting, replace the stored ones. `started` records the result
      // for `hand_over` to compare against.
      options.prefer_h264 = prefer_h264_.load();
      mute_host_.store(options.preferences.mute_host);
      preferences_ = options.preferences;
      started = StartedWith{preferences_, prefer_h264_.load(), mute_host_.load()};
    }
    // Numbered under the session lock: a hand-over of the attempt this one
    // replaces either ran before (and its session was ended above) or sees
    // the new number and ends its session itself.
    n = attempt_.fetch_add(1) + 1;
    connected_.store(false);
    forward_gamepads_.store(connection::gamepads_by_platform(grant_));
  }
  QS_INFO(kTarget, "connecting to {} (attempt {})", protocol::escape_for_log(grant_->name), n);
  // The session reports through `current`, which is filtered by attempt number. The task also
  // keeps the window's own sink, because `Current` swallows `connect_failed`.
  auto current = std::make_shared<Current>(shared_from_this(), sink, n);
  // Failures are reported inside the task; nothing thrown may reach the
  // runtime's threads.
  boost::asio::co_spawn(runtime_, run_attempt(std::move(options), std::move(current), std::move(sink), n, started),
                        [n](std::exception_ptr e) {
                          if (e) QS_WARN(kTarget, "attempt {} stopped: {}", n, logging::exception_text(e));
                        });
}

// The window's grant serves one attempt only. The exchange lets a single caller have it, and it
// counts as used even if that attempt is replaced before it starts a session; later attempts
// request a fresh one.
Result<Grant> Connection::grant_job() {
  if (!grant_used_.exchange(true)) return *grant_;
  if (services_.reconnect_grant) return services_.reconnect_grant(grant_->device);
  return account::reconnect_grant(grant_->device);
}

Task<Result<Grant>> Connection::take_grant() {
  auto self = shared_from_this();
  // The job holds its own reference, since it runs on the blocking pool and uses the Connection's
  // members there.
  auto job = [self] { return self->grant_job(); };
  try {
    auto running = run_blocking(std::move(job));
    co_return co_await std::move(running);
  } catch (...) {
    Error why(logging::exception_text(std::current_exception()));
    co_return fail(Error(std::string(connection::kGrantJobFailed), std::move(why)));
  }
}

Task<void> Connection::run_attempt(Options options, std::shared_ptr<Sink> current, std::shared_ptr<Sink> window,
                                   std::uint64_t n, StartedWith started) {
  // Keeps the Connection alive across the suspensions below, even if the window lets go of it
  // meanwhile.
  auto self = shared_from_this();
  // This failure stands when no starter was supplied; otherwise it is overwritten by the starter's
  // result or its exception.
  Result<Controller> outcome = fail("session start is not available");
  auto taking = take_grant();
  Result<Grant> grant = co_await std::move(taking);
  if (!grant) {
    outcome = fail(std::move(grant.error()));
  } else {
    // Getting the grant may have taken a while. A replaced attempt stops here silently, before it
    // starts a session nobody wants.
    if (!is_current(n)) co_return;
    if (services_.start) {
      try {
        auto starting = services_.start(std::move(*grant), std::move(options), current);
        outcome = co_await std::move(starting);
      } catch (...) {
        outcome = fail(Error("session start failed", Error(logging::exception_text(std::current_exception()))));
      }
    }
  }
  if (outcome) {
    // A session that arrives too late is running already, so it has to be ended. `hand_over`
    // repeats the test under the lock, because the number can still move on after this one.
    if (!is_current(n)) {
      end_session(std::move(*outcome));
    } else {
      hand_over(std::move(*outcome), started, n);
    }
    co_return;
  }
  const std::string text = logging::redact_text(connection::error_text(outcome.error()));
  QS_WARN(kTarget, "could not start the session: {}", text);
  // The log line above is written for a replaced attempt too, but the window hears only of the
  // latest one.
  if (is_current(n)) window->connect_failed(text);
}

void Connection::hand_over(Controller controller, const StartedWith& started, std::uint64_t n) {
  std::lock_guard lock(session_lock_);
  if (!is_current(n)) {
    end_session(std::move(controller));
    return;
  }
  StartedWith now;
  {
    std::lock_guard prefs(preferences_lock_);
    now = StartedWith{preferences_, prefer_h264_.load(), mute_host_.load()};
  }
  // Only differences from the starting snapshot are sent. If the user muted and unmuted the host
  // while the session was starting, the values match again and nothing goes out.
  if (now.preferences != started.preferences) controller.set_preferences(now.preferences);
  if (now.prefer_h264 != started.prefer_h264) controller.set_video_codec(now.prefer_h264);
  if (now.mute_host != started.mute_host) {
    // The wish is stored even when the host has not reported mute support; the message itself is
    // sent only when it has.
    controller.quality->mute_host.store(now.mute_host);
    if (controller.quality->host_mute_supported.load())
      controller.control.send(protocol::ControlMessage{protocol::control::HostMute{now.mute_host}});
  }
  // A session still found here belongs to an attempt this one replaced; it
  // is ended, not merely dropped (a clone held elsewhere would keep it alive).
  if (session_) end_session(std::move(*session_));
  session_ = std::move(controller);
}

}  // namespace qs::viewer
