// The realtime connection task: one connection (connect) and the reconnect
// loop around it (run).
//
// One connection runs four tasks on one strand: the loop below, which alone
// writes to the socket; a reader, which forwards signals to the incoming
// queue itself (waiting for room there holds up only the reading) and hands
// every other frame to the loop; a heartbeat timer; and a taker of the
// outgoing queue, which hands the loop one entry at a time. The helpers feed
// the loop through one event queue, so the loop waits on a single source.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include <variant>

#include "base/log.h"
#include "protocol/log_text.h"
#include "transport/signaling/connection.h"
#include "transport/signaling/frames.h"
#include "transport/signaling/heartbeat_timer.h"

namespace qs::signaling {

using protocol::JsonValue;
using boost::system::error_code;

namespace {

struct Tick {};
struct Outgoing {
  JsonValue envelope;
};
struct OutgoingClosed {};
struct Received {
  Frame frame;
};
struct ReadEnd {};
struct ReadFailed {
  Error error;
};
struct IncomingGone {};
struct HelperDone {};
using Event = std::variant<Tick, Outgoing, OutgoingClosed, Received, ReadEnd, ReadFailed, IncomingGone, HelperDone>;

constexpr int kHelpers = 3;

// What the helpers of one connection share with its loop (all on the strand).
struct Shared {
  UnboundedSender<Event> events;
  Receiver<bool> acks;  // the loop's "next entry, please" to the taker
  bool stopping = false;
  bool reader_waiting = false;  // the reader waits for room in the incoming queue
  Instant last_received{};
  std::optional<JsonValue> left_over;
};

std::string json_text(const JsonValue& v) { return v.dump(-1, ' ', false, JsonValue::error_handler_t::replace); }

long long whole_seconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

Task<void> outgoing_taker(std::shared_ptr<Shared> sh, Receiver<JsonValue>& outgoing) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    error_code ec;
    auto entry = co_await outgoing.async_recv(asio::redirect_error(asio::use_awaitable, ec));
    if (sh->stopping) {
      if (entry) sh->left_over = std::move(*entry);
      break;
    }
    if (ec) break;
    if (!entry) {
      sh->events.send(OutgoingClosed{});
      break;
    }
    sh->events.send(Outgoing{std::move(*entry)});
    auto ack = co_await sh->acks.async_recv(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || sh->stopping || !ack) break;
  }
  sh->events.send(HelperDone{});
}

Task<void> reader(std::shared_ptr<Shared> sh, WsChannel& ws, Sender<JsonValue>& incoming, Clock& clock) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    auto msg = co_await ws.read();
    if (sh->stopping) break;
    if (!msg) {
      sh->events.send(ReadFailed{std::move(msg).error()});
      break;
    }
    sh->last_received = clock.now();
    if (msg->kind == WsMessage::Kind::close || msg->kind == WsMessage::Kind::end) {
      sh->events.send(ReadEnd{});
      break;
    }
    if (msg->kind != WsMessage::Kind::text) continue;
    auto frame = parse_frame(msg->data);
    if (!frame) continue;
    if (frame->event != "broadcast") {
      sh->events.send(Received{std::move(*frame)});
      continue;
    }
    if (text_member(frame->payload, "event") != "signal") continue;
    sh->reader_waiting = true;
    error_code ec;
    JsonValue envelope = member(frame->payload, "payload");
    const bool queued =
        co_await incoming.async_send(std::move(envelope), asio::redirect_error(asio::use_awaitable, ec));
    sh->reader_waiting = false;
    sh->last_received = clock.now();
    if (sh->stopping || ec) break;
    if (!queued) {
      sh->events.send(IncomingGone{});
      break;
    }
  }
  sh->events.send(HelperDone{});
}

// The state of one connection's loop. Values passed into awaited calls are
// named locals (co_await temporaries: see base/async.h).
class Connection {
 public:
  Connection(ConnectionLink& link, std::unique_ptr<WsChannel> ws, std::shared_ptr<Shared> sh,
             Sender<bool> acks)
      : link_(link), ws_(std::move(ws)), sh_(std::move(sh)), acks_(std::move(acks)) {}

  WsChannel& ws() { return *ws_; }
  Task<Result<void>> write(const std::string& text) { return ws_->write_text(text); }
  std::uint64_t next_ref() { return ref_++; }

  // Handles one event; an outcome when the connection ends.
  Task<std::optional<Result<void>>> handle(Event& ev) {
    if (auto* o = std::get_if<Outgoing>(&ev)) {
      auto r = co_await handle_outgoing(std::move(o->envelope));
      acks_.try_send(true);
      co_return r;
    }
    if (std::holds_alternative<Tick>(ev)) co_return co_await handle_tick();
    if (auto* r = std::get_if<Received>(&ev)) co_return dispatch(r->frame);
    if (auto* f = std::get_if<ReadFailed>(&ev)) co_return fail(Error("websocket read failed", std::move(f->error)));
    if (std::holds_alternative<HelperDone>(ev)) {
      ++done_;
      co_return std::nullopt;
    }
    // OutgoingClosed, ReadEnd, IncomingGone: a clean end.
    co_return Result<void>();
  }

  Task<std::optional<Result<void>>> handle_outgoing(JsonValue envelope) {
    if (!joined_) {
      QS_WARN(kLogTarget, "dropping signal sent before the channel was joined");
      co_return std::nullopt;
    }
    const std::string text = broadcast_frame(link_.topic, std::move(envelope), next_ref());
    auto w = co_await write(text);
    if (!w) co_return fail(std::move(w).error());
    co_return std::nullopt;
  }

