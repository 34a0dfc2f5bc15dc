// qs-wire: reads one value of a named wire type from standard input with the
// reader its receivers use, and prints it written again (compact text, or
// the printed JSON-value form), or the reader's error.
//
//   qs-wire --list             the type names, one a line
//   qs-wire TYPE [--value]     read standard input as TYPE
//
// Exit status: 0 read and printed, 1 the input did not read, 2 bad usage.
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "protocol/wire_types.h"

namespace {

using qs::protocol::WireType;

// Every table of wire types the tool knows.
const std::span<const WireType> kTables[] = {qs::protocol::wire_types()};

// More than any message a data channel or the signalling service carries.
constexpr std::size_t kMaxInput = 16u << 20;

const WireType* find(std::string_view name) {
  for (auto table : kTables)
    if (const WireType* t = qs::protocol::find_wire_type(table, name)) return t;
  return nullptr;
}

int usage() {
  std::fputs("usage: qs-wire --list | qs-wire TYPE [--value]\n", stderr);
  return 2;
}

bool read_input(std::string& out) {
  char buf[65536];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, stdin);
    out.append(buf, n);
    if (out.size() > kMaxInput) return false;
    if (n < sizeof buf) return !std::ferror(stdin);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--list") {
    for (auto table : kTables)
      for (const auto& t : table) std::printf("%.*s\n", static_cast<int>(t.name.size()), t.name.data());
    return 0;
  }
  if (argc < 2 || argc > 3) return usage();
  bool value_form = argc == 3;
  if (value_form && std::string_view(argv[2]) != "--value") return usage();
  const WireType* type = find(argv[1]);
  if (!type) {
    std::fprintf(stderr, "qs-wire: unknown type %s (qs-wire --list names them)\n", argv[1]);
    return 2;
  }
  if (value_form && !type->read_value_form) {
    std::fprintf(stderr, "qs-wire: %s has no JSON-value form\n", argv[1]);
    return 2;
  }
  std::string input;
  if (!read_input(input)) {
    std::fputs("qs-wire: standard input could not be read whole (at most 16 MiB)\n", stderr);
    return 1;
  }
  auto result = value_form ? type->read_value_form(input) : type->read_compact(input);
  if (!result) {
    std::fprintf(stderr, "qs-wire: %s\n", result.error().to_string().c_str());
    return 1;
  }
  std::fwrite(result->data(), 1, result->size(), stdout);
  std::fputc('\n', stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
