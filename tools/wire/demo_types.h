// Two small wire types that show the tool at work before the protocol's own
// message types are registered: a record and a tagged message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "protocol/json/wire.h"

namespace qs::tools::wire {

// A record with each sort of field.
struct DemoRecord {
  std::uint32_t id = 0;
  std::string name;
  double scale = 1.0;
  std::optional<std::string> note;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return record("DemoRecord", required("id", &DemoRecord::id), defaulted("name", &DemoRecord::name),
                  defaulted("scale", &DemoRecord::scale, 1.0).whole_as_integer(),
                  optional("note", &DemoRecord::note).written_as_null());
  }
};

struct DemoPing {
  double sent_at = 0;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return record("Ping", required("sentAt", &DemoPing::sent_at));
  }
};

struct DemoBye {
  std::optional<std::string> reason;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return record("Bye", optional("reason", &DemoBye::reason));
  }
};

// A tagged message: {"type":"ping","sentAt":…} or {"type":"bye"[,"reason":…]}.
struct DemoMessage : std::variant<DemoPing, DemoBye> {
  using variant::variant;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return tagged<DemoMessage>("DemoMessage", "type", kind<DemoPing>("ping"), kind<DemoBye>("bye"));
  }
};

}  // namespace qs::tools::wire
