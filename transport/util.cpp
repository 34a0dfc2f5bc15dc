/*
 * Classifies multiplexed packets as RTCP and resolves "host:port" texts to socket addresses. A
 * lookup first splits the text, then tries the host as an address literal, and asks the system
 * resolver only if that fails. The single-address lookup filters the full list by family, so both
 * share the same parsing and errors.
 */
#include "transport/util.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <vector>

namespace qs::util {

namespace {

error::Error io_input_error(std::string message) {
  return error::Error::from_io(error::OsError(error::IoErrorKind::InvalidInput, std::move(message)));
}

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// Splits "host:port" at its last colon; an IPv6 literal comes in brackets.
error::Result<HostPort> split_host_port(std::string_view text) {
  // The last colon is the separator because an IPv6 literal has colons of its own: "[::1]:80"
  // splits into "[::1]" and "80", and the brackets are then removed.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return unexpected(io_input_error("invalid socket address"));
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::uint32_t value = 0;
  // At most five digits keeps the sum at or below 99999, so it cannot overflow before the 65535
  // check. Leading zeros count, so "000080" is refused.
  if (port.empty() || port.size() > 5) return unexpected(io_input_error("invalid port value"));
  for (char c : port) {
    if (c < '0' || c > '9') return unexpected(io_input_error("invalid port value"));
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return unexpected(io_input_error("invalid port value"));
  return HostPort{std::string(host), static_cast<std::uint16_t>(value)};
}

}  // namespace

bool is_rtcp(std::span<const std::uint8_t> buffer) {
  // The mask keeps the top three bits: 200 (0xC8) gives 0xC0 and passes, while 224 (0xE0) stays
  // 0xE0 and fails. The size test comes first, so `buffer[1]` exists.
  return buffer.size() >= 4 && (buffer[1] & 0xE0) == 0xC0;
}

error::Result<transport::SocketAddr> lookup_host(bool use_ipv4, std::string_view host) {
  const std::vector<transport::SocketAddr> all = QS_TRY(lookup_all(host));
  for (const auto& addr : all)
    if (use_ipv4 ? addr.ip().is_v4() : addr.ip().is_v6()) return addr;
  return unexpected(error::Error::ErrAddressParseFailed());
}

error::Result<std::vector<transport::SocketAddr>> lookup_all(std::string_view host) {
  const HostPort hp = QS_TRY(split_host_port(host));

  // An address literal needs no resolver.
  if (const auto literal = transport::IpAddr::parse(hp.host))
    return std::vector<transport::SocketAddr>{transport::SocketAddr(*literal, hp.port)};

  ::addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  ::addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(hp.host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno, so it must be read before another call can overwrite
    // it.
    if (rc == EAI_SYSTEM) return unexpected(error::Error::from_io(error::OsError::last()));
    return unexpected(error::Error::from_io(error::OsError(
        error::IoErrorKind::Other, std::string("failed to lookup address information: ") + ::gai_strerror(rc))));
  }
  // Takes ownership only after success and frees the list on every later return. The loop below
  // must copy what it needs from the entries.
  const std::unique_ptr<::addrinfo, void (*)(::addrinfo*)> owner(list, ::freeaddrinfo);
  std::vector<transport::SocketAddr> out;
  for (const ::addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto addr = transport::SocketAddr::from_sockaddr(ai->ai_addr, ai->ai_addrlen);
    // The resolver was given no service name, so the port comes from the input text. Entries that
    // do not convert are skipped.
    if (addr) out.emplace_back(addr->ip(), hp.port, addr->flowinfo(), addr->scope_id());
  }
  if (out.empty()) return unexpected(error::Error::ErrAddressParseFailed());
  return out;
}

}  // namespace qs::util
