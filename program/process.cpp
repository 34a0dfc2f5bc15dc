/*
 * Gives commands their own argument list, read back from Linux's /proc, a copy of the environment,
 * and a short way to run a tool found on PATH.
 */
#include "program/process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unistd.h>


extern char** environ;

namespace qs {


std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::string current;
  for (char c : all) {
    // Each argument ends in a zero byte, so "a", "", "b" arrive as a\0\0b\0 and the empty one is
    // kept.
    if (c == '\0') {
      out.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  // Catches a last argument that lacks its zero byte.
  if (!current.empty()) out.push_back(std::move(current));
  return out;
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
