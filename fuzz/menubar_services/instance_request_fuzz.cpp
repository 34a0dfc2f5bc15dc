// The single-instance socket's reader over arbitrary bytes: every message is
// "show" or a non-empty link without a line feed, and the request a second
// copy writes for those links reads back as the same messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/linux/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qs::platform::linux_impl;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto messages = read_instance_request(bytes);
  std::vector<std::string> links;
  for (const auto& m : messages) {
    if (m.show) continue;
    if (m.link.empty() || m.link.find('\n') != std::string::npos) std::abort();
    links.push_back(m.link);
  }
  if (links.empty()) return 0;
  const auto again = read_instance_request(instance_request(links));
  std::vector<std::string> read_back;
  for (const auto& m : again) read_back.push_back(m.link);
  // A link holding a carriage return is left out of a request.
  std::vector<std::string> kept;
  for (const auto& l : links)
    if (l.find('\r') == std::string::npos) kept.push_back(l);
  if (!kept.empty() && read_back != kept) std::abort();
  return 0;
}
