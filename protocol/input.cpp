/*
 * Passes each operation of the input message to a shared helper templated on the type, so no field
 * or tag code is spelled out here a second time.
 */
#include "protocol/input.h"

#include "protocol/fields.h"

namespace qs::protocol {

Result<InputMessage> InputMessage::from_json_value(const JsonValue& value) { return read_value<InputMessage>(value); }

Result<InputMessage> InputMessage::from_buffered_text(std::string_view text) {
  return read_buffered<InputMessage>(text);
}

void InputMessage::serialize(std::string& out) const { write_compact(out, *this); }

void InputMessage::serialize(JsonValue& out) const { out = to_value(*this); }

std::string_view InputMessage::tag() const { return tag_of(*this); }

}  // namespace qs::protocol
