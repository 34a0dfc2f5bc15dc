// The wire types that qs-wire reads by name: each module's own table, and two
// small demonstration types. A module keeps one table of its message and
// record types, one line per type under the type's own name:
//   wire_type<IceCandidateInit>("IceCandidateInit", ValueForm::Yes),
// (ValueForm::Yes when the type has a JSON-value form), or, for a type read
// by a text reader of its own (a function Result<T>(std::string_view)):
//   wire_type_read_by<SignalMessage, &SignalMessage::from_json_text>("SignalMessage", ValueForm::Yes),
// and the tool lists that table below (the host agent's records, which keep
// no table of their own, are listed here).
#include "tools/wire/types.h"

#include <vector>

#include "protocol/exchange_request.h"
#include "protocol/input_channel.h"
#include "host/local/link_attempt.h"
#include "host/local/encoder_limits.h"
#include "host/local/encoder_preference.h"
#include "host/local/muted_outputs.h"
#include "host/local/runtime_status.h"
#include "host/update/release.h"
#include "host/account/service_records.h"
#include "protocol/wire_types.h"
#include "tools/wire/demo_types.h"

namespace qs::tools::wire {

namespace {

using protocol::ValueForm;
using protocol::wire_type;
using protocol::wire_type_read_by;

// A reader that stands where an enclosing reader is, used on a whole text.
template <class T, auto Reader>
Result<T> whole_text(std::string_view text) {
  protocol::JsonReader reader(text);
  auto r = Reader(reader);
  if (!r) return r;
  if (auto end = reader.finish(); !end) return fail(std::move(end).error());
  return r;
}

// A reader of parsed values, used on the text its receiver parses.
template <class T, auto Reader>
Result<T> parsed_text(std::string_view text) {
  auto value = protocol::parse_value(text);
  if (!value) return fail(std::move(value).error());
  return Reader(*value);
}

// The host agent's records, each read the way the host agent reads it.
constexpr protocol::WireType kHostTypes[] = {
    wire_type_read_by<input::Incoming, &input::read_incoming>("Incoming"),
    wire_type_read_by<input::Motion, &input::read_motion>("Motion"),
    wire_type_read_by<exchange::Request, &parsed_text<exchange::Request, &exchange::read_request>>("Request"),
    wire_type_read_by<host::local::Pairing, &host::account::parse_pairing>("Pairing"),
    wire_type_read_by<host::account::PairResponse, &host::account::parse_pair_response>("PairResponse"),
    wire_type_read_by<host::account::ErrorBody, &host::account::parse_error_body>("ErrorBody"),
    wire_type_read_by<host::account::HeartbeatResponse, &host::account::parse_heartbeat_response>("HeartbeatResponse"),
    wire_type_read_by<host::update::Entry, &parsed_text<host::update::Entry, &host::update::Entry::deserialize_value>>("Entry"),
    wire_type_read_by<host::local::Attempt, &host::local::read_attempt>("Attempt"),
    wire_type_read_by<host::local::runtime_status::Saved, &host::local::runtime_status::parse_saved>("Saved"),
    wire_type_read_by<std::vector<host::local::Limit>, &whole_text<std::vector<host::local::Limit>, &host::local::read_limits>>(
        "Limit[]"),
    wire_type_read_by<host::local::EncoderPreference,
                      &whole_text<host::local::EncoderPreference, &host::local::read_encoder_preference>>("EncoderPreference"),
    wire_type_read_by<host::local::PreviousState, &whole_text<host::local::PreviousState, &host::local::read_previous_state>>(
        "PreviousState"),
};

constexpr protocol::WireType kDemoTypes[] = {
    wire_type<DemoRecord>("DemoRecord", ValueForm::Yes),
    wire_type<DemoMessage>("DemoMessage", ValueForm::Yes),
};

std::vector<protocol::WireType> all_types() {
  std::vector<protocol::WireType> all;
  for (auto table : {protocol::wire_types(), std::span<const protocol::WireType>(kHostTypes),
                     std::span<const protocol::WireType>(kDemoTypes)})
    all.insert(all.end(), table.begin(), table.end());
  return all;
}

}  // namespace

std::span<const protocol::WireType> wire_types() {
  static const std::vector<protocol::WireType> types = all_types();
  return types;
}

}  // namespace qs::tools::wire
