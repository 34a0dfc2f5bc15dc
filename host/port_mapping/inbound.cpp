/*
 * Tests whether unsolicited UDP reaches a local port by having STUN servers answer from a
 * different address. `ServerProbe` does no I/O: it decides for one server what to send and when,
 * records the answers and turns them into a verdict or a move to the next server. `probe_servers`
 * runs one such probe after another on a shared socket until a verdict comes, and `probe_inbound`
 * owns that socket and limits the whole run.
 */
#include "host/port_mapping/inbound.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>

#include "transport/ice/stun.h"

namespace qs::host::port_mapping {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::udp;
namespace stun = ice::stun;

constexpr int kProbeSends = 3;
// With three sends the offsets are 0, 250 and 750 ms after the probe starts.
constexpr Duration kProbeFirstGap = std::chrono::milliseconds(250);

// The k-th send (from 0) goes at t0 + 250 ms × (2^k − 1).
Duration send_offset(int k) { return kProbeFirstGap * ((1 << k) - 1); }

udp::endpoint to_endpoint(const SocketAddr& a) {
  const auto o = a.ip().v4_octets();
  return {asio::ip::address_v4(asio::ip::address_v4::bytes_type{o[0], o[1], o[2], o[3]}), a.port()};
}

std::optional<SocketAddr> from_endpoint(const udp::endpoint& e) {
  if (!e.address().is_v4()) return std::nullopt;
  return SocketAddr(IpAddr::v4(e.address().to_v4().to_bytes()), e.port());
}

// The reported address of a Binding success response: XOR-MAPPED-ADDRESS,
// or MAPPED-ADDRESS when that is missing; IPv4 only.
std::optional<SocketAddr> reported_address(const stun::Message& m) {
  auto xor_mapped = m.xor_address(stun::attr::kXorMappedAddress);
  // An XOR-MAPPED-ADDRESS that is not IPv4 yields nothing; it does not fall back to
  // MAPPED-ADDRESS.
  if (xor_mapped) return xor_mapped->is_ipv4() ? std::optional(*xor_mapped) : std::nullopt;
  auto mapped = m.address(stun::attr::kMappedAddress);
  if (mapped && mapped->is_ipv4()) return *mapped;
  return std::nullopt;
}

}  // namespace

// Both requests are built once and resent unchanged, so an answer to any earlier send still
// matches by transaction id.
ServerProbe::ServerProbe(SocketAddr server, Instant t0, std::function<bool(const IpAddr&)> usable_other)
    : server_(server),
      t0_(t0),
      usable_other_(std::move(usable_other)),
      plain_(binding_request(false)),
      change_(binding_request(true)) {}

std::vector<Bytes> ServerProbe::poll_transmit(Instant now) {
  std::vector<Bytes> out;
  if (status_ != Status::Waiting) return out;
  // A late call catches up: at 800 ms with one round sent, the rounds of 250 and 750 ms both go
  // out now. Each round repeats only the requests that are still unanswered.
  while (sends_ < kProbeSends && now >= t0_ + send_offset(sends_)) {
    ++sends_;
    if (!p_reported_) out.push_back(plain_.bytes);
    if (!c_recorded_) out.push_back(change_.bytes);
  }
  return out;
}

Instant ServerProbe::deadline() const {
  const Instant end = t0_ + kProbeServerWait;
  if (sends_ < kProbeSends) return std::min(end, t0_ + send_offset(sends_));
  return end;
}

void ServerProbe::handle_input(Instant now, const SocketAddr& from, ByteView datagram) {
  if (status_ != Status::Waiting) return;
  auto message = stun::Message::decode(datagram);
  if (!message || message->message_class() != stun::Class::SuccessResponse ||
      message->method() != stun::kBinding)
    return;
  const auto reported = reported_address(*message);
  if (!reported) return;
  // The plain answer must come from the server itself, while the change answer is accepted from
  // any sender, because its source is what the probe examines. Only the first answer to each is
  // kept.
  if (message->transaction_id() == plain_.transaction_id && from == server_ && !p_reported_) {
    p_reported_ = reported;
    if (auto other = message->address(stun::attr::kOtherAddress)) p_other_ = *other;
  } else if (message->transaction_id() == change_.transaction_id && !c_recorded_) {
    c_recorded_ = true;
    c_source_ = from;
    c_reported_ = *reported;
  }
  judge(now);
}