  Task<std::optional<Result<void>>> handle_tick() {
    const Duration quiet = link_.options.clock->now() - sh_->last_received;
    if (!sh_->reader_waiting && quiet >= link_.options.silence_limit)
      co_return fail(Error("websocket read failed",
                           Error(fmt::format("nothing received for {}s", whole_seconds(quiet)))));
    const std::string text = heartbeat_frame(next_ref());
    auto w = co_await write(text);
    if (!w) co_return fail(std::move(w).error());
    co_return std::nullopt;
  }

  std::optional<Result<void>> dispatch(const Frame& frame) {
    if (frame.event == "phx_reply") {
      if (frame.topic != link_.topic || joined_) return std::nullopt;
      if (text_member(frame.payload, "status") == "ok") {
        joined_ = true;
        link_.ready->store(true);
        QS_INFO(kLogTarget, "signaling channel joined: {}", protocol::escape_for_log(link_.topic));
        return std::nullopt;
      }
      return fail(fmt::format("channel join rejected: {}", json_text(member(frame.payload, "response"))));
    }
    if (frame.event == "phx_error" || frame.event == "phx_close")
      return fail(fmt::format("channel closed by server: {}", json_text(frame.payload)));
    if (frame.event == "system" || frame.event == "presence_state" || frame.event == "presence_diff")
      return std::nullopt;
    QS_DEBUG(kLogTarget, "unhandled realtime event {}", protocol::escape_for_log(frame.event));
    return std::nullopt;
  }

  int done() const { return done_; }
  void count_done() { ++done_; }

 private:
  ConnectionLink& link_;
  std::unique_ptr<WsChannel> ws_;
  std::shared_ptr<Shared> sh_;
  Sender<bool> acks_;
  std::uint64_t ref_ = 1;
  bool joined_ = false;
  int done_ = 0;
};

}  // namespace

Task<Result<void>> connect(ConnectionLink& link) {
  auto address = websocket_address(link.realtime.url, link.realtime.anon_key);
  if (!address) co_return fail(std::move(address).error());
  auto executor = co_await asio::this_coro::executor;
  Clock& clock = *link.options.clock;
  // Named arguments (co_await temporaries: see base/async.h).
  WsOptions ws_options{&clock, link.options.open_timeout, link.options.roots};
  WsAddress ws_address = std::move(*address);
  auto ws = co_await WsChannel::open(executor, std::move(ws_address), std::move(ws_options));
  if (!ws) co_return fail(Error("websocket connect failed", std::move(ws).error()));

  auto [events_tx, events_rx] = unbounded_channel<Event>();
  auto [acks_tx, acks_rx] = channel<bool>(1);
  auto sh = std::make_shared<Shared>();
  sh->events = events_tx;
  sh->acks = std::move(acks_rx);
  events_tx.reset();
  sh->last_received = clock.now();
  Connection conn(link, std::move(*ws), sh, std::move(acks_tx));

  const std::string join = join_frame(link.topic, link.realtime.anon_key, conn.next_ref());
  if (auto w = co_await conn.write(join); !w) co_return fail(std::move(w).error());
  const Instant joined_written = clock.now();

  asio::cancellation_signal stop_timer, stop_taker, stop_reader;
  asio::co_spawn(executor,
                 heartbeat_timer<Tick, HelperDone>(sh, clock, joined_written + link.options.heartbeat_period,
                                                   link.options.heartbeat_period),
                 asio::bind_cancellation_slot(stop_timer.slot(), asio::detached));
  asio::co_spawn(executor, outgoing_taker(sh, link.outgoing),
                 asio::bind_cancellation_slot(stop_taker.slot(), asio::detached));
  asio::co_spawn(executor, reader(sh, conn.ws(), link.incoming, clock),
                 asio::bind_cancellation_slot(stop_reader.slot(), asio::detached));

  std::optional<Result<void>> outcome;
  if (link.carried) {
    JsonValue entry = std::move(*link.carried);
    link.carried.reset();
    outcome = co_await conn.handle_outgoing(std::move(entry));
  }
  while (!outcome) {
    auto ev = co_await events_rx.recv();
    if (!ev) break;  // cannot happen: the helpers hold senders until they end
    outcome = co_await conn.handle(*ev);
  }

  // Stop the helpers and wait for each to end; an entry one of them took
  // but the loop never handled goes to the next connection.
  sh->stopping = true;
  stop_timer.emit(asio::cancellation_type::terminal);
  stop_taker.emit(asio::cancellation_type::terminal);
  stop_reader.emit(asio::cancellation_type::terminal);
  conn.ws().drop();
  while (conn.done() < kHelpers) {
    auto ev = co_await events_rx.recv();
    if (!ev) break;
    if (auto* o = std::get_if<Outgoing>(&*ev)) link.carried = std::move(o->envelope);
    if (std::holds_alternative<HelperDone>(*ev)) conn.count_done();
  }
  if (sh->left_over) link.carried = std::move(sh->left_over);
  co_return outcome ? std::move(*outcome) : Result<void>();
}

Task<void> run(ConnectionLink link) {
  using namespace std::chrono_literals;
  Duration backoff = 1s;
  for (;;) {
    auto outcome = co_await connect(link);
    link.ready->store(false);
    if (!outcome) {
      QS_WARN(kLogTarget, "signaling error: {}; retrying in {}s",
              protocol::escape_for_log(outcome.error().to_string()), whole_seconds(backoff));
    } else {
      QS_INFO(kLogTarget, "signaling connection closed; reconnecting");
      backoff = 1s;
    }
    if (link.incoming.is_closed()) co_return;
    error_code ec;
    co_await async_sleep_until(*link.options.clock, link.options.clock->now() + backoff,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    backoff = std::min<Duration>(backoff * 2, 30s);
  }
}

}  // namespace qs::signaling
