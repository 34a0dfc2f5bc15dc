// The display layer on Linux: a libavcodec decoder of its own (a session
// of the Linux decoding layer, separate from the window path's) decodes the
// compressed samples it is given and hands each picture to the window's
// display sink at once. A sample that does not decode puts the layer in the
// state that asks for a flush; one it cannot decode at all (no decoder for
// the format) fails it. A flush drops the decoder: the next sample makes a
// new one, so it must be a keyframe.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "platform/display_layer.h"
#include "platform/display_sink.h"

namespace qs::platform::linux_impl {

class AvDisplayLayer final : public DisplayLayer {
 public:
  // `sink` must outlive the layer.
  explicit AvDisplayLayer(DisplaySink& sink);
  ~AvDisplayLayer() override;

  Status status() const override;
  bool requires_flush() const override;
  std::string error() const override;
  void flush() override;
  void enqueue(const vt::FormatDescription& format, std::span<const std::uint8_t> sample,
               std::uint32_t frame_id) override;

  // Returns once every enqueued sample has been decoded and shown.
  void wait_until_idle();

 private:
  static void output(void* context, std::uint32_t frame_id, std::int32_t status, std::uint32_t info_flags,
                     std::shared_ptr<PixelBuffer> image);

  DisplaySink& sink_;
  mutable std::mutex mutex_;
  std::shared_ptr<vt::DecompressionSession> session_;
  std::optional<vt::FormatDescription> format_;  // the session's
  bool failed_ = false;
  bool needs_flush_ = false;
  bool enqueued_ = false;
  std::string error_;
};

}  // namespace qs::platform::linux_impl
