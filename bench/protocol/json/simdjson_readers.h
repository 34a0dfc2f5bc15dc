// The reference for typed reading: simdjson On-Demand filling the same
// structs as our reader, as a careful user of it would write the code (tag
// found wherever it stands, then the members in any order; integer ranges
// checked; unknown members skipped). It checks less than ours: no duplicate
// members, no error texts or positions. Benchmark use only.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "tests/protocol/json/sample_types.h"

namespace simdjson_reference {

namespace od = simdjson::ondemand;
using namespace wiretest;

// Copies the string out, because the view `get_string` yields points into the parser's own buffer
// and lasts only until that parser's next document. `get` returns an error code, so a true
// condition means failure, and `out` is then left untouched.
template <class V>
bool get_text(V&& v, std::string& out) {
  std::string_view s;
  if (v.get_string().get(s)) return false;
  out.assign(s);
  return true;
}

// Reads at 64 bits first and narrows only after the range check, so a large number is refused
// instead of wrapping: with a 32-bit `Int`, 4294967295 passes and 4294967296 fails. `n` is
// compared only if the read succeeded, since it is unset otherwise.
template <class Int, class V>
bool get_uint(V&& v, Int& out) {
  std::uint64_t n;
  if (v.get_uint64().get(n) || n > std::numeric_limits<Int>::max()) return false;
  out = static_cast<Int>(n);
  return true;
}

// The signed counterpart of `get_uint`: -1440 is stored, while 2147483648 fits the 64-bit read but
// fails the upper bound.
template <class V>
bool get_int32(V&& v, std::int32_t& out) {
  std::int64_t n;
  if (v.get_int64().get(n) || n < INT32_MIN || n > INT32_MAX) return false;
  out = static_cast<std::int32_t>(n);
  return true;
}

// The tag's text, wherever it stands in `obj`; the object is rewound after.
inline bool find_tag(od::object& obj, std::string_view key, std::string_view& tag) {
  if (obj.find_field_unordered(key).get_string().get(tag)) return false;
  // The search leaves the object's cursor just past the tag. Without the rewind, a caller's loop
  // would start there and miss the members before it.
  return !obj.reset().error();
}

// Fills `out` in place as members arrive, so after a false return it may be partly written. An
// absent member leaves its field as it was.
inline bool read(od::object obj, IceCandidateInit& out) {
  for (auto field : obj) {
    std::string_view key;
    // Unescaping lets a key written with JSON escapes still match the plain names compared below.
    if (field.unescaped_key().get(key)) return false;
    od::value v = field.value();
    if (key == "candidate") {
      if (!get_text(v, out.candidate)) return false;
    } else if (key == "sdpMid") {
      // The null test must come before `emplace`, which would engage the optional. A null
      // therefore ends up the same as an absent member.
      if (v.is_null()) continue;
      if (!get_text(v, out.sdp_mid.emplace())) return false;
    } else if (key == "sdpMLineIndex") {
      if (v.is_null()) continue;
      if (!get_uint(v, out.sdp_m_line_index.emplace())) return false;
    } else if (key == "usernameFragment") {
      if (v.is_null()) continue;
      if (!get_text(v, out.username_fragment.emplace())) return false;
    }
  }
  return true;
}

// A signalling message of kind "ice".
inline bool read_signal(od::document& doc, SignalMessage& out) {
  od::object obj;
  std::string_view tag;
  // The order matters: the object must be open before the tag search, and `tag` is set only when
  // that search succeeds.
  if (doc.get_object().get(obj) || !find_tag(obj, "type", tag) || tag != "ice") return false;
  Ice ice;
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    od::value v = field.value();
    if (key == "from") {
      if (!get_text(v, ice.from)) return false;
    } else if (key == "sessionId") {
      if (!get_text(v, ice.session_id)) return false;
    } else if (key == "candidate") {
      od::object c;
      if (v.get_object().get(c) || !read(c, ice.candidate)) return false;
    }
  }
  // `out` is assigned only after every member has been read, so a failure midway leaves the
  // caller's message unchanged.
  out = std::move(ice);
  return true;
}

