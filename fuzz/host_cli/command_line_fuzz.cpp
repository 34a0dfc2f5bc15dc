// The host agent's command line: any argument list (NUL-separated words)
// parses or is refused, never crashes, and refusals always end with status 2.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/cli/cli.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (!current.empty()) args.push_back(current);
  auto env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "QUILLSTONE_API") return std::string("http://127.0.0.1:1");
    return std::nullopt;
  };
  auto r = qs::host::cli::parse_command_line(args, "quillstone-host", env);
  if (auto* e = std::get_if<qs::cmdline::Exit>(&r)) {
    if (e->status != 0 && e->status != 2) std::abort();
    if (e->text.empty()) std::abort();
  }
  return 0;
}
