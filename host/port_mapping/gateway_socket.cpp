/*
 * Drives an exchange core over a connected UDP socket. `open` prepares the socket and learns its
 * local address, giving up on the first failure. `run` then sends what is due, waits for data or
 * the deadline, and feeds datagrams in until the core is finished. Retries and the result belong
 * to the core, so `run` returns nothing.
 */
#include "host/port_mapping/gateway_socket.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>

namespace qs::host::port_mapping {

namespace {
using udp = asio::ip::udp;

udp::endpoint to_endpoint(const transport::SocketAddr& a) {
  const auto o = a.ip().v4_octets();
  return {asio::ip::address_v4(asio::ip::address_v4::bytes_type{o[0], o[1], o[2], o[3]}), a.port()};
}
}  // namespace

struct GatewaySocket::Impl {
  explicit Impl(asio::any_io_executor ex) : socket(std::move(ex)) {}
  udp::socket socket;
  transport::IpAddr local;
};

GatewaySocket::GatewaySocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because unique_ptr needs the complete Impl to delete it. A moved-from socket has
// no Impl, so `local_ipv4` and `run` must not be called on it.
GatewaySocket::GatewaySocket(GatewaySocket&&) noexcept = default;
GatewaySocket& GatewaySocket::operator=(GatewaySocket&&) noexcept = default;
GatewaySocket::~GatewaySocket() = default;

std::optional<GatewaySocket> GatewaySocket::open(asio::any_io_executor executor,
                                                 const transport::SocketAddr& gateway) {
  if (!gateway.is_ipv4()) return std::nullopt;
  auto impl = std::make_unique<Impl>(std::move(executor));
  boost::system::error_code ec;
  // Asio opens its sockets close-on-exec.
  impl->socket.open(udp::v4(), ec);
  if (ec) return std::nullopt;
  const bool loopback_gateway = gateway.ip().v4_octets()[0] == 127;
  const auto bind_to = loopback_gateway ? asio::ip::address_v4::loopback() : asio::ip::address_v4::any();
  impl->socket.bind(udp::endpoint(bind_to, 0), ec);
  if (ec) return std::nullopt;
  do {
    // Connecting UDP sends nothing, but it makes the system pick the source address for this
    // route, which `local_endpoint` then reports instead of the wildcard.
    impl->socket.connect(to_endpoint(gateway), ec);
  } while (ec == asio::error::interrupted);
  if (ec) return std::nullopt;
  const auto local = impl->socket.local_endpoint(ec);
  if (ec || !local.address().is_v4() || local.address().is_unspecified()) return std::nullopt;
  impl->local = transport::IpAddr::v4(local.address().to_v4().to_bytes());
  impl->socket.non_blocking(true, ec);
  if (ec) return std::nullopt;
  return GatewaySocket(std::move(impl));
}

const transport::IpAddr& GatewaySocket::local_ipv4() const { return impl_->local; }

Task<void> GatewaySocket::run(ExchangeCore& exchange, Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  auto& socket = impl_->socket;
  exchange.start(clock.now());
  std::array<std::uint8_t, kReceiveBuffer> buf{};
  while (!exchange.finished()) {
    while (auto datagram = exchange.poll_transmit()) {
      boost::system::error_code ec;
      const std::size_t n = socket.send(asio::buffer(*datagram), 0, ec);
      if (ec || n != datagram->size()) exchange.handle_io_error();
    }
    // A send error finishes the exchange, and a finished exchange has no deadline to dereference
    // below.
    if (exchange.finished()) break;
    // Waiting for readability takes nothing from the socket, so the race
    // against the deadline cannot lose a datagram.
    auto woke = co_await (socket.async_wait(udp::socket::wait_read, asio::use_awaitable) ||
                          async_sleep_until(clock, *exchange.deadline()));
    if (woke.index() == 1) {
      exchange.handle_timeout(clock.now());
      continue;
    }
    for (;;) {
      boost::system::error_code ec;
      // A longer datagram is cut to the buffer.
      const std::size_t n = socket.receive(asio::buffer(buf), 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      // On a connected UDP socket a refused port can surface here, ending the exchange at once
      // instead of after all its waits.
      if (ec && ec != asio::error::message_size) {
        exchange.handle_io_error();
        break;
      }
      exchange.handle_input(clock.now(), ByteView(buf.data(), n));
      // Datagrams still queued stay in the socket, so a second exchange on it may see them and
      // must classify them itself.
      if (exchange.finished()) break;
    }
  }
}

}  // namespace qs::host::port_mapping
