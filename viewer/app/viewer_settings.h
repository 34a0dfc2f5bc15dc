// The viewer settings of one host: a map from setting key to JSON value,
// because the same object is stored per host in client.json, sent to the
// session page and received back from it. Every object that enters the
// viewer goes through Viewer::parse, which never fails: each of the 34
// known keys ends up with an allowed value (its default when missing or
// invalid), settings saved under the older toolbar names are carried over,
// and up to 32 unknown scalar keys are kept as they are, so that settings of
// a newer page survive being stored and read back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json/write.h"

namespace qs::viewer {

using protocol::JsonValue;

// The corner of the statistics overlay: bit 0 the right-hand side, bit 1
// the bottom.
enum class OverlayPosition : std::uint8_t { TopLeft = 0, TopRight = 1, BottomLeft = 2, BottomRight = 3 };

// "topLeft", "topRight", "bottomLeft", "bottomRight".
std::string_view overlay_name(OverlayPosition p);
// "TopLeft", ... (logs and test output).
std::string_view overlay_debug_text(OverlayPosition p);
// The corner with (1 if x >= 0.5) plus (2 if y >= 0.5).
OverlayPosition overlay_from(double x, double y);

// The picture height asked of the host.
struct Resolution {
  enum class Kind : std::uint8_t { Auto, Native, Height };
  Kind kind = Kind::Auto;
  std::uint32_t height = 0;  // Height only
  bool operator==(const Resolution&) const = default;
};

// The saved display choice.
struct MonitorChoice {
  enum class Kind : std::uint8_t { Index, All };
  Kind kind = Kind::Index;
  std::uint32_t index = 0;  // Index only
  bool operator==(const MonitorChoice&) const = default;
};

class Viewer {
 public:
  using Map = JsonValue::object_t;

  // An empty set (no keys at all); parse gives the complete one.
  Viewer() = default;

  // The settings any JSON value amounts to; a value that is not an object
  // counts as an empty object.
  static Viewer parse(const JsonValue& input);

  // Replaces the settings with parse of a copy that has `key` set to `value`:
  // an invalid value of a known key resets it, an unknown key is kept only
  // under the extra-key rules.
  void set(std::string_view key, JsonValue value);

  // Every key of this set, in key order, that `other` lacks or holds with a
  // different value (numbers of different kinds differ: 1 is not 1.0); then
  // every key of `other`, in key order, that this set lacks.
  std::vector<std::string> changed(const Viewer& other) const;

  // A JSON object holding a copy of every entry.
  JsonValue to_value() const;

  Resolution resolution() const;
  // The frame-rate limit; 0 when absent or not a number.
  std::uint32_t fps() const;
  std::optional<MonitorChoice> monitor() const;
  OverlayPosition overlay_corner() const;

  // The value under `key`, or nullptr.
  const JsonValue* find(std::string_view key) const;
  const Map& entries() const { return map_; }
  bool empty() const { return map_.empty(); }

  // The same keys with the same values of the same kinds.
  friend bool operator==(const Viewer& a, const Viewer& b);

 private:
  explicit Viewer(Map map) : map_(std::move(map)) {}
  Map map_;
};

// Whether two JSON values are the same: the same type and contents, numbers
// only when of the same kind (unsigned, signed or floating) and equal.
bool same_json(const JsonValue& a, const JsonValue& b);

namespace settings {

// A JSON number that is a non-negative whole number (an integer, or a float
// without a fractional part), or a text of an optional "+" and one or more
// decimal digits, whose value is below 2^32; none for anything else.
std::optional<std::uint32_t> whole(const JsonValue* value);

// A frame-rate limit as `Viewer::fps` reads one: any JSON number, held
// within 0..4294967295 and cut to a whole number; 0 for anything else.
std::uint32_t frame_rate_limit(const JsonValue* value);

// The value itself when it is a text equal (byte for byte) to one of
// `allowed`, else `fallback`.
JsonValue one_of(const JsonValue* value, std::span<const std::string_view> allowed, std::string_view fallback);

}  // namespace settings
}  // namespace qs::viewer
