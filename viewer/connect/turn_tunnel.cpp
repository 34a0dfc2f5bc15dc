// TURN tunnels: the tunnel task (serve), one task per source (carry:
// connect, then pump both directions), and the framing rules.
//
// Everything of one tunnel runs on one strand: the serve loop owns the
// socket's receive side and the source table; each carry task owns its
// stream and sends to the tunnel's socket without waiting (a datagram the
// socket cannot take at once is dropped, as UDP would).
#include "viewer/connect/turn_tunnel.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "base/byte_order.h"
#include "transport/ice/channel_data.h"
#include "base/channel.h"
#include "base/log.h"
#include "viewer/app/panic.h"
#include "viewer/connect/udp_runtime.h"

namespace qs::viewer {

using boost::system::error_code;
using transport::IpAddr;
using transport::SocketAddr;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using udp_socket = asio::ip::udp::socket;

namespace {
constexpr std::string_view kTarget = "quillstone_client::turn_tunnel";
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::string_view kNotTurn = "the server sent something other than TURN";

// Big-endian, as STUN and ChannelData carry their numbers: the bytes 0x01 0x02 give 258.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
// Rounds up to a multiple of 4: 9 becomes 12, 12 stays 12.
std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

std::string text_of(const SocketAddr& a) { return a.to_string(); }
}  // namespace

// For log lines. A host with a colon is an IPv6 literal and gets brackets, so that the port stays
// apart: "TLS to [2001:db8::5]:443".
std::string Target::to_string() const {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(tls ? "TLS" : "TCP") + " to " + h + ":" + std::to_string(port);
}

namespace turn_tunnel {

// Turns one datagram of the ICE agent into the bytes for the stream, or nothing when it is neither
// ChannelData nor STUN, or is shorter than its own length field says.
std::optional<Bytes> to_stream(ByteView d) {
  if (d.size() < 4) return std::nullopt;
  if (d[0] >= 0x40 && d[0] <= 0x7F) {
    const std::size_t len = be16(d.data() + 2);
    if (d.size() < ice::kChannelDataHeaderSize + len) return std::nullopt;
    Bytes out(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(ice::kChannelDataHeaderSize + len));
    // Over a stream ChannelData must be padded to 4 bytes, which UDP does not ask for. With 5 data
    // bytes, the 4-byte header makes 9 and three zeros make 12; the length field still says 5, and
    // bytes past that length in the datagram are not sent.
    out.resize(padded(out.size()), 0);
    return out;
  }
  if ((d[0] & 0xC0) == 0 && ice::stun::is_stun(d)) return Bytes(d.begin(), d.end());
  return std::nullopt;
}

// IPv4 addresses first; the stable partition keeps the resolver's order within each family, so
// v6a, v4a, v6b, v4b becomes v4a, v4b, v6a, v6b.
std::vector<SocketAddr> connect_order(std::vector<SocketAddr> resolved) {
  std::stable_partition(resolved.begin(), resolved.end(), [](const SocketAddr& a) { return a.is_ipv4(); });
  return resolved;
}

void Cutter::push(ByteView bytes) {
  // When everything has been taken, the buffer starts over from the front without moving a byte.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// Cuts the next whole message off the front of the stream. An empty optional means that more bytes
// are needed; an error means that the bytes are not TURN, and since the stream has no marks to
// find the next message by, the caller has to give it up.
Result<std::optional<Bytes>> Cutter::next() {
  const std::size_t have = buffered();
  if (have == 0) return std::optional<Bytes>();
  const std::uint8_t* p = buffer_.data() + start_;
  std::size_t size = 0;
  // The top two bits tell the kinds apart: 01 is ChannelData, 00 is STUN, and the rest is refused
  // at the first byte.
  if ((p[0] & 0xC0) == 0x40) {
    if (have < 4) return std::optional<Bytes>();
    // The padding is counted in, or the next message would be cut from the wrong place: a length
    // field of 5 takes 12 bytes off the stream.
    size = padded(4 + std::size_t{be16(p + 2)});
  } else if ((p[0] & 0xC0) == 0) {
    if (have < 4) return std::optional<Bytes>();
    const std::size_t len = be16(p + 2);
    // STUN attributes are padded to 4 bytes, so another length cannot be a STUN message. Failing
    // here spares waiting for up to 64 KiB that may never come.
    if (len % 4 != 0) return fail(std::string(kNotTurn));
    // The cookie is tested as soon as 8 bytes are there. With fewer, the size below exceeds what
    // is buffered, so no message gets out without this test.
    if (have >= 8 && be32(p + 4) != ice::stun::kMagicCookie) return fail(std::string(kNotTurn));
    size = ice::stun::kHeaderSize + len;
  } else {
    return fail(std::string(kNotTurn));
  }
  if (have < size) return std::optional<Bytes>();
  Bytes out(p, p + size);
  start_ += size;
  // Taken bytes are removed only when they exceed 64 KiB and make up more than half of the buffer,
  // so a move copies less than it frees: with 70000 of 100000 taken, 30000 bytes move.
  if (start_ > kReadChunk && start_ * 2 > buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  return std::optional<Bytes>(std::move(out));
}

// Tells whether a datagram should go on the stream. Over UDP an agent repeats an unanswered
// request under the same transaction id; the stream is reliable, so a remembered id is not sent
// again. ChannelData, indications and responses always pass.
bool Requests::first_time(ByteView d) {
  if (d.size() < ice::stun::kHeaderSize || d[0] > 63) return true;
  // Class bits C1 (bit 0 of byte 0) and C0 (bit 4 of byte 1): both zero
  // for a request.
  if ((d[0] & 0x01) != 0 || (d[1] & 0x10) != 0) return true;
  // The 12-byte transaction id follows type, length and cookie, at bytes 8 to 19.
  ice::stun::TransactionId id{};
  std::copy(d.begin() + 8, d.begin() + 20, id.begin());
  if (std::find(ids_.begin(), ids_.end(), id) != ids_.end()) return false;
  // The oldest id is forgotten first; a repeat of a forgotten request counts as new and is sent.
  if (ids_.size() == kRememberedRequests) ids_.pop_front();
  ids_.push_back(id);
  return true;
}

}  // namespace turn_tunnel

namespace {

// A stream to the relay: TCP, with TLS over it for a TLS target.
struct Stream {
  explicit Stream(asio::any_io_executor ex) : plain(ex) {}
  tcp::socket plain;
  // Refers to `plain` in the same object, so a Stream must stay where it was made; it is held by
  // shared_ptr and never moved. Declared after `plain`, it is also destroyed before it.
  std::optional<ssl::stream<tcp::socket&>> tls;
  void close() {
    error_code ec;
    plain.close(ec);
  }
};

// One local socket of the agent and its stream to the relay. The entry holds the sending end of
// the queue, so erasing the entry closes the queue. `stop` and `done` are shared with the carry
// task, which may outlive the entry.
struct Source {
  Instant last_seen{};
  Sender<Bytes> sender;
  std::shared_ptr<asio::cancellation_signal> stop;
  std::shared_ptr<bool> done;
};

}  // namespace

// What the handle, the serve loop and the carry tasks share. Each holds a reference, so the state
// lives on after the Tunnel is gone until the last task has ended.
struct Tunnel::State {
  State(asio::any_io_executor ex, Target t, turn_tunnel::Accept a, turn_tunnel::Options o)
      : strand(asio::make_strand(ex)), socket(strand), target(std::move(t)), accept(std::move(a)), options(std::move(o)) {}

  asio::strand<asio::any_io_executor> strand;
  udp_socket socket;
  Target target;
  std::string target_text;
  SocketAddr local;
  turn_tunnel::Accept accept;
  turn_tunnel::Options options;
  std::shared_ptr<ssl::context> tls;
  // Set once any stream of the tunnel has connected, and not cleared. Together with `warned` it
  // chooses the log level of later failures, so an unreachable relay gives one warning and not one
  // per source.
  std::atomic<bool> reachable{false};
  std::atomic<bool> warned{false};
  bool foreign_noted = false;
  bool stopped = false;
  std::map<SocketAddr, Source> sources;

  // On the strand: closes the socket and ends every source.
  void stop() {
    // Set before the socket closes, so that serve, woken by the failed receive, returns instead of
    // treating it as an error to retry.
    stopped = true;
    error_code ec;
    socket.close(ec);
    for (auto& [addr, s] : sources) s.stop->emit(asio::cancellation_type::terminal);
    sources.clear();
  }
};

namespace {

using State = Tunnel::State;

// Arms a limit on the tunnel's clock: when it passes first, the stream is
// closed (its pending operation fails) and `fired` is set.
struct Limit {
  // Apart from the Limit itself, because a callback already posted to the strand can run after the
  // Limit is destroyed; it then finds done set and does nothing.
  struct Shared {
    bool done = false;
    bool fired = false;
  };
  Limit(State& st, const std::shared_ptr<Stream>& stream) : clock(*st.options.clock), shared(std::make_shared<Shared>()) {
    // Weak, so that a pending timer does not keep an abandoned stream open.
    std::weak_ptr<Stream> weak = stream;
    auto strand = st.strand;
    auto sh = shared;
    id = clock.schedule(clock.now() + st.options.connect_limit, [sh, weak, strand] {
      asio::post(strand, [sh, weak] {
        if (sh->done) return;
        sh->fired = true;
        if (auto s = weak.lock()) s->close();
      });
    });
  }
  ~Limit() {
    shared->done = true;
    clock.cancel(id);
  }
  bool fired() const { return shared->fired; }
  Clock& clock;
  std::shared_ptr<Shared> shared;
  Clock::TimerId id{};
};

// Resolves the relay's name, tries the addresses in turn and, for a TLS target, does the handshake
// on the first that connects. Each attempt and the handshake get a full connect_limit of their
// own, so with a 10 s limit two silent addresses take 20 s before the third is tried.
Task<Result<std::shared_ptr<Stream>>> connect(State& st) {
  co_await asio::this_coro::throw_if_cancelled(false);
  error_code ec;
  auto use = asio::redirect_error(asio::use_awaitable, ec);
  tcp::resolver resolver(st.strand);
  const std::string port = std::to_string(st.target.port);
  auto results = co_await resolver.async_resolve(st.target.host, port, use);
  if (ec) co_return fail(ec.message());
  std::vector<SocketAddr> resolved;
  for (const auto& r : results) {
    const auto ep = r.endpoint();
    if (auto a = SocketAddr::from_sockaddr(ep.data(), ep.size())) resolved.push_back(*a);
  }
  const auto order = turn_tunnel::connect_order(std::move(resolved));
  if (order.empty()) co_return fail("no address");
  std::vector<tcp::endpoint> endpoints;
  for (const auto& a : order) {
    sockaddr_storage ss{};
    const std::size_t len = a.to_sockaddr(&ss);
    tcp::endpoint ep;
    std::memcpy(ep.data(), &ss, len);
    ep.resize(len);
    endpoints.push_back(ep);
  }

  std::shared_ptr<Stream> stream;
  std::string last;
  for (const auto& ep : endpoints) {
    auto s = std::make_shared<Stream>(st.strand);
    Limit limit(st, s);
    co_await s->plain.async_connect(ep, use);
    // The limit can fire just as the connect succeeds; the stream is closed by then, so success
    // alone is not enough.
    if (!ec && !limit.fired()) {
      stream = std::move(s);
      break;
    }
    // An aborted connect has two causes: when the limit closed the socket the next address is
    // tried, otherwise the task was cancelled and the remaining addresses are left alone.
    if (ec == asio::error::operation_aborted && !limit.fired()) co_return fail(ec.message());  // the tunnel ended
    last = limit.fired() ? "timed out" : ec.message();
  }
  if (!stream) co_return fail(last);
  // Keeps small messages from being held back to be merged with later ones.
  stream->plain.set_option(tcp::no_delay(true), ec);

  if (st.target.tls) {
    stream->tls.emplace(stream->plain, *st.tls);
    SSL* handle = stream->tls->native_handle();
    error_code parse_ec;
    const auto literal = asio::ip::make_address(st.target.host, parse_ec);
    // For an IP literal the certificate must carry that address, and no server name is sent, as
    // that extension takes only DNS names.
    if (!parse_ec) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), literal.to_string().c_str());
    } else {
      // An empty name would make SSL_set1_host switch the name check off, so it is refused before
      // it gets there.
      if (st.target.host.empty() || st.target.host.find_first_of(" /?#@") != std::string::npos)
        co_return fail("not a server name");
      SSL_set_tlsext_host_name(handle, st.target.host.c_str());
      SSL_set1_host(handle, st.target.host.c_str());
    }
    Limit limit(st, stream);
    co_await stream->tls->async_handshake(ssl::stream_base::client, use);
    // Asked before ec, because closing the stream also makes the handshake fail and its error
    // would hide the timeout.
    if (limit.fired()) co_return fail("timed out");
    if (ec) co_return fail(ec.message());
  }
  co_return stream;
}

void send_to_source(State& st, const SocketAddr& source, ByteView message) {
  sockaddr_storage ss{};
  const std::size_t len = source.to_sockaddr(&ss);
  asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), &ss, len);
  ep.resize(len);
  error_code ec;
  st.socket.send_to(asio::buffer(message.data(), message.size()), ep, 0, ec);  // a failure is ignored
}

