// The start options of one viewer session (`Options`) and the user's quality
// choices for it (`Preferences`). Both are plain values, copied freely: the
// entry point and the window build them, the session keeps its own copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/capabilities.h"
#include "viewer/app/viewer_settings.h"

namespace qs::viewer {

// The frame rate of preferences that name none.
inline constexpr std::uint32_t kNoFpsPreference = 4294967295u;

// The user's quality choices for one session.
struct Preferences {
  // The user's bandwidth limit in kbit/s; none for automatic.
  std::optional<std::uint32_t> bandwidth;
  // The picture height the user wants: automatic, the host's own, or a height.
  Resolution resolution;
  // The frame rate the user wants; kNoFpsPreference for none.
  std::uint32_t fps = kNoFpsPreference;
  // True unless the user's priority is picture quality.
  bool smoothness = true;
  // Mute the host's speakers during the session.
  bool mute_host = true;

  // The preferences the per-host settings amount to: "resolution" through
  // Viewer::resolution; "priority" "quality" turns smoothness off; "fps" a
  // number cut to a whole one within 0..4294967295 (else 0); "bandwidth" a
  // non-negative whole number of Mbit/s (else none); "muteHost" a boolean
  // (else true).
  static Preferences from_viewer(const Viewer& viewer);
  // A "bandwidth" value in Mbit/s as the limit in kbit/s: a non-negative
  // JSON integer times 1000, held at 4294967295 when that does not fit in
  // 32 bits; none for anything else.
  static std::optional<std::uint32_t> bandwidth_of(const JsonValue* value);

  friend bool operator==(const Preferences&, const Preferences&) = default;
};

// The session start options.
struct Options {
  // The viewer screen reported to the host in `hello`.
  std::optional<protocol::ViewerDisplay> display;
  // One local address to bind ICE to; none for every usable interface.
  std::optional<std::string> bind;
  Preferences preferences;
  // The viewer window reported in `hello`.
  std::optional<protocol::ViewerWindow> window;
  // The frame rate asked for at most.
  std::uint32_t max_fps = 120;
  // The video height of the automatic resolution.
  std::uint32_t auto_height = 2160;
  // The largest video height asked for.
  std::uint32_t max_height = 2160;
  // The bitrate ceiling in kbit/s.
  std::uint32_t max_bitrate_kbps = 100000;
  // H.265 can be decoded (it is registered and offered).
  bool hevc = false;
  // H.264 is to be used instead of the automatic codec choice.
  bool prefer_h264 = false;
  // True unless the host is known to be a Mac; stands for the host's support
  // for muting its sound when its stream configuration does not say.
  bool non_mac_host = true;

  friend bool operator==(const Options&, const Options&) = default;
};

}  // namespace qs::viewer
