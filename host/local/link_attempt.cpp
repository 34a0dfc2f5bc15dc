#include "host/local/link_attempt.h"

#include <tuple>

namespace qs::host::local {
namespace {

// The position of the record's field with this key, or the field count.
template <class T>
std::size_t field_position(std::string_view key) {
  static constexpr auto shape = T::json_shape();
  std::size_t position = 0;
  bool found = false;
  std::apply([&](const auto&... f) { ((found = found || f.key == key, position += found ? 0 : 1), ...); },
             shape.fields);
  return position;
}

}  // namespace

Waiting::Field Waiting::deserialize_field(std::string_view key) {
  return static_cast<Field>(field_position<Waiting>(key));
}

Failed::Field Failed::deserialize_field(std::string_view key) {
  return static_cast<Field>(field_position<Failed>(key));
}

Result<Attempt> read_attempt(std::string_view text) { return protocol::read_text<Attempt>(text); }

}  // namespace qs::host::local