// Reads from the relay, cuts the bytes into messages and sends each to the source as one datagram.
// It has no stop signal of its own: the pump ends it by closing the stream.
Task<Result<void>> stream_to_source(std::shared_ptr<Stream> stream, State& st, SocketAddr source) {
  co_await asio::this_coro::throw_if_cancelled(false);
  turn_tunnel::Cutter cutter;
  Bytes chunk(kReadChunk);
  for (;;) {
    error_code ec;
    auto use = asio::redirect_error(asio::use_awaitable, ec);
    std::size_t n = 0;
    if (stream->tls)
      n = co_await stream->tls->async_read_some(asio::buffer(chunk), use);
    else
      n = co_await stream->plain.async_read_some(asio::buffer(chunk), use);
    // Done before ec is looked at, so that bytes delivered together with the end of the stream
    // still reach the source.
    cutter.push(ByteView(chunk.data(), n));
    for (;;) {
      auto message = cutter.next();
      if (!message) co_return fail(std::move(message).error());
      if (!*message) break;
      send_to_source(st, source, **message);
    }
    // A relay that closes TCP without ending TLS first is taken as an ordinary close too; an
    // unfinished message in the cutter is dropped.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return Result<void>();
    if (ec) co_return fail(ec.message());
  }
}

// Takes the first datagram that comes, adds what else is queued and writes it all at once. The
// remembered requests belong to this one stream, so a new stream starts with none.
Task<Result<void>> source_to_stream(std::shared_ptr<Stream> stream, Receiver<Bytes>& queue) {
  co_await asio::this_coro::throw_if_cancelled(false);
  turn_tunnel::Requests requests;
  for (;;) {
    // The pump closes the stream when the other direction ends; a stop
    // signalled while this task was between two waits reaches no wait, so
    // the closed stream is what ends it.
    if (!stream->plain.is_open()) co_return Result<void>();
    error_code ec;
    auto use = asio::redirect_error(asio::use_awaitable, ec);
    auto first = co_await queue.async_recv(use);
    if (ec || !first) co_return Result<void>();
    Bytes out;
    auto take = [&](const Bytes& d) {
      if (requests.first_time(d)) out.insert(out.end(), d.begin(), d.end());
    };
    take(*first);
    while (auto more = queue.try_recv()) take(*more);
    // Everything taken was a repeated request; a write of nothing would end as "write zero" below.
    if (out.empty()) continue;
    std::size_t written = 0;
    if (stream->tls)
      written = co_await asio::async_write(*stream->tls, asio::buffer(out), use);
    else
      written = co_await asio::async_write(stream->plain, asio::buffer(out), use);
    if (ec) co_return fail(ec.message());
    if (written == 0) co_return fail("write zero");
  }
}

