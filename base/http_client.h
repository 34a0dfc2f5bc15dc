// HTTPS client: one request, one reply, over libcurl.
//
// Shared by the host agent and the viewer for their calls to the account
// service, the release manifest and update downloads. Calls block the calling
// thread; run them on the blocking pool, never on an async worker.
//
// Safety rules the client enforces on every request:
// - Only https addresses, except that plain http is allowed to a loopback
//   address (127.0.0.0/8, ::1, localhost), which the local stand-ins use.
//   Bearer tokens therefore never leave the machine in clear.
// - Redirects are never followed: a 3xx reply is returned as it is, so no
//   header (an authorization header above all) is replayed to another host.
// - A header name must be an HTTP token; a header value (and the user agent)
//   must not hold CR, LF or NUL. Such a request is refused before anything is
//   sent. Error texts never repeat header values, nor the path or query of
//   the address; libcurl's own texts may name the host and the port.
// - A reply body longer than the client's cap is not kept: the reply reports
//   a body error instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qs::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";  // "GET", "POST", or another HTTP token
  std::string url;
  std::vector<Header> headers;
  std::string body;  // sent with every method but GET
};

// Largest reply body kept by default: 1 MiB, far above any reply of the
// account service (its largest, the release manifest, is a few KiB). Downloads
// choose their own cap.
inline constexpr std::size_t kDefaultMaxBody = std::size_t{1} << 20;

struct ClientOptions {
  std::string user_agent;                     // sent as `user-agent` when not empty
  std::chrono::milliseconds timeout{15000};   // bounds the whole request, connect included
  std::size_t max_body = kDefaultMaxBody;
};

// The service answered: its status line (and headers) arrived.
struct Reply {
  long status = 0;
  std::string body;
  // Set when the body could not be received whole: the connection ended
  // before the announced length, the time-out ran out while reading it, or it
  // was longer than the cap. `body` then holds nothing usable.
  std::optional<Error> body_error;

  bool is_success() const { return status >= 200 && status <= 299; }
  // The whole body, or the body error.
  Result<std::string_view> whole_body() const;
};

// A GET whose body is handed over piece by piece as it arrives, so that a
// large download is never held whole.
struct StreamLimits {
  // From sending the request until its status line and headers arrived.
  std::chrono::milliseconds head_timeout{15000};
  // The longest wait for each further piece of the body.
  std::chrono::milliseconds piece_timeout{60000};
  // The whole exchange, head and body, when bounded.
  std::optional<std::chrono::milliseconds> total_timeout;
};

// The head of a streamed reply.
struct StreamHead {
  long status = 0;
  std::optional<std::string> location;  // the Location header, as received
};

struct StreamOutcome {
  StreamHead head;
  // The reader stopped the transfer (the head or a piece was refused).
  bool stopped = false;
  // Set when the body did not arrive whole: the connection broke, or a
  // piece or the whole exchange took longer than its limit.
  std::optional<Error> body_error;
};

class Client {
 public:
  // Fails only when the HTTP library cannot be set up or the user agent
  // holds a line break.
  static Result<Client> create(ClientOptions options);

  const ClientOptions& options() const { return options_; }

  // Sends one request and waits for the reply. An error means no reply at
  // all: the request was refused by the rules above, the address could not be
  // resolved or connected, TLS failed, or the time-out ran out before the
  // status line. Thread-safe: every call uses its own connection.
  Result<Reply> send(const Request& request) const;

  // Sends a GET and hands its reply over as it arrives: `on_head` once the
  // status line and headers are in (false: read no body), then `on_piece`
  // for each non-empty piece of the body (false: stop reading). An error
  // means no head arrived (refused address, connection or TLS failure, the
  // head time-out). The client's own time-out and body cap do not apply.
  Result<StreamOutcome> stream(const Request& request, const StreamLimits& limits,
                               const std::function<bool(const StreamHead&)>& on_head,
                               const std::function<bool(std::string_view)>& on_piece) const;

 private:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  ClientOptions options_;
};

// The address rule of `Client::send`: a well-formed http or https URL, and
// http only towards a loopback host; no control characters or blanks.
Result<void> check_url(std::string_view url);

// True for 127.0.0.0/8, ::1 (with or without brackets) and "localhost".
bool is_loopback_host(std::string_view host);

}  // namespace qs::http
