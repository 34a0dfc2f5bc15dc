// Reads arbitrary origins and link addresses: no crash; an allowed origin
// serialises exactly as the page's; an opened link is http or https and
// reads back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "viewer/shell/policy.h"

namespace bridge = qs::viewer::bridge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const auto source = bridge::ui_source_from("https://app.quillstone.example/native-ui");
  if (source->allows(text)) {
    auto parsed = bridge::parse_url(text);
    if (!parsed || parsed->origin != source->origin) std::abort();
  }
  if (auto url = bridge::external_url(text)) {
    if (!url->starts_with("http://") && !url->starts_with("https://")) std::abort();
    auto again = bridge::external_url(*url);
    if (!again || *again != *url) std::abort();
  }
  return 0;
}
