// Capture and encoding benchmarks. Each reports its own figures and the
// reference's, measured in the same run, and their ratio as a counter
// (ours ÷ reference: 1.0 = the same, above 1 = slower than the reference):
// - encode latency p50/p95 at 720p and 1080p for OpenH264 and the
//   VideoToolbox stand-in (H.264, H.265), against libx264 with the same
//   settings called directly through libavcodec (the stand-in's overhead);
// - the synthetic picture, against the same picture computed per pixel;
// - BGRA → I420 (the software encoder's conversion) and BGRA → NV12 (the
//   pixel transfer) against libswscale.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "host/capture/synthetic.h"
#include "host/encode/openh264_encoder.h"
#include "host/encode/videotoolbox_encoder.h"

namespace qs {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPictures = 60;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Nearest-rank percentile of `v`, which must not be empty; it is taken by value so that sorting
// leaves the caller's samples in order. With 60 samples, p = 0.5 gives 59 * 0.5 = 29.5, rounded to
// index 30, and p = 0.95 gives 56.05, index 56.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(std::lround((v.size() - 1) * p))];
}

// The arguments depend only on the size and `i`, so `ours` and `x264_direct` feed their encoders
// the same sequence of pictures.
std::shared_ptr<platform::PixelBuffer> picture(std::uint32_t w, std::uint32_t h, int i) {
  auto b = platform::PixelBuffer::create(w, h, platform::PixelFormat::bgra);
  b->lock(false);
  host::capture::render_synthetic({w, h, 0.05f * i, static_cast<std::uint64_t>(i), false, 1000u * i},
                            b->mutable_base_address(), b->bytes_per_row());
  b->unlock();
  return b;
}

// Latency of one picture through one of our encoders, ms each.
std::vector<double> ours(int kind, std::uint32_t w, std::uint32_t h) {
  // Keep the rate settings in step with `x264_direct`, which sets 60 frames a second and 8'000'000
  // bits a second; otherwise the ratios compare different work.
  const host::encode::EncoderSettings s{w, h, 60, 8000};
  host::encode::EncoderBox e;
  if (kind == 0) {
    e = std::move(*host::encode::open_software_encoder(s));
  } else {
    e = std::move(*host::encode::VideoToolboxEncoder::create(s, kind == 2));
  }
  // Waits for the picture's output; a slow first picture (encoder threads
  // starting) may report a stall, which does not end the wait here.
  auto through = [&](const host::capture::CapturedFrame& f, bool key) {
    // Output may come straight from `encode` or from a later `poll`. The loop ends on a picture,
    // on an idle encoder or after 10 seconds, and an error result alone does not stop it. It
    // yields instead of sleeping, so that a sleep's length is not added to the measured latency.
    auto r = e->encode(f, key);
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (!(r && *r) && !e->is_idle() && Clock::now() < give_up) {
      std::this_thread::yield();
      r = e->poll();
    }
  };
  // Picture 0 is sent as the key picture and left out of the samples, so that encoder start-up
  // does not count. The timed pictures ask for no key picture.
  through(host::capture::CapturedFrame{host::capture::NativePixels(picture(w, h, 0)), Clock::now(), 1, w, h}, true);
  std::vector<double> out;
  for (int i = 1; i <= kPictures; ++i) {
    // Rendering happens here, before the clock starts, so the sample covers only the encoder and
    // the wait for its output.
    host::capture::CapturedFrame f{host::capture::NativePixels(picture(w, h, i)), Clock::now(), static_cast<std::uint64_t>(i + 1),
                             w, h};
    const auto t0 = Clock::now();
    through(f, false);
    out.push_back(ms(Clock::now() - t0));
  }
  return out;
}

