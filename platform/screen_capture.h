// Screen capture layer (ScreenCaptureKit as the capture uses it): the
// shareable displays with their frames in points, the content filter's
// point-to-pixel scale, and streams that deliver sample buffers to an output
// handler on a serial capture queue of their own.
//
// The Linux implementation captures an X11 screen through xcb (MIT-SHM), one
// display per RandR monitor; the fake (platform/fake/) is scripted by tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/display.h"
#include "platform/pixel_buffer.h"

namespace qs::platform {

// One display of the shareable content; the frame is in points.
struct ShareableDisplay {
  std::uint32_t display_id = 0;
  double x = 0;
  double y = 0;
  double width = 0;   // points
  double height = 0;  // points
};

// SCFrameStatus values.
enum class FrameStatus : int { complete = 0, idle = 1, blank = 2, suspended = 3, started = 4, stopped = 5 };

enum class OutputType { screen, audio };

// One delivered sample: its attachments and its image buffer.
struct SampleBuffer {
  std::optional<int> status;                 // SCStreamFrameInfoStatus; none = missing
  std::optional<std::uint64_t> display_time; // SCStreamFrameInfoDisplayTime, host-clock ticks
  std::shared_ptr<PixelBuffer> image;        // none when the sample carries no picture
};

struct StreamConfiguration {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelFormat pixel_format = PixelFormat::bgra;
  std::string color_matrix;  // "ITU_R_709_2"
  bool shows_cursor = true;
  int queue_depth = 3;
  // Minimum frame interval as a time value: value / timescale seconds.
  std::int64_t min_interval_value = 1;
  std::int32_t min_interval_timescale = 60;
  bool captures_audio = false;
};

// The stream's output handler, called on the capture queue one sample at a time.
using StreamOutput = std::function<void(const SampleBuffer&, OutputType)>;
// The stream's delegate: the stream stopped with an error (any thread).
using StreamStopped = std::function<void(const std::string& error)>;

class Stream {
 public:
  // Releasing a stream that runs stops it first, waiting for the stop.
  virtual ~Stream() = default;
  // Registers the output handler for screen output on a serial queue with
  // this label; fails when the stream refuses it.
  virtual Result<void> add_output(StreamOutput handler, const std::string& queue_label) = 0;
  virtual Result<void> start() = 0;
  // Stops delivery and waits until the stop completed; idempotent.
  virtual void stop() = 0;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // The shareable content's displays; the error text is the framework's.
  virtual Result<std::vector<ShareableDisplay>> shareable_displays() = 0;
  // The content filter's point-to-pixel scale for a display, if it has one.
  virtual std::optional<float> point_pixel_scale(const ShareableDisplay& display) = 0;
  virtual Result<std::unique_ptr<Stream>> create_stream(const ShareableDisplay& display,
                                                        const StreamConfiguration& config,
                                                        StreamStopped delegate) = 0;
  // The host clock (mach absolute time) in ticks, and its timebase.
  virtual std::uint64_t host_ticks() = 0;
};

// Host-clock ticks now: the monotonic clock in nanoseconds on Linux.
std::uint64_t monotonic_ticks();
// The host clock's timebase as (numerator, denominator); 1/1 on Linux.
struct HostTimebase {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 0;
};
// Fails (answers zeros) only where the system cannot say.
HostTimebase host_timebase();

}  // namespace qs::platform
