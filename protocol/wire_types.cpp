/*
 * Keeps a compile-time table that pairs each message type's name with a way to read it, and hands
 * the table out as a read-only view. Entries that name a reading function go through that
 * function, while the others give only the type.
 */
#include "protocol/wire_types.h"

#include "protocol/capabilities.h"
#include "protocol/control.h"
#include "protocol/input.h"
#include "protocol/monitor.h"
#include "protocol/signal.h"

namespace qs::protocol {
namespace {

// The session protocol's messages are read the way their receivers read them.
constexpr WireType kWireTypes[] = {
    wire_type_read_by<SignalMessage, &SignalMessage::from_json_text>("SignalMessage", ValueForm::Yes),
    wire_type<IceCandidateInit>("IceCandidateInit", ValueForm::Yes),
    wire_type<ViewerCapabilities>("ViewerCapabilities", ValueForm::Yes),
    wire_type<ViewerDisplay>("ViewerDisplay", ValueForm::Yes),
    wire_type<ViewerWindow>("ViewerWindow", ValueForm::Yes),
    wire_type_read_by<ControlMessage, &ControlMessage::from_json_bytes>("ControlMessage", ValueForm::Yes),
    wire_type<DisplayLayoutMode>("DisplayLayoutMode", ValueForm::Yes),
    wire_type_read_by<InputMessage, &InputMessage::from_buffered_text>("InputMessage", ValueForm::Yes),
    wire_type<MonitorInfo>("MonitorInfo", ValueForm::Yes),
    wire_type_read_by<std::vector<MonitorInfo>, &read_monitor_list>("MonitorInfo[]", ValueForm::Yes),
};

}  // namespace

// The view points at a static array, so it stays valid for the whole run, and its length follows
// the table.
std::span<const WireType> wire_types() { return kWireTypes; }

}  // namespace qs::protocol
