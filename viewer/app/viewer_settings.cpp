/*
 * Turns any JSON value into a complete, normalised set of viewer settings and reads typed values
 * back out of it. Viewer::parse first derives entries from the old toolbar keys, then a Settler
 * looks up each known key and writes the accepted or default value into a new map, and last a
 * limited number of unknown scalars is copied over. set runs the whole parse again, so its result
 * obeys the same rules. The accessors still cope with missing keys, because a default-constructed
 * Viewer is empty. Known numeric settings are stored in one fixed number kind, which matters
 * because same_json tells 60 from 60.0.
 */
#include "viewer/app/viewer_settings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/numbers.h"

namespace qs::viewer {
namespace {

using Map = Viewer::Map;
using Type = JsonValue::value_t;

// Limits on what unknown keys may cost: parse stops after 32 of them, and keeps_extra refuses
// longer names and texts. Sizes are in bytes, so a non-ASCII character uses more than one.
constexpr std::size_t kMaxExtraKeys = 32;
constexpr std::size_t kMaxExtraKeyBytes = 40;
constexpr std::size_t kMaxExtraTextBytes = 100;
constexpr double kMaxMonitor = 9007199254740991.0;  // 2^53 - 1

// Read by migrated_legacy and refused by keeps_extra, so these keys are gone once a set has been
// parsed.
constexpr std::array<std::string_view, 3> kLegacyKeys = {"toolbarEdge", "toolbarOffset", "toolbarBehavior"};

const JsonValue* lookup(const Map& m, std::string_view key) {
  const auto it = m.find(key);  // the map's comparator takes a view
  return it == m.end() ? nullptr : &it->second;
}

bool is_text(const JsonValue* v, std::string_view text) {
  return v && v->is_string() && v->get_ref<const std::string&>() == text;
}

// The unsigned kind is tested first, since a value above the signed 64-bit maximum would come out
// of the signed read as negative.
bool is_non_negative_integer(const JsonValue& v) {
  if (v.is_number_unsigned()) return true;
  return v.is_number_integer() && v.get<std::int64_t>() >= 0;
}

std::uint64_t integer_value(const JsonValue& v) {
  return v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
}

constexpr std::array<std::string_view, 2> kPriority = {"smoothness", "quality"};
constexpr std::array<std::string_view, 2> kDockEdge = {"top", "bottom"};
constexpr std::array<std::string_view, 3> kDockBehavior = {"slide", "visible", "hidden"};
constexpr std::array<std::string_view, 5> kAccent = {"brand", "ember", "aurora", "jade", "mono"};
constexpr std::array<std::string_view, 3> kScaling = {"fit", "fill", "native"};
constexpr std::array<std::string_view, 3> kMouseMode = {"auto", "absolute", "relative"};
constexpr std::array<std::string_view, 2> kTouchControl = {"trackpad", "direct"};
constexpr std::array<std::string_view, 2> kReceiveFiles = {"ask", "auto"};
constexpr std::array<std::string_view, 2> kOverlayStyle = {"compact", "detailed"};
constexpr std::array<std::string_view, 2> kCodec = {"auto", "h264"};
constexpr std::array<std::string_view, 2> kMotion = {"even", "instant"};
constexpr std::array<std::string_view, 2> kVideoPath = {"standard", "channel"};

constexpr std::array<std::uint32_t, 7> kBandwidths = {5, 10, 20, 30, 50, 80, 100};
constexpr std::array<std::uint32_t, 6> kHeights = {360, 480, 720, 1080, 1440, 2160};
constexpr std::array<std::uint32_t, 3> kRates = {30, 60, 120};
// Compared exactly with ==, which works because each of these has an exact binary form.
constexpr std::array<double, 6> kMouseSpeeds = {0.5, 0.75, 1.0, 1.5, 2.0, 3.0};

template <class T, std::size_t N>
bool contains(const std::array<T, N>& list, T v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Older settings named the dock "toolbar": the values they stand for, as
// entries that come before the input's own (the input is left as it is).
Map migrated_legacy(const Map& in) {
  // Entries are added only where the input lacks the new key, so a set that already has dock keys
  // keeps them. Values copied from old keys are not checked here; the Settler validates them like
  // any input.
  Map m;
  const JsonValue* edge_value = lookup(in, "toolbarEdge");
  const std::optional<std::string> edge =
      edge_value && edge_value->is_string() ? std::optional(edge_value->get<std::string>()) : std::nullopt;
  const auto has = [&](std::string_view key) { return lookup(in, key) != nullptr; };
  // The dock knows only top and bottom, so an old left or right edge becomes top, and the offset
  // below keeps the side: left gives 0.0 and right 1.0.
  if (!has("dockEdge")) m["dockEdge"] = edge == "bottom" ? "bottom" : "top";
  if (!has("dockOffset")) {
    if (edge == "left") {
      m["dockOffset"] = 0.0;
    } else if (edge == "right") {
      m["dockOffset"] = 1.0;
    } else if (const JsonValue* offset = lookup(in, "toolbarOffset")) {
      m["dockOffset"] = *offset;
    }
  }
  if (!has("dockBehavior")) {
    if (const JsonValue* behavior = lookup(in, "toolbarBehavior")) m["dockBehavior"] = *behavior;
  }
  // An old bottom toolbar moves the overlay to the top, as overlay_from reads 0 as top; without
  // this the default of 1.0 would put the overlay at the bottom as well.
  if (!has("overlayY") && edge == "bottom") m["overlayY"] = 0u;
  return m;
}

// Builds the settled map one key at a time, each setting method writing its key whether or not the
// input was usable. It holds references to both maps, which must outlive it.
class Settler {
 public:
  Settler(const Map& in, const Map& migrated) : in_(in), migrated_(migrated) {}

  void choice(std::string_view key, std::span<const std::string_view> allowed, std::string_view fallback) {
    put(key, settings::one_of(get(key), allowed, fallback));
  }
  void flag(std::string_view key, bool fallback) {
    const JsonValue* v = get(key);
    put(key, v && v->is_boolean() ? v->get<bool>() : fallback);
  }
  // A fraction in [0, 1]: out-of-range numbers are clamped.
  void unit(std::string_view key, double fallback) {
    const JsonValue* v = get(key);
    double x = fallback;
    if (v && v->is_number()) {
      const double d = v->get<double>();
      // Infinity and NaN take the fallback instead of being clamped; 1.7 becomes 1.0 and -3
      // becomes 0.0.
      if (std::isfinite(d)) x = std::clamp(d, 0.0, 1.0);
    }
    put(key, x);
  }
  void bandwidth() {
    const JsonValue* v = get("bandwidth");
    const auto n = settings::whole(v);
    // whole also accepts digit texts, so the is_number test makes the text "20" fall back to auto,
    // while the numbers 20 and 20.0 are both stored as unsigned 20.
    if (n && v->is_number() && contains(kBandwidths, *n)) {
      put("bandwidth", std::uint64_t{*n});
    } else {
      put("bandwidth", "auto");
    }
  }
  void resolution() {
    const JsonValue* v = get("resolution");
    if (is_text(v, "native")) return put("resolution", "native");
    // Unlike bandwidth and fps, a text is accepted here: "1080" and "+1080" are stored as the
    // number 1080.
    const auto n = settings::whole(v);
    if (n && contains(kHeights, *n)) return put("resolution", std::uint64_t{*n});
    put("resolution", "auto");
  }
  void fps() {
    const JsonValue* v = get("fps");
    const auto n = settings::whole(v);
    put("fps", std::uint64_t{n && v->is_number() && contains(kRates, *n) ? *n : 120u});
  }
  void monitor() {
    const JsonValue* v = get("monitor");
    if (is_text(v, "all")) return put("monitor", "all");
    if (v && v->is_number()) {
      const double x = v->get<double>();
      // Both comparisons are false for NaN, and the upper bound stays where a double holds whole
      // numbers exactly. 2.0 is stored as 2, while 1.5 and -1 end up as null.
      if (x >= 0 && x <= kMaxMonitor) {
        if (const auto n = whole_checked<std::uint64_t>(x)) return put("monitor", *n);
      }
    }
    put("monitor", nullptr);
  }
  void mouse_speed() {
    const JsonValue* v = get("mouseSpeed");
    double speed = 1.0;
    if (v && v->is_number() && contains(kMouseSpeeds, v->get<double>())) speed = v->get<double>();
    put("mouseSpeed", speed);
  }

  Map take() && { return std::move(r_); }
  Map& result() { return r_; }

 private:
  const JsonValue* get(std::string_view key) const {
    // The migrated map goes first, but it holds a key only when the input does not, so the two
    // never compete.
    const JsonValue* v = lookup(migrated_, key);
    return v ? v : lookup(in_, key);
  }
  void put(std::string_view key, JsonValue v) { r_[std::string(key)] = std::move(v); }

  const Map& in_;
  const Map& migrated_;
  Map r_;
};

bool keeps_extra(const std::string& key, const JsonValue& v) {
  if (key.size() > kMaxExtraKeyBytes) return false;
  if (std::find(kLegacyKeys.begin(), kLegacyKeys.end(), key) != kLegacyKeys.end()) return false;
  if (v.is_null() || v.is_boolean() || v.is_number()) return true;
  return v.is_string() && v.get_ref<const std::string&>().size() <= kMaxExtraTextBytes;
}

}  // namespace

std::string_view overlay_name(OverlayPosition p) {
  switch (p) {
    case OverlayPosition::TopLeft: return "topLeft";
    case OverlayPosition::TopRight: return "topRight";
    case OverlayPosition::BottomLeft: return "bottomLeft";
    case OverlayPosition::BottomRight: return "bottomRight";
  }
  return "topLeft";
}

std::string_view overlay_debug_text(OverlayPosition p) {
  switch (p) {
    case OverlayPosition::TopLeft: return "TopLeft";
    case OverlayPosition::TopRight: return "TopRight";
    case OverlayPosition::BottomLeft: return "BottomLeft";
    case OverlayPosition::BottomRight: return "BottomRight";
  }
  return "TopLeft";
}

OverlayPosition overlay_from(double x, double y) {
  // The sum matches the enum values: the default 0.0 and 1.0 give 0 + 2, BottomLeft, and exactly
  // 0.5 counts as right or bottom. NaN fails both tests and gives TopLeft.
  const int corner = (x >= 0.5 ? 1 : 0) + (y >= 0.5 ? 2 : 0);
  return static_cast<OverlayPosition>(corner);
}

Viewer Viewer::parse(const JsonValue& input) {
  static const Map kNothing;
  const Map& in = input.is_object() ? input.get_ref<const Map&>() : kNothing;
  const Map migrated = migrated_legacy(in);

  Settler s(in, migrated);
  s.bandwidth();
  s.choice("priority", kPriority, "smoothness");
  s.resolution();
  s.fps();
  s.flag("autoFullscreen", false);
  s.flag("immersive", false);
  s.choice("dockEdge", kDockEdge, "top");
  s.unit("dockOffset", 0.5);
  s.choice("dockBehavior", kDockBehavior, "slide");
  s.choice("accent", kAccent, "brand");
  s.flag("matchScreen", false);
  s.flag("matchWindow", false);
  s.choice("scaling", kScaling, "fit");
  s.monitor();
  s.choice("mouseMode", kMouseMode, "auto");
  s.mouse_speed();
  s.flag("remoteCursor", true);
  s.flag("swapCtrlCmd", false);
  s.choice("touchControl", kTouchControl, "trackpad");
  s.flag("clipboardSync", true);
  s.choice("receiveFiles", kReceiveFiles, "ask");
  s.unit("volume", 1.0);
  s.flag("muted", false);
  s.flag("statsOverlay", false);
  s.unit("overlayX", 0.0);
  s.unit("overlayY", 1.0);
  s.choice("overlayStyle", kOverlayStyle, "detailed");
  s.choice("codec", kCodec, "auto");
  s.choice("motion", kMotion, "even");
  s.choice("videoPath", kVideoPath, "standard");
  s.flag("captureMouse", false);
  s.flag("zoomAllDisplays", false);
  s.flag("muteHost", true);
  s.flag("altCmd", false);

  // Unknown scalar keys, a bounded number of them, in key order (the
  // migrated entries are all known keys).
  Map& r = s.result();
  std::size_t extra = 0;
  for (const auto& [key, value] : in) {
    if (extra == kMaxExtraKeys) break;
    if (r.count(key) != 0 || !keeps_extra(key, value)) continue;
    r.emplace(key, value);
    ++extra;
  }
  return Viewer(std::move(s).take());
}

void Viewer::set(std::string_view key, JsonValue value) {
  // Goes through a full parse of the copy, so on an empty Viewer one call fills in every known
  // key. With 32 unknown keys already held, a new one either displaces the last in key order or is
  // itself dropped.
  JsonValue copy(map_);
  copy[std::string(key)] = std::move(value);
  *this = parse(copy);
}

std::vector<std::string> Viewer::changed(const Viewer& other) const {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map_) {
    const JsonValue* theirs = lookup(other.map_, key);
    if (!theirs || !same_json(value, *theirs)) keys.push_back(key);
  }
  for (const auto& [key, value] : other.map_) {
    if (map_.count(key) == 0) keys.push_back(key);
  }
  return keys;
}

JsonValue Viewer::to_value() const { return JsonValue(map_); }

const JsonValue* Viewer::find(std::string_view key) const { return lookup(map_, key); }

Resolution Viewer::resolution() const {
  const JsonValue* v = find("resolution");
  if (is_text(v, "native")) return {Resolution::Kind::Native, 0};
  if (v && is_non_negative_integer(*v)) {
    return {Resolution::Kind::Height, static_cast<std::uint32_t>(integer_value(*v) & 0xffffffffu)};
  }
  return {};
}

std::uint32_t Viewer::fps() const { return settings::frame_rate_limit(find("fps")); }

std::optional<MonitorChoice> Viewer::monitor() const {
  const JsonValue* v = find("monitor");
  if (is_text(v, "all")) return MonitorChoice{MonitorChoice::Kind::All, 0};
  // An index of 4294967296 survives parse but does not fit 32 bits, so it reads as no choice, like
  // null.
  if (v && is_non_negative_integer(*v)) {
    if (const auto n = narrow<std::uint32_t>(integer_value(*v))) return MonitorChoice{MonitorChoice::Kind::Index, *n};
  }
  return std::nullopt;
}

OverlayPosition Viewer::overlay_corner() const {
  // A missing coordinate counts as 0.0, so an empty Viewer gives TopLeft while a parsed default
  // gives BottomLeft.
  const auto coordinate = [&](std::string_view key) {
    const JsonValue* v = find(key);
    return v && v->is_number() ? v->get<double>() : 0.0;
  };
  return overlay_from(coordinate("overlayX"), coordinate("overlayY"));
}

bool operator==(const Viewer& a, const Viewer& b) {
  // Sizes are checked first because the std::equal below is given no end for the second map and
  // would run past it.
  if (a.map_.size() != b.map_.size()) return false;
  return std::equal(a.map_.begin(), a.map_.end(), b.map_.begin(), [](const auto& x, const auto& y) {
    return x.first == y.first && same_json(x.second, y.second);
  });
}

bool same_json(const JsonValue& a, const JsonValue& b) {
  // A type mismatch ends the comparison before ==, since nlohmann's own == would call 1 and 1.0
  // equal.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::array: {
      const auto& x = a.get_ref<const JsonValue::array_t&>();
      const auto& y = b.get_ref<const JsonValue::array_t&>();
      return std::equal(x.begin(), x.end(), y.begin(), y.end(), same_json);
    }
    case Type::object: {
      const auto& x = a.get_ref<const Map&>();
      const auto& y = b.get_ref<const Map&>();
      return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                        [](const auto& p, const auto& q) { return p.first == q.first && same_json(p.second, q.second); });
    }
    default:
      // Same type: nlohmann's comparison is exact within one number kind.
      return a == b;
  }
}

