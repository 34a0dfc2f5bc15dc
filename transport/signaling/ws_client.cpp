/*
 * Runs a WebSocket client connection, plain or over TLS, as coroutines on Boost.Beast. open
 * resolves, connects, does the TLS handshake if the address is secure and then the WebSocket
 * handshake, all under one deadline. The resulting channel shares an Impl with its running reads
 * and writes, so the streams outlive a channel destroyed in the middle of one. Dropping the
 * channel closes the socket, which makes pending operations finish with an error.
 */
#include "transport/signaling/ws_client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <optional>

#include "base/error.h"

namespace qs::signaling {

namespace detail {
extern const std::string_view kBuiltinRootsPem;
extern const int kBuiltinRootCount;
}  // namespace detail

int builtin_root_count() { return detail::kBuiltinRootCount; }

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// A socket's operating-system errors keep their code ("Connection refused
// (os error 111)"), so the user's text can name the kind; other errors
// (TLS, WebSocket) keep their own text.
std::string failure_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return errno_text(ec.value()) + " (os error " + std::to_string(ec.value()) + ")";
  return ec.message();
}

// Adds every certificate of a PEM text to the context's trust store.
void add_roots(ssl::context& ctx, std::string_view pem) {
  if (pem.empty()) return;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return;
  // PEM_read_bio_X509 returns null once no further certificate can be read, which ends the loop.
  // The store takes its own reference, so this one is released each time.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  // The read that ended the loop left an error in OpenSSL's queue for this thread; a later TLS
  // call could mistake it for its own failure.
  ERR_clear_error();
  BIO_free(bio);
}

bool is_ip_literal(const std::string& host) {
  // The 16-byte buffer is large enough for either family, and only the return value matters. IPv6
  // text must come without brackets.
  in6_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1 || inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

}  // namespace

// Peer verification covers the certificate chain only. A user of this context must still set the
// expected host name or address on each connection, as WsChannel::open does for its own.
std::shared_ptr<ssl::context> tls_client_context(const TrustRoots& roots) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  ctx->set_verify_mode(ssl::verify_peer);
  if (roots.builtin) add_roots(*ctx, detail::kBuiltinRootsPem);
  add_roots(*ctx, roots.extra_pem);
  return ctx;
}

// Holds what one connection needs. open fills either `plain` or `tls`, never both, and the other
// methods choose their stream by looking at `plain`.
struct WsChannel::Impl {
  using Plain = websocket::stream<beast::tcp_stream>;
  using Tls = websocket::stream<ssl::stream<beast::tcp_stream>>;

  ssl::context ctx{ssl::context::tls_client};
  std::optional<tcp::resolver> resolver;
  std::optional<Plain> plain;
  std::optional<Tls> tls;
  beast::flat_buffer buffer;
  // Set when the deadline passes, so that open can report "timed out" in place of the error that
  // closing the socket causes.
  bool timed_out = false;

  tcp::socket& socket() {
    // One of the two streams must exist; drop checks this before calling.
    return plain ? beast::get_lowest_layer(*plain).socket() : beast::get_lowest_layer(*tls).socket();
  }
  // Cuts the connection at the TCP level without a WebSocket close handshake. It works at any
  // stage: during name resolution only the resolver is cancelled, and errors from a socket that is
  // already closed are ignored.
  void drop() {
    if (resolver) resolver->cancel();
    if (!plain && !tls) return;
    error_code ec;
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
  }
};

WsChannel::WsChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsChannel::~WsChannel() {
  if (impl_) impl_->drop();
}

void WsChannel::drop() { impl_->drop(); }