void ServerProbe::handle_timeout(Instant now) {
  if (status_ == Status::Waiting) judge(now);
}

void ServerProbe::judge(Instant now) {
  if (c_recorded_ && !c_useless_) {
    // Only the IP is compared, so an answer from another port of the same server does not count as
    // Open.
    if (c_source_.ip() != server_.ip()) {
      status_ = Status::Verdict;
      verdict_ = ProbeVerdict{ProbeVerdict::Kind::Open, c_reported_};
      return;
    }
    // The change request came back from the server's own address: it
    // proves nothing.
    c_useless_ = true;
  }
  const bool ended = now >= t0_ + kProbeServerWait;
  if (p_reported_) {
    // Silence on the change request means something only if the server has a second usable IPv4
    // address to answer from. Without one, or with an empty `usable_other_`, the next server is
    // tried at once.
    const bool can_tell = p_other_ && p_other_->is_ipv4() && p_other_->ip() != server_.ip() &&
                          usable_other_ && usable_other_(p_other_->ip());
    if (!can_tell) {
      // Filtered has to wait for the full server wait, since the change answer may still arrive
      // until then; Open is decided as soon as it is seen.
      status_ = Status::NextServer;
    } else if (ended) {
      status_ = Status::Verdict;
      verdict_ = ProbeVerdict{ProbeVerdict::Kind::Filtered, *p_reported_};
    }
    return;
  }
  if (ended) status_ = Status::NextServer;
}

namespace {

Task<std::optional<ProbeVerdict>> probe_servers(Clock& clock, udp::socket& socket, const std::vector<SocketAddr>& servers,
                                                const std::function<bool(const IpAddr&)>& usable_other) {
  std::array<std::uint8_t, 1500> buf{};
  for (const SocketAddr& server : servers) {
    ServerProbe probe(server, clock.now(), usable_other);
    const udp::endpoint to = to_endpoint(server);
    while (probe.status() == ServerProbe::Status::Waiting) {
      for (const Bytes& b : probe.poll_transmit(clock.now())) {
        boost::system::error_code ec;
        // A lost first or second send is covered by the later rounds.
        socket.send_to(asio::buffer(b), to, 0, ec);  // send errors are ignored
      }
      // The probe's deadline is the next send or the end of the server wait, whichever is earlier,
      // so a timer wake also leads to the resends.
      auto woke = co_await (socket.async_wait(udp::socket::wait_read, asio::use_awaitable) ||
                            async_sleep_until(clock, probe.deadline()));
      if (woke.index() == 1) {
        probe.handle_timeout(clock.now());
        continue;
      }
      for (;;) {
        udp::endpoint from;
        boost::system::error_code ec;
        const std::size_t n = socket.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec && ec != asio::error::message_size) break;  // receive errors are ignored
        const auto sender = from_endpoint(from);
        if (!sender) continue;
        // The socket is shared, so late answers meant for an earlier server's probe can arrive
        // here; the transaction ids tell them apart.
        probe.handle_input(clock.now(), *sender, ByteView(buf.data(), n));
        if (probe.status() != ServerProbe::Status::Waiting) break;
      }
      // Steady incoming traffic could keep winning the race against the timer, so the end of the
      // wait is checked after each drain too.
      probe.handle_timeout(clock.now());
    }
    if (probe.status() == ServerProbe::Status::Verdict) co_return probe.verdict();
  }
  co_return std::nullopt;
}

}  // namespace

Task<std::optional<ProbeVerdict>> probe_inbound(Clock& clock, const SocketAddr& local,
                                                const std::vector<SocketAddr>& servers,
                                                const std::function<bool(const IpAddr&)>& usable_other) {
  udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  // Binding to `local` makes the verdict apply to that port. If it cannot be bound, there is no
  // verdict.
  if (!ec) socket.bind(to_endpoint(local), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return std::nullopt;
  const Instant limit = clock.now() + kProbeLimit;
  // The limit covers all servers together. When it wins, the running probe is cancelled and the
  // result is empty, the same as when no server could tell. The socket closes with this coroutine,
  // which frees the port.
  auto result = co_await (probe_servers(clock, socket, servers, usable_other) ||
                          async_sleep_until(clock, limit));
  if (result.index() == 1) co_return std::nullopt;
  co_return std::get<0>(result);
}

}  // namespace qs::host::port_mapping