inline bool read(od::object obj, Motion& out) {
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    od::value v = field.value();
    if (key == "epoch") {
      if (v.get_uint64().get(out.epoch)) return false;
    } else if (key == "seq") {
      if (v.get_uint64().get(out.seq)) return false;
    } else if (key == "mode") {
      std::string_view m;
      if (v.get_string().get(m)) return false;
      if (m == "absolute") {
        out.mode = PointerMode::Absolute;
      } else if (m == "relative") {
        out.mode = PointerMode::Relative;
      } else {
        // An unknown mode fails the whole read, whereas an unknown member name is merely skipped.
        return false;
      }
    } else if (key == "x") {
      if (v.get_double().get(out.x)) return false;
    } else if (key == "y") {
      if (v.get_double().get(out.y)) return false;
    }
  }
  return true;
}

// A mouse press (the input message of kind "md").
inline bool read(od::object obj, InputMessage& out) {
  std::string_view tag;
  if (!find_tag(obj, "t", tag) || tag != "md") return false;
  MouseDown m;
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    od::value v = field.value();
    if (key == "b") {
      if (!get_uint(v, m.b)) return false;
    } else if (key == "x") {
      if (v.get_double().get(m.x)) return false;
    } else if (key == "y") {
      if (v.get_double().get(m.y)) return false;
    }
  }
  out = m;
  return true;
}

// An input edge (a packet of kind "input-edge", its tag last).
inline bool read_input(od::document& doc, Incoming& out) {
  // With the tag last, `find_tag` passes over `epoch`, `event` and `motion` before the rewind, and
  // the loop then visits them again.
  od::object obj;
  std::string_view tag;
  if (doc.get_object().get(obj) || !find_tag(obj, "t", tag) || tag != "input-edge") return false;
  Edge edge;
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    od::value v = field.value();
    if (key == "epoch") {
      if (v.get_uint64().get(edge.epoch)) return false;
    } else if (key == "motion") {
      od::object m;
      // `emplace` engages the optional and returns the new value, whose type selects the `Motion`
      // overload of `read`.
      if (v.get_object().get(m) || !read(m, edge.motion.emplace())) return false;
    } else if (key == "event") {
      od::object e;
      if (v.get_object().get(e) || !read(e, edge.event.emplace())) return false;
    }
  }
  out = Packet(std::move(edge));
  return true;
}

// Each branch records its outcome in `ok`, tested once at the end. It starts true so that an
// unknown member passes.
inline bool read(od::object obj, MonitorInfo& out) {
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    od::value v = field.value();
    bool ok = true;
    if (key == "index") {
      ok = get_uint(v, out.index);
    } else if (key == "name") {
      ok = get_text(v, out.name);
    } else if (key == "width") {
      ok = get_uint(v, out.width);
    } else if (key == "height") {
      ok = get_uint(v, out.height);
    } else if (key == "x") {
      ok = get_int32(v, out.x);
    } else if (key == "y") {
      ok = get_int32(v, out.y);
    } else if (key == "scale") {
      // Negated because `get` returns an error code, where zero means success.
      ok = !v.get_double().get(out.scale);
    } else if (key == "primary") {
      ok = !v.get_bool().get(out.primary);
    }
    if (!ok) return false;
  }
  return true;
}

// A control message of kind "monitors".
inline bool read_control(od::document& doc, ControlMessage& out) {
  od::object obj;
  std::string_view tag;
  if (doc.get_object().get(obj) || !find_tag(obj, "type", tag) || tag != "monitors") return false;
  Monitors monitors;
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    // Passes over the tag and unknown members; advancing the loop skips their unread values.
    if (key != "list") continue;
    od::array list;
    if (field.value().get_array().get(list)) return false;
    for (auto element : list) {
      od::object m;
      // Each element is appended first and filled in place. If one fails, the partial list is
      // dropped with the local `monitors`. An empty array succeeds with no entries.
      if (element.get_object().get(m) || !read(m, monitors.list.emplace_back())) return false;
    }
  }
  out = std::move(monitors);
  return true;
}

}  // namespace simdjson_reference
