// The host's readers of a viewer's input: pointer snapshots (`Motion`) on
// `motion-v1`, and on `input` either a wrapper (`Packet`: an edge with the
// discrete event and the motion before it, or a checkpoint repeating the
// latest motion) or a bare input message.
//
// The readers check no ranges and no order between values: the input path
// does. They keep no state; each call reads one message.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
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
Result<Motion> read_motion(std::string_view text);

}  // namespace qs::input
