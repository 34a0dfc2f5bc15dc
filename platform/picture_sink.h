// Where decoded pictures go: the display layer that shows them (the
// sample-buffer layer of the window; on Linux a GTK window draws them). The
// decoder's callback calls it on the decoder's thread, so an implementation
// hands the picture to its own thread. Tests record what arrives
// (platform/fake/picture_sink.h).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/pixel_buffer.h"

namespace qs::platform {

class PictureSink {
 public:
  virtual ~PictureSink() = default;
  // A decoded picture and the frame id its sample was submitted with.
  virtual void picture(std::uint32_t frame_id, std::shared_ptr<PixelBuffer> image) = 0;
  // The frame did not decode (a decoder status); the stream needs a keyframe.
  virtual void failed(std::uint32_t frame_id, std::int32_t status) = 0;
};

}  // namespace qs::platform
