/*
 * Finds the router's UPnP gateway and talks to it over plain HTTP. A search sends one datagram,
 * and the LOCATION of an answer goes through describe_gateway, which fetches two descriptions and
 * yields a GatewayDescription; blocking_soap_call turns that into a callable for SOAP requests.
 * Both paths send through http_request, after gateway_url has checked the URL against the router's
 * address. Failures travel as Result values, while time limits come from racing a coroutine
 * against a timer, where the loser is cancelled.
 */
#include "host/port_mapping/upnp_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <charconv>

#include <fmt/format.h>

#include "base/ascii.h"

namespace qs::host::port_mapping {
namespace {

namespace http = boost::beast::http;
using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

// Sets the parser's header limit and also a share of the read buffer in http_request.
constexpr std::size_t kMaxHttpHeader = 16 * 1024;

// Takes IPv4 only. parse_http_url guarantees that for request hosts; the search's local and
// destination addresses come from the caller and must be IPv4 too.
asio::ip::address_v4 to_asio(const transport::IpAddr& ip) {
  const auto o = ip.v4_octets();
  return asio::ip::address_v4(asio::ip::address_v4::bytes_type{o[0], o[1], o[2], o[3]});
}

transport::IpAddr from_asio(const asio::ip::address& a) {
  if (!a.is_v4()) return transport::IpAddr::v6(a.to_v6().to_bytes());
  return transport::IpAddr::v4(a.to_v4().to_bytes());
}

// A null `soap` gives a GET. The target goes in verbatim and relies on parse_http_url having
// refused blanks and control characters: a line break in it would end the request line early.
std::string request_text(const HttpUrl& url, const SoapRequest* soap) {
  const std::string host = url.host.to_string();
  if (!soap)
    return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", url.target, host);
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
      "SOAPAction: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      url.target, host, soap->action, soap->body.size(), soap->body);
}

// A URL of the gateway, refused when it names another host than the one
// that answered the search.
Result<HttpUrl> gateway_url(std::string_view url, const transport::IpAddr& router) {
  auto parsed = parse_http_url(url);
  if (!parsed) return fail(parsed.error());
  // Only the address is compared, so the descriptions and the control URL may sit on different
  // ports of the router.
  if (parsed->host.ip() != router)
    return fail(fmt::format("the gateway at {} names another host", router.to_string()));
  return parsed;
}

Task<Result<std::string>> fetch_body(const HttpUrl& url) {
  auto reply = co_await http_request(url, nullptr);
  if (!reply) co_return fail(reply.error());
  // Redirects are not followed: a 301 or 302 ends here as an error, like any other status but 200.
  if (reply->status != 200) co_return fail(fmt::format("HTTP status {}", reply->status));
  co_return std::move(reply->body);
}

}  // namespace

Result<HttpUrl> parse_http_url(std::string_view url) {
  if (url.size() > kMaxUrl) return fail("URL too long");
  if (url.size() < 7 || !ascii_iequal(url.substr(0, 7), "http://")) return fail("not an http URL");
  for (const char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return fail("URL with a blank or control character");
  // After the scheme, "HOST:5000/root.xml" splits into the authority "HOST:5000" and the target
  // "/root.xml". Without a slash, find gives npos, so substr takes the whole rest as authority and
  // the target becomes "/".
  std::string_view rest = url.substr(7);
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  HttpUrl out;
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (authority.find('@') != std::string_view::npos) return fail("URL with user information");
  std::string_view host = authority;
  std::uint16_t port = 80;
  if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    const std::string_view digits = authority.substr(colon + 1);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // from_chars must consume all the digits: "80x" stops early, "65536" overflows the 16-bit port
    // and "HOST:" leaves nothing to read. These are refused, as is port 0.
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || port == 0)
      return fail("URL with a bad port");
  }
  auto ip = transport::IpAddr::parse(host);
  if (!ip || !ip->is_v4()) return fail("URL host is not an IPv4 address");
  out.host = transport::SocketAddr(*ip, port);
  return out;
}

