/*
 * Runs a small WebSocket channel server as coroutines on one io_context, driven by one thread. The
 * accept loop gives each connection to serve, which does the handshakes, then reads frames,
 * records them and passes them to handle; answers go through the socket's push into a queue that
 * write_loop drains. Scripts and records are shared with calling threads under mu, while the map
 * of sockets belongs to the service's thread, so the public actions post their work there instead
 * of touching it. The destructor stops the loop and joins the thread before the state goes away.
 */
#include "tools/local-services/realtime_service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "transport/signaling/frames.h"

namespace qs::local_services {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using protocol::JsonValue;

namespace {

// One queued write. The data is the message for a text and the payload for a ping; a close leaves
// it unused.
struct Out {
  enum class Kind { text, ping, close } kind;
  std::string data;
};

// One open WebSocket, with its type hidden.
struct Socket {
  int id = 0;
  // Topics joined with an "ok" reply; broadcasts are relayed by this set.
  std::set<std::string> topics;
  // Both calls run on the service's thread and return without waiting for the network.
  std::function<void(Out)> push;
  std::function<void()> drop;
};

// A failed operation sets ec instead of throwing from co_await, so the code after the await has to
// look at ec before it goes on.
auto use(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

}  // namespace

struct RealtimeService::Impl {
  // Declared first so that it is destroyed last, after the acceptor and the held sockets that
  // refer to it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  Clock* clock = nullptr;
  std::thread thread;

  // Guards the scripts and records from here down to next_id. The service's thread reads scripts
  // and adds records; callers on other threads do the reverse.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string join_status = "ok";
  JsonValue join_response = JsonValue::object();
  Handshake handshake = Handshake::accept;
  bool reply_heartbeats = true;
  bool answer_joins = true;
  std::vector<RecordedFrame> frames;
  std::vector<Instant> connects;
  std::vector<std::string> targets;
  std::vector<std::string> pongs;
  // Counted apart from the sockets map, because open_sockets() is called from other threads and
  // may not read that map.
  std::size_t open = 0;
  int next_id = 1;

  // Used on the service's thread only.
  std::map<int, std::shared_ptr<Socket>> sockets;
  // Connections accepted in silent mode, kept here because destroying a socket would close it and
  // the client would notice.
  std::vector<tcp::socket> silent;

  // Changes records under the lock, then wakes wait_until after releasing it. The function passed
  // in must not lock mu itself, since the mutex is not recursive.
  template <class F>
  void record(F&& f) {
    {
      std::lock_guard lock(mu);
      f();
    }
    cv.notify_all();
  }

