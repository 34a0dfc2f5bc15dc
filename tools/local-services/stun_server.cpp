/*
 * Answers STUN Binding requests on a two-by-two grid of UDP sockets, indexed [address][port], from
 * one io thread. start() binds the grid, spawns one serve() coroutine per socket and only then
 * starts the thread. serve() passes each datagram to answer(), which records the request, applies
 * the scripted behaviour and may send from another socket than the one that received. Callers'
 * threads share `behaviour` and `recorded` with the io thread under the mutex. stop() closes the
 * sockets on the io thread and joins it.
 */
#include "tools/local-services/stun_server.h"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <mutex>
#include <thread>

#include "tools/local-services/activity.h"
#include "transport/ice/stun.h"

namespace qs::local_services {

namespace asio = boost::asio;
using asio::ip::udp;
using transport::IpAddr;
using transport::SocketAddr;
namespace stun = ice::stun;

namespace {

udp::endpoint to_endpoint(const SocketAddr& a) {
  const auto& o = a.ip().v6_octets();
  if (a.is_ipv4()) return {asio::ip::address_v4({o[0], o[1], o[2], o[3]}), a.port()};
  asio::ip::address_v6::bytes_type b;
  std::copy(o.begin(), o.end(), b.begin());
  return {asio::ip::address_v6(b), a.port()};
}

SocketAddr from_endpoint(const udp::endpoint& e) {
  if (e.address().is_v4()) return SocketAddr(IpAddr::v4(e.address().to_v4().to_bytes()), e.port());
  auto b = e.address().to_v6().to_bytes();
  std::array<std::uint8_t, 16> o{};
  std::copy(b.begin(), b.end(), o.begin());
  return SocketAddr(IpAddr::v6(o), e.port());
}

}  // namespace

struct StunServer::State {
  asio::io_context io{1};
  // sockets[a][p]: address a (0 primary, 1 alternate), port p (0 primary, 1 alternate).
  std::array<std::array<std::unique_ptr<udp::socket>, 2>, 2> sockets;
  std::array<IpAddr, 2> ips;
  std::array<std::uint16_t, 2> ports{};
  std::thread thread;
  bool stopped = false;
  // Registered before the thread runs, so no early request goes unseen.
  std::vector<std::unique_ptr<Activity::Watch>> watches;

  mutable std::mutex mutex;
  StunBehaviour behaviour;
  std::vector<StunRequestRecord> recorded;

  SocketAddr local(int a, int p) const { return SocketAddr(ips[a], ports[p]); }

  // Binds the four sockets; false when an alternate-address port is taken
  // (the caller tries again with new ports).
  Result<bool> bind_all() {
    boost::system::error_code ec;
    // Ports form the outer loop because the primary address must bind first: it asks for port 0,
    // the system picks a number, and the alternate address then needs the same one. If the primary
    // gets 40001, ports[0] becomes 40001 and the alternate address must bind 40001 too.
    for (int p = 0; p < 2; ++p) {
      for (int a = 0; a < 2; ++a) {
        auto s = std::make_unique<udp::socket>(io);
        const udp::endpoint at = to_endpoint(SocketAddr(ips[a], a == 0 ? 0 : ports[p]));
        s->open(at.protocol(), ec);
        if (!ec) s->bind(at, ec);
        if (ec) {
          if (a == 1 && ec == asio::error::address_in_use) return false;
          return fail(fmt::format("cannot bind the STUN stand-in on {}: {}", from_endpoint(at).to_string(),
                                  ec.message()));
        }
        if (a == 0) ports[p] = s->local_endpoint().port();
        sockets[a][p] = std::move(s);
      }
    }
    return true;
  }

  asio::awaitable<void> serve(int a, int p) {
    auto token = asio::as_tuple(asio::use_awaitable);
    std::vector<std::uint8_t> buf(2048);
    auto& socket = *sockets[a][p];
    // A wait can report a datagram that the receive then does not find; in blocking mode
    // receive_from would hold up the one thread that serves all four sockets.
    socket.non_blocking(true);
    for (;;) {
      auto [waited] = co_await socket.async_wait(udp::socket::wait_read, token);
      if (waited == asio::error::operation_aborted || !socket.is_open()) co_return;
      Activity::Busy busy;
      udp::endpoint sender;
      boost::system::error_code ec;
      const std::size_t n = socket.receive_from(asio::buffer(buf), sender, 0, ec);
      if (ec) continue;
      answer(a, p, from_endpoint(sender), std::span<const std::uint8_t>(buf.data(), n));
    }
  }