// libx264 through libavcodec with the stand-in's settings.
std::vector<double> x264_direct(std::uint32_t w, std::uint32_t h) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = static_cast<int>(w);
  ctx->height = static_cast<int>(h);
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  // Timestamps count microseconds, so the step of 16'666 per picture used below is close to one
  // sixtieth of a second.
  ctx->time_base = AVRational{1, 1'000'000};
  ctx->framerate = AVRational{60, 1};
  ctx->bit_rate = 8'000'000;
  ctx->max_b_frames = 0;
  // A negative value leaves the key picture interval to the `keyint` option below. With that
  // infinite and scene cuts off, later pictures are not made key pictures, matching the requests
  // in `ours`.
  ctx->gop_size = -1;
  ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  ctx->thread_count = 4;
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  // Turns off lookahead and frame delay, so a picture's packet can be collected in the same pass
  // that sent it. Without this, the samples would not measure the latency of their own picture.
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  av_opt_set(ctx->priv_data, "profile", "baseline", 0);
  av_opt_set(ctx->priv_data, "x264-params", "keyint=infinite:scenecut=0:log=-1", 0);
  avcodec_open2(ctx, codec, nullptr);
  // Source and target sizes are equal, so this context only converts the pixel format.
  SwsContext* sws = sws_getContext(static_cast<int>(w), static_cast<int>(h), AV_PIX_FMT_BGRA, static_cast<int>(w),
                                   static_cast<int>(h), AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr);
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  std::vector<double> out;
  for (int i = 0; i <= kPictures; ++i) {  // picture 0 warms the encoder up, untimed
    auto src = picture(w, h, i);
    // The clock starts before the conversion from BGRA, because the encoders in `ours` are also
    // handed BGRA pictures and do their own conversion within the timed part.
    const auto t0 = Clock::now();
    // Drops the last picture's buffer and resets the frame's fields, which is why format and size
    // are set again before a new buffer is requested. The encoder may keep its own reference to
    // the old buffer.
    av_frame_unref(frame);
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = static_cast<int>(w);
    frame->height = static_cast<int>(h);
    av_frame_get_buffer(frame, 0);
    const std::uint8_t* planes[1] = {src->base_address()};
    const int strides[1] = {static_cast<int>(src->bytes_per_row())};
    sws_scale(sws, planes, strides, 0, static_cast<int>(h), frame->data, frame->linesize);
    frame->pts = i * 16'666;
    // The receive loop runs until no packet is ready, so output does not pile up from one picture
    // to the next.
    avcodec_send_frame(ctx, frame);
    while (avcodec_receive_packet(ctx, pkt) == 0) av_packet_unref(pkt);
    if (i > 0) out.push_back(ms(Clock::now() - t0));
  }
  av_packet_free(&pkt);
  av_frame_free(&frame);
  sws_freeContext(sws);
  avcodec_free_context(&ctx);
  return out;
}

