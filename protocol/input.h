// Input messages: one input event from the viewer to the host agent — an
// absolute pointer position, a relative movement, a button press or release,
// a scroll step, a key press or release, the whole state of one game
// controller, or a probe that times the host's input worker. The tag member
// is `t`, with short codes.
//
// Two ways of reading, which differ only in the tag values they take:
// from an in-memory JSON value (the viewer's web page), where the tag must be
// one of the codes; and from a buffered copy of received text (the host's
// `input` channel), where the tag may also be the kind's index 0..8.
//
// The codec checks no ranges: receivers drop messages outside their limits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "protocol/json/wire.h"

namespace qs::protocol {

namespace input {

// Times the host's input worker; `sent_at` is the sender's clock in ms.
struct Probe {
  double sent_at = 0;
  static constexpr auto json_shape() {
    using namespace shape;
    return record("Probe", required("sentAt", &Probe::sent_at));
  }
  friend bool operator==(const Probe&, const Probe&) = default;
};

// Pointer position as fractions of the host picture's width and height.
struct MouseMove {
  double x = 0;
  double y = 0;
  static constexpr auto json_shape() {
    using namespace shape;
    return record("MouseMove", required("x", &MouseMove::x), required("y", &MouseMove::y));
  }
  friend bool operator==(const MouseMove&, const MouseMove&) = default;
};

// Relative pointer movement in points, positive to the right and downward.
struct MouseRelative {
  double dx = 0;
  double dy = 0;
  static constexpr auto json_shape() {
    using namespace shape;
    return record("MouseRelative", required("dx", &MouseRelative::dx), required("dy", &MouseRelative::dy));
  }
  friend bool operator==(const MouseRelative&, const MouseRelative&) = default;
};

// Button `b` in DOM numbering (0 main, 1 auxiliary, 2 secondary, 3 back,
// 4 forward) at a position like MouseMove's; negative x and y: wherever the
// host's pointer is.
struct MouseDown {
  std::uint8_t b = 0;
  double x = 0;
  double y = 0;
  static constexpr auto json_shape() {
    using namespace shape;
    return record("MouseDown", required("b", &MouseDown::b), required("x", &MouseDown::x),
                  required("y", &MouseDown::y));
  }
  friend bool operator==(const MouseDown&, const MouseDown&) = default;
};

struct MouseUp {
  std::uint8_t b = 0;
  double x = 0;
  double y = 0;
  static constexpr auto json_shape() {
    using namespace shape;
    return record("MouseUp", required("b", &MouseUp::b), required("x", &MouseUp::x), required("y", &MouseUp::y));
  }
  friend bool operator==(const MouseUp&, const MouseUp&) = default;
};

// Scroll distance in points: positive dy toward the end of the content,
// positive dx toward the right.
struct Wheel {
  double dx = 0;
  double dy = 0;
  static constexpr auto json_shape() {
    using namespace shape;
    return record("Wheel", required("dx", &Wheel::dx), required("dy", &Wheel::dy));
  }
  friend bool operator==(const Wheel&, const Wheel&) = default;
};

// `code`: the physical key (KeyboardEvent code, "KeyA"); `key`: what it
// produces (KeyboardEvent key: one character, a key name, or empty).
struct KeyDown {
  std::string code;
  std::string key;
  static constexpr auto json_shape() {
    using namespace shape;
    return record("KeyDown", required("code", &KeyDown::code), required("key", &KeyDown::key));
  }
  friend bool operator==(const KeyDown&, const KeyDown&) = default;
};

struct KeyUp {
  std::string code;
  std::string key;
  static constexpr auto json_shape() {
    using namespace shape;
    return record("KeyUp", required("code", &KeyUp::code), required("key", &KeyUp::key));
  }
  friend bool operator==(const KeyUp&, const KeyUp&) = default;
};

// The whole state of the controller in slot `i`: button values 0..1 and axis
// values -1..1 in the standard mapping's order; `k` "ps" for a
// PlayStation-type controller. Empty `b` and `a`: the controller is gone.
struct Gamepad {
  std::uint8_t i = 0;
  std::vector<float> b;
  std::vector<float> a;
  std::optional<std::string> k;
  static constexpr auto json_shape() {
    using namespace shape;
    return record("Gamepad", required("i", &Gamepad::i), required("b", &Gamepad::b), required("a", &Gamepad::a),
                  optional("k", &Gamepad::k));
  }
  friend bool operator==(const Gamepad&, const Gamepad&) = default;
};

}  // namespace input

struct InputMessage
    : std::variant<input::Probe, input::MouseMove, input::MouseRelative, input::MouseDown, input::MouseUp,
                   input::Wheel, input::KeyDown, input::KeyUp, input::Gamepad> {
  using variant::variant;
  using Probe = input::Probe;
  using MouseMove = input::MouseMove;
  using MouseRelative = input::MouseRelative;
  using MouseDown = input::MouseDown;
  using MouseUp = input::MouseUp;
  using Wheel = input::Wheel;
  using KeyDown = input::KeyDown;
  using KeyUp = input::KeyUp;
  using Gamepad = input::Gamepad;

  static constexpr auto json_shape() {
    using namespace shape;
    return tagged<InputMessage>("InputMessage", "t", kind<Probe>("probe"), kind<MouseMove>("mm"),
                                kind<MouseRelative>("mr"), kind<MouseDown>("md"), kind<MouseUp>("mu"),
                                kind<Wheel>("mw"), kind<KeyDown>("kd"), kind<KeyUp>("ku"), kind<Gamepad>("gp"));
  }

  // Reads an in-memory JSON value (the tag must be one of the codes).
  static Result<InputMessage> from_json_value(const JsonValue& value);
  // Reads a buffered copy of a whole text (the tag may also be an index 0..8).
  static Result<InputMessage> from_buffered_text(std::string_view text);

  // Appends the compact text: `t` first, then the fields in declaration
  // order; controller values as the shortest text of their 32-bit value.
  void serialize(std::string& out) const;
  // The JSON-value form (members print in key order).
  void serialize(JsonValue& out) const;

  // The tag value ("probe", "mm", …).
  std::string_view tag() const;

  friend bool operator==(const InputMessage& a, const InputMessage& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

}  // namespace qs::protocol
