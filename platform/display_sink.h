// Where the window's presentation shows a decoded picture (qs_video_show):
// the window's drawing of the picture rectangle. The sink shows the picture
// at once and does not keep it beyond its next picture. Called on the
// presentation's threads (decoder output, display link), one call at a time.
// Tests record what is shown (platform/fake/display_sink.h).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/pixel_buffer.h"

namespace qs::platform {

class DisplaySink {
 public:
  virtual ~DisplaySink() = default;
  virtual void show(std::uint32_t frame_id, const std::shared_ptr<PixelBuffer>& picture) = 0;
};

}  // namespace qs::platform
