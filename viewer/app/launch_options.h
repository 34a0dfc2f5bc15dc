// The session options the entry point builds once from the command line and
// hands unchanged to the probe, headless and window modes (the session
// module turns them into its own options; the window layer later adjusts
// them from the per-host settings and the screen).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/capabilities.h"

namespace qs::viewer {

struct LaunchOptions {
  std::optional<protocol::ViewerDisplay> display;  // --viewer-display
  std::optional<std::string> bind;                 // --bind
  // Preferences: no bandwidth cap, automatic resolution, no frame-rate
  // preference, smoothness on, host muting on.
  std::optional<std::uint32_t> bandwidth_cap_kbps;
  bool automatic_resolution = true;
  std::optional<std::uint32_t> preferred_fps;
  bool smoothness = true;
  bool mute_host = true;
  std::uint32_t max_fps = 120;
  std::uint32_t auto_height = 2160;
  std::uint32_t max_height = 2160;
  std::uint32_t max_bitrate_kbps = 100000;
  bool hevc = false;
  bool prefer_h264 = false;
  bool non_mac_host = true;

  friend bool operator==(const LaunchOptions&, const LaunchOptions&) = default;
};

}  // namespace qs::viewer