  asio::awaitable<void> accept_loop();
  template <class Stream>
  asio::awaitable<void> serve(std::shared_ptr<websocket::stream<Stream>> ws, int id, Handshake how);
  void handle(Socket& from, std::string_view text);
};

// Drains one socket's queue, one write at a time, because a Beast stream allows only one message
// write in flight. The shared pointers keep the stream, queue and flag alive if serve ends while a
// write is still pending.
template <class Ws>
static asio::awaitable<void> write_loop(std::shared_ptr<Ws> ws, std::shared_ptr<std::deque<Out>> queue,
                                        std::shared_ptr<bool> writing) {
  // The queue may grow during an await and is looked at again after it. Between finding it empty
  // and clearing the flag there is no await, so on this single thread no push can slip in and be
  // left unsent.
  while (!queue->empty()) {
    // Moved into a local so that the buffer given to the write stays valid until the write
    // completes.
    Out o = std::move(queue->front());
    queue->pop_front();
    error_code ec;
    switch (o.kind) {
      case Out::Kind::text:
        ws->text(true);
        co_await ws->async_write(asio::buffer(o.data), use(ec));
        break;
      case Out::Kind::ping:
        // A WebSocket control frame carries at most 125 payload bytes, so a 200-byte ping is cut
        // to its first 125.
        co_await ws->async_ping(websocket::ping_data(o.data.data(), std::min<std::size_t>(o.data.size(), 125)),
                                use(ec));
        break;
      case Out::Kind::close:
        co_await ws->async_close(websocket::close_code::normal, use(ec));
        break;
    }
    // After a failed write the rest of the queue is dropped, as it has no working connection to go
    // to.
    if (ec) {
      queue->clear();
      break;
    }
  }
  *writing = false;
}

// Runs until accepting fails, which is also how closing the acceptor ends it. The handshake mode
// is read once per connection, so a later set_handshake does not change one already accepted.
asio::awaitable<void> RealtimeService::Impl::accept_loop() {
  for (;;) {
    error_code ec;
    tcp::socket s = co_await acceptor.async_accept(use(ec));
    if (ec) co_return;
    int id = 0;
    Handshake how = Handshake::accept;
    // The number and time are taken before any handshake, so refused, silent and failed
    // connections count too: if the first is refused, the next is still number 2.
    record([&] {
      id = next_id++;
      connects.push_back(clock->now());
      how = handshake;
    });
    if (how == Handshake::silent) {
      silent.push_back(std::move(s));
      continue;
    }
    // TLS and plain streams are different types, so each gets its own instance of serve.
    if (tls) {
      auto ws = std::make_shared<websocket::stream<ssl::stream<beast::tcp_stream>>>(std::move(s), *tls);
      asio::co_spawn(io, serve(std::move(ws), id, how), asio::detached);
    } else {
      auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(s));
      asio::co_spawn(io, serve(std::move(ws), id, how), asio::detached);
    }
  }
}

// Carries one connection from its handshakes to its end. An early return releases the last hold on
// the stream, which closes the connection.
template <class Stream>
asio::awaitable<void> RealtimeService::Impl::serve(std::shared_ptr<websocket::stream<Stream>> ws, int id,
                                                   Handshake how) {
  error_code ec;
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    co_await ws->next_layer().async_handshake(ssl::stream_base::server, use(ec));
    if (ec) co_return;
  }
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  // The upgrade request is read by hand, so that its target can be recorded and a refusal sent as
  // a plain HTTP 403 before any WebSocket exists.
  co_await http::async_read(ws->next_layer(), buffer, req, use(ec));
  if (ec) co_return;
  record([&] { targets.emplace_back(req.target()); });
  if (how == Handshake::refuse) {
    http::response<http::string_body> res{http::status::forbidden, req.version()};
    res.body() = "refused";
    res.prepare_payload();
    co_await http::async_write(ws->next_layer(), res, use(ec));
    co_return;
  }
  // Beast calls this from inside a read, so pongs are recorded while the read loop below is
  // running.
  ws->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) record([&] { pongs.emplace_back(payload); });
  });
  // The request has already been taken off the stream, so it is handed over here rather than read
  // again.
  co_await ws->async_accept(req, use(ec));
  if (ec) co_return;

  auto sock = std::make_shared<Socket>();
  sock->id = id;
  auto queue = std::make_shared<std::deque<Out>>();
  auto writing = std::make_shared<bool>(false);
  sock->push = [this, ws, queue, writing](Out o) {
    queue->push_back(std::move(o));
    // At most one write_loop runs per socket. If one is active it will find the new item itself; a
    // second would overlap its writes.
    if (!*writing) {
      *writing = true;
      asio::co_spawn(io, write_loop(ws, queue, writing), asio::detached);
    }
  };
  // Closing the TCP socket makes the pending read in serve fail, and that is what removes the
  // socket from the map. Errors are ignored since the peer may have gone first.
  sock->drop = [ws] {
    error_code e;
    beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, e);
    beast::get_lowest_layer(*ws).socket().close(e);
  };
  // Entered before the count rises, so a caller that waits for open_sockets() to reach 1 and then
  // calls send_text does reach this socket.
  sockets[id] = sock;
  record([&] { ++open; });
  for (;;) {
    beast::flat_buffer in;
    co_await ws->async_read(in, use(ec));
    // A close frame, a lost connection and a local drop all end the loop here.
    if (ec) break;
    std::string text = beast::buffers_to_string(in.data());
    // Recorded before it is handled, so text that is not JSON is kept too, and a frame is already
    // in the records when its reply arrives.
    record([&] { frames.push_back(RecordedFrame{id, text, clock->now()}); });
    handle(*sock, text);
  }
  sockets.erase(id);
  record([&] { --open; });
}

// Answers or relays one frame; anything that is not a JSON object gets no reply. Scripts are
// copied out under the lock, and replies carry the request's ref so that the client can match
// them.
void RealtimeService::Impl::handle(Socket& from, std::string_view text) {
  auto value = protocol::parse_value(text);
  if (!value || !value->is_object()) return;
  const std::string topic = signaling::text_member(*value, "topic");
  const std::string event = signaling::text_member(*value, "event");
  const JsonValue ref = signaling::member(*value, "ref");
  if (event == "phx_join") {
    std::string status;
    JsonValue response;
    {
      std::lock_guard lock(mu);
      if (!answer_joins) return;
      status = join_status;
      response = join_response;
    }
    // With a scripted status such as "error" the reply still goes out, but the socket gets no
    // broadcasts for the topic.
    if (status == "ok") from.topics.insert(topic);
    JsonValue payload = {{"status", status}, {"response", response}};
    from.push(Out{Out::Kind::text, signaling::service_frame(topic, "phx_reply", payload, ref)});
  } else if (event == "heartbeat" && topic == signaling::kHeartbeatTopic) {
    bool reply = false;
    {
      std::lock_guard lock(mu);
      reply = reply_heartbeats;
    }
    JsonValue payload = {{"status", "ok"}, {"response", JsonValue::object()}};
    if (reply) from.push(Out{Out::Kind::text, signaling::service_frame(topic, "phx_reply", payload, ref)});
  } else if (event == "broadcast") {
    const std::string relayed = signaling::service_frame(topic, "broadcast", signaling::member(*value, "payload"),
                                                         JsonValue());
    // If sockets 1 and 2 joined "a" and socket 3 joined "b", a broadcast from 1 on "a" goes to 2
    // alone. The sender's own membership is not checked.
    for (auto& [id, s] : sockets)
      if (id != from.id && s->topics.contains(topic)) s->push(Out{Out::Kind::text, relayed});
  }
}