// Reports through counters; the benchmark's own time also includes set-up, rendering and the
// reference run. The widths follow from 16:9: 720 gives 1280 and 1080 gives 1920.
void BM_EncodeLatency(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::uint32_t h = static_cast<std::uint32_t>(state.range(1));
  const std::uint32_t w = h * 16 / 9;
  std::vector<double> mine, ref;
  for (auto _ : state) {
    mine = ours(kind, w, h);
    ref = x264_direct(w, h);
  }
  const double p50 = percentile(mine, 0.5), p95 = percentile(mine, 0.95);
  const double r50 = percentile(ref, 0.5), r95 = percentile(ref, 0.95);
  state.SetLabel(kind == 0 ? "OpenH264" : kind == 1 ? "VideoToolbox H.264 stand-in" : "VideoToolbox H.265 stand-in");
  state.counters["p50_ms"] = p50;
  state.counters["p95_ms"] = p95;
  state.counters["x264_p50_ms"] = r50;
  state.counters["x264_p95_ms"] = r95;
  state.counters["ratio_p50_vs_x264"] = p50 / r50;
  state.counters["ratio_p95_vs_x264"] = p95 / r95;
}
// One iteration is enough, since it already yields 60 samples per encoder; further iterations
// would replace the earlier samples, not add to them.
BENCHMARK(BM_EncodeLatency)
    ->ArgsProduct({{0, 1, 2}, {720, 1080}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The synthetic background computed per pixel (one sine a pixel).
void per_pixel(std::uint32_t w, std::uint32_t h, float t, std::uint8_t* out) {
  // Clamps before the cast, because converting an out-of-range float to a byte is undefined. The
  // formulas below stay between 30 and 170, so the clamp does not alter the picture.
  auto ch = [](float v) -> std::uint8_t { return v <= 0 ? 0 : v >= 255 ? 255 : static_cast<std::uint8_t>(v); };
  for (std::uint32_t y = 0; y < h; ++y) {
    const float fy = static_cast<float>(y) / h;
    // Blue and green depend only on the row and are computed once for it; red varies along the row
    // and costs a sine for each pixel.
    const std::uint8_t b = ch(std::fabs(std::cos(2.0f * fy - 0.5f * t)) * 90.0f + 80.0f);
    const std::uint8_t g = ch(fy * 40.0f + 30.0f);
    std::uint8_t* row = out + static_cast<std::size_t>(y) * w * 4;
    for (std::uint32_t x = 0; x < w; ++x) {
      const float fx = static_cast<float>(x) / w;
      row[4 * x] = b;
      row[4 * x + 1] = g;
      row[4 * x + 2] = ch(std::fabs(std::sin(3.0f * fx + 0.7f * t)) * 60.0f + 40.0f);
      row[4 * x + 3] = 255;
    }
  }
}

// Times both renderers back to back on the same buffer and the same time value, so each pair does
// comparable work. `t1` ends one measurement and starts the other. The rate is derived from the
// mean: 4 ms a picture would give 250 fps.
void BM_SyntheticPicture(benchmark::State& state) {
  const std::uint32_t h = static_cast<std::uint32_t>(state.range(0)), w = h * 16 / 9;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(w) * h * 4);
  double mine = 0, ref = 0;
  int n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    host::capture::render_synthetic({w, h, 0.01f * n, static_cast<std::uint64_t>(n), false, 12345}, buf.data(), w * 4);
    const auto t1 = Clock::now();
    per_pixel(w, h, 0.01f * n, buf.data());
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(buf.data());
    mine += ms(t1 - t0);
    ref += ms(t2 - t1);
    ++n;
  }
  state.counters["ms_per_picture"] = mine / n;
  state.counters["fps"] = 1000.0 / (mine / n);
  state.counters["per_pixel_ms"] = ref / n;
  state.counters["ratio_vs_per_pixel"] = mine / ref;
}
BENCHMARK(BM_SyntheticPicture)->Arg(720)->Arg(1080)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_ColourConversion(benchmark::State& state) {
  const bool nv12 = state.range(0) == 1;
  const std::uint32_t w = 1920, h = 1080;
  auto src = picture(w, h, 3);
  auto dst = platform::PixelBuffer::create(w, h, platform::PixelFormat::nv12_video);
  std::vector<std::uint8_t> packed(static_cast<std::size_t>(w) * h * 4), yuv(static_cast<std::size_t>(w) * h * 3 / 2);
  src->lock();
  // Copies row by row because the pixel buffer's rows may be padded, while `packed` has exactly w
  // * 4 = 7680 bytes a row, the stride that both `bgra_to_i420` and libswscale are given.
  for (std::uint32_t y = 0; y < h; ++y) {
    std::copy(src->base_address() + y * src->bytes_per_row(), src->base_address() + y * src->bytes_per_row() + w * 4,
              packed.data() + static_cast<std::size_t>(y) * w * 4);
  }
  src->unlock();
  SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_BGRA, w, h, nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P,
                                   SWS_POINT, nullptr, nullptr, nullptr);
  double mine = 0, ref = 0;
  int n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // The pixel transfer works on whole pixel buffers and writes to `dst`; the I420 conversion
    // reads `packed` and writes to `yuv`, as the reference does.
    if (nv12) {
      platform::transfer_pixels(*src, *dst);
    } else {
      host::encode::bgra_to_i420(packed.data(), w * 4, w, h, yuv.data());
    }
    const auto t1 = Clock::now();
    const std::uint8_t* in[1] = {packed.data()};
    const int in_stride[1] = {static_cast<int>(w * 4)};
    // Planes lie one after another in `yuv`: luma at 0, then chroma at 2'073'600 and 2'592'000 for
    // I420. NV12 interleaves its chroma in the second plane, with a stride of `w`, and does not
    // use the third entry.
    std::uint8_t* out[3] = {yuv.data(), yuv.data() + w * h, yuv.data() + w * h + w * h / 4};
    const int out_stride[3] = {static_cast<int>(w), static_cast<int>(nv12 ? w : w / 2), static_cast<int>(w / 2)};
    sws_scale(sws, in, in_stride, 0, static_cast<int>(h), out, out_stride);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(yuv.data());
    mine += ms(t1 - t0);
    ref += ms(t2 - t1);
    ++n;
  }
  sws_freeContext(sws);
  state.SetLabel(nv12 ? "BGRA to NV12 (pixel transfer)" : "BGRA to I420 (software encoder)");
  state.counters["ms"] = mine / n;
  state.counters["swscale_ms"] = ref / n;
  state.counters["ratio_vs_swscale"] = mine / ref;
}
BENCHMARK(BM_ColourConversion)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace qs

BENCHMARK_MAIN();
