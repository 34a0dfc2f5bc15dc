// The table of wire types that qs-wire reads by name. Every message and
// record type gets one line, under the type's own name:
//   protocol::wire_type<protocol::SignalMessage>("SignalMessage", protocol::ValueForm::Yes),
// (ValueForm::Yes when the type has a JSON-value form), or, for a type read
// by a text reader of its own (a function Result<T>(std::string_view)):
//   protocol::wire_type_read_by<records::Incoming, &records::Incoming::deserialize>("Incoming"),
#include "tools/wire/types.h"

#include "tools/wire/demo_types.h"

namespace qs::tools::wire {

namespace {

using protocol::ValueForm;
using protocol::wire_type;

constexpr protocol::WireType kWireTypes[] = {
    wire_type<DemoRecord>("DemoRecord", ValueForm::Yes),
    wire_type<DemoMessage>("DemoMessage", ValueForm::Yes),
};

}  // namespace

std::span<const protocol::WireType> wire_types() { return kWireTypes; }

}  // namespace qs::tools::wire
