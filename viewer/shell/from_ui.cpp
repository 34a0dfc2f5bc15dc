/*
 * Turns the page's text into typed messages and refuses values that the JSON shapes alone would
 * let through. parse limits the length, reads the message and then runs an action through Check.
 * Clipboard payloads and the raw value of an input action leave parse without their contents
 * checked, so their users must go through ClipboardPayload::content and page_input. Layout numbers
 * are likewise judged only when CssRect::scaled turns them into clipped pixels. Every refusal is
 * an empty optional.
 */
#include "viewer/shell/from_ui.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/encoding.h"

namespace qs::viewer::bridge {

namespace {

constexpr double kMaxDelta = 10000;
constexpr std::size_t kMaxRegions = 32;
constexpr std::uint64_t kMaxPayloadText = 4194304;
constexpr std::uint64_t kMaxPayloadPng = 67108864;
constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

bool finite(double v) { return std::isfinite(v); }
// The bound is inclusive in both directions: -10000 passes, 10000.5 does not.
bool delta(double v) { return finite(v) && std::fabs(v) <= kMaxDelta; }

// Only ASCII letters and digits, 1 to 24 of them: "KeyA" passes, "Key-A" does not. The ranges are
// spelled out, so the locale has no influence.
bool key_code(std::string_view code) {
  if (code.empty() || code.size() > 24) return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// Lower-case hexadecimal in the 8-4-4-4-12 layout, nothing else.
bool canonical_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Hyphens follow 8, 4, 4 and 4 digits, which gives indexes 8, 13, 18 and 23; indexes 24 to 35
    // hold the last 12 digits.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// `update` takes no keys besides its name: the text is read once more as a
// plain value and its action object must have exactly one member.
bool bare_update(std::string_view text) {
  auto value = protocol::parse_value(text);
  if (!value || !value->is_object()) return false;
  auto it = value->find("action");
  // The typed read drops unknown keys, so extras show only here. The one member left is the "name"
  // tag, because parse has already read the action as Update.
  return it != value->end() && it->is_object() && it->size() == 1;
}

// Visitor over the read action. It keeps the whole message text because bare_update looks for
// "action" from the root.
struct Check {
  std::string_view text;
  bool operator()(const action::Zoom& a) const { return finite(a.factor) && a.factor > 0 && finite(a.x) && finite(a.y); }
  bool operator()(const action::SetZoom& a) const { return finite(a.zoom); }
  bool operator()(const action::Pan& a) const { return delta(a.dx) && delta(a.dy); }
  bool operator()(const action::Keys& a) const {
    // One to six codes; the same code may appear twice.
    return !a.codes.empty() && a.codes.size() <= 6 && std::all_of(a.codes.begin(), a.codes.end(), key_code);
  }
  bool operator()(const action::Update&) const { return bare_update(text); }
  bool operator()(const action::Pointer& a) const {
    if (!finite(a.x) || !finite(a.y)) return false;
    // A move ignores its button, so the default of -1 is fine there. A press or release that
    // leaves the button out is refused by that same -1.
    return a.kind == PointerKind::Move || (a.button >= 0 && a.button <= 4);
  }
  bool operator()(const action::Wheel& a) const { return finite(a.x) && finite(a.y) && delta(a.dx) && delta(a.dy); }
  bool operator()(const action::Connect& a) const { return canonical_uuid(a.device); }
  // Catches the actions without an overload above. A new action with numbers or text to limit
  // needs its own overload, or it passes here unchecked.
  template <class Other>
  bool operator()(const Other&) const {
    return true;
  }
};

bool position(double x, double y) {
  if (!finite(x) || !finite(y)) return false;
  // Only the exact pair is special: -1 with 0.5 falls through to the range test and is refused.
  if (x == -1 && y == -1) return true;
  return x >= 0 && x <= 1 && y >= 0 && y <= 1;
}

// Has no catch-all, unlike Check, so a new kind of input message does not compile until it is
// decided here.
struct InputCheck {
  bool operator()(const protocol::input::MouseMove& m) const { return position(m.x, m.y); }
  bool operator()(const protocol::input::MouseDown& m) const { return position(m.x, m.y) && m.b <= 4; }
  bool operator()(const protocol::input::MouseUp& m) const { return position(m.x, m.y) && m.b <= 4; }
  bool operator()(const protocol::input::MouseRelative& m) const { return delta(m.dx) && delta(m.dy); }
  bool operator()(const protocol::input::Wheel& m) const { return delta(m.dx) && delta(m.dy); }
  bool operator()(const protocol::input::KeyDown& m) const { return m.code.size() <= 50 && m.key.size() <= 128; }
  bool operator()(const protocol::input::KeyUp& m) const { return m.code.size() <= 50 && m.key.size() <= 128; }
  bool operator()(const protocol::input::Probe&) const { return false; }
  bool operator()(const protocol::input::Gamepad&) const { return false; }
};

}  // namespace

std::string_view Action::name() const {
  // The variant's index picks the tag, so json_shape must list its kinds in the same order as the
  // variant's alternatives.
  constexpr auto shape = protocol::shape_of<Action>();
  return shape.tags[index()];
}

std::optional<FromUi> parse(std::string_view text) {
  // Comes before the read, so an oversized text costs no parsing.
  if (text.size() > kMaxMessageBytes) return std::nullopt;
  auto read = protocol::read_text<FromUi>(text);
  if (!read) return std::nullopt;
  if (const auto* a = std::get_if<from_ui::ActionMsg>(&*read)) {
    if (!std::visit(Check{text}, static_cast<const Action::variant&>(a->action))) return std::nullopt;
  }
  return std::move(*read);
}

std::optional<Content> ClipboardPayload::content(ClipboardPayload payload) {
  if (auto* t = std::get_if<payload::Text>(&payload)) {
    // Counts bytes, not characters.
    if (t->text.size() > kMaxPayloadText) return std::nullopt;
    return Content::text(t->text);
  }
  auto& png = std::get<payload::Png>(payload);
  auto bytes = base64_decode(png.base64);
  if (!bytes) return std::nullopt;
  // The lower bound must be tested before the comparison below, which reads eight bytes from the
  // start.
  if (bytes->size() < kPngSignature.size() || bytes->size() > kMaxPayloadPng) return std::nullopt;
  if (!std::equal(kPngSignature.begin(), kPngSignature.end(), bytes->begin())) return std::nullopt;
  return Content::image(std::move(*bytes));
}

std::optional<protocol::InputMessage> page_input(const JsonValue& value) {
  auto message = protocol::InputMessage::from_json_value(value);
  if (!message) return std::nullopt;
  // from_json_value settles the message's form; InputCheck then limits its values.
  if (!std::visit(InputCheck{}, static_cast<const protocol::InputMessage::variant&>(*message))) return std::nullopt;
  return std::move(*message);
}

std::optional<PixelRect> CssRect::scaled(double s, double w, double h) const {
  if (!(finite(s) && s > 0) || !finite(x) || !finite(y) || !finite(width) || !finite(height)) return std::nullopt;
  // With s 1.5, x 10.3, width 20.2 and w 40, the left edge 15.45 becomes 15 and the right edge
  // 45.75 becomes 46, then 40 after clipping: a width of 25.
  const double left = std::max(std::floor(x * s), 0.0);
  const double right = std::min(std::ceil((x + width) * s), w);
  const double top = std::max(std::floor(y * s), 0.0);
  const double bottom = std::min(std::ceil((y + height) * s), h);
  // Clipping can cross the edges: a rectangle starting at 50 in a picture 40 wide has left 50 and
  // right 40, so it is dropped.
  if (!(right > left) || !(bottom > top)) return std::nullopt;
  return PixelRect{left, top, right - left, bottom - top};
}

std::vector<PixelRect> Layout::presence(double s, double width, double height) const {
  std::vector<PixelRect> out;
  // The limit counts reported regions, not kept ones: if 5 of the first 32 are dropped, 27 come
  // out and the 33rd is still not looked at.
  const std::size_t n = std::min(regions.size(), kMaxRegions);
  for (std::size_t i = 0; i < n; ++i)
    if (auto r = regions[i].scaled(s, width, height)) out.push_back(*r);
  return out;
}

}  // namespace qs::viewer::bridge