  void answer(int a, int p, const SocketAddr& from, std::span<const std::uint8_t> datagram) {
    auto request = stun::Message::decode(datagram);
    if (!request || !request->is_request() || request->method() != stun::kBinding) return;
    StunRequestRecord record{from, local(a, p), request->transaction_id(), false, false};
    if (auto change = request->change_request()) {
      record.change_ip = change->change_ip;
      record.change_port = change->change_port;
    }
    // The presence of the attribute decides, not its flags: a CHANGE-REQUEST with both flags clear
    // still falls under answer_change.
    const bool asks_change = request->has(stun::attr::kChangeRequest);
    StunBehaviour b;
    {
      std::lock_guard lock(mutex);
      // Recorded before the drop test, so requests() also shows requests that get no answer. The
      // behaviour is copied under the same lock, so one answer never mixes two scripts.
      recorded.push_back(record);
      b = behaviour;
    }
    if (asks_change ? !b.answer_change : !b.answer_plain) return;

    int ra = a, rp = p;
    // `1 - a` flips between 0 and 1. A request received at [0][0] that asks only for another
    // address is answered from [1][0]: alternate address, same port.
    if (b.honour_change) {
      if (record.change_ip) ra = 1 - a;
      if (record.change_port) rp = 1 - p;
    }
    stun::Message response(stun::Class::SuccessResponse, stun::kBinding, request->transaction_id());
    if (auto unknown = request->unknown_required(); !unknown.empty()) {
      response = stun::Message(stun::Class::ErrorResponse, stun::kBinding, request->transaction_id());
      response.add_error_code(stun::code::kUnknownAttribute, "Unknown Attribute");
      response.add_unknown_attributes(unknown);
    } else {
      const SocketAddr mapped = b.mapped_ip ? SocketAddr(*b.mapped_ip, from.port()) : from;
      response.add_xor_address(stun::attr::kXorMappedAddress, mapped);
      response.add_address(stun::attr::kResponseOrigin, local(ra, rp));
      if (b.other_address) response.add_address(stun::attr::kOtherAddress, local(1, 1));
    }
    stun::Protection protection;
    protection.fingerprint = request->has_fingerprint();
    const auto bytes = response.encode(protection);
    boost::system::error_code ec;
    sockets[ra][rp]->send_to(asio::buffer(bytes), to_endpoint(from), 0, ec);
  }
};

StunServer::StunServer() : state_(std::make_unique<State>()) {}

StunServer::~StunServer() { stop(); }

Result<std::unique_ptr<StunServer>> StunServer::start(IpAddr primary, IpAddr alternate) {
  std::unique_ptr<StunServer> server(new StunServer());
  State& s = *server->state_;
  s.ips = {primary, alternate};
  bool bound = false;
  for (int attempt = 0; attempt < 20 && !bound; ++attempt) {
    // Each retry asks for fresh ports; the sockets of the failed attempt stay bound until
    // bind_all() replaces them one by one.
    s.ports = {0, 0};
    bound = QS_TRY(s.bind_all());
  }
  if (!bound) return fail("cannot find two ports free on both STUN stand-in addresses");
  for (int a = 0; a < 2; ++a)
    for (int p = 0; p < 2; ++p) {
      s.watches.push_back(std::make_unique<Activity::Watch>(s.sockets[a][p]->native_handle()));
      asio::co_spawn(s.io, s.serve(a, p), asio::detached);
    }
  // The coroutines are already spawned, so run() finds work and does not return at once. `s` lives
  // on the heap behind state_, so the reference still holds after `server` is returned.
  s.thread = std::thread([&s] { s.io.run(); });
  return server;
}

SocketAddr StunServer::address() const { return state_->local(0, 0); }
SocketAddr StunServer::other_address() const { return state_->local(1, 1); }
std::string StunServer::url() const { return "stun:" + address().to_string(); }

void StunServer::set_behaviour(StunBehaviour behaviour) {
  std::lock_guard lock(state_->mutex);
  state_->behaviour = behaviour;
}

std::vector<StunRequestRecord> StunServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->recorded;
}

void StunServer::stop() {
  State& s = *state_;
  if (s.stopped) return;
  s.stopped = true;
  // The watches go first, as they were made from the native handles that the posted handler
  // closes.
  s.watches.clear();
  // Closing ends each pending wait, serve() returns, and run() ends once no work is left, which
  // lets the join finish. After a failed start() there is no thread to join and this handler never
  // runs.
  asio::post(s.io, [&s] {
    for (auto& row : s.sockets)
      for (auto& sock : row) {
        boost::system::error_code ec;
        if (sock) sock->close(ec);
      }
  });
  if (s.thread.joinable()) s.thread.join();
}

}  // namespace qs::local_services
