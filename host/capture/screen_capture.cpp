/*
 * Turns a capture request into a running display stream, and the stream's samples into frames.
 * start_screen_capture picks a display, derives size and configuration, and registers
 * on_video_sample as the output handler. The handler writes frames to a FrameWriter, and the
 * returned source hands out that writer's reader. A stop flag shared by handler, stream delegate
 * and source tells the source that pictures have ended. The pixel helpers check a buffer's layout
 * before they read it, both for the software path and for later conversion to BGRA.
 */
#include "host/capture/screen_capture.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/log.h"
#include "base/numbers.h"
#include "host/capture/display_list.h"
#include "host/capture/synthetic.h"
#include "host/capture/timebase.h"
#include "protocol/monitor.h"

namespace qs::host::capture {
namespace {

constexpr std::string_view kTarget = "quillstone_host::capture";
constexpr const char* kQueueLabel = "com.quillstone.capture";

class CaptureSource final : public ScreenSource {
 public:
  CaptureSource(std::unique_ptr<platform::Stream> stream, FrameReader reader, PixelSize size, PixelSize source,
                std::shared_ptr<std::atomic<bool>> stop, Instant started, Clock& clock)
      : stream_(std::move(stream)),
        reader_(std::move(reader)),
        size_(size),
        source_(source),
        stop_(std::move(stop)),
        started_(started),
        clock_(clock) {}
  // Stops the stream before destroying it, and does both while the other members still exist.
  ~CaptureSource() override {
    stream_->stop();
    stream_.reset();
  }

  FrameReader subscribe() override { return reader_; }
  PixelSize size() const override { return size_; }
  PixelSize source_size() const override { return source_; }
  // The stop flag decides first. After that a current picture, however old, means not stalled,
  // since an unchanged screen sends no new one. Without a picture the time since the start counts
  // in whole seconds: 7.9 s counts as 7 and is not yet a stall.
  bool is_stalled() const override {
    if (stop_->load()) return true;
    if (reader_.current()) return false;
    const auto elapsed = clock_.now() - started_;
    return std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() >= 8;
  }
  bool ended_at_sign_in() const override { return false; }

