/*
 * Parses whole texts into values, ends a JsonReader's run and aborts on bad wire declarations.
 */
#include "protocol/json/wire.h"

#include <cstdlib>
#include <cstdio>

namespace qs::protocol {

namespace detail {
void bad_wire_declaration(const char* what) {
  std::fprintf(stderr, "fatal: bad wire declaration: %s\n", what);
  std::abort();
}
}  // namespace detail

Result<JsonValue> parse_value(std::string_view text) {
  ReadContext ctx;
  TextSource s(text, ctx);
  JsonValue out;
  // The end check runs only after a successful read, so the first error is kept.
  if (!(s.read_any(out) && s.end())) return fail(std::move(ctx.err.text));
  return out;
}

Result<void> JsonReader::finish() {
  if (!src_.end()) return fail(ctx_.err.text);
  return {};
}

}  // namespace qs::protocol