// Both directions at once, each a task of its own on the strand; the first
// to end ends the other (the stream closed, the queue's wait cancelled),
// and its result is the pump's.
Task<Result<void>> pump(std::shared_ptr<Stream> stream, Receiver<Bytes>& queue, State& st, SocketAddr source) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto [ended_tx, ended_rx] = unbounded_channel<Result<void>>();
  auto stop_up = std::make_shared<asio::cancellation_signal>();
  // Both tasks finish through this handler, so one that throws is still counted and the loop below
  // does not wait for it forever.
  auto report = [tx = ended_tx](std::exception_ptr e, Result<void> r) mutable {
    tx.send(e ? Result<void>(fail("relay stream task failed")) : std::move(r));
  };
  asio::co_spawn(st.strand, stream_to_source(stream, st, source), report);
  asio::co_spawn(st.strand, source_to_stream(stream, queue), asio::bind_cancellation_slot(stop_up->slot(), report));
  ended_tx.reset();
  std::optional<Result<void>> first;
  int ended = 0;
  bool stopping = false;
  // Waits for both tasks even after the first result, since they use the queue and the state that
  // the caller's frame keeps alive.
  while (ended < 2) {
    error_code ec;
    // An ec here means that the pump itself was cancelled. Neither direction has ended yet, so
    // nothing is counted, but both are stopped and then waited for.
    auto r = co_await ended_rx.async_recv(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !r) break;
    if (!ec) {
      ++ended;
      if (!first) first = std::move(*r);
    }
    if (!stopping) {
      stopping = true;
      stream->close();
      stop_up->emit(asio::cancellation_type::terminal);
    }
  }
  co_return first ? std::move(*first) : Result<void>();
}

