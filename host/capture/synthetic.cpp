/*
 * Draws moving test pictures in place of a real display. start_synthetic_capture runs a detached
 * thread that renders pictures at the requested rate and writes them to the frame slot, until the
 * source's destructor sets the shared stop flag or nobody reads any more. A row of bars in each
 * picture wider than 3 pixels encodes the wall clock in milliseconds. render_synthetic and
 * read_time_code both take the bar layout from time_code_bars, so the reader must be given the
 * size the picture was drawn at.
 */
#include "host/capture/synthetic.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "base/epoch_time.h"
#include "base/numbers.h"
#include "host/capture/screen_capture.h"

namespace qs::host::capture {
namespace {

std::uint8_t channel(float v) {
  // The negated test also catches NaN, which like any value outside the byte's range must not
  // reach the cast.
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v);
}

void fill_bar(std::uint8_t* out, std::size_t stride, std::uint32_t x0, std::uint32_t x1, std::uint32_t rows,
              std::uint8_t v) {
  for (std::uint32_t y = 0; y < rows; ++y) {
    std::uint8_t* row = out + y * stride;
    for (std::uint32_t x = x0; x < x1; ++x) {
      row[4 * x] = v;
      row[4 * x + 1] = v;
      row[4 * x + 2] = v;
    }
  }
}

class SyntheticSource final : public ScreenSource {
 public:
  SyntheticSource(FrameReader reader, std::shared_ptr<std::atomic<bool>> stop, PixelSize size)
      : reader_(std::move(reader)), stop_(std::move(stop)), size_(size) {}
  // Only asks the thread to end and does not wait for it. The thread may still finish a picture,
  // which is why it shares ownership of the flag and the writer.
  ~SyntheticSource() override { stop_->store(true); }

  FrameReader subscribe() override { return reader_; }
  PixelSize size() const override { return size_; }
  PixelSize source_size() const override { return size_; }
  bool is_stalled() const override { return false; }
  bool ended_at_sign_in() const override { return false; }

 private:
  FrameReader reader_;
  std::shared_ptr<std::atomic<bool>> stop_;
  PixelSize size_;
};

struct ThreadParams {
  std::uint32_t fps = 1;
  PixelSize size;
  bool noise = false;
  bool native = false;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<FrameWriter> writer;
};

// If a native buffer cannot be created or locked, the picture is drawn into packed bytes instead,
// so a hardware request can also receive packed frames. The time in the bars is read before
// drawing, captured_at after it.
CapturedFrame make_picture(const ThreadParams& p, float t, std::uint64_t number) {
  SyntheticPicture pic{p.size.width, p.size.height, t, number, p.noise, epoch_ms(std::chrono::system_clock::now())};
  CapturedFrame f;
  f.width = p.size.width;
  f.height = p.size.height;
  f.seq = number + 1;
  if (p.native) {
    auto buf = platform::PixelBuffer::create(p.size.width, p.size.height, platform::PixelFormat::bgra);
    if (buf && buf->lock(false)) {
      render_synthetic(pic, buf->mutable_base_address(), buf->bytes_per_row());
      buf->unlock();
      f.pixels = NativePixels(std::move(buf));
      f.captured_at = std::chrono::steady_clock::now();
      return f;
    }
  }
  const std::size_t row = static_cast<std::size_t>(p.size.width) * 4;
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(row * p.size.height);
  render_synthetic(pic, bytes->data(), row);
  f.pixels = PackedPixels(std::move(bytes));
  f.captured_at = std::chrono::steady_clock::now();
  return f;
}

}  // namespace

// Limits from 1 to 1079 give a 16:9 size with even sides: 719 scales to a width of 1278 and
// becomes 1278 × 718. Both 0 and anything from 1080 up give the full size.
PixelSize synthetic_size(std::uint32_t m) {
  if (m >= 1 && m <= 1079) {
    const std::uint32_t w = round_saturating<std::uint32_t>(static_cast<double>(m) / 1080.0 * 1920.0);
    return {w & ~1u, m & ~1u};
  }
  return {1920, 1080};
}

// The result is at least 1 because the thread divides by it to get its interval.
std::uint32_t synthetic_fps(std::uint32_t fps) { return fps == 0 ? 1 : std::min<std::uint32_t>(fps, 240); }

