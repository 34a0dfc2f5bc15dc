// Realtime signalling: opening and joining (open) and the channel loop
// (run_channel).
//
// The loop runs on the strand of its socket with three helpers that feed it
// one event queue: a heartbeat timer, a taker of the session's outgoing
// queue and a reader of the socket. The loop alone writes to the socket and
// handles one event at a time; events are handled in the order they became
// ready, so no source can starve another.
#include "viewer/connect/signal.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>

#include <variant>

#include "base/log.h"
#include "protocol/log_text.h"
#include "transport/signaling/heartbeat_timer.h"
#include "viewer/app/panic.h"

namespace qs::viewer::signal {

using boost::system::error_code;
using protocol::JsonValue;
using protocol::SignalMessage;
using signaling::WsChannel;
using signaling::WsMessage;

namespace {

// Compact JSON with everything outside ASCII escaped, so that a peer's text
// can neither garble nor forge a log line.
std::string ascii_json(const JsonValue& v) { return v.dump(-1, ' ', true, JsonValue::error_handler_t::replace); }

// What the join timer shares with the join (both on the strand).
struct JoinState {
  bool done = false;
  bool timed_out = false;
  WsChannel* ws = nullptr;
};

// Opens the WebSocket, writes the join as its first frame and reads until the reply for this topic
// comes. Status "ok" hands the joined socket to the caller; every other way out destroys it. Runs
// on the strand that open spawned it on, and the timer posts its work back to that strand.
Task<Result<std::unique_ptr<WsChannel>>> connect_and_join(signaling::WsAddress address, std::string topic,
                                                         std::string access_key, Options options) {
  auto executor = co_await asio::this_coro::executor;
  Clock& clock = *options.clock;
  signaling::WsOptions ws_options;
  ws_options.clock = &clock;
  ws_options.open_timeout = options.join_wait;
  ws_options.roots = options.roots;
  ws_options.read_message_max = options.max_message_bytes;
  auto opened = co_await WsChannel::open(executor, std::move(address), std::move(ws_options));
  if (!opened) co_return fail(Error("could not connect to the Quillstone service", std::move(opened).error()));
  std::unique_ptr<WsChannel> ws = std::move(*opened);

  const std::string join = signaling::join_frame(topic, access_key, 1);
  auto written = co_await ws->write_text(join);
  if (!written) co_return fail(std::move(written).error());

  auto state = std::make_shared<JoinState>();
  state->ws = ws.get();
  // The clock's callback only posts, so the check and the drop run on the strand, not alongside a
  // step of the join. The state is shared because a posted check can still be queued when the join
  // has returned; done then keeps it from touching ws.
  const auto timer = clock.schedule(clock.now() + options.join_wait, [state, executor] {
    asio::post(executor, [state] {
      if (state->done) return;
      state->timed_out = true;
      state->ws->drop();
    });
  });
  // Runs on each way out of the read loop. It is declared after ws and so destroyed before it:
  // done is set before a failed join destroys the socket the timer points to.
  struct Finish {
    Clock& clock;
    Clock::TimerId id;
    std::shared_ptr<JoinState> state;
    ~Finish() {
      state->done = true;
      clock.cancel(id);
    }
  } finish{clock, timer, state};

  for (;;) {
    auto msg = co_await ws->read();
    // Looked at before msg, since dropping the socket makes the pending read fail too, and the
    // caller would get that error instead of the timeout.
    if (state->timed_out) co_return fail("the Quillstone service did not respond");
    if (!msg) co_return fail(std::move(msg).error());
    if (msg->kind == WsMessage::Kind::close || msg->kind == WsMessage::Kind::end)
      co_return fail("signaling closed before the join completed");
    if (msg->kind != WsMessage::Kind::text) continue;
    auto frame = signaling::parse_frame(msg->data);
    // Text that does not parse, other events and other topics are passed over; the timer, not a
    // number of frames, bounds the wait for the reply.
    if (!frame || frame->event != "phx_reply" || frame->topic != topic) continue;
    if (signaling::text_member(frame->payload, "status") == "ok") co_return ws;
    co_return fail("channel join rejected: " + ascii_json(signaling::member(frame->payload, "response")));
  }
}

struct Tick {};
struct Outgoing {
  SignalMessage message;
};
struct OutgoingClosed {};
struct Socket {
  WsMessage message;
};
struct SocketFailed {
  Error error;
};
struct HelperDone {};
using Event = std::variant<Tick, Outgoing, OutgoingClosed, Socket, SocketFailed, HelperDone>;
// One HelperDone each from the heartbeat timer, the outgoing taker and the socket reader. A helper
// added without raising this number would let run_channel return while a helper still uses its
// locals.
constexpr int kHelpers = 3;

struct Shared {
  UnboundedSender<Event> events;
  bool stopping = false;
};

// Moves the session's messages into the event queue one by one. The end of the outgoing queue
// becomes OutgoingClosed, which stands behind the messages taken before it, so the loop comes to
// those first. `outgoing` is run_channel's own parameter and must outlive this task.
Task<void> outgoing_taker(std::shared_ptr<Shared> sh, Receiver<SignalMessage>& outgoing) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    error_code ec;
    auto message = co_await outgoing.async_recv(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || sh->stopping) break;
    if (!message) {
      sh->events.send(OutgoingClosed{});
      break;
    }
    sh->events.send(Outgoing{std::move(*message)});
  }
  sh->events.send(HelperDone{});
}

