// Reads arbitrary text as an SSDP answer, a root and service description
// and a SOAP answer; whatever is accepted must respect the reader's bounds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/port_mapping/upnp.h"

using namespace qs::host::port_mapping;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto loc = ssdp_location(text); loc && loc->size() > kMaxUrl) std::abort();
  if (auto leaves = xml_leaves(text)) {
    for (const auto& l : *leaves)
      if (l.text.size() > kMaxXmlText) std::abort();
  }
  if (auto s = find_wan_service(text, "http://127.0.0.3:5000/root.xml")) {
    if (!s->control_url.starts_with("http://") || !s->scpd_url.starts_with("http://")) std::abort();
  }
  (void)service_actions(text);
  for (std::string_view action : {"GetExternalIPAddress", "AddPortMapping"}) {
    if (auto a = parse_soap_answer(text, action)) {
      (void)external_ip_of(*a);
      (void)add_port_mapping_error_text(a->error_code, a->error_description);
    }
  }
  (void)resolve_url("http://127.0.0.3:5000/a/b.xml", text);
  return 0;
}
