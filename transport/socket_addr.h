// IP addresses and socket addresses (IPv4 or IPv6 address with a port) as the
// transport stack passes them around: plain values, comparable and hashable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "transport/error_foreign.h"

struct sockaddr;
struct sockaddr_storage;

namespace qs::transport {

class IpAddr {
 public:
  // 0.0.0.0
  IpAddr() = default;

  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddr v4(const std::array<std::uint8_t, 4>& octets);
  static IpAddr v6(const std::array<std::uint8_t, 16>& octets);
  static IpAddr v4_unspecified() { return IpAddr(); }
  static IpAddr v4_loopback() { return v4(127, 0, 0, 1); }
  static IpAddr v6_unspecified();
  static IpAddr v6_loopback();

  // Dotted-quad IPv4 or RFC 4291 IPv6 text, nothing around it.
  static Result<IpAddr, error::AddrParseError> parse(std::string_view text);

  bool is_v4() const { return !v6_; }
  bool is_v6() const { return v6_; }
  std::array<std::uint8_t, 4> v4_octets() const;  // zeros for an IPv6 address
  const std::array<std::uint8_t, 16>& v6_octets() const { return bytes_; }  // IPv4: first four
  bool is_loopback() const;
  bool is_unspecified() const;

  // "192.0.2.1" or the RFC 5952 form of an IPv6 address ("::1").
  std::string to_string() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;
  friend auto operator<=>(const IpAddr&, const IpAddr&) = default;

 private:
  bool v6_ = false;
  std::array<std::uint8_t, 16> bytes_{};
};

class SocketAddr {
 public:
  // 0.0.0.0:0
  SocketAddr() = default;
  SocketAddr(IpAddr ip, std::uint16_t port) : ip_(ip), port_(port) {}
  // IPv6 with flow information and scope identifier (ignored for IPv4).
  SocketAddr(IpAddr ip, std::uint16_t port, std::uint32_t flowinfo, std::uint32_t scope_id);

  // "192.0.2.1:3478", "[2001:db8::1]:3478" or "[fe80::1%2]:3478" (numeric scope).
  static Result<SocketAddr, error::AddrParseError> parse(std::string_view text);
  // From a system address record of `len` bytes: IPv4 needs at least 16 bytes,
  // IPv6 at least 28; other families give nothing.
  static std::optional<SocketAddr> from_sockaddr(const ::sockaddr* sa, std::size_t len);
  // Fills `out` and returns the record's length.
  std::size_t to_sockaddr(::sockaddr_storage* out) const;

  const IpAddr& ip() const { return ip_; }
  std::uint16_t port() const { return port_; }
  std::uint32_t flowinfo() const { return flowinfo_; }
  std::uint32_t scope_id() const { return scope_id_; }
  bool is_ipv4() const { return ip_.is_v4(); }
  bool is_ipv6() const { return ip_.is_v6(); }

  // "address:port", an IPv6 address in square brackets (with "%scope" when
  // the scope identifier is not 0).
  std::string to_string() const;

  // Same family, address and port; for IPv6 also flow information and scope.
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
  friend auto operator<=>(const SocketAddr&, const SocketAddr&) = default;

 private:
  IpAddr ip_;
  std::uint16_t port_ = 0;
  std::uint32_t flowinfo_ = 0;
  std::uint32_t scope_id_ = 0;
};

std::ostream& operator<<(std::ostream& os, const IpAddr& a);
std::ostream& operator<<(std::ostream& os, const SocketAddr& a);

std::size_t hash_value(const SocketAddr& a);

}  // namespace qs::transport

template <>
struct std::hash<qs::transport::SocketAddr> {
  std::size_t operator()(const qs::transport::SocketAddr& a) const noexcept {
    return qs::transport::hash_value(a);
  }
};
