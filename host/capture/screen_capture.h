// Screen capture and frame hand-over: starts the capture of one display (or
// the synthetic source) for a `CaptureRequest` and publishes each picture
// into the newest-frame slot of the returned `ScreenSource`. Pictures stay
// native pixel buffers for a hardware encoder and become packed BGRA bytes
// for the software encoder. A source whose display went blank or stopped,
// or that never delivered a picture within 8 s, reports itself stalled.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "host/capture/context.h"
#include "host/capture/frame.h"

namespace qs::host::capture {

// Fits a size into 3840 × 2160 (landscape) or 2160 × 3840 (portrait); smaller
// sizes stay; both sides rounded down to even.
PixelSize fit_software_box(PixelSize size);
// The capture size of a display for a request: the height limit, even
// sides, then the software box when the request is not for hardware.
PixelSize capture_size(PixelSize display, std::uint32_t max_height, bool hardware);
// The stream configuration for a capture size and request.
platform::StreamConfiguration stream_configuration(PixelSize size, const CaptureRequest& request);

// Starts the capture (or the synthetic source when the context says so).
// May block up to about 5 s while it waits for a requested display.
Result<std::unique_ptr<ScreenSource>> start_screen_capture(const CaptureContext& ctx, const CaptureRequest& request);
Result<std::unique_ptr<ScreenSource>> start_screen_capture(const CaptureRequest& request);

// A locked pixel buffer's memory as the copy sees it.
struct PixelView {
  bool planar = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t bytes_per_row = 0;
  const std::uint8_t* base = nullptr;
  std::size_t data_size = 0;
};
PixelView view_of(const platform::PixelBuffer& buffer);

// Packed copy of a non-planar 4-byte-a-pixel picture; none for a planar one,
// a too-short buffer, a missing base address or rows narrower than width × 4.
std::optional<std::vector<std::uint8_t>> copy_pixels(const PixelView& view);

// A captured picture's BGRA rows in place, readable while this lives: packed
// bytes as they are, a BGRA pixel buffer held locked, any other format after
// conversion into a scratch buffer that the caller keeps between pictures.
class BgraRows {
 public:
  // None when the picture cannot be read or converted, or its rows do not
  // hold the frame's width × height pixels.
  static std::optional<BgraRows> of(const CapturedFrame& frame, std::shared_ptr<platform::PixelBuffer>& scratch);
  BgraRows(BgraRows&& other) noexcept;
  BgraRows& operator=(BgraRows&&) = delete;
  ~BgraRows();

  // Rows `bytes_per_row` apart, at least width × 4 bytes each.
  const PixelView& view() const { return view_; }

 private:
  BgraRows(const PixelView& view, std::shared_ptr<platform::PixelBuffer> locked, PackedPixels packed)
      : view_(view), locked_(std::move(locked)), packed_(std::move(packed)) {}
  PixelView view_;
  std::shared_ptr<platform::PixelBuffer> locked_;  // unlocked when this ends
  PackedPixels packed_;                            // kept alive while read
};

// Packed BGRA bytes of any captured picture (shared without copying when
// already packed); none when it cannot be converted.
std::optional<PackedPixels> pixel_buffer_to_bgra(const CapturedFrame& frame);

// The stream output handler's state and its per-sample step (exposed for
// tests; the capture registers it with the stream).
struct OutputHandler {
  std::shared_ptr<FrameWriter> writer;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<std::uint64_t>> published;
  bool hardware = true;
  platform::ScreenCapture* screen = nullptr;  // the host clock
  Clock* clock = nullptr;
};
void on_video_sample(const OutputHandler& handler, const platform::SampleBuffer& sample, platform::OutputType type);

}  // namespace qs::host::capture