// Has no cancellation slot: run_channel ends it by dropping the socket, which fails the pending
// read. stopping is tested first, so that this failure is not reported as SocketFailed.
Task<void> socket_reader(std::shared_ptr<Shared> sh, WsChannel& ws) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    auto msg = co_await ws.read();
    if (sh->stopping) break;
    if (!msg) {
      sh->events.send(SocketFailed{std::move(msg).error()});
      break;
    }
    // Nothing can follow a close or the end of the stream, so the reader passes that message on
    // and reads no more.
    const bool last = msg->kind == WsMessage::Kind::close || msg->kind == WsMessage::Kind::end;
    sh->events.send(Socket{std::move(*msg)});
    if (last) break;
  }
  sh->events.send(HelperDone{});
}

// The loop's own state. Values passed into awaited calls are named locals
// (co_await temporaries: see base/async.h).
class Loop {
 public:
  Loop(WsChannel& ws, std::string topic, std::shared_ptr<SharedSecurity> security,
       UnboundedSender<SignalMessage>& incoming)
      : ws_(ws), topic_(std::move(topic)), security_(std::move(security)), incoming_(incoming) {}

  // Handles one event; an outcome when the loop ends.
  Task<std::optional<Result<void>>> handle(Event& ev) {
    if (std::holds_alternative<Tick>(ev)) {
      const std::string text = signaling::heartbeat_frame(++counter_);
      auto w = co_await ws_.write_text(text);
      if (!w) co_return fail(std::move(w).error());
      co_return std::nullopt;
    }
    if (auto* o = std::get_if<Outgoing>(&ev)) co_return co_await send(o->message);
    if (auto* s = std::get_if<Socket>(&ev)) co_return received(s->message);
    if (auto* f = std::get_if<SocketFailed>(&ev)) co_return fail(std::move(f->error));
    // A helper's report can arrive while the loop is still handling events; counting it here keeps
    // the final drain from waiting for one that was already taken.
    if (std::holds_alternative<HelperDone>(ev)) {
      ++done_;
      co_return std::nullopt;
    }
    co_return Result<void>();  // OutgoingClosed
  }

  int done() const { return done_; }
  void count_done() { ++done_; }

 private:
  // Seals, frames and writes one message; a failure to seal or to write ends the channel. A bye
  // ends the loop with success, but only after it has been written, and messages queued behind it
  // are not sent.
  Task<std::optional<Result<void>>> send(const SignalMessage& message) {
    auto envelope = security_->seal(message);
    if (!envelope) co_return fail(std::move(envelope).error());
    const std::string text = signaling::broadcast_frame(topic_, std::move(*envelope), ++counter_);
    auto w = co_await ws_.write_text(text);
    if (!w) co_return fail(std::move(w).error());
    if (message.tag() == "bye") co_return Result<void>();
    co_return std::nullopt;
  }

  // Nothing means that the loop goes on, a result ends it. A WebSocket close or end counts as an
  // ordinary end and gives success, while phx_error and phx_close give an error, which run_channel
  // logs as a warning. Frames that cannot be read, and signals that do not open, leave the channel
  // running.
  std::optional<Result<void>> received(const WsMessage& message) {
    switch (message.kind) {
      case WsMessage::Kind::close:
      case WsMessage::Kind::end:
        return Result<void>();
      case WsMessage::Kind::binary:
        return std::nullopt;
      case WsMessage::Kind::text:
        break;
    }
    auto frame = signaling::parse_frame(message.data);
    if (!frame) return std::nullopt;
    if (frame->event == "broadcast") {
      if (signaling::text_member(frame->payload, "event") != "signal") return std::nullopt;
      auto opened = security_->open(signaling::member(frame->payload, "payload"));
      if (!opened) {
        QS_DEBUG(kLogTarget, "ignoring a signal that is not for this session");
        return std::nullopt;
      }
      incoming_.send(std::move(*opened));
      return std::nullopt;
    }
    if (frame->event == "phx_error" || frame->event == "phx_close") return fail("channel closed by server");
    QS_DEBUG(kLogTarget, "ignoring realtime event {}", protocol::escape_for_log(frame->event));
    return std::nullopt;
  }

