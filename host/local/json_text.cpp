/*
 * Appends members to one growing buffer, where key() places the separators and each typed writer
 * adds its value behind them.
 */
#include "host/local/json_text.h"

#include "protocol/json/write.h"

namespace qs::host::local::json_text {

std::string& ObjectWriter::key(std::string_view k) {
  if (!first_) out_ += ',';
  first_ = false;
  protocol::write_string(out_, k);
  out_ += ':';
  // The caller must append exactly one JSON value before the next member or finish().
  return out_;
}

void ObjectWriter::string(std::string_view k, std::string_view value) { protocol::write_string(key(k), value); }

void ObjectWriter::unsigned_integer(std::string_view k, std::uint64_t value) { protocol::write_u64(key(k), value); }

void ObjectWriter::boolean(std::string_view k, bool value) { protocol::write_bool(key(k), value); }

}  // namespace qs::host::local::json_text
