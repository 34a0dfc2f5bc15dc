/*
 * Passes the JSON reading, writing and tag lookup of control messages to shared helpers, so one
 * code path serves every kind.
 */
#include "protocol/control.h"

#include "protocol/fields.h"

namespace qs::protocol {

Result<ControlMessage> ControlMessage::from_json_bytes(std::string_view bytes) {
  return read_text<ControlMessage>(bytes);
}

void ControlMessage::serialize(std::string& out) const { write_compact(out, *this); }

std::string_view ControlMessage::tag() const { return tag_of(*this); }

}  // namespace qs::protocol
