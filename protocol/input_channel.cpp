/*
 * Reads one input or motion message per call straight from its text, and writes the viewer's
 * messages by filling a JSON object and printing it. Each motion written, alone or embedded, goes
 * through snapshot_json, so the forms cannot drift apart. Nothing is kept between calls.
 */
#include "protocol/input_channel.h"

namespace qs::input {

Result<Motion> read_motion(std::string_view text) { return protocol::read_text<Motion>(text); }

Result<Incoming> read_incoming(std::string_view text) { return protocol::read_text<Incoming>(text); }

Result<Incoming> Incoming::deserialize(std::string_view text) { return read_incoming(text); }

namespace {
// JsonValue objects keep their members in key order, so printing one gives
// the keys in ascending byte order.
std::string print(const protocol::JsonValue& object) {
  std::string out;
  protocol::write_value(out, object);
  return out;
}
}  // namespace

protocol::JsonValue snapshot_json(const Motion& motion) {
  protocol::JsonValue object = protocol::to_value(motion);
  // Motion's record declares no `t`, so the tag is added here; the record reader skips it as an
  // unknown member.
  object["t"] = "motion";
  return object;
}

std::string write_motion(const Motion& motion) { return print(snapshot_json(motion)); }

std::string write_edge(const Edge& edge) {
  protocol::JsonValue object = protocol::JsonValue::object();
  object["epoch"] = edge.epoch;
  object["event"] = edge.event ? protocol::to_value(*edge.event) : protocol::JsonValue(nullptr);
  object["motion"] = edge.motion ? snapshot_json(*edge.motion) : protocol::JsonValue(nullptr);
  object["t"] = "input-edge";
  return print(object);
}

std::string write_checkpoint(const Checkpoint& checkpoint) {
  protocol::JsonValue object = protocol::JsonValue::object();
  object["motion"] = snapshot_json(checkpoint.motion);
  object["t"] = "motion-checkpoint";
  return print(object);
}

}  // namespace qs::input