Task<Result<HttpReply>> http_request(const HttpUrl& url, const SoapRequest* soap) {
  const std::string request = request_text(url, soap);
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [cec] = co_await socket.async_connect(tcp::endpoint(to_asio(url.host.ip()), url.host.port()),
                                             asio::as_tuple(asio::use_awaitable));
  if (cec) co_return fail(fmt::format("cannot connect to {}: {}", url.host.to_string(), cec.message()));
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return fail(fmt::format("cannot send to {}: {}", url.host.to_string(), wec.message()));

  http::response_parser<http::string_body> parser;
  parser.header_limit(kMaxHttpHeader);
  parser.body_limit(kMaxHttpBody);
  // Lets one put run on from the header into the body instead of stopping after the header.
  parser.eager(true);
  // Caps the unparsed bytes at 16384 + 262144 + 4096 = 282624. A prepare beyond max_size would
  // throw, hence the size check and the min below.
  boost::beast::flat_buffer buffer(kMaxHttpHeader + kMaxHttpBody + 4096);
  bool eof = false;
  // Each round first parses what is buffered and reads from the socket only when the parser can
  // get no further.
  while (!parser.is_done()) {
    boost::system::error_code pec;
    if (buffer.size() > 0) {
      const std::size_t used = parser.put(buffer.data(), pec);
      buffer.consume(used);
      if (parser.is_done()) break;
      // need_more means that the buffered bytes end in the middle of something the parser needs
      // whole; they stay in the buffer until the next read adds to them.
      if (pec && pec != http::error::need_more)
        co_return fail(fmt::format("unreadable HTTP reply: {}", pec.message()));
      if (!pec && used > 0) continue;
    }
    if (eof) {
      pec = {};
      // A reply with neither Content-Length nor chunking ends when the router closes the
      // connection, and put_eof completes it. When a declared length has not been reached, put_eof
      // reports an error instead.
      parser.put_eof(pec);
      if (pec) co_return fail(fmt::format("HTTP reply cut short: {}", pec.message()));
      break;
    }
    if (buffer.size() >= buffer.max_size()) co_return fail("HTTP reply too long");
    auto space = buffer.prepare(std::min<std::size_t>(4096, buffer.max_size() - buffer.size()));
    auto [rec, n] = co_await socket.async_read_some(space, asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    // The loop goes round once more after the end of the stream, so leftover bytes are parsed
    // before put_eof decides.
    if (rec == asio::error::eof) {
      eof = true;
      continue;
    }
    if (rec) co_return fail(fmt::format("cannot read from {}: {}", url.host.to_string(), rec.message()));
  }
  if (!parser.is_header_done()) co_return fail("HTTP reply without a header");
  HttpReply out;
  out.status = parser.get().result_int();
  out.body = std::move(parser.get().body());
  co_return out;
}

Task<Result<GatewayDescription>> describe_gateway(const transport::IpAddr& from, const std::string& location) {
  auto root_url = gateway_url(location, from);
  if (!root_url) co_return fail(Error("root description", root_url.error()));
  auto root = co_await fetch_body(*root_url);
  if (!root) co_return fail(Error("root description", root.error()));
  auto service = find_wan_service(*root, location);
  if (!service) co_return fail(service.error());
  // Checked before the second fetch, so a description whose control URL names another host fails
  // without a further request.
  auto control = gateway_url(service->control_url, from);
  if (!control) co_return fail(Error("control URL", control.error()));
  auto scpd_url = gateway_url(service->scpd_url, from);
  if (!scpd_url) co_return fail(Error("service description", scpd_url.error()));
  auto scpd = co_await fetch_body(*scpd_url);
  if (!scpd) co_return fail(Error("service description", scpd.error()));
  auto actions = service_actions(*scpd);
  if (!actions) co_return fail(Error("service description", actions.error()));
  GatewayDescription d;
  d.router = from;
  d.root_url = location;
  d.control_url = std::move(service->control_url);
  d.service_type = std::move(service->service_type);
  d.actions = std::move(*actions);
  co_return d;
}

namespace {

// The search without its overall limit: ends with the first usable answer,
// or an error when the socket cannot be used.
Task<Result<GatewayDescription>> search_unbounded(transport::IpAddr local, UpnpSearchSettings settings,
                                                  Clock& clock) {
  if (!settings.search_enabled) co_return fail("the UPnP search is switched off");
  udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  // Port 0 lets the system pick a free port, and the answers come back to it.
  if (!ec) socket.bind(udp::endpoint(to_asio(local), 0), ec);
  if (ec) co_return fail(fmt::format("cannot bind the search socket to {}: {}", local.to_string(), ec.message()));
  const udp::endpoint destination(to_asio(settings.destination.ip()), settings.destination.port());
  socket.send_to(asio::buffer(kSsdpSearch.data(), kSsdpSearch.size()), destination, 0, ec);
  if (ec) co_return fail(fmt::format("cannot send the search: {}", ec.message()));
  // The inner loop drains queued datagrams: once none is left, receive_from reports would_block
  // instead of holding up the executor's thread.
  socket.non_blocking(true, ec);
  std::array<char, kSsdpAnswerBuffer> buf{};
  for (;;) {
    auto woke = co_await (socket.async_wait(udp::socket::wait_read, asio::use_awaitable) ||
                          async_sleep_until(clock, clock.now() + settings.single_wait));
    // The datagram is not sent again. With the default settings the first wait ends at 3 s; the
    // second would end at 6 s, but search_upnp_gateway stops it at 5 s.
    if (woke.index() == 1) continue;  // no answer in this wait: wait again
    for (;;) {
      udp::endpoint from;
      const std::size_t n = socket.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) break;  // a receive error does not end the search
      auto location = ssdp_location(std::string_view(buf.data(), n));
      if (!location) continue;
      const transport::IpAddr sender = from_asio(from.address());
      // An answer whose descriptions cannot be used is dropped and the next one is tried.
      // Datagrams arriving during these fetches wait in the socket's queue.
      auto description = co_await describe_gateway(sender, *location);
      if (description) co_return description;
    }
  }
}

}  // namespace

