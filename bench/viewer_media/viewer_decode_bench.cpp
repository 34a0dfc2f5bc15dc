// Decoding at 1080p, 1440p and 2160p through the platform decoding layer
// (synchronous and asynchronous sessions) against libavcodec's decoder used directly, with
// the same threading, on the same access units; the ratio is
// libavcodec's time / the layer's time (below 1: the layer's overhead).
// And the window's conversion of decoded pictures for drawing against the
// per-pixel conversion it replaced.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <atomic>
#include <cstdio>
#include <map>
#include <tuple>

#include "bench/support/rounds.h"
#include "platform/linux/bgra_converter.h"
#include "platform/linux/video_decoder.h"
#include "platform/pixel_buffer.h"
#include "tests/viewer/media/host_stream.h"

namespace {

using namespace qs;
using qs::test::HostEncoder;

// Pictures in each encoded stream, so one round puts 30 access units through both decoders. It
// also scales the items-processed figure.
constexpr int kFrames = 30;

// The same pictures in two forms: frames carry the Annex-B units that Direct is fed, samples what
// the decoding session takes. Both are in the same order, so entry i of each is the same picture.
struct Stream {
  std::vector<test::HostFrame> frames;
  std::vector<test::DecoderSample> samples;
};

// Encodes a stream the first time its encoder and size are asked for, then hands back the stored
// one, so the sync and async runs decode identical data. Empty frames mark an entry not yet
// filled. The returned reference stays valid while other streams are added, because std::map never
// moves its elements.
const Stream& stream(HostEncoder e, std::uint32_t w, std::uint32_t h) {
  static std::map<std::tuple<HostEncoder, std::uint32_t, std::uint32_t>, Stream> cache;
  Stream& s = cache[{e, w, h}];
  if (s.frames.empty()) {
    auto r = test::encode_stream(e, w, h, kFrames, 8000 * (w * h) / (1920 * 1080));
    if (!r) {
      std::fprintf(stderr, "encoding failed: %s\n", r.error().to_string().c_str());
      std::abort();
    }
    s.frames = std::move(*r);
    // The conversion happens here, once, so its cost falls in neither timed section.
    for (const auto& f : s.frames) s.samples.push_back(test::to_decoder_sample(f, test::is_hevc(e)));
  }
  return s;
}

// libavcodec as the layer configures it, fed the encoder's Annex-B units.
class Direct {
 public:
  // The flags and threading fields must be set before avcodec_open2, which reads them. Slice
  // threading splits the work inside one picture and holds none back. Frame threading would delay
  // output by several pictures, and decode() asks for only one per packet. A thread count of 0
  // lets libavcodec choose the number itself.
  explicit Direct(bool hevc) {
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx_->thread_type = FF_THREAD_SLICE;
    ctx_->thread_count = 0;
    avcodec_open2(ctx_, codec, nullptr);
    frame_ = av_frame_alloc();
  }
  ~Direct() {
    avcodec_free_context(&ctx_);
    av_frame_free(&frame_);
  }
  // Sends one access unit and asks for at most one picture, returning 1 if it came and 0
  // otherwise, so the caller can sum the results.
  int decode(const std::vector<std::uint8_t>& au) {
    AVPacket* p = av_packet_alloc();
    // av_new_packet allocates zeroed padding behind the payload. libavcodec's bitstream readers
    // may read past the end of the data, and the vector offers no such room, hence the copy.
    av_new_packet(p, static_cast<int>(au.size()));
    std::copy(au.begin(), au.end(), p->data);
    avcodec_send_packet(ctx_, p);
    av_packet_free(&p);
    const bool got = avcodec_receive_frame(ctx_, frame_) == 0;
    // Drops the reference to the picture's buffers, so the decoder can reuse them, while the
    // AVFrame itself is kept for the next call.
    av_frame_unref(frame_);
    return got ? 1 : 0;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
};

// Handed to create_session together with the address of run's counter, which comes back as
// context. The counter is atomic so that pictures may be delivered on another thread. A failed
// decode or a missing image is not counted.
void count_picture(void* context, std::uint32_t, std::int32_t status, std::uint32_t,
                   std::shared_ptr<platform::PixelBuffer> image) {
  if (status == 0 && image) static_cast<std::atomic<int>*>(context)->fetch_add(1);
}

// One session and one Direct serve all rounds, each round replaying the whole stream through both.
// Creating the decoders is therefore never timed.
void run(benchmark::State& state, HostEncoder e, bool asynchronous, std::uint32_t w = 1920, std::uint32_t h = 1080) {
  const Stream& s = stream(e, w, h);
  const bool hevc = test::is_hevc(e);
  auto format = platform::linux_impl::video_decoder().make_format_description(
      hevc ? platform::vt::Codec::hevc : platform::vt::Codec::h264,
                                                      s.samples[0].sets);
  if (!format) {
    state.SkipWithError(format.error().to_string().c_str());
    return;
  }
  // Declared before the session, so it is destroyed after it on every return path: the session was
  // given a raw pointer to this counter.
  std::atomic<int> pictures{0};
  std::unique_ptr<platform::vt::DecompressionSession> session;
  if (platform::linux_impl::video_decoder().create_session(*format, true, count_picture, &pictures, session) != 0) {
    state.SkipWithError("no decoding session");
    return;
  }
  Direct direct(hevc);
  int direct_pictures = 0;
  bench::Rounds rounds;
  for (auto _ : state) {
    const double ours = bench::seconds([&] {
      for (std::size_t i = 0; i < s.samples.size(); ++i) {
        session->decode_frame(s.samples[i].data, static_cast<std::uint32_t>(i),
                              asynchronous ? platform::vt::kDecodeFrameEnableAsynchronousDecompression : 0);
      }
      // Belongs inside the timed section: decode_frame may return before an asynchronous picture
      // is finished, and without the wait only the submission would be measured.
      session->wait_for_asynchronous_frames();
    });
    const double reference = bench::seconds([&] {
      for (const auto& f : s.frames) direct_pictures += direct.decode(f.annex_b);
    });
    rounds.add(ours, reference);
    state.SetIterationTime(ours);
  }
  session->invalidate();
  rounds.report(state, "ratio_vs_libavcodec");
  // Both counts are totals over all rounds, not per round: 10 rounds of 30 pictures give 300 on
  // each side if neither decoder drops one. Unequal counts mean the two times cover different
  // work.
  state.counters["pictures"] = pictures.load();
  state.counters["pictures_direct"] = direct_pictures;
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_Decode1080pH264Sync(benchmark::State& state) { run(state, HostEncoder::x264, false); }
void BM_Decode1080pH264Async(benchmark::State& state) { run(state, HostEncoder::x264, true); }
void BM_Decode1080pHevcSync(benchmark::State& state) { run(state, HostEncoder::x265, false); }
void BM_Decode1080pHevcAsync(benchmark::State& state) { run(state, HostEncoder::x265, true); }

// The larger sizes run asynchronously only. 1440p has about 1.78 times the pixels of 1080p, and
// 2160p has 4 times.
void BM_Decode1440pH264Async(benchmark::State& state) { run(state, HostEncoder::x264, true, 2560, 1440); }
void BM_Decode1440pHevcAsync(benchmark::State& state) { run(state, HostEncoder::x265, true, 2560, 1440); }
void BM_Decode2160pH264Async(benchmark::State& state) { run(state, HostEncoder::x264, true, 3840, 2160); }
void BM_Decode2160pHevcAsync(benchmark::State& state) { run(state, HostEncoder::x265, true, 3840, 2160); }

// The window's conversion of a decoded picture for drawing (libswscale,
// its context kept) against what it replaced, a new 'BGRA' buffer filled
// by the pixel-transfer session's per-pixel conversion, on the same
// '420v' picture; the ratio is the per-pixel time / ours (above 1: ours
// is faster).
void display_conversion(benchmark::State& state, std::uint32_t w, std::uint32_t h) {
  auto picture = platform::PixelBuffer::create(w, h, platform::PixelFormat::nv12_video);
  if (!picture || !picture->lock(false)) {
    state.SkipWithError("no picture");
    return;
  }
  for (std::size_t i = 0; i < picture->data_size(); ++i) {
    // Keeps the low 8 bits of i * 7, so i = 37 gives 259, stored as 3. As 7 is odd, the pattern
    // runs through all 256 byte values before it repeats.
    picture->mutable_base_address(0)[i] = static_cast<std::uint8_t>(i * 7);
  }
  picture->unlock();
  // Lives outside the loop so that its context can carry over from one round to the next.
  platform::linux_impl::BgraConverter converter;
  bench::Rounds rounds;
  for (auto _ : state) {
    std::shared_ptr<platform::PixelBuffer> out;
    const double ours = bench::seconds([&] { out = converter.convert(picture); });
    benchmark::DoNotOptimize(out);
    const double reference = bench::seconds([&] {
      auto converted = platform::PixelBuffer::create(w, h, platform::PixelFormat::bgra);
      benchmark::DoNotOptimize(platform::transfer_pixels(*picture, *converted));
    });
    rounds.add(ours, reference);
    state.SetIterationTime(ours);
  }
  rounds.report(state, "ratio_vs_per_pixel");
  // A value of 1 means that a single context served every round.
  state.counters["contexts"] = static_cast<double>(converter.contexts_made());
}

void BM_DisplayConversion1080p(benchmark::State& state) { display_conversion(state, 1920, 1080); }
void BM_DisplayConversion2160p(benchmark::State& state) { display_conversion(state, 3840, 2160); }

// Manual time makes the reported time the one passed to SetIterationTime, which is ours alone.
// Otherwise the reference work in the same loop would be counted too.
BENCHMARK(BM_DisplayConversion1080p)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DisplayConversion2160p)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode1080pH264Sync)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode1080pH264Async)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode1080pHevcSync)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode1080pHevcAsync)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode1440pH264Async)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode1440pHevcAsync)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode2160pH264Async)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode2160pHevcAsync)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