// `stop` is the signal bound to this task's cancellation slot: held here so
// that it outlives every operation it may cancel.
Task<void> carry(std::shared_ptr<State> st, SocketAddr source, Receiver<Bytes> queue, std::shared_ptr<bool> done,
                 std::shared_ptr<asio::cancellation_signal> stop) {
  co_await asio::this_coro::throw_if_cancelled(false);
  Clock& clock = *st->options.clock;
  error_code ec;
  // Datagrams arriving during the delay wait in the queue. A stop in this time sets ec, and no
  // connection is tried.
  co_await async_sleep_until(clock, clock.now() + st->options.connect_delay, asio::redirect_error(asio::use_awaitable, ec));
  Result<void> outcome;
  if (ec) {
    outcome = fail(ec.message());
  } else {
    auto stream = co_await connect(*st);
    if (!stream) {
      outcome = fail(std::move(stream).error());
    } else {
      if (!st->reachable.exchange(true)) QS_INFO(kTarget, "relay over {} reachable", st->target_text);
      outcome = co_await pump(*stream, queue, *st, source);
    }
  }
  // After a stop each task ends with an error that tells nothing, so none of it is logged.
  if (!st->stopped) {
    if (outcome) {
      QS_DEBUG(kTarget, "relay over {} closed for {}", st->target_text, text_of(source));
    } else if (st->reachable.load()) {
      QS_DEBUG(kTarget, "relay over {} ended for {}: {}", st->target_text, text_of(source), outcome.error().to_string());
    } else if (!st->warned.exchange(true)) {
      QS_WARN(kTarget, "relay over {} not reachable: {}", st->target_text, outcome.error().to_string());
    } else {
      QS_DEBUG(kTarget, "relay over {} not reachable: {}", st->target_text, outcome.error().to_string());
    }
  }
  *done = true;
  (void)stop;
}

