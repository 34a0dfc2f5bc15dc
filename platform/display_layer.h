// The window's sample-buffer display layer (AVSampleBufferDisplayLayer) as
// the viewer's decoder uses it when no decompression session can be made
// for a format: it takes compressed samples of that format, decodes and
// shows each at once. Like the real layer it can enter a failed state, or
// ask to be flushed before it decodes again; a flush empties it, and the
// next sample it can decode is a keyframe.
//
// The Linux implementation (platform/linux/) decodes with a libavcodec
// decoder of its own and hands the pictures to the window's drawing; the
// fake (platform/fake/) is scripted by tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/video_decoder.h"

namespace qs::platform {

class DisplayLayer {
 public:
  enum class Status { unknown, rendering, failed };

  virtual ~DisplayLayer() = default;
  virtual Status status() const = 0;
  // requiresFlushToResumeDecoding.
  virtual bool requires_flush() const = 0;
  // The layer's error, for the log; empty when none.
  virtual std::string error() const = 0;
  virtual void flush() = 0;
  // One length-prefixed sample of `format`, marked "display immediately".
  virtual void enqueue(const vt::FormatDescription& format, std::span<const std::uint8_t> sample,
                       std::uint32_t frame_id) = 0;
};

}  // namespace qs::platform