 private:
  std::unique_ptr<platform::Stream> stream_;
  FrameReader reader_;
  PixelSize size_;
  PixelSize source_;
  std::shared_ptr<std::atomic<bool>> stop_;
  Instant started_;
  Clock& clock_;
};

Result<std::vector<platform::ShareableDisplay>> read_content(const CaptureContext& ctx) {
  if (!ctx.screen) return fail("ScreenCaptureKit: no screen capture on this platform");
  auto content = ctx.screen->shareable_displays();
  if (!content) return fail("ScreenCaptureKit: " + content.error().to_string());
  return std::move(*content);
}

std::optional<platform::ShareableDisplay> find_id(const std::vector<platform::ShareableDisplay>& ds,
                                                   std::uint32_t id) {
  for (const auto& d : ds) {
    if (d.display_id == id) return d;
  }
  return std::nullopt;
}

// By index, the sorted list is used and an index past its end gives the first display. By id, the
// list is read again every 100 ms until the id shows up; after the wait the main display is taken,
// then the first one listed. A failed read ends the search at once, without a retry.
Result<platform::ShareableDisplay> choose_display(const CaptureContext& ctx, const CaptureTarget& target) {
  const std::uint32_t main_id = ctx.displays ? ctx.displays->main_display_id() : 0;
  if (target.kind == CaptureTarget::Kind::by_index) {
    if (target.value == protocol::kAllDisplays) return fail("This host cannot stream all displays as one picture");
    auto displays = QS_TRY(read_content(ctx));
    if (displays.empty()) return fail("no display available to capture");
    sort_displays(displays, main_id, capture::virtual_display());
    return target.value < displays.size() ? displays[target.value] : displays.front();
  }
  Clock& clock = ctx.time();
  const Instant start = clock.now();
  for (;;) {
    auto displays = QS_TRY(read_content(ctx));
    if (auto d = find_id(displays, target.value)) return *d;
    // The cast drops fractions, so 4.9 s counts as 4 and the loop goes on; it gives up once 5 s
    // have passed.
    if (std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count() > 4) break;
    ctx.sleep_for(std::chrono::milliseconds(100));
  }
  const Error missing(fmt::format("display {} is not available to capture", target.value));
  QS_WARN(kTarget, "{}; capturing the main display instead", missing.to_string());
  auto displays = QS_TRY(read_content(ctx));
  if (displays.empty()) return fail("no display available to capture");
  if (auto d = find_id(displays, main_id)) return *d;
  return displays.front();
}

// Moves the sample's display time from host ticks to the frame clock: its age in ticks is
// converted to nanoseconds and subtracted from now. A sample shown 5 ms ago gets an instant 5 ms
// before now. When the age cannot be worked out, now itself is the answer.
Instant captured_instant(const OutputHandler& h, const platform::SampleBuffer& sample) {
  Clock& clock = h.clock ? *h.clock : real_clock();
  const std::uint64_t now_mach = h.screen ? h.screen->host_ticks() : platform::monotonic_ticks();
  const Instant now = clock.now();
  const std::uint64_t t = sample.display_time.value_or(0);
  // A display time ahead of the host clock would make the unsigned subtraction below wrap to a
  // huge age.
  if (t == 0 || now_mach < t) return now;
  const auto age_ns = ticks_to_nanos(now_mach - t);
  if (!age_ns) return now;
  const auto since_epoch = now.time_since_epoch();
  const auto age = std::chrono::nanoseconds(*age_ns);
  if (age > since_epoch) return now;
  return now - std::chrono::duration_cast<Duration>(age);
}

}  // namespace

// The long side is held against 3840 and the short one against 2160, so orientation does not
// matter. The tighter ratio scales both sides and is capped at 1, so nothing grows: 5120 × 2160
// gives 0.75 and becomes 3840 × 1620. A zero side is divided as 1 and stays zero.
PixelSize fit_software_box(PixelSize size) {
  const double w = size.width, h = size.height;
  const double big = std::max(w, h), small = std::min(w, h);
  double s = std::min(3840.0 / (big == 0 ? 1 : big), 2160.0 / (small == 0 ? 1 : small));
  if (s > 1.0) s = 1.0;
  const auto side = [&](double v) { return static_cast<std::uint32_t>(std::floor(v * s)) & ~1u; };
  return {side(w), side(h)};
}

// With a limit of 1080, a 3024 × 1964 display scales to a width of about 1662.9 and ends as 1662 ×
// 1080. The division cannot meet a zero height, because it runs only when the height exceeds a
// nonzero limit. An odd limit such as 1081 yields 1080 rows.
PixelSize capture_size(PixelSize display, std::uint32_t max_height, bool hardware) {
  std::uint32_t w = display.width, h = display.height;
  if (max_height != 0 && h > max_height) {
    w = round_saturating<std::uint32_t>(static_cast<double>(w) * max_height / h);
    h = max_height;
  }
  PixelSize out{w & ~1u, h & ~1u};
  if (!hardware) out = fit_software_box(out);
  return out;
}

platform::StreamConfiguration stream_configuration(PixelSize size, const CaptureRequest& r) {
  platform::StreamConfiguration c;
  c.width = size.width;
  c.height = size.height;
  c.pixel_format = r.hardware ? platform::PixelFormat::nv12_video : platform::PixelFormat::bgra;
  c.color_matrix = "ITU_R_709_2";
  c.shows_cursor = r.shows_cursor;
  c.queue_depth = 3;
  c.min_interval_value = 1;
  if (r.hardware) {
    // The shortest time between pictures is 1/timescale s. For hardware the timescale stays
    // between 200 and 240, at least twice the requested rate up to 120: 60 fps gives 200, 120 fps
    // gives 240. The software path uses the rate itself, from 1 to 240, so the timescale is never
    // zero.
    c.min_interval_timescale = static_cast<std::int32_t>(std::max<std::uint32_t>(200, 2 * std::min<std::uint32_t>(r.fps, 120)));
  } else {
    c.min_interval_timescale = r.fps == 0 ? 1 : static_cast<std::int32_t>(std::min<std::uint32_t>(r.fps, 240));
  }
  c.captures_audio = false;
  return c;
}

PixelView view_of(const platform::PixelBuffer& b) {
  return PixelView{b.planar(), b.width(), b.height(), b.bytes_per_row(), b.base_address(), b.data_size()};
}

namespace {

// True when `v` holds `width` × `height` BGRA pixels: not planar, rows of at
// least width × 4 bytes, all rows inside the data.
bool holds_bgra(const PixelView& v, std::uint32_t width, std::uint32_t height) {
  if (v.planar) return false;
  // The multiplication is checked because a wrapped product could look small enough and let the
  // copy read past the data.
  const auto total = checked_mul<std::uint64_t>(height, v.bytes_per_row);
  if (!total || *total > v.data_size) return false;
  if (*total != 0 && v.base == nullptr) return false;
  return v.bytes_per_row >= static_cast<std::uint64_t>(width) * 4;
}

}  // namespace

// Copies row by row because source rows may carry padding: at 1000 pixels and 4096 bytes a row,
// 4000 bytes are taken and 96 dropped. The output size cannot overflow, since holds_bgra has shown
// that the longer source rows fit the data.
std::optional<std::vector<std::uint8_t>> copy_pixels(const PixelView& v) {
  if (!holds_bgra(v, v.width, v.height)) return std::nullopt;
  const std::size_t row = static_cast<std::size_t>(v.width) * 4;
  std::vector<std::uint8_t> out(row * v.height);
  for (std::uint32_t y = 0; y < v.height; ++y) {
    std::memcpy(out.data() + y * row, v.base + y * v.bytes_per_row, row);
  }
  return out;
}

std::optional<BgraRows> BgraRows::of(const CapturedFrame& frame, std::shared_ptr<platform::PixelBuffer>& scratch) {
  if (const auto* packed = std::get_if<PackedPixels>(&frame.pixels)) {
    if (!*packed) return std::nullopt;
    const PixelView v{false, frame.width, frame.height, static_cast<std::size_t>(frame.width) * 4,
                      (*packed)->data(), (*packed)->size()};
    if (!holds_bgra(v, frame.width, frame.height)) return std::nullopt;
    return BgraRows(v, nullptr, *packed);
  }
  std::shared_ptr<platform::PixelBuffer> buffer = std::get<NativePixels>(frame.pixels);
  if (!buffer) return std::nullopt;
  if (buffer->format() != platform::PixelFormat::bgra) {
    // The scratch buffer is replaced only when the picture's size changes, so a caller that keeps
    // it avoids an allocation for each conversion.
    if (!scratch || scratch->width() != buffer->width() || scratch->height() != buffer->height()) {
      scratch = platform::PixelBuffer::create(buffer->width(), buffer->height(), platform::PixelFormat::bgra);
      if (!scratch) return std::nullopt;
    }
    if (platform::transfer_pixels(*buffer, *scratch) != 0) return std::nullopt;
    buffer = scratch;
  }
  if (!buffer->lock(true)) return std::nullopt;
  // From here `rows` owns the lock, so the early return below unlocks the buffer too.
  BgraRows rows(view_of(*buffer), buffer, nullptr);
  if (!holds_bgra(rows.view(), frame.width, frame.height)) return std::nullopt;
  return rows;
}

// The move leaves other.locked_ null, so the buffer is unlocked once, by the value that ends up
// holding it.
BgraRows::BgraRows(BgraRows&& other) noexcept
    : view_(other.view_), locked_(std::move(other.locked_)), packed_(std::move(other.packed_)) {}

BgraRows::~BgraRows() {
  if (locked_) locked_->unlock();
}

// The copy is made while `rows` holds the lock, and the result owns its bytes. The scratch buffer
// lives for this call only; a caller converting many pictures can keep one by using BgraRows::of.
std::optional<PackedPixels> pixel_buffer_to_bgra(const CapturedFrame& frame) {
  if (const auto* packed = std::get_if<PackedPixels>(&frame.pixels)) {
    if (!*packed) return std::nullopt;
    return *packed;
  }
  std::shared_ptr<platform::PixelBuffer> scratch;
  auto rows = BgraRows::of(frame, scratch);
  if (!rows) return std::nullopt;
  auto bytes = copy_pixels(rows->view());
  if (!bytes) return std::nullopt;
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
}

// Runs for each sample of the stream. A missing status counts as complete, and idle leaves the
// last picture in the slot. Samples without an image, or whose pixels cannot be copied, are
// dropped without touching the slot or the count.
void on_video_sample(const OutputHandler& h, const platform::SampleBuffer& sample, platform::OutputType type) {
  if (type != platform::OutputType::screen) return;
  const int status = sample.status.value_or(static_cast<int>(platform::FrameStatus::complete));
  switch (static_cast<platform::FrameStatus>(status)) {
    case platform::FrameStatus::idle:
      return;
    case platform::FrameStatus::blank:
    case platform::FrameStatus::suspended:
    case platform::FrameStatus::stopped:
      // The flag is raised before the slot is emptied, so is_stalled() does not find an empty slot
      // with the flag still down. Nothing lowers it again: the source stays stalled even if
      // pictures resume.
      h.stop->store(true);
      h.writer->clear();
      return;
    case platform::FrameStatus::complete:
    case platform::FrameStatus::started:
      break;
    default:
      return;  // an unknown status is not a picture
  }
  NativePixels image = sample.image;
  if (!image) return;
  CapturedFrame f;
  f.width = image->width();
  f.height = image->height();
  if (h.hardware) {
    f.pixels = image;
  } else {
    if (!image->lock(true)) return;
    auto bytes = copy_pixels(view_of(*image));
    // Unlocked before the result is checked, so a failed copy does not leave the buffer locked.
    image->unlock();
    if (!bytes) return;
    f.pixels = PackedPixels(std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes)));
  }
  // Numbers start at 1 and are taken only for pictures about to be published, so dropped samples
  // leave no gap.
  f.seq = h.published->fetch_add(1) + 1;
  f.captured_at = captured_instant(h, sample);
  h.writer->write(std::move(f));
}