// There are at most 26 bars: a white and a black marker, then 24 bits. A width of 1920 gives bars
// of 24 pixels, 640 gives 8, and small pictures keep 4. Below 104 pixels not all bars fit: 100
// pixels hold 25, and the lowest bit is lost.
TimeCodeBars time_code_bars(std::uint32_t width, std::uint32_t height) {
  TimeCodeBars b;
  const std::uint64_t w = static_cast<std::uint64_t>(width) * 24 / 1920;
  b.bar_width = w < 5 ? 4 : static_cast<std::uint32_t>(w);
  b.bar_height = std::min(b.bar_width, height);
  b.count = std::min<std::uint32_t>(std::max<std::uint32_t>(width / b.bar_width, 1), 26);
  return b;
}

void render_synthetic(const SyntheticPicture& p, std::uint8_t* out, std::size_t stride) {
  const std::uint32_t w = p.width, h = p.height;
  if (w == 0 || h == 0) return;
  const float t = p.t;

  // Background: blue and green depend on the row only, red on the column
  // only. The reds are computed into the first row; later rows copy them
  // from there (nothing else draws over the picture until the background is
  // done), so that a picture needs no memory of its own.
  const auto row_colours = [&](std::uint32_t y) {
    const float fy = static_cast<float>(y) / static_cast<float>(h);
    return std::pair{channel(std::fabs(std::cos(2.0f * fy - 0.5f * t)) * 90.0f + 80.0f),
                     channel(fy * 40.0f + 30.0f)};
  };
  {
    const auto [b, g] = row_colours(0);
    for (std::uint32_t x = 0; x < w; ++x) {
      const float fx = static_cast<float>(x) / static_cast<float>(w);
      out[4 * x] = b;
      out[4 * x + 1] = g;
      out[4 * x + 2] = channel(std::fabs(std::sin(3.0f * fx + 0.7f * t)) * 60.0f + 40.0f);
      out[4 * x + 3] = 255;
    }
  }
  for (std::uint32_t y = 1; y < h; ++y) {
    const auto [b, g] = row_colours(y);
    std::uint8_t* row = out + y * stride;
    for (std::uint32_t x = 0; x < w; ++x) {
      row[4 * x] = b;
      row[4 * x + 1] = g;
      row[4 * x + 2] = out[4 * x + 2];
      row[4 * x + 3] = 255;
    }
  }

  // The light square (clipped to the picture when it is larger than it).
  std::uint32_t s = h / 6;
  if (s < 9) s = 8;
  const auto edge = [](float v) -> std::int64_t { return std::isfinite(v) ? static_cast<std::int64_t>(v) : 0; };
  // The factor swings between 0.05 and 0.95 of the free width. At 1920 × 1080 the square is 180
  // wide, so its left edge moves between about 87 and 1653.
  const std::int64_t x0 = edge((std::sin(1.3f * t) * 0.45f + 0.5f) * (static_cast<float>(w) - static_cast<float>(s)));
  const std::int64_t y0 = edge((std::cos(0.9f * t) * 0.45f + 0.5f) * (static_cast<float>(h) - static_cast<float>(s)));
  for (std::int64_t y = std::max<std::int64_t>(y0, 0); y < std::min<std::int64_t>(y0 + s, h); ++y) {
    std::uint8_t* row = out + y * stride;
    for (std::int64_t x = std::max<std::int64_t>(x0, 0); x < std::min<std::int64_t>(x0 + s, w); ++x) {
      row[4 * x] = 250;
      row[4 * x + 1] = 245;
      row[4 * x + 2] = 240;
    }
  }

  if (p.noise) {
    // The seed is made odd because this shift-and-xor generator would stay at zero forever. It
    // depends on the picture number alone, so the same number gives the same noise. Only the
    // bottom sixth gets it, from row 900 of 1080, with 0 to 31 added equally to blue, green and
    // red.
    std::uint64_t x = (p.number * 0x9E3779B97F4A7C15ull) | 1;
    for (std::uint32_t y = 5 * h / 6; y < h; ++y) {
      std::uint8_t* row = out + y * stride;
      for (std::uint32_t c = 0; c < w; ++c) {
        x ^= x << 13;
        x ^= x >> 7;
        const unsigned r = static_cast<unsigned>(x & 31);
        x ^= x << 17;
        for (int k = 0; k < 3; ++k) row[4 * c + k] = static_cast<std::uint8_t>(std::min(255u, row[4 * c + k] + r));
      }
    }
  }

  if (w > 3) {
    // The bars are drawn last so that neither square nor noise covers them. 24 bits of
    // milliseconds wrap after about 4 h 39 min. The highest bit comes first: bar 2 shows bit 23
    // and bar 25 bit 0.
    const std::uint32_t ms = static_cast<std::uint32_t>(p.wall_ms & 0xFFFFFF);
    const TimeCodeBars bars = time_code_bars(w, h);
    for (std::uint32_t i = 0; i < bars.count; ++i) {
      bool white = i == 0;
      if (i >= 2) white = (ms >> (25 - i)) & 1;
      const std::uint32_t a = i * bars.bar_width;
      const std::uint32_t b = std::min(a + bars.bar_width, w);
      fill_bar(out, stride, a, b, bars.bar_height, white ? 255 : 0);
    }
  }
}

