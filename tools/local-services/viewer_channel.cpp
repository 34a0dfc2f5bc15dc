/*
 * Joins a realtime channel over a WebSocket and turns its asynchronous traffic into blocking
 * calls. join() connects and waits for the reply on the runtime's worker, then starts read_loop(),
 * which queues incoming envelopes for receive(); send() runs its write on the same worker and
 * waits for it. `mu` guards the queue and the `ended` flag, which the destructor waits for.
 */
#include "tools/local-services/viewer_channel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/async.h"
#include "transport/signaling/frames.h"

namespace qs::local_services {

using protocol::JsonValue;
using signaling::WsChannel;

struct ViewerChannel::Impl {
  Runtime runtime{1};  // one worker: every call runs in order
  std::unique_ptr<WsChannel> ws;
  std::string topic;
  std::uint64_t ref = 1;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<JsonValue> received;
  bool ended = false;

  Task<void> read_loop() {
    for (;;) {
      auto msg = co_await ws->read();
      if (!msg || msg->kind == signaling::WsMessage::Kind::close || msg->kind == signaling::WsMessage::Kind::end)
        break;
      auto frame = signaling::parse_frame(msg->data);
      // Two names must match: the frame's own event and the one inside its payload. The envelope
      // is the payload's inner "payload" member; other frames, such as replies to sent broadcasts,
      // are skipped.
      if (!frame || frame->event != "broadcast" || signaling::text_member(frame->payload, "event") != "signal")
        continue;
      {
        std::lock_guard lock(mu);
        received.push_back(signaling::member(frame->payload, "payload"));
      }
      cv.notify_all();
    }
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
  }
};

ViewerChannel::ViewerChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ViewerChannel::~ViewerChannel() {
  // The socket is dropped on the worker, where its reads run. The wait for `ended` gives
  // read_loop() up to five seconds to finish with Impl, and the lock is released before stop() so
  // that the loop can still take it.
  asio::post(impl_->runtime.context(), [im = impl_.get()] {
    if (im->ws) im->ws->drop();
  });
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->ended; });
  lock.unlock();
  impl_->runtime.stop();
}

Result<std::unique_ptr<ViewerChannel>> ViewerChannel::join(const std::string& base_url,
                                                           const std::string& access_key,
                                                           const std::string& channel, signaling::TrustRoots roots) {
  auto impl = std::make_unique<Impl>();
  impl->topic = signaling::channel_topic(channel);
  auto address = signaling::websocket_address(base_url, access_key);
  if (!address) return fail(std::move(address).error());
  Impl* im = impl.get();
  auto joined = im->runtime.block_on([](Impl* im, signaling::WsAddress address, signaling::TrustRoots roots,
                                        std::string key) -> Task<Result<void>> {
    signaling::WsOptions options;
    options.roots = std::move(roots);
    auto ex = co_await asio::this_coro::executor;
    auto ws = co_await WsChannel::open(ex, std::move(address), std::move(options));
    if (!ws) co_return fail(std::move(ws).error());
    im->ws = std::move(*ws);
    std::string join = signaling::join_frame(im->topic, key, im->ref++);
    auto w = co_await im->ws->write_text(std::move(join));
    if (!w) co_return w;
    for (;;) {
      auto msg = co_await im->ws->read();
      if (!msg) co_return fail(std::move(msg).error());
      if (msg->kind != signaling::WsMessage::Kind::text) co_return fail("channel ended before the join reply");
      auto frame = signaling::parse_frame(msg->data);
      // Other frames are skipped, including broadcasts that arrive before the reply. The join is
      // the only frame sent so far, so the topic is enough to recognise its reply.
      if (!frame || frame->event != "phx_reply" || frame->topic != im->topic) continue;
      if (signaling::text_member(frame->payload, "status") != "ok") co_return fail("join rejected");
      co_return Result<void>();
    }
  }(im, std::move(*address), std::move(roots), access_key));
  if (!joined) return fail(std::move(joined).error());
  // Started only after the join has succeeded, so two reads never run on the socket at once. A
  // failed join returns before a ViewerChannel exists, so no destructor waits for `ended`.
  asio::co_spawn(im->runtime.context(), im->read_loop(), asio::detached);
  return std::unique_ptr<ViewerChannel>(new ViewerChannel(std::move(impl)));
}

Result<void> ViewerChannel::send(const JsonValue& envelope) {
  std::string text = signaling::broadcast_frame(impl_->topic, envelope, impl_->ref++);
  return impl_->runtime.block_on(
      [](Impl* im, std::string text) -> Task<Result<void>> { co_return co_await im->ws->write_text(std::move(text)); }(
          impl_.get(), std::move(text)));
}

std::optional<JsonValue> ViewerChannel::receive(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  // An envelope already queued is returned at once, even after the connection has ended. The
  // predicate looks only at the queue, so with nothing queued the call waits out the full limit.
  if (!impl_->cv.wait_for(lock, limit, [&] { return !impl_->received.empty(); })) return std::nullopt;
  JsonValue v = std::move(impl_->received.front());
  impl_->received.pop_front();
  return v;
}

}  // namespace qs::local_services
