// The wire types that qs-wire reads by name: each module's own table, and two
// small demonstration types. A module keeps one table of its message and
// record types, one line per type under the type's own name:
//   wire_type<IceCandidateInit>("IceCandidateInit", ValueForm::Yes),
// (ValueForm::Yes when the type has a JSON-value form), or, for a type read
// by a text reader of its own (a function Result<T>(std::string_view)):
//   wire_type_read_by<SignalMessage, &SignalMessage::from_json_text>("SignalMessage", ValueForm::Yes),
// and the tool lists that table below.
#include "tools/wire/types.h"

#include <vector>

#include "protocol/wire_types.h"
#include "tools/wire/demo_types.h"

namespace qs::tools::wire {

namespace {

using protocol::ValueForm;
using protocol::wire_type;

constexpr protocol::WireType kDemoTypes[] = {
    wire_type<DemoRecord>("DemoRecord", ValueForm::Yes),
    wire_type<DemoMessage>("DemoMessage", ValueForm::Yes),
};

std::vector<protocol::WireType> all_types() {
  std::vector<protocol::WireType> all;
  for (auto table : {protocol::wire_types(), std::span<const protocol::WireType>(kDemoTypes)})
    all.insert(all.end(), table.begin(), table.end());
  return all;
}

}  // namespace

std::span<const protocol::WireType> wire_types() {
  static const std::vector<protocol::WireType> types = all_types();
  return types;
}

}  // namespace qs::tools::wire
