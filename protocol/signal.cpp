/*
 * Hands reading, writing and the tag to the shared JSON helpers, and fetches the two common fields
 * by visiting the variant.
 */
#include "protocol/signal.h"

#include "protocol/fields.h"

namespace qs::protocol {

Result<SignalMessage> SignalMessage::from_json_text(std::string_view text) { return read_text<SignalMessage>(text); }

Result<SignalMessage> SignalMessage::from_json_bytes(JsonReader& reader) { return reader.read<SignalMessage>(); }

void SignalMessage::serialize(std::string& out) const { write_compact(out, *this); }

// Replaces what out held, whereas the text form appends.
void SignalMessage::serialize(JsonValue& out) const { out = to_value(*this); }

std::string_view SignalMessage::tag() const { return tag_of(*this); }

const std::string& SignalMessage::from() const {
  // The spelled-out return type keeps this a reference; a deduced one would copy the string and
  // return a dangling reference.
  return std::visit([](const auto& k) -> const std::string& { return k.from; }, static_cast<const variant&>(*this));
}

const std::string& SignalMessage::session_id() const {
  return std::visit([](const auto& k) -> const std::string& { return k.session_id; },
                    static_cast<const variant&>(*this));
}

}  // namespace qs::protocol
