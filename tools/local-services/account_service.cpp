/*
 * Runs a small scripted HTTP server on loopback, with one background thread driving coroutines.
 * The accept loop spawns one coroutine per connection, which reads a single request, records it,
 * picks a reply and sends it with whatever delay, cut, pacing or stall the script asks for. Routes
 * and recorded requests are shared between that thread and the calling test under one mutex. The
 * listener is set up and the accept loop queued before the thread starts, and stopping ends the
 * event loop before joining it.
 */
#include "tools/local-services/account_service.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/ascii.h"

namespace qs::local_services {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

// 16 MiB. A larger body makes the read fail, and the connection then ends with no reply and no
// record.
constexpr std::size_t kMaxRequestBody = 16u << 20;

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// The head of a reply.
std::string render_head(const ScriptedReply& r) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason_phrase(r.status));
  if (!r.content_type.empty()) out += fmt::format("Content-Type: {}\r\n", r.content_type);
  // The length is that of the whole body even when less is sent. With a body of 100 bytes cut at
  // 40, the client is told 100 and receives 40.
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n", r.body.size());
  for (const auto& h : r.headers) out += fmt::format("{}: {}\r\n", h.name, h.value);
  out += "\r\n";
  return out;
}

// The part of the body that is sent: with `cut_body_at` or `stall_at` only
// its beginning.
std::string_view sent_body(const ScriptedReply& r) {
  std::string_view body(r.body);
  if (r.cut_body_at) body = body.substr(0, *r.cut_body_at);
  // With both limits set the smaller one wins. A limit beyond the end sends the whole body, since
  // `substr` clamps the count.
  if (r.stall_at) body = body.substr(0, *r.stall_at);
  return body;
}

// What one method and path answer with, tried in order: a queued reply, the standing one, the
// handler. Setting a standing reply or a handler clears the other but leaves the queue as it is.
struct Route {
  std::optional<ScriptedReply> standing;
  std::deque<ScriptedReply> queued;
  Handler handler;
};

}  // namespace

ScriptedReply ScriptedReply::json(int status, std::string body) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

ScriptedReply ScriptedReply::html(int status, std::string body) {
  ScriptedReply r = json(status, std::move(body));
  r.content_type = "text/html; charset=utf-8";
  return r;
}

ScriptedReply ScriptedReply::text(int status, std::string body) {
  ScriptedReply r = json(status, std::move(body));
  r.content_type = "text/plain; charset=utf-8";
  return r;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& h : headers)
    if (ascii_iequal(h.name, name)) return h.value;
  return std::nullopt;
}

// Shared by the service's thread and its callers; `mutex` guards the routes and the records. `io`
// is declared before the acceptor, so it outlives it on destruction.
struct AccountService::State {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;
  bool stopped = false;

  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::vector<RecordedRequest> recorded;

