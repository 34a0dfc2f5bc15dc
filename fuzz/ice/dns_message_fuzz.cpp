// Reads arbitrary bytes as a DNS message; what reads must write back and read
// again to the same message (when its names need no escapes). The same
// bytes go to a resolver with a pending query, as an answer from the group.
#include <cstdint>
#include <cstdlib>

#include "transport/ice/dns_message.h"
#include "transport/ice/mdns.h"

using namespace qs::ice;

namespace {

bool plain_names(const dns::Message& m) {
  auto plain = [](const std::string& n) { return n.find('\\') == std::string::npos; };
  for (const auto& q : m.questions)
    if (!plain(q.name)) return false;
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& r : *section)
      if (!plain(r.name)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = dns::parse_message({data, size});
  if (m) {
    for (const auto& r : m->answers) (void)dns::record_address(r);
    if (plain_names(*m)) {
      auto bytes = dns::encode_message(*m);
      if (bytes) {
        auto again = dns::parse_message(*bytes);
        if (!again || !(*again == *m)) std::abort();
      }
    }
  }
  MdnsConfig config;
  config.groups = {qs::transport::SocketAddr(qs::transport::IpAddr::v4_loopback(), 5353)};
  MdnsResolver resolver(config);
  qs::Instant now{};
  (void)resolver.resolve("abc.local", now);
  resolver.handle_input(now, config.groups[0], {data, size});
  while (resolver.poll_event()) {
  }
  return 0;
}
