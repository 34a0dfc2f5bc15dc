// qs-wire: reads one captured JSON message or record from standard input
// with the reader of its type, and prints what was read.
//
//   qs-wire read <Type> [--value-form]   prints the compact form (or the
//                                        printed JSON-value form) and exits 0,
//                                        or prints "error: <text>" on standard
//                                        error and exits 1
//   qs-wire list                         prints the known type names
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "tools/wire/types.h"

namespace {

constexpr const char* kUsage =
    "usage: qs-wire read <Type> [--value-form]   read one JSON text from standard input\n"
    "       qs-wire list                         list the known types\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using qs::tools::wire::wire_types;
  if (argc < 2) return usage();
  std::string_view command = argv[1];
  if (command == "list" && argc == 2) {
    for (const auto& t : wire_types())
      std::printf("%.*s%s\n", static_cast<int>(t.name.size()), t.name.data(),
                  t.read_value_form ? " (value form)" : "");
    return 0;
  }
  if (command != "read" || argc < 3 || argc > 4) return usage();
  bool value_form = false;
  if (argc == 4) {
    if (std::string_view(argv[3]) != "--value-form") return usage();
    value_form = true;
  }
  const auto* type = qs::protocol::find_wire_type(wire_types(), argv[2]);
  if (!type) {
    std::fprintf(stderr, "qs-wire: unknown type `%s` (qs-wire list names the known ones)\n", argv[2]);
    return 2;
  }
  if (value_form && !type->read_value_form) {
    std::fprintf(stderr, "qs-wire: %s has no JSON-value form\n", argv[2]);
    return 2;
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (std::cin.bad()) {
    std::fputs("qs-wire: could not read standard input\n", stderr);
    return 1;
  }
  auto result = value_form ? type->read_value_form(input) : type->read_compact(input);
  if (!result) {
    std::fprintf(stderr, "error: %s\n", result.error().text().c_str());
    return 1;
  }
  std::fwrite(result->data(), 1, result->size(), stdout);
  std::fputc('\n', stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
