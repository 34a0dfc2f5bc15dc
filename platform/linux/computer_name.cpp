/*
 * Finds a name for the computer, trying the machine-info text first and the kernel's host name
 * second. Both candidates go through the same trimming and blank test, so a blank one counts as
 * missing. Nothing is cached: each read opens the file again.
 */
#include "platform/linux/computer_name.h"

#include <unistd.h>

#include <climits>

#include "base/files.h"
#include "base/utf8.h"

namespace qs::platform::linux_impl {
namespace {

constexpr std::uint64_t kMaxMachineInfoBytes = 64 * 1024;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The value of one assignment, unquoted.
std::string unquote(std::string_view v) {
  v = trim(v);
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // The backslash is dropped and the character after it is kept as it is, so \" gives a plain
      // quote; a lone backslash at the end stays.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  return std::string(v);
}

std::optional<std::string> non_blank(std::string_view text) {
  auto t = trim(text);
  if (t.empty()) return std::nullopt;
  return utf8_lossy(t);
}

}  // namespace

std::optional<std::string> pretty_hostname(std::string_view machine_info) {
  std::optional<std::string> found;
  std::size_t start = 0;
  while (start <= machine_info.size()) {
    auto end = machine_info.find('\n', start);
    if (end == std::string_view::npos) end = machine_info.size();
    auto line = trim(machine_info.substr(start, end - start));
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    // A later blank assignment sets the result back to none, so it cancels an earlier name.
    if (line.substr(0, key.size()) == key) found = non_blank(unquote(line.substr(key.size())));
    start = end + 1;
  }
  return found;
}

std::optional<std::string> MachineInfoName::read() const {
  if (auto text = read_whole_file(path_, kMaxMachineInfoBytes)) {
    if (auto name = pretty_hostname(*text)) return name;
  }
  // The array is zeroed and the call gets one byte less, so the text stays terminated even when
  // cut.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return std::nullopt;
  return non_blank(host);
}

}  // namespace qs::platform::linux_impl
