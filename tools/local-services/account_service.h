// Loopback stand-in of the account service, for tests and demos.
//
// `AccountService::start()` listens on 127.0.0.1 with a port the system picks
// and answers HTTP/1.1 requests on its own thread. Every route is scripted by
// the test: a standing reply per method and path, replies queued to be used
// once each before it, or a handler function. Every request is recorded
// (method, target, path, headers, body) before it is answered, so a test can
// check exactly what a client sent.
//
// A scripted reply can also misbehave the way a real server or network does:
// answer late, never answer, announce a body longer than the one it sends
// and then close the connection, send the body in paced pieces, or stall in
// the middle of it.
//
// Routes without a script answer 404 with a short HTML page.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qs::local_services {

struct HeaderField {
  std::string name;
  std::string value;
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<HeaderField> headers;  // added after the standard ones
  // Wait this long before answering.
  std::chrono::milliseconds delay{0};
  // Never answer: keep the connection open until the client gives up or the
  // service stops.
  bool silent = false;
  // Announce the whole body in content-length but send only this many bytes
  // of it, then close the connection.
  std::optional<std::size_t> cut_body_at;
  // Send the body in pieces of this many bytes (0: at once), waiting
  // `piece_interval` before each piece after the first.
  std::size_t piece_size = 0;
  std::chrono::milliseconds piece_interval{0};
  // After this many bytes of the body, stall: send nothing more and keep the
  // connection open until the client gives up or the service stops.
  std::optional<std::size_t> stall_at;

  static ScriptedReply json(int status, std::string body);
  static ScriptedReply html(int status, std::string body);
  static ScriptedReply text(int status, std::string body);
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target without its query
  std::vector<HeaderField> headers;  // in the order received, names as sent
  std::string body;

  // The value of the first header with this name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

class AccountService {
 public:
  // Starts listening on 127.0.0.1 on a port the system picks.
  static Result<std::unique_ptr<AccountService>> start();
  // Starts listening on 127.0.0.1 on the given port (0: one the system
  // picks), for pages whose origin is fixed at build time.
  static Result<std::unique_ptr<AccountService>> start(std::uint16_t port);
  ~AccountService();
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string base_url() const;

  // The standing reply of a route (replaces an earlier one or a handler).
  void set_reply(std::string method, std::string path, ScriptedReply reply);
  // A reply used once, before the standing one; queued replies are used in
  // the order they were added.
  void queue_reply(std::string method, std::string path, ScriptedReply reply);
  // A handler that builds the reply from the request (replaces a standing reply).
  void set_handler(std::string method, std::string path, Handler handler);

  // Every request received so far, oldest first.
  std::vector<RecordedRequest> requests() const;
  // Requests to one path.
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  void clear_requests();

  // Stops listening and drops every open connection (also done on destruction).
  void stop();

  struct State;

 private:
  AccountService();
  std::unique_ptr<State> state_;
};

// A loopback TCP port on which nothing listens (bound, then released), for
// tests of a service that is down.
Result<std::uint16_t> closed_loopback_port();

}  // namespace qs::local_services