Result<std::unique_ptr<ScreenSource>> start_screen_capture(const CaptureContext& ctx, const CaptureRequest& request) {
  if (request.target.kind == CaptureTarget::Kind::by_index && request.target.value == protocol::kAllDisplays) {
    return fail("This host cannot stream all displays as one picture");
  }
  if (ctx.synthetic) return start_synthetic_capture(ctx, request);
  const platform::ShareableDisplay display = QS_TRY(choose_display(ctx, request.target));
  const PixelSize source = display_pixel_size(ctx, display);
  const PixelSize size = capture_size(source, request.max_height, request.hardware);
  const platform::StreamConfiguration config = stream_configuration(size, request);

  auto writer = std::make_shared<FrameWriter>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  FrameReader reader = writer->subscribe();
  // The delegate holds its own references to the flag and the writer, so both exist whenever the
  // stream calls it.
  platform::StreamStopped delegate = [stop, writer](const std::string& error) {
    QS_WARN(kTarget, "screen capture stopped: {}", error);
    stop->store(true);
    writer->clear();
  };
  // ctx.screen is not null here, because each successful path through choose_display has gone
  // through read_content, which fails without it.
  auto stream = ctx.screen->create_stream(display, config, std::move(delegate));
  if (!stream) return fail(stream.error().context("could not start capture (is Screen Recording permission granted?)"));
  // The handler is copied into the callback. Writer, flag and counter are shared, but the screen
  // and the clock are plain pointers and must outlive the stream.
  OutputHandler handler{writer, stop, std::make_shared<std::atomic<std::uint64_t>>(0), request.hardware, ctx.screen,
                        ctx.clock};
  // A refused handler is not fatal: no picture arrives and the source stalls.
  if (auto r = (*stream)->add_output(
          [handler](const platform::SampleBuffer& s, platform::OutputType t) { on_video_sample(handler, s, t); },
          kQueueLabel);
      !r) {
    QS_DEBUG(kTarget, "the stream refused the output handler: {}", r.error().to_string());
  }
  if (auto r = (*stream)->start(); !r) {
    return fail(r.error().context("could not start capture (is Screen Recording permission granted?)"));
  }
  Clock& clock = ctx.time();
  // The stall time counts from this clock reading, taken after the stream has started, so waiting
  // for the display does not use it up.
  return std::unique_ptr<ScreenSource>(std::make_unique<CaptureSource>(std::move(*stream), std::move(reader), size,
                                                                       source, stop, clock.now(), clock));
}

Result<std::unique_ptr<ScreenSource>> start_screen_capture(const CaptureRequest& request) {
  return start_screen_capture(process_context(), request);
}

}  // namespace qs::host::capture