RealtimeService::RealtimeService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RealtimeService::~RealtimeService() {
  // The acceptor and sockets belong to the service's thread, so they are closed there. The stop
  // makes run() return even though coroutines are still suspended.
  asio::post(impl_->io, [im = impl_.get()] {
    error_code ec;
    im->acceptor.close(ec);
    for (auto& [id, s] : im->sockets) s->drop();
    im->silent.clear();
    im->io.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
  // The thread has ended by now, so the map can be touched from here.
  impl_->sockets.clear();
}

// Listening is set up before the thread starts, so port() is valid once this returns. A failure
// returns an error with no thread to join.
Result<std::unique_ptr<RealtimeService>> RealtimeService::start(RealtimeOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->clock = options.clock;
  if (options.tls) {
    impl->tls.emplace(ssl::context::tls_server);
    error_code ec;
    impl->tls->use_certificate_chain(asio::buffer(options.tls->certificate_pem), ec);
    if (!ec) impl->tls->use_private_key(asio::buffer(options.tls->private_key_pem), ssl::context::pem, ec);
    if (ec) return fail(Error("realtime stand-in: bad TLS identity", Error(ec.message())));
  }
  error_code ec;
  // Port 0 lets the system pick a free one, which port() reads back.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error("realtime stand-in: cannot listen", Error(ec.message())));
  // Spawned before run() is called, since run() returns at once when there is no work.
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  // The raw pointer stays valid when the unique_ptr moves into the service below, because the Impl
  // itself does not move.
  impl->thread = std::thread([im = impl.get()] { im->io.run(); });
  return std::unique_ptr<RealtimeService>(new RealtimeService(std::move(impl)));
}

std::uint16_t RealtimeService::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string RealtimeService::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

// Applies to joins handled from now on; topics already joined stay joined.
void RealtimeService::set_join_reply(std::string status, JsonValue response) {
  std::lock_guard lock(impl_->mu);
  impl_->join_status = std::move(status);
  impl_->join_response = std::move(response);
}
void RealtimeService::set_answer_joins(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->answer_joins = on;
}
void RealtimeService::set_handshake(Handshake how) {
  std::lock_guard lock(impl_->mu);
  impl_->handshake = how;
}
void RealtimeService::set_reply_heartbeats(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->reply_heartbeats = on;
}

// Returns before anything is sent. Sockets that are open when the posted work runs get the text,
// behind whatever they already have queued.
void RealtimeService::send_text(std::string text) {
  asio::post(impl_->io, [im = impl_.get(), text = std::move(text)] {
    for (auto& [id, s] : im->sockets) s->push(Out{Out::Kind::text, text});
  });
}
void RealtimeService::send_ping(std::string payload) {
  asio::post(impl_->io, [im = impl_.get(), payload = std::move(payload)] {
    for (auto& [id, s] : im->sockets) s->push(Out{Out::Kind::ping, payload});
  });
}
void RealtimeService::close_all() {
  asio::post(impl_->io, [im = impl_.get()] {
    for (auto& [id, s] : im->sockets) s->push(Out{Out::Kind::close, {}});
  });
}
// Also lets go of the silent connections, which are not in the sockets map.
void RealtimeService::drop_all() {
  asio::post(impl_->io, [im = impl_.get()] {
    for (auto& [id, s] : im->sockets) s->drop();
    im->silent.clear();
  });
}

// Returns a copy, as the service's thread may add to the records at any moment.
std::vector<RecordedFrame> RealtimeService::frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}
std::vector<Instant> RealtimeService::connect_times() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connects;
}
std::vector<std::string> RealtimeService::targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}
std::vector<std::string> RealtimeService::pongs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pongs;
}
std::size_t RealtimeService::open_sockets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

// Calls done at least once, even with a zero limit, and measures the limit on the steady clock,
// not on the clock given in the options.
bool RealtimeService::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(impl_->mu);
  for (;;) {
    // done usually calls frames() or a similar getter, which locks mu, so holding the lock here
    // would deadlock. A record made before the lock is retaken misses its wake-up, but the 20 ms
    // wait bounds that delay.
    lock.unlock();
    if (done()) return true;
    lock.lock();
    // Records change under the lock; the timed wait also covers changes
    // that `done` sees elsewhere (the client's side).
    if (impl_->cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      // One last check, so that a change arriving right at the deadline still counts.
      lock.unlock();
      return done();
    }
  }
}

}  // namespace qs::local_services