// Cuts fractions off: 29.9 s counts as 29 and does not yet reach the limit of 30.
long long whole_seconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Makes room for a new source: purges old entries, then evicts one when
// the table is full. False when the new source gets no entry.
bool make_room(State& st, Instant now) {
  using namespace std::chrono_literals;
  // An entry goes after 900 s without a datagram from its source, or after 30 s when its task has
  // ended. A finished entry idle for 31 s is purged, a running one idle for 31 s stays.
  std::erase_if(st.sources, [&](auto& kv) {
    const auto idle = whole_seconds(now - kv.second.last_seen);
    const bool purge = idle >= 900 || (*kv.second.done && idle >= 30);
    if (purge) kv.second.stop->emit(asio::cancellation_type::terminal);
    return purge;
  });
  if (st.sources.size() < turn_tunnel::kMaxSources) return true;
  auto victim = st.sources.end();
  for (auto it = st.sources.begin(); it != st.sources.end(); ++it) {
    // May be evicted: a source no longer accepted, one whose task has ended, or one quiet for 5 s.
    // The longest quiet of these goes, so of two idle for 7 s and 12 s it is the second; when
    // every source is live and recent, the newcomer is turned away.
    const bool candidate = !st.accept(it->first) || *it->second.done || now - it->second.last_seen >= 5s;
    if (candidate && (victim == st.sources.end() || it->second.last_seen < victim->second.last_seen)) victim = it;
  }
  if (victim == st.sources.end()) return false;
  st.sources.erase(victim);  // its queue closes: its pump ends
  return true;
}

