// Arbitrary text as the file panel's answer or a dropped list: each path
// is one non-empty line of the text without its line break, and the paths
// together are never longer than the text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "viewer/macos/mac_window.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> paths = qs::viewer::macos::path_list(text);
  std::size_t total = 0;
  for (const std::string& path : paths) {
    if (path.empty() || path.find('\n') != std::string::npos) std::abort();
    if (text.find(path) == std::string_view::npos) std::abort();
    total += path.size();
  }
  if (total > size) std::abort();
  return 0;
}
