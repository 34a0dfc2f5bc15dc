// Where the window path's decoded pictures go (qs_rs_video_decoded and
// qs_rs_video_decode_failed): the window's paced presentation
// (viewer/macos/presentation.h), which shows them on the display sink. The
// decoder's callback calls it on the decoder's thread. Tests record what
// arrives (platform/fake/picture_sink.h).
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
