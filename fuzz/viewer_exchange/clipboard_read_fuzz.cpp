// The host clipboard read over arbitrary replies: every request the read
// makes ("clipboard-content", "clipboard-image-read", the release, a pull)
// is answered from the input, as a result or a refusal, with time passing
// between. No crash, no undefined behaviour; once the exchange has shut
// down the read has ended; a text it returns is UTF-8 and within 4 MiB
// unless it came through a pull, and its signature is the one recorded as
// received from the host.
//
// Input: one byte (bit 0: a protocol-2 host; bit 1: a read of a host
// change), then records of a kind byte, a 2-byte length and that many
// bytes: kind 0 answers the newest request with the bytes as its result
// (JSON text, taken as it stands), 1 refuses it with the bytes as the
// host's error text, 2 moves the virtual clock by the first byte in
// milliseconds × 16, 3 is a host message of its own (text).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "fuzz/viewer_exchange/fuzz_channel.h"
#include "protocol/exchange.h"
#include "protocol/json/wire.h"
#include "viewer/exchange/exchange.h"

namespace {

using namespace qs;
using namespace qs::viewer;

using fuzz::FuzzChannel;

// The id of the newest request the exchange sent.
std::optional<std::uint64_t> newest_id(FuzzChannel& channel) {
  std::lock_guard lock(channel.mu);
  for (auto it = channel.sent.rbegin(); it != channel.sent.rend(); ++it) {
    auto v = protocol::parse_value(*it);
    if (!v) continue;
    if (auto id = protocol::exchange::unsigned_integer(protocol::exchange::member(*v, "id"))) return *id;
  }
  return std::nullopt;
}

// Whether the read asked for a pull.
bool pulled(FuzzChannel& channel) {
  std::lock_guard lock(channel.mu);
  for (const auto& t : channel.sent)
    if (t.find("\"pull-clipboard\"") != std::string::npos) return true;
  return false;
}

using Outcome = std::optional<Result<std::optional<Content>>>;

// One read under the operation lock, as the controller's and the sync's are.
Task<void> read(std::shared_ptr<Exchange> exchange, bool changed, std::shared_ptr<Outcome> out) {
  auto guard = co_await exchange->lock();
  *out = co_await exchange->read_locked(changed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static asio::io_context& ctx = *new asio::io_context;
  VirtualClock clock;
  auto channel = std::make_shared<FuzzChannel>();
  ExchangeServices services;
  services.clock = &clock;
  auto [tx, rx] = unbounded_channel<ClipboardChange>();
  auto exchange = Exchange::start(ctx.get_executor(), channel, std::move(tx), services);
  auto settle = [&] { fuzz::settle(ctx); };
  auto advance = [&](Duration d) {
    clock.advance(d, [&] {
      ctx.restart();
      ctx.poll();
    });
  };

  const bool version_two = data[0] & 1;
  const bool changed = data[0] & 2;
  channel->in.send(datachannel::Message::text(version_two ? R"({"ready":true,"exchange":2})"
                                                          : R"({"ready":true,"exchange":1})"));
  settle();

  auto outcome = std::make_shared<Outcome>();
  asio::co_spawn(ctx, read(exchange, changed, outcome), asio::detached);
  settle();

  std::size_t at = 1;
  while (at + 3 <= size && !*outcome) {
    const std::uint8_t kind = data[at] % 4;
    const std::size_t len = std::min<std::size_t>(size - at - 3, std::size_t{data[at + 1]} << 8 | data[at + 2]);
    const std::string body(reinterpret_cast<const char*>(data + at + 3), len);
    at += 3 + len;
    const auto id = newest_id(*channel);
    if (kind == 0 && id) {
      channel->in.send(
          datachannel::Message::text("{\"id\":" + std::to_string(*id) + ",\"ok\":true,\"result\":" + body + "}"));
    } else if (kind == 1 && id) {
      protocol::JsonValue refusal = protocol::JsonValue::object();
      refusal["id"] = *id;
      refusal["ok"] = false;
      refusal["error"] = utf8_lossy(body);
      channel->in.send(datachannel::Message::text(exchange::to_text(refusal)));
    } else if (kind == 2) {
      advance(std::chrono::milliseconds(16 * (len ? static_cast<unsigned char>(body[0]) : 1)));
    } else if (kind == 3) {
      channel->in.send(datachannel::Message::text(body));
    }
    settle();
  }

  exchange->shutdown();
  channel->in.send(datachannel::channel_event::Closed{});
  settle();
  advance(std::chrono::minutes(2));
  settle();
  // Reads finish on the blocking pool, which a loaded machine can hold up;
  // one still open seconds after its exchange has shut down is a fault.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!*outcome) {
    if (std::chrono::steady_clock::now() > deadline) std::abort();  // the read outlived its exchange
    settle();
  }
  if (**outcome && ***outcome) {
    const Content& content = ****outcome;
    if (content.kind == Content::Kind::Text && !pulled(*channel)) {
      if (!is_valid_utf8(content.as_text())) std::abort();
      if (content.bytes.size() > exchange::kMaxInlineText) std::abort();
    }
    if (exchange->digests().received != exchange::signature(content)) std::abort();
  }
  exchange.reset();
  ctx.restart();
  ctx.run_for(std::chrono::milliseconds(1));
  return 0;
}