Task<Result<GatewayDescription>> search_upnp_gateway(transport::IpAddr local, UpnpSearchSettings settings,
                                                     Clock& clock) {
  const Instant deadline = clock.now() + settings.overall;
  // A search that fails early, for instance when it is switched off or cannot bind, also finishes
  // the race, so its error is returned at once and not after the deadline.
  auto result = co_await (search_unbounded(local, settings, clock) || async_sleep_until(clock, deadline));
  if (result.index() == 1) co_return fail(std::string(kSearchTimeoutText));
  co_return std::get<0>(std::move(result));
}

Task<void> find_upnp_gateway(transport::IpAddr local, UpnpSearchSettings settings, Clock& clock,
                             UnboundedSender<Result<GatewayDescription>> result, Receiver<bool> abort) {
  auto found = co_await (search_upnp_gateway(local, settings, clock) || abort.recv());
  // When the abort side ends first, the search is cancelled and nothing is sent on `result`.
  if (found.index() == 0) result.send(std::get<0>(std::move(found)));
}

SoapCall blocking_soap_call(const GatewayDescription& gateway, Duration timeout) {
  // Gateway and timeout are captured by value, so the callable may outlive the arguments it was
  // made from.
  return [gateway, timeout](const SoapRequest& request, std::string_view action) -> Result<SoapAnswer> {
    auto url = gateway_url(gateway.control_url, gateway.router);
    if (!url) return fail(url.error());
    asio::io_context ctx;
    // Still empty after the run, it means that the timer won or the coroutine threw; a failed
    // Result inside means that the request itself failed.
    std::optional<Result<HttpReply>> reply;
    asio::co_spawn(
        ctx,
        [&]() -> Task<void> {
          asio::steady_timer timer(ctx, timeout);
          auto r = co_await (http_request(*url, &request) || timer.async_wait(asio::use_awaitable));
          if (r.index() == 0) reply = std::get<0>(std::move(r));
        },
        [](std::exception_ptr) {});
    // Returns once the coroutine has ended, including the cancelled side of the race, so its
    // references to url, request and reply stay valid throughout.
    ctx.run();
    if (!reply) return fail(fmt::format("no answer from the gateway to {} in time", action));
    if (!*reply) return fail(reply->error());
    // A UPnP fault comes as status 500 with a SOAP body.
    if ((*reply)->status != 200 && (*reply)->status != 500)
      return fail(fmt::format("HTTP status {}", (*reply)->status));
    return parse_soap_answer((*reply)->body, action);
  };
}

}  // namespace qs::host::port_mapping
