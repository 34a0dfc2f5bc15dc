// One display of the host computer: where it lies on the host's desktop, how
// large it is, and whether it is the main display. The host sends its list
// in the control message `monitors`; the viewer names a display by its
// `index` when it asks for it (`monitor`), and passes the list to its web page.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "protocol/json/wire.h"

namespace qs::protocol {

// The display index that stands for every display as one picture: what a
// `monitor` request names to ask for all of them.
inline constexpr std::uint32_t kAllDisplays = 4294967295u;

struct MonitorInfo {
  std::uint32_t index = 0;  // the host's number for the display, from 0
  std::string name;         // for people: "Display 1", …
  std::uint32_t width = 0;  // pixels of the current mode
  std::uint32_t height = 0;
  // Top-left corner in points, in the host's desktop coordinates: origin at
  // the main display's top-left corner, y grows downward.
  std::int32_t x = 0;
  std::int32_t y = 0;
  double scale = 1.0;  // pixels per point; written by the whole-number rule
  bool primary = false;

  static constexpr auto json_shape() {
    using namespace shape;
    using M = MonitorInfo;
    return record("MonitorInfo", required("index", &M::index), required("name", &M::name),
                  required("width", &M::width), required("height", &M::height), defaulted("x", &M::x),
                  defaulted("y", &M::y), defaulted("scale", &M::scale, 1.0).whole_as_integer(),
                  defaulted("primary", &M::primary));
  }
  friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;

  // Writes one member of an object being written in compact form: a comma
  // unless it is the object's first member, the key, then the list as an
  // array of records with all eight members each.
  static void serialize(std::string& out, bool& first, std::string_view key, std::span<const MonitorInfo> list);
};

// Reads a list of displays from a whole text (an array of records; the first
// failing record fails the whole list).
Result<std::vector<MonitorInfo>> read_monitor_list(std::string_view text);
// Reads a list of displays from an in-memory JSON value.
Result<std::vector<MonitorInfo>> monitor_list_from_value(const JsonValue& value);

}  // namespace qs::protocol
