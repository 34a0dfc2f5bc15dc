// The table of wire types that qs-wire reads by name. Every message and
// record type gets one line, under the name the system gives the type:
//   protocol::wire_type<protocol::SignalMessage>("SignalMessage", protocol::ValueForm::Yes),
// (ValueForm::Yes when the type has a JSON-value form), or, for a type read
// by a text reader of its own (a function Result<T>(std::string_view)):
//   protocol::wire_type_read_by<records::Incoming, &records::Incoming::deserialize>("Incoming"),
#include "tools/wire/types.h"

#include <vector>

#include "protocol/capabilities.h"
#include "protocol/control.h"
#include "protocol/input.h"
#include "protocol/monitor.h"
#include "protocol/signal.h"
#include "tools/wire/demo_types.h"

namespace qs::tools::wire {

namespace {

using protocol::ValueForm;
using protocol::wire_type;
using protocol::wire_type_read_by;

// The session protocol's messages are read the way their receivers read them.
constexpr protocol::WireType kWireTypes[] = {
    wire_type_read_by<protocol::SignalMessage, &protocol::SignalMessage::from_json_text>("SignalMessage",
                                                                                        ValueForm::Yes),
    wire_type<protocol::IceCandidateInit>("IceCandidateInit", ValueForm::Yes),
    wire_type<protocol::ViewerCapabilities>("ViewerCapabilities", ValueForm::Yes),
    wire_type<protocol::ViewerDisplay>("ViewerDisplay", ValueForm::Yes),
    wire_type<protocol::ViewerWindow>("ViewerWindow", ValueForm::Yes),
    wire_type_read_by<protocol::ControlMessage, &protocol::ControlMessage::from_json_bytes>("ControlMessage",
                                                                                          ValueForm::Yes),
    wire_type<protocol::DisplayLayoutMode>("DisplayLayoutMode", ValueForm::Yes),
    wire_type_read_by<protocol::InputMessage, &protocol::InputMessage::from_buffered_text>("InputMessage",
                                                                                         ValueForm::Yes),
    wire_type<protocol::MonitorInfo>("MonitorInfo", ValueForm::Yes),
    wire_type_read_by<std::vector<protocol::MonitorInfo>, &protocol::read_monitor_list>("MonitorInfo[]",
                                                                                       ValueForm::Yes),
    wire_type<DemoRecord>("DemoRecord", ValueForm::Yes),
    wire_type<DemoMessage>("DemoMessage", ValueForm::Yes),
};

}  // namespace

std::span<const protocol::WireType> wire_types() { return kWireTypes; }

}  // namespace qs::tools::wire
