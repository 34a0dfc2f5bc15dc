/*
 * Reads the viewer's screen and window from loosely formed JSON and writes a screen back as text.
 * Both readers share one path: read_loose_numbers fills a slot for each key, then rounded_within
 * checks and rounds the sizes, and a failure in a required value makes the whole result absent
 * instead of raising an error.
 */
#include "protocol/capabilities.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "base/numbers.h"

namespace qs::protocol {

namespace {

// A loose record of numbers read by key from an object or by position from
// an array. False when the value is neither, a wanted member is not a
// number, or a wanted key repeats; absent members keep their slots' values.
template <std::size_t N>
bool read_loose_numbers(JsonView v, const std::array<std::string_view, N>& keys,
                        std::array<std::optional<double>, N>& slots, std::size_t min_elements) {
  if (v.kind() == JsonView::Kind::Object) {
    std::array<bool, N> seen{};
    bool bad = false;
    v.members([&](std::string_view key, JsonView member) {
      // Keys not in the list are ignored. A listed key with a non-numeric value spoils the whole
      // object, even when it is optional, instead of falling back to its default.
      for (std::size_t i = 0; i < N; ++i) {
        if (key != keys[i]) continue;
        if (seen[i]) bad = true;
        seen[i] = true;
        slots[i] = member.number();
        if (!slots[i]) bad = true;
      }
    });
    if (bad) return false;
    // The required keys are the first `min_elements` of `keys`, so the order of that list matters
    // for objects as well as arrays.
    for (std::size_t i = 0; i < min_elements; ++i)
      if (!seen[i]) return false;
    return true;
  }
  if (v.kind() == JsonView::Kind::Array) {
    std::size_t n = v.size();
    if (n < min_elements || n > N) return false;
    for (std::size_t i = 0; i < n; ++i) {
      slots[i] = v.element(i).number();
      if (!slots[i]) return false;
    }
    return true;
  }
  return false;
}

// A finite number within [lo, hi], rounded half away from zero.
std::optional<std::uint32_t> rounded_within(double x, double lo, double hi) {
  // NaN passes both comparisons, hence the separate finite test. The range applies before
  // rounding: with a lower bound of 1, 0.6 is refused although it would round to 1.
  if (!std::isfinite(x) || x < lo || x > hi) return std::nullopt;
  return round_checked<std::uint32_t>(x);
}

}  // namespace

std::optional<ViewerDisplay> lenient_display(JsonView value) {
  static constexpr std::array<std::string_view, 4> kKeys{"width", "height", "scale", "refresh"};
  // Width and height start empty but are required, so after a successful read all four slots hold
  // a number and can be dereferenced.
  std::array<std::optional<double>, 4> slots{std::nullopt, std::nullopt, 1.0, 0.0};
  if (!read_loose_numbers(value, kKeys, slots, 2)) return std::nullopt;
  auto width = rounded_within(*slots[0], 0, 65535);
  auto height = rounded_within(*slots[1], 0, 65535);
  if (!width || !height) return std::nullopt;
  ViewerDisplay d;
  d.width = *width;
  d.height = *height;
  d.scale = *slots[2];
  // A bad refresh rate does not cost the screen: 59.94 becomes 60, 70000 becomes 0.
  d.refresh = rounded_within(*slots[3], 0, 65535).value_or(0);
  return d;
}

std::optional<ViewerWindow> lenient_window(JsonView value) {
  static constexpr std::array<std::string_view, 2> kKeys{"width", "height"};
  std::array<std::optional<double>, 2> slots{};
  if (!read_loose_numbers(value, kKeys, slots, 2)) return std::nullopt;
  // The lower bound is 1 here, so a window of zero size is refused, while a screen of zero size is
  // accepted.
  auto width = rounded_within(*slots[0], 1, 65535);
  auto height = rounded_within(*slots[1], 1, 65535);
  if (!width || !height) return std::nullopt;
  return ViewerWindow{*width, *height};
}

std::string ViewerDisplay::debug_text() const {
  return fmt::format("ViewerDisplay {{ width: {}, height: {}, scale: {}, refresh: {} }}", width, height,
                     f64_text(scale), refresh);
}

void ViewerDisplay::serialize_member(std::string& out, bool& first, std::string_view key,
                                     const std::optional<ViewerDisplay>& display) {
  if (!first) out.push_back(',');
  // `first` is the caller's, shared by successive members, so it is cleared even when `null` is
  // written.
  first = false;
  write_string(out, key);
  out.push_back(':');
  if (display)
    write_compact(out, *display);
  else
    out.append("null");
}

}  // namespace qs::protocol
