/*
 * Records which video renderer is in use, 1 for kind 0 and 2 for other kinds, and logs and
 * announces it only when it changes.
 */
#include "viewer/macos/video_renderer.h"

#include <cstdint>

#include "base/log.h"
#include "viewer/shell/policy.h"
#include "viewer/macos/log_target.h"

namespace qs::viewer::macos {

void qs_rs_video_renderer(int kind) {
  const std::uint8_t value = kind == 0 ? 1 : 2;
  if (bridge::MAC_RENDERER.exchange(value) == value) return;
  const std::string_view label = bridge::renderer_label(value);
  QS_INFO(kWindowLog, "Video path: {}", label);
  bridge::tell_renderer_target(label);
}

}  // namespace qs::viewer::macos
