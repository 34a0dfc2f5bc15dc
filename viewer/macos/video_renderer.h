// The renderer report of the window's decoder (`qs_rs_video_renderer`): kind
// 0 when a decompression session was made, any other kind when the display
// layer decodes. The change is kept in bridge::MAC_RENDERER, logged as the
// "Video path: " line and passed to the shell when it observes renderers.
// Install it with viewer::use_renderer_callback(qs_rs_video_renderer).
#pragma once

namespace qs::viewer::macos {

void qs_rs_video_renderer(int kind);

}  // namespace qs::viewer::macos