  // Records the request and picks its reply under the same lock, so by the time a client has an
  // answer its request is in `requests()`.
  ScriptedReply choose(const RecordedRequest& req) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      recorded.push_back(req);
      auto it = routes.find({req.method, req.path});
      if (it != routes.end()) {
        Route& route = it->second;
        if (!route.queued.empty()) {
          ScriptedReply r = std::move(route.queued.front());
          route.queued.pop_front();
          return r;
        }
        if (route.standing) return *route.standing;
        // Copied out and called after the lock is released, so a handler may itself script routes
        // or read the records; under this non-recursive mutex that would deadlock. It runs on the
        // service's thread, so a slow handler holds up the other connections.
        handler = route.handler;
      }
    }
    if (handler) return handler(req);
    return ScriptedReply::html(404, "<!doctype html><html><body><h1>404 Not Found</h1></body></html>");
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    // Makes each awaited operation return its error as a value instead of throwing.
    auto token = asio::as_tuple(asio::use_awaitable);
    beast::flat_buffer buffer;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    auto [read_error, n] = co_await bhttp::async_read(socket, buffer, parser, token);
    (void)n;
    if (read_error) co_return;
    const auto& msg = parser.get();

    RecordedRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    // "/a?b=1" gives "/a". With no "?" `find` returns npos and the whole target is kept.
    req.path = req.target.substr(0, req.target.find('?'));
    for (const auto& field : msg) req.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    req.body = msg.body();

    ScriptedReply reply = choose(req);

    if (reply.silent) {
      // Hold the connection until the client closes it (or the service stops).
      char byte;
      co_await socket.async_read_some(asio::buffer(&byte, 1), token);
      co_return;
    }
    if (reply.delay.count() > 0) {
      // A timer suspends just this coroutine; sleeping would block the thread that serves the
      // other connections.
      asio::steady_timer timer(socket.get_executor(), reply.delay);
      co_await timer.async_wait(token);
    }
    const std::string head = render_head(reply);
    const std::string_view body = sent_body(reply);
    if (reply.piece_size == 0) {
      // A named string, so the bytes outlive the asynchronous write that refers to them.
      std::string bytes = head + std::string(body);
      co_await asio::async_write(socket, asio::buffer(bytes), token);
    } else {
      auto [head_error, head_n] = co_await asio::async_write(socket, asio::buffer(head), token);
      (void)head_n;
      if (head_error) co_return;
      // A 10-byte body in pieces of 4 goes out as 4, 4 and 2, with a pause before the second and
      // third. An empty body sends the head alone.
      for (std::size_t at = 0; at < body.size(); at += reply.piece_size) {
        if (at > 0 && reply.piece_interval.count() > 0) {
          asio::steady_timer pause(socket.get_executor(), reply.piece_interval);
          co_await pause.async_wait(token);
        }
        const std::string_view piece = body.substr(at, reply.piece_size);
        auto [error, written] = co_await asio::async_write(socket, asio::buffer(piece.data(), piece.size()), token);
        (void)written;
        if (error) co_return;
      }
    }
    // Waiting on a read keeps the coroutine, and with it the socket, alive. Returning at once
    // would close the connection, and the client would see an end instead of a stall.
    if (reply.stall_at) {
      char byte;
      co_await socket.async_read_some(asio::buffer(&byte, 1), token);
      co_return;
    }
    beast::error_code ignored;
    // Ends the sending side after the last byte, so a client reading a cut body meets the end of
    // the stream before the announced length.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
  }

  asio::awaitable<void> accept_loop() {
    auto token = asio::as_tuple(asio::use_awaitable);
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(token);
      if (error) {
        // A closed acceptor ends the loop; other errors concern one attempt, so accepting goes on.
        if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      // Detached, so a delayed or silent reply does not keep the next connection from being
      // accepted.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

AccountService::AccountService() : state_(std::make_unique<State>()) {}

AccountService::~AccountService() { stop(); }

Result<std::unique_ptr<AccountService>> AccountService::start() { return start(0); }

Result<std::unique_ptr<AccountService>> AccountService::start(std::uint16_t port) {
  std::unique_ptr<AccountService> service(new AccountService());
  State& s = *service->state_;
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  s.acceptor.open(endpoint.protocol(), ec);
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT. Each step
  // runs only if those before it succeeded, so `ec` keeps the first error.
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("cannot listen on the loopback interface: " + ec.message());
  // Read back from the socket, because a requested port of 0 is replaced by the one the system
  // picked.
  s.port = s.acceptor.local_endpoint().port();
  // Queued before the thread starts: `run()` returns at once when there is no work.
  asio::co_spawn(s.io, s.accept_loop(), asio::detached);
  s.thread = std::thread([&s] { s.io.run(); });
  return service;
}

std::uint16_t AccountService::port() const { return state_->port; }

std::string AccountService::base_url() const { return fmt::format("http://127.0.0.1:{}", state_->port); }

void AccountService::set_reply(std::string method, std::string path, ScriptedReply reply) {
  std::lock_guard lock(state_->mutex);
  // Creates the route if it is new. Replies already queued stay and are still used first.
  Route& route = state_->routes[{std::move(method), std::move(path)}];
  route.standing = std::move(reply);
  route.handler = nullptr;
}

void AccountService::queue_reply(std::string method, std::string path, ScriptedReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->routes[{std::move(method), std::move(path)}].queued.push_back(std::move(reply));
}

void AccountService::set_handler(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(state_->mutex);
  Route& route = state_->routes[{std::move(method), std::move(path)}];
  route.standing.reset();
  route.handler = std::move(handler);
}

std::vector<RecordedRequest> AccountService::requests() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy made under the lock, so the caller can walk it while new requests arrive.
  return state_->recorded;
}

std::vector<RecordedRequest> AccountService::requests_to(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : state_->recorded)
    if (r.path == path) out.push_back(r);
  return out;
}

void AccountService::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->recorded.clear();
}

void AccountService::stop() {
  State& s = *state_;
  // The destructor calls this again after an explicit stop, and that second call ends here.
  if (s.stopped) return;
  s.stopped = true;
  asio::post(s.io, [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
  });
  // Makes `run()` return even though silent or stalled replies are still waiting, so the join does
  // not hang on them. A handler that is already running finishes first.
  s.io.stop();
  if (s.thread.joinable()) s.thread.join();
}

Result<std::uint16_t> closed_loopback_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol(), ec);
  // Bound to port 0 to be given a free port, but never set to listen, so connections to it are
  // refused.
  if (!ec) acceptor.bind(endpoint, ec);
  if (ec) return fail("cannot bind on the loopback interface: " + ec.message());
  std::uint16_t port = acceptor.local_endpoint().port();
  acceptor.close(ec);
  return port;
}

}  // namespace qs::local_services
