// Parses arbitrary --viewer-display values: no crash; a value is accepted
// only with exactly three separators, and the float parser accepts no text
// that strtod would not read whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "viewer/app/cli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto d = qs::viewer::parse_viewer_display(text);
  if (d) {
    std::size_t separators = 0;
    for (char c : text) separators += (c == 'x' || c == '@') ? 1 : 0;
    if (separators != 3) std::abort();
  }
  if (auto v = qs::viewer::parse_float(text)) {
    char* end = nullptr;
    (void)std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) std::abort();
  }
  return 0;
}