// Receives the agent's datagrams and hands each to the queue of its source, starting a carry task
// for a source not seen before. A datagram that is not accepted, not framed or finds no room is
// dropped and the loop goes on; only a stop ends it.
Task<void> serve(std::shared_ptr<State> st) {
  co_await asio::this_coro::throw_if_cancelled(false);
  Clock& clock = *st->options.clock;
  // Larger than any UDP payload, so a datagram is not cut short.
  Bytes buffer(65536);
  for (;;) {
    error_code ec;
    asio::ip::udp::endpoint from;
    const std::size_t n =
        co_await st->socket.async_receive_from(asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
    if (st->stopped) co_return;
    if (ec) {
      QS_DEBUG(kTarget, "relay tunnel: {}", ec.message());
      // These two report an earlier send to a local port that is closed by now, and the socket
      // goes on working. Other errors may repeat at once, so the 5 ms pause keeps the loop from
      // spinning.
      if (ec != asio::error::connection_reset && ec != asio::error::connection_refused) {
        co_await async_sleep_until(clock, clock.now() + std::chrono::milliseconds(5),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (st->stopped) co_return;
      }
      continue;
    }
    auto source = SocketAddr::from_sockaddr(from.data(), from.size());
    if (!source) continue;
    if (!st->accept(*source)) {
      if (!st->foreign_noted) {
        st->foreign_noted = true;
        QS_INFO(kTarget, "relay over {} ignores {}: not a socket of this session", st->target_text, text_of(*source));
      }
      continue;
    }
    // Comes before the table lookup, so that a datagram of another kind neither opens a connection
    // nor keeps a source from looking idle.
    auto framed = turn_tunnel::to_stream(ByteView(buffer.data(), n));
    if (!framed) continue;
    const Instant now = clock.now();
    auto it = st->sources.find(*source);
    if (it == st->sources.end()) {
      if (!make_room(*st, now)) continue;
      // Bounded: while the relay is slow or still connecting, datagrams beyond kQueueRoom are
      // dropped by try_send, and the loop does not wait.
      auto [tx, rx] = channel<Bytes>(turn_tunnel::kQueueRoom);
      Source entry{now, std::move(tx), std::make_shared<asio::cancellation_signal>(), std::make_shared<bool>(false)};
      asio::co_spawn(st->strand, carry(st, *source, std::move(rx), entry.done, entry.stop),
                     asio::bind_cancellation_slot(entry.stop->slot(), logging::task_end()));
      it = st->sources.emplace(*source, std::move(entry)).first;
    }
    it->second.last_seen = now;
    (void)it->second.sender.try_send(std::move(*framed));
  }
}

}  // namespace

Tunnel::Tunnel(std::shared_ptr<State> state) : state_(std::move(state)) {}
Tunnel::Tunnel(Tunnel&&) noexcept = default;
Tunnel& Tunnel::operator=(Tunnel&& o) noexcept {
  if (this != &o) {
    // Takes the old state out first; its destructor at the end of this block stops that tunnel
    // after the new state is in place.
    Tunnel old(std::move(*this));  // ends the tunnel held so far
    state_ = std::move(o.state_);
  }
  return *this;
}
Tunnel::~Tunnel() {
  // A moved-from tunnel has no state and nothing to stop.
  if (!state_) return;
  auto st = std::move(state_);
  // The sources and the socket belong to the strand, so the stop is posted there. The destructor
  // does not wait for it, and the captured reference keeps the state alive until it has run.
  asio::post(st->strand, [st] { st->stop(); });
}

const Target& Tunnel::target() const { return state_->target; }
const SocketAddr& Tunnel::local() const { return state_->local; }
std::string Tunnel::ice_url() const { return "turn:" + state_->local.to_string() + "?transport=udp"; }

Result<Tunnel> Tunnel::open(asio::any_io_executor executor, Target target, turn_tunnel::Accept accept,
                            turn_tunnel::Options options) {
  auto st = std::make_shared<State>(executor, std::move(target), std::move(accept), std::move(options));
  st->target_text = st->target.to_string();
  error_code ec;
  st->socket.open(asio::ip::udp::v4(), ec);
  // Loopback only, and port 0 lets the system pick a free port, which local_endpoint reads back
  // below.
  if (!ec) st->socket.bind(asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
  if (ec) return fail(ec.message());
  // Lets send_to_source fail at once when the socket cannot take a datagram; a blocking send would
  // hold up the whole strand.
  st->socket.non_blocking(true, ec);
  const auto local = st->socket.local_endpoint(ec);
  if (ec) return fail(ec.message());
  auto addr = SocketAddr::from_sockaddr(local.data(), local.size());
  if (!addr) return fail("no local address");
  st->local = *addr;
  // connect uses this context only for a TLS target, so it stays empty for plain TCP.
  if (st->target.tls) st->tls = signaling::tls_client_context(st->options.roots);
  asio::co_spawn(st->strand, serve(st), logging::task_end());
  return Tunnel(std::move(st));
}

Result<Tunnel> Tunnel::open(asio::any_io_executor executor, Target target) {
  return open(std::move(executor), std::move(target), udp::is_peer_socket);
}

}  // namespace qs::viewer
