// The host-log parser and formatter over any bytes: no crash, every row's
// message is valid UTF-8 without control characters, a timed row has a
// level, and the plain form has no more lines than the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "menubar/ui/host_log.h"

using namespace qs::menubar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t lf = text.find('\n', from);
    lines.push_back(text.substr(from, lf == std::string::npos ? std::string::npos : lf - from));
    if (lf == std::string::npos) break;
    from = lf + 1;
  }
  for (const auto& line : lines) (void)host_log::parse(line);
  for (const LogRow& row : host_log::format(lines, 0)) {
    if (!qs::is_valid_utf8(row.message)) std::abort();
    for (char c : row.message)
      if ((static_cast<unsigned char>(c) < 0x20) || c == 0x7F) std::abort();
    if (row.time && row.level.empty()) std::abort();
  }
  const std::string plain = host_log::normalize(text);
  std::size_t plain_lines = plain.empty() ? 0 : 1;
  for (char c : plain) plain_lines += c == '\n';
  if (plain_lines > lines.size()) std::abort();
  return 0;
}
