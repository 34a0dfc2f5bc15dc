// Address parsing and error texts over arbitrary text: parsed addresses print
// and parse back to themselves; a syntax error's text keeps every byte.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/error.h"
#include "transport/socket_addr.h"
#include "transport/util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (auto addr = qs::transport::SocketAddr::parse(text)) {
    auto back = qs::transport::SocketAddr::parse(addr->to_string());
    if (!back || *back != *addr) std::abort();
  }
  if (auto ip = qs::transport::IpAddr::parse(text)) {
    auto back = qs::transport::IpAddr::parse(ip->to_string());
    if (!back || *back != *ip) std::abort();
  }

  const std::uint64_t p = size == 0 ? 0 : data[0];
  const auto e = qs::error::Error::SyntaxError(text, p);
  if (e.to_string().size() != text.size() + 10) std::abort();
  (void)e.debug_string();
  (void)qs::error::Error::Other(text).debug_string();
  (void)qs::util::is_rtcp(std::span(data, size));
  return 0;
}