Task<Result<std::unique_ptr<WsChannel>>> WsChannel::open(asio::any_io_executor executor, WsAddress address,
                                                          WsOptions options) {
  auto impl = std::make_shared<Impl>();
  std::weak_ptr<Impl> weak = impl;
  Clock& clock = *options.clock;
  // The callback holds only a weak pointer, so a waiting timer does not keep the connection alive.
  // It posts to the executor so that the streams are closed there and not in the clock's own
  // context.
  const auto timer = clock.schedule(clock.now() + options.open_timeout, [weak, executor] {
    asio::post(executor, [weak] {
      if (auto i = weak.lock()) {
        i->timed_out = true;
        i->drop();
      }
    });
  });
  // Cancels the deadline on every way out of this coroutine, success included.
  struct CancelTimer {
    Clock& clock;
    Clock::TimerId id;
    ~CancelTimer() { clock.cancel(id); }
  } cancel_timer{clock, timer};

  auto failed = [&](const error_code& ec) -> Result<std::unique_ptr<WsChannel>> {
    return fail(impl->timed_out ? std::string("timed out") : failure_text(ec));
  };
  error_code ec;
  // Stores each operation's error in `ec` instead of throwing. Every step below then tests
  // `timed_out` as well, since the deadline may pass just as an operation succeeds.
  auto use = asio::redirect_error(asio::use_awaitable, ec);

  impl->resolver.emplace(executor);
  auto endpoints = co_await impl->resolver->async_resolve(address.host, address.port, use);
  impl->resolver.reset();
  if (ec || impl->timed_out) co_return failed(ec);

  if (address.secure) {
    // A TLS stream takes over the context's settings when it is created, so they must be complete
    // before `tls` is emplaced.
    SSL_CTX_set_min_proto_version(impl->ctx.native_handle(), TLS1_2_VERSION);
    impl->ctx.set_verify_mode(ssl::verify_peer);
    if (options.roots.builtin) add_roots(impl->ctx, detail::kBuiltinRootsPem);
    add_roots(impl->ctx, options.roots.extra_pem);
    impl->tls.emplace(executor, impl->ctx);
    SSL* ssl_handle = impl->tls->next_layer().native_handle();
    // An IP address is matched against the certificate's IP entries and sends no server name,
    // because SNI carries DNS names only. A host name is both sent as SNI and required in the
    // certificate.
    if (is_ip_literal(address.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), address.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_handle, address.host.c_str());
      SSL_set1_host(ssl_handle, address.host.c_str());
    }
  } else {
    impl->plain.emplace(executor);
  }

  // Both branches yield the TCP stream at the bottom, which tries the resolved endpoints in turn
  // until one connects.
  co_await beast::get_lowest_layer(impl->plain ? impl->plain->next_layer() : impl->tls->next_layer().next_layer())
      .async_connect(endpoints, use);
  if (ec || impl->timed_out) co_return failed(ec);

  if (impl->tls) {
    co_await impl->tls->next_layer().async_handshake(ssl::stream_base::client, use);
    if (ec || impl->timed_out) co_return failed(ec);
  }

  // A colon can only mean an IPv6 address here, which needs brackets before the port is added:
  // "::1" and "443" give "[::1]:443".
  std::string host_header = address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
  host_header += ":" + address.port;
  if (impl->plain)
    co_await impl->plain->async_handshake(host_header, address.target, use);
  else
    co_await impl->tls->async_handshake(host_header, address.target, use);
  if (ec || impl->timed_out) co_return failed(ec);
  // Zero keeps Beast's own default limit.
  if (options.read_message_max != 0) {
    if (impl->plain)
      impl->plain->read_message_max(options.read_message_max);
    else
      impl->tls->read_message_max(options.read_message_max);
  }
  co_return std::unique_ptr<WsChannel>(new WsChannel(std::move(impl)));
}

// `text` is taken by value so that it lives in the coroutine until the write ends. Beast allows
// one write at a time on a stream, so a caller must await each before starting the next.
Task<Result<void>> WsChannel::write_text(std::string text) {
  auto impl = impl_;
  error_code ec;
  auto use = asio::redirect_error(asio::use_awaitable, ec);
  if (impl->plain) {
    impl->plain->text(true);
    co_await impl->plain->async_write(asio::buffer(text), use);
  } else {
    impl->tls->text(true);
    co_await impl->tls->async_write(asio::buffer(text), use);
  }
  if (ec) co_return fail(failure_text(ec));
  co_return Result<void>();
}

Task<Result<WsMessage>> WsChannel::read() {
  auto impl = impl_;
  // The buffer belongs to the connection, so only one read may run at a time. Clearing it keeps
  // leftovers of a failed read out of this message.
  impl->buffer.clear();
  error_code ec;
  auto use = asio::redirect_error(asio::use_awaitable, ec);
  bool text = false;
  if (impl->plain) {
    co_await impl->plain->async_read(impl->buffer, use);
    text = impl->plain->got_text();
  } else {
    co_await impl->tls->async_read(impl->buffer, use);
    text = impl->tls->got_text();
  }
  WsMessage msg;
  // A close frame from the peer is an ordinary result, not a failure.
  if (ec == websocket::error::closed) {
    msg.kind = WsMessage::Kind::close;
    co_return msg;
  }
  // The peer went away without a close frame: the TCP stream ended, or TLS stopped without its
  // closing alert. This is also a result, kept apart from `close`.
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == ssl::error::stream_truncated) {
    msg.kind = WsMessage::Kind::end;
    co_return msg;
  }
  if (ec) co_return fail(failure_text(ec));
  msg.kind = text ? WsMessage::Kind::text : WsMessage::Kind::binary;
  msg.data = beast::buffers_to_string(impl->buffer.data());
  impl->buffer.clear();
  co_return msg;
}

}  // namespace qs::signaling