  WsChannel& ws_;
  std::string topic_;
  std::shared_ptr<SharedSecurity> security_;
  UnboundedSender<SignalMessage>& incoming_;
  std::uint64_t counter_ = 2;  // the join was "1"; the loop's first frame is "3"
  int done_ = 0;
};

}  // namespace

Task<Result<Signaling>> open(Session session, Options options) {
  auto address = signaling::websocket_address(session.grant.realtime.url, session.grant.realtime.anon_key);
  if (!address) co_return fail(std::move(address).error());
  const std::string topic = signaling::channel_topic(session.grant.channel);
  auto executor = co_await asio::this_coro::executor;
  // The join and the later channel loop both run on this strand, so their steps on the socket
  // cannot overlap.
  auto strand = asio::make_strand(executor);

  auto joining = connect_and_join(std::move(*address), topic, session.grant.realtime.anon_key, options);
  auto joined = co_await asio::co_spawn(strand, std::move(joining), asio::use_awaitable);
  if (!joined) co_return fail(std::move(joined).error());
  QS_INFO(kLogTarget, "signaling joined {}", protocol::escape_for_log(topic));

  auto [out_tx, out_rx] = unbounded_channel<SignalMessage>();
  auto [in_tx, in_rx] = unbounded_channel<SignalMessage>();
  // Not awaited: open returns while the loop is starting, and what the session sends meanwhile
  // stays in the outgoing queue until the taker reads it.
  asio::co_spawn(strand,
                 run_channel(std::move(*joined), topic, session.security, std::move(out_rx), std::move(in_tx),
                             options),
                 logging::task_end());
  Signaling s;
  s.session = std::move(session);
  s.outgoing = std::move(out_tx);
  s.incoming = std::move(in_rx);
  co_return s;
}

Task<void> run_channel(std::unique_ptr<WsChannel> ws, std::string topic, std::shared_ptr<SharedSecurity> security,
                       Receiver<SignalMessage> outgoing, UnboundedSender<SignalMessage> incoming, Options options) {
  auto executor = co_await asio::this_coro::executor;
  Clock& clock = *options.clock;
  auto [events_tx, events_rx] = unbounded_channel<Event>();
  auto sh = std::make_shared<Shared>();
  sh->events = events_tx;
  events_tx.reset();

  asio::cancellation_signal stop_timer, stop_taker;
  asio::co_spawn(executor,
                 signaling::heartbeat_timer<Tick, HelperDone>(sh, clock, clock.now() + options.heartbeat_period,
                                                              options.heartbeat_period),
                 asio::bind_cancellation_slot(stop_timer.slot(), logging::task_end()));
  asio::co_spawn(executor, outgoing_taker(sh, outgoing),
                 asio::bind_cancellation_slot(stop_taker.slot(), logging::task_end()));
  asio::co_spawn(executor, socket_reader(sh, *ws), logging::task_end());

  Loop loop(*ws, std::move(topic), std::move(security), incoming);
  std::optional<Result<void>> outcome;
  while (!outcome) {
    auto ev = co_await events_rx.recv();
    if (!ev) break;
    outcome = co_await loop.handle(*ev);
  }
  // Only an error is logged; a bye, a dropped handle and a WebSocket close end quietly.
  if (outcome && !*outcome)
    QS_WARN(kLogTarget, "signaling ended: {}", protocol::escape_for_log(outcome->error().to_string()));

  // Stop the helpers and wait for each; no closing handshake, no leave frame.
  sh->stopping = true;
  // stopping is already set, so a taker or reader woken by the signal or the drop queues nothing
  // more than its HelperDone. Both hold references to locals of this coroutine, so the drain below
  // has to count all the helpers before it may return.
  stop_timer.emit(asio::cancellation_type::terminal);
  stop_taker.emit(asio::cancellation_type::terminal);
  ws->drop();
  while (loop.done() < kHelpers) {
    auto ev = co_await events_rx.recv();
    if (!ev) break;
    if (std::holds_alternative<HelperDone>(*ev)) loop.count_done();
  }
  // Left until the helpers are gone, since the taker was using outgoing. From here on the
  // session's sends fail and its incoming queue reports the end.
  outgoing = {};
  incoming.reset();
}

}  // namespace qs::viewer::signal