namespace settings {

std::optional<std::uint32_t> whole(const JsonValue* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return narrow<std::uint32_t>(value->get<std::uint64_t>());
  if (value->is_number_integer()) return narrow<std::uint32_t>(value->get<std::int64_t>());
  if (value->is_number_float()) return whole_checked<std::uint32_t>(value->get<double>());
  if (!value->is_string()) return std::nullopt;
  std::string_view text = value->get_ref<const std::string&>();
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Each step is overflow-checked in 64 bits, so a long run of digits gives none instead of
  // wrapping; narrow then applies the 32-bit limit. "+60" gives 60, while "6 0" gives none.
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto times_ten = checked_mul<std::uint64_t>(n, 10);
    if (!times_ten) return std::nullopt;
    const auto next = checked_add<std::uint64_t>(*times_ten, static_cast<std::uint64_t>(c - '0'));
    if (!next) return std::nullopt;
    n = *next;
  }
  return narrow<std::uint32_t>(n);
}

JsonValue one_of(const JsonValue* value, std::span<const std::string_view> allowed, std::string_view fallback) {
  if (value && value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    if (std::find(allowed.begin(), allowed.end(), text) != allowed.end()) return text;
  }
  return std::string(fallback);
}

std::uint32_t frame_rate_limit(const JsonValue* v) {
  if (!v || !v->is_number()) return 0;
  const double x = v->get<double>();
  if (!(x > 0)) return 0;  // NaN too
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  // The bound is tested before converting, so the checked conversion sees only whole numbers in
  // range and its result can be dereferenced. 59.94 gives 59, 0.5 gives 0 and infinity gives the
  // maximum.
  return x >= kMax ? std::numeric_limits<std::uint32_t>::max() : *whole_checked<std::uint32_t>(std::trunc(x));
}

}  // namespace settings
}  // namespace qs::viewer
