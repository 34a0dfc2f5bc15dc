/*
 * Reads facts about the running process from the environment and Linux's /proc, and runs tools
 * with their output captured.
 */
#include "host/cli/process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unistd.h>

extern char** environ;

namespace qs {

// Being set is enough: an empty value also turns it on.
bool synthetic_capture_on() { return env_value("QUILLSTONE_SYNTHETIC").has_value(); }

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::string current;
  for (char c : all) {
    // Each argument ends with a null byte, so empty ones survive: "a", null, null, "b", null gives
    // "a", "" and "b".
    if (c == '\0') {
      out.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

Result<std::string> current_executable() {
  std::string buf(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return fail(errno_text(errno));
    // readlink cuts a long path without an error, so a result that fills the buffer may be
    // incomplete and is read again at double size, 4096 then 8192.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> env_value(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

Result<Output> run_tool(std::vector<std::string> argv) {
  SpawnOptions options;
  options.argv = std::move(argv);
  options.search_path = true;
  return run_capture(std::move(options));
}

}  // namespace qs
