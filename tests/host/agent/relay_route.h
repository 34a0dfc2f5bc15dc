// Routing a session through a UDP relay on loopback for process tests: a
// free loopback port for the host's session socket (the relay's target),
// and candidates rewritten to name the relay's addresses.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "transport/socket_addr.h"

namespace qs::process_test {

// A UDP port on 127.0.0.1 that was free a moment ago (0 when none).
inline std::uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// A candidate line (with or without its "a=" prefix) with its address and
// port replaced.
inline std::string routed(const std::string& candidate, const transport::SocketAddr& to) {
  std::istringstream in(candidate);
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  if (fields.size() < 6) return candidate;
  fields[4] = to.ip().to_string();
  fields[5] = std::to_string(to.port());
  std::string out;
  for (const auto& f : fields) out += (out.empty() ? "" : " ") + f;
  return out;
}

// An SDP text with each candidate line routed to `to`.
inline std::string routed_sdp(const std::string& sdp, const transport::SocketAddr& to) {
  std::string out;
  std::size_t at = 0;
  while (at < sdp.size()) {
    std::size_t end = sdp.find('\n', at);
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(at, end - at);
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.pop_back();
    if (line.starts_with("a=candidate:")) line = routed(line, to);
    out += line;
    if (cr) out += '\r';
    if (end < sdp.size()) out += '\n';
    at = end + 1;
  }
  return out;
}

}  // namespace qs::process_test