// Samples one pixel at the middle of each bar, away from edges that scaling or compression may
// blur: with 24-pixel bars, bar 2 is read at column 60, row 12. Without a bright first and a dark
// second bar there is no code. Bits whose bars did not fit read as 0.
std::optional<std::uint32_t> read_time_code(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width,
                                            std::uint32_t height) {
  if (width <= 3 || height == 0) return std::nullopt;
  const TimeCodeBars bars = time_code_bars(width, height);
  const std::uint32_t cy = bars.bar_height / 2;
  auto bright = [&](std::uint32_t i) {
    const std::uint32_t cx = i * bars.bar_width + bars.bar_width / 2;
    const std::uint8_t* p = bgra + cy * stride + 4 * static_cast<std::size_t>(std::min(cx, width - 1));
    return (static_cast<unsigned>(p[0]) + p[1] + p[2]) / 3 >= 128;
  };
  if (bars.count < 2 || !bright(0) || bright(1)) return std::nullopt;
  std::uint32_t ms = 0;
  for (std::uint32_t i = 2; i < bars.count; ++i) {
    if (bright(i)) ms |= 1u << (25 - i);
  }
  return ms;
}

Result<std::unique_ptr<ScreenSource>> start_synthetic_capture(const CaptureContext& ctx,
                                                              const CaptureRequest& request) {
  ThreadParams p;
  p.size = synthetic_size(request.max_height);
  if (!request.hardware) p.size = fit_software_box(p.size);
  p.fps = synthetic_fps(request.fps);
  p.noise = ctx.synthetic_noise;
  p.native = request.hardware;
  p.stop = std::make_shared<std::atomic<bool>>(false);
  p.writer = std::make_shared<FrameWriter>();
  // Subscribed before the thread starts, since the thread ends as soon as a write finds no reader.
  FrameReader reader = p.writer->subscribe();
  auto source = std::make_unique<SyntheticSource>(std::move(reader), p.stop, p.size);
  try {
    std::thread([p = std::move(p)]() mutable {
      ::pthread_setname_np(::pthread_self(), "capture-synthe");
      const auto start = std::chrono::steady_clock::now();
      const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(1.0 / p.fps));
      auto deadline = start;
      for (std::uint64_t n = 0; !p.stop->load(); ++n) {
        // Motion follows the time elapsed, not the picture count, so it runs at the same speed at
        // any rate.
        const float t = std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
        if (!p.writer->write(make_picture(p, t, n))) break;  // nobody reads any more
        deadline += interval;
        const auto now = std::chrono::steady_clock::now();
        if (now < deadline) {
          std::this_thread::sleep_until(deadline);
        } else {
          // A late picture moves the schedule to now instead of leaving a backlog. At 10 fps, a
          // picture that takes 250 ms is followed at once by one more, not by a burst to catch up.
          deadline = now;
        }
      }
    }).detach();
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return std::unique_ptr<ScreenSource>(std::move(source));
}

}  // namespace qs::host::capture
