// Arbitrary text as a dropped "text/uri-list": the paths handed on are
// one a line, none empty, each absolute and free of line breaks; every
// path reads back from its own file URI; the pasteboard's JSON list of
// them is made.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/uri_list.h"

namespace linux_impl = qs::platform::linux_impl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string joined = linux_impl::dropped_paths(text);
  if (joined.empty()) return 0;
  std::vector<std::string> paths;
  std::string_view rest = joined;
  for (;;) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line.empty() || line.front() != '/' || line.find('\r') != std::string_view::npos) std::abort();
    paths.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 1);
  }
  for (const std::string& path : paths) {
    const auto back = linux_impl::file_uri_path(linux_impl::file_uri_of(path));
    if (!back || *back != path) std::abort();
  }
  (void)linux_impl::json_string_array(paths);
  return 0;
}
