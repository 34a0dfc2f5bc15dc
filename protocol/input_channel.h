// The host's readers of a viewer's input: pointer snapshots (`Motion`) on
// `motion-v1`, and on `input` either a wrapper (`Packet`: an edge with the
// discrete event and the motion before it, or a checkpoint repeating the
// latest motion) or a bare input message.
//
// The readers check no ranges and no order between values: the input path
// does. They keep no state; each call reads one message. The writers are the
// viewer's: compact texts built from key-sorted objects, so keys go out in
// ascending byte order, also inside an embedded event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <optional>
#include <variant>

#include "base/result.h"
#include "protocol/input.h"
#include "protocol/json/wire.h"

namespace qs::input {

enum class PointerMode { Absolute, Relative };

constexpr auto json_shape(PointerMode) {
  return protocol::shape::unit_enum<PointerMode>(
      "PointerMode", {{PointerMode::Absolute, "absolute"}, {PointerMode::Relative, "relative"}});
}

// A snapshot of the pointer. With `absolute`, x and y are fractions of the
// streamed picture's width and height from its top-left corner; with
// `relative`, the movement summed since the epoch began.
struct Motion {
  std::uint64_t epoch = 0;  // the sender's edge counter when the snapshot was taken
  std::uint64_t seq = 0;    // 1 for an epoch's first snapshot, then one more each
  PointerMode mode = PointerMode::Absolute;
  double x = 0;
  double y = 0;

  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Motion", required("epoch", &Motion::epoch), required("seq", &Motion::seq),
                  required("mode", &Motion::mode), required("x", &Motion::x), required("y", &Motion::y));
  }
  friend bool operator==(const Motion&, const Motion&) = default;
};

// Reads the payload of one `motion-v1` message (straight from the text).
// Inside a wrapper a motion is read from the buffered wrapper instead, which
// also takes {"relative":{}} as a mode and names a sixth array element an
// invalid length.
Result<Motion> read_motion(std::string_view text);

// The session hands the readers no longer messages than these (bytes); it
// drops longer ones unread.
inline constexpr std::size_t kMaxInputMessage = 4096;
inline constexpr std::size_t kMaxMotionMessage = 512;

// `input-edge`: one discrete input event with the latest motion of its epoch.
// Either may be absent (an edge without event closes an epoch). In the array
// form all three elements stand, the last two possibly null.
struct Edge {
  std::uint64_t epoch = 0;
  std::optional<Motion> motion;
  std::optional<protocol::InputMessage> event;

  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Edge", required("epoch", &Edge::epoch), optional("motion", &Edge::motion).given_in_arrays(),
                  optional("event", &Edge::event).given_in_arrays());
  }
  friend bool operator==(const Edge&, const Edge&) = default;
};

// `motion-checkpoint`: the latest motion again, over the reliable channel.
struct Checkpoint {
  Motion motion;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Checkpoint", required("motion", &Checkpoint::motion));
  }
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// The wrappers of the `input` channel, tagged by `t` (or by the index 0 or 1).
struct Packet : std::variant<Edge, Checkpoint> {
  using variant::variant;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return tagged<Packet>("Packet", "t", kind<Edge>("input-edge"), kind<Checkpoint>("motion-checkpoint"));
  }
};

// One message of the `input` channel: a wrapper, or failing that a bare input
// message (the viewer's probe). A message that is neither fails with "data
// did not match any variant of untagged enum Incoming", whatever was wrong
// inside it; an edge whose motion is bad is refused with its event.
struct Incoming : std::variant<Packet, protocol::InputMessage> {
  using variant::variant;
  static constexpr auto json_shape() { return protocol::shape::untagged<Incoming>("Incoming"); }

  static Result<Incoming> deserialize(std::string_view text);
};

// Reads the payload of one `input` message.
Result<Incoming> read_incoming(std::string_view text);

// The motion snapshot as the object every writer embeds:
// {"epoch","mode","seq","t":"motion","x","y"}; a non-finite x or y is null.
protocol::JsonValue snapshot_json(const Motion& motion);
// The `motion-v1` text of a snapshot.
std::string write_motion(const Motion& motion);
// {"epoch","event","motion","t":"input-edge"}; an absent event or motion is
// written as null.
std::string write_edge(const Edge& edge);
// {"motion","t":"motion-checkpoint"}.
std::string write_checkpoint(const Checkpoint& checkpoint);

}  // namespace qs::input
