/*
 * Decodes H.264 and HEVC samples into pixel buffers through libavcodec. AvVideoDecoder checks
 * parameter sets by opening a decoder on them and creates sessions, each with one decoder of its
 * own. A session's decode_frame either decodes on the caller's thread or queues a Job for run() on
 * the worker; both end in decode(), which makes one callback for the sample. mutex_ guards the
 * queue and flags, codec_mutex_ the decoder, and the two are not held together. The callback runs
 * under codec_mutex_, so it must not decode synchronously on, wait for or invalidate its session.
 */
#include "platform/linux/video_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <pthread.h>

#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/byte_order.h"
#include "base/env.h"

namespace qs::platform::linux_impl {
namespace {

constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};

// Null when this libavcodec was built without the decoder. Any codec other than hevc is taken as
// H.264.
const AVCodec* find_decoder(vt::Codec codec) {
  return avcodec_find_decoder(codec == vt::Codec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
}

// A decoder opened with `sets` as its Annex B extradata; null when the
// decoder is missing or cannot read the sets.
AVCodecContext* open_decoder(vt::Codec codec, const std::vector<std::vector<std::uint8_t>>& sets) {
  const AVCodec* decoder = find_decoder(codec);
  if (!decoder) return nullptr;
  AVCodecContext* ctx = avcodec_alloc_context3(decoder);
  if (!ctx) return nullptr;
  std::vector<std::uint8_t> extradata;
  for (const auto& set : sets) {
    // Sets of 20 and 4 bytes become 32 bytes of extradata: each gets a 4-byte start code in front.
    extradata.insert(extradata.end(), std::begin(kStartCode), std::end(kStartCode));
    extradata.insert(extradata.end(), set.begin(), set.end());
  }
  // libavcodec's readers may run past the end, so the data needs zeroed padding that
  // extradata_size does not count. It must come from av_malloc's family because
  // avcodec_free_context frees it.
  ctx->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!ctx->extradata) {
    avcodec_free_context(&ctx);
    return nullptr;
  }
  std::memcpy(ctx->extradata, extradata.data(), extradata.size());
  ctx->extradata_size = static_cast<int>(extradata.size());
  // Sets that do not parse fail the opening instead of being skipped.
  ctx->err_recognition |= AV_EF_EXPLODE;
  // The SPS chooses the picture size: libavcodec refuses one above the
  // limit (a decode error of the keyframe) before it allocates pictures.
  ctx->max_pixels = static_cast<std::int64_t>(vt::kMaxDecodePixels);
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // Slice threads share the work of one picture. Frame threads would hold pictures back by several
  // samples, while decode() asks for a picture right after each sample. A count of 0 lets
  // libavcodec choose.
  ctx->thread_type = FF_THREAD_SLICE;
  ctx->thread_count = 0;
  if (avcodec_open2(ctx, decoder, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return nullptr;
  }
  // Later damage inside samples is a picture's error, not a reason to stop.
  ctx->err_recognition &= ~AV_EF_EXPLODE;
  return ctx;
}

// Copies a decoded 4:2:0 planar picture into a new '420v' buffer.
std::shared_ptr<PixelBuffer> to_nv12(const AVFrame& f) {
  if (f.width <= 0 || f.height <= 0) return nullptr;
  auto out = PixelBuffer::create(static_cast<std::uint32_t>(f.width), static_cast<std::uint32_t>(f.height),
                                 PixelFormat::nv12_video);
  if (!out || !out->lock(false)) return nullptr;
  const auto w = static_cast<std::size_t>(f.width);
  std::uint8_t* y = out->mutable_base_address(0);
  // Rows are copied one at a time because the two strides may differ, and linesize may be wider
  // than the picture. The source offset is signed since libavcodec allows a negative linesize.
  for (int row = 0; row < f.height; ++row) {
    std::memcpy(y + static_cast<std::size_t>(row) * out->bytes_per_row(0),
                f.data[0] + static_cast<std::ptrdiff_t>(row) * f.linesize[0], w);
  }
  std::uint8_t* uv = out->mutable_base_address(1);
  // 4:2:0 keeps one U and one V for each 2x2 block: a 1920x1080 picture has 540 chroma rows of 960
  // pairs, interleaved below as U, V, U, V.
  const int chroma_rows = f.height / 2;
  for (int row = 0; row < chroma_rows; ++row) {
    const std::uint8_t* u = f.data[1] + static_cast<std::ptrdiff_t>(row) * f.linesize[1];
    const std::uint8_t* v = f.data[2] + static_cast<std::ptrdiff_t>(row) * f.linesize[2];
    std::uint8_t* d = uv + static_cast<std::size_t>(row) * out->bytes_per_row(1);
    for (std::size_t x = 0; x < w / 2; ++x) {
      d[2 * x] = u[x];
      d[2 * x + 1] = v[x];
    }
  }
  out->unlock();
  return out;
}

// Owns a copy of the sample, since the caller's span need not outlive decode_frame.
struct Job {
  std::vector<std::uint8_t> sample;
  std::uint32_t frame_id = 0;
};

class AvDecompressionSession final : public vt::DecompressionSession {
 public:
  AvDecompressionSession(vt::DecompressionOutputCallback cb, void* context) : callback_(cb), context_(context) {}
  ~AvDecompressionSession() override { invalidate(); }

  // Opens the decoder with the format's parameter sets as its extradata.
  std::int32_t open(const vt::FormatDescription& format) {
    // Whatever was allocated before a failure stays in the members, and the destructor's
    // invalidate() frees it.
    ctx_ = open_decoder(format.codec, format.parameter_sets);
    frame_ = av_frame_alloc();
    if (!ctx_) return vt::kCouldNotFindVideoDecoderErr;
    if (!frame_) return vt::kVideoDecoderMalfunctionErr;
    return vt::kStatusOk;
  }

  std::int32_t set_real_time(bool on) override {
    std::lock_guard lock(mutex_);
    if (invalid_) return vt::kInvalidSessionErr;
    real_time_ = on;
    return vt::kStatusOk;
  }

  std::int32_t decode_frame(std::span<const std::uint8_t> sample, std::uint32_t frame_id,
                            std::uint32_t flags) override {
    const bool asynchronous = (flags & vt::kDecodeFrameEnableAsynchronousDecompression) != 0;
    // A packet's size is an int, with room for the decoder's padding.
    if (sample.empty() || sample.size() > static_cast<std::size_t>(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
      return vt::kParameterErr;
    }
    if (!asynchronous) {
      // Frames queued earlier are decoded first, because this sample may refer to their pictures.
      // The callback has run by the time this path returns, and it alone carries a decoding error:
      // the return value is kStatusOk even for bad data.
      wait_for_asynchronous_frames();
      std::lock_guard codec_lock(codec_mutex_);
      if (!ctx_) return vt::kInvalidSessionErr;  // invalidated
      decode(sample, frame_id);
      return vt::kStatusOk;
    }
    {
      std::lock_guard lock(mutex_);
      if (invalid_) return vt::kInvalidSessionErr;
      // The worker starts with the first asynchronous frame. Starting it under mutex_ keeps two
      // callers from each starting one.
      if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
      jobs_.push_back(Job{{sample.begin(), sample.end()}, frame_id});
    }
    wake_.notify_all();
    return vt::kStatusOk;
  }

  std::int32_t wait_for_asynchronous_frames() override {
    std::unique_lock lock(mutex_);
    // Both conditions are needed: run() takes a job off the queue before decoding it, so an empty
    // queue alone does not mean its callback was made.
    idle_.wait(lock, [&] { return jobs_.empty() && !busy_; });
    return vt::kStatusOk;
  }

  void invalidate() override {
    {
      std::unique_lock lock(mutex_);
      // Queued frames are decoded and answered, not dropped. invalid_ is set under the same lock
      // that saw the queue empty, so no job can slip in between.
      idle_.wait(lock, [&] { return jobs_.empty() && !busy_; });
      invalid_ = true;
    }
    wake_.notify_all();
    // A repeated call, such as the destructor's after an explicit one, does nothing here: the
    // thread is no longer joinable, and the free functions set their pointers to null and accept
    // null.
    if (worker_.joinable()) worker_.join();
    std::lock_guard codec_lock(codec_mutex_);
    avcodec_free_context(&ctx_);
    av_frame_free(&frame_);
  }

 private:
  void run() {
    ::pthread_setname_np(::pthread_self(), "qs-vt-decode");
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return invalid_ || !jobs_.empty(); });
        // Tests the queue and not invalid_, so the worker leaves only when nothing is left to
        // answer.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        // Set in the same locked step as the pop; otherwise a waiter could see an empty queue and
        // no work while this job is still to be decoded.
        busy_ = true;
      }
      {
        std::lock_guard codec_lock(codec_mutex_);
        decode(job.sample, job.frame_id);
      }
      {
        std::lock_guard lock(mutex_);
        busy_ = false;
      }
      idle_.notify_all();
    }
  }

  // Decodes one sample and answers it through the callback. Under codec_mutex_.
  void decode(std::span<const std::uint8_t> sample, std::uint32_t frame_id) {
    AVPacket* packet = av_packet_alloc();
    if (!packet || av_new_packet(packet, static_cast<int>(sample.size())) < 0) {
      av_packet_free(&packet);
      callback_(context_, frame_id, vt::kVideoDecoderMalfunctionErr, 0, nullptr);
      return;
    }
    // Each 4-byte length becomes a start code; a length that overruns the
    // sample, or a NAL unit of no bytes, makes the sample bad data.
    std::size_t at = 0;
    bool bad = false;
    while (at < sample.size()) {
      if (sample.size() - at < 4) {
        bad = true;
        break;
      }
      const std::uint32_t n = big_endian::get32(sample, at);
      // Subtracting from the remaining size avoids an overflow that adding n to at could cause. In
      // a 9-byte sample a length of 5 just fits (9 - 0 - 4 = 5) and moves at to 9, ending the
      // loop; a length of 6 is bad.
      if (n == 0 || n > sample.size() - at - 4) {
        bad = true;
        break;
      }
      std::memcpy(packet->data + at, kStartCode, 4);
      std::memcpy(packet->data + at + 4, sample.data() + at + 4, n);
      at += 4 + static_cast<std::size_t>(n);
    }
    if (bad) {
      av_packet_free(&packet);
      callback_(context_, frame_id, vt::kVideoDecoderBadDataErr, 0, nullptr);
      return;
    }
    const int sent = avcodec_send_packet(ctx_, packet);
    // The decoder keeps its own reference to the data it needs, so the packet can go whether or
    // not sending worked.
    av_packet_free(&packet);
    if (sent < 0) {
      callback_(context_, frame_id, vt::kVideoDecoderBadDataErr, 0, nullptr);
      return;
    }
    const int got = avcodec_receive_frame(ctx_, frame_);
    if (got == AVERROR(EAGAIN)) {
      // No picture for this sample: the decoder dropped it.
      callback_(context_, frame_id, vt::kStatusOk, vt::kDecodeInfoFrameDropped, nullptr);
      return;
    }
    if (got < 0) {
      callback_(context_, frame_id, vt::kVideoDecoderBadDataErr, 0, nullptr);
      return;
    }
    std::shared_ptr<PixelBuffer> image;
    const auto format = static_cast<AVPixelFormat>(frame_->format);
    // Both formats are 8-bit with three separate planes, the layout to_nv12 reads. Another one,
    // such as a 10-bit picture, leaves image null and is answered as unsupported.
    if (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P) image = to_nv12(*frame_);
    // The pixels are copied by now, so the decoder gets its picture memory back before the
    // callback runs.
    av_frame_unref(frame_);
    if (!image) {
      callback_(context_, frame_id, vt::kVideoDecoderUnsupportedDataFormatErr, 0, nullptr);
      return;
    }
    callback_(context_, frame_id, vt::kStatusOk, 0, std::move(image));
  }

  const vt::DecompressionOutputCallback callback_;
  void* const context_;

  std::mutex mutex_;  // the queue and the flags
  std::condition_variable wake_;
  // Signalled after each finished job, once busy_ is false; waiters then test the queue
  // themselves.
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  bool invalid_ = false;
  bool real_time_ = false;  // every frame is decoded at once here either way
  std::thread worker_;

  std::mutex codec_mutex_;  // the decoder
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
};

class AvVideoDecoder final : public vt::VideoDecoder {
 public:
  // Tells whether libavcodec has a decoder for the codec at all.
  bool hardware_decode_supported(vt::Codec codec) const override { return find_decoder(codec) != nullptr; }

  // libavcodec reads the sets as the encoder wrote them (Annex B) and
  // refuses the format when they do not parse.
  Result<vt::FormatDescription> make_format_description(
      vt::Codec codec, std::vector<std::vector<std::uint8_t>> parameter_sets) override {
    if (auto ok = vt::check_parameter_set_count(codec, parameter_sets); !ok) return fail(std::move(ok).error());
    // The probe exists only to prove that the sets parse and to read the picture size from them;
    // each session opens its own decoder from the stored sets.
    AVCodecContext* probe = open_decoder(codec, parameter_sets);
    if (!probe) {
      return fail(codec == vt::Codec::hevc ? "the decoder cannot read the H.265 parameter sets"
                                           : "the decoder cannot read the H.264 parameter sets");
    }
    vt::FormatDescription f;
    f.codec = codec;
    f.parameter_sets = std::move(parameter_sets);
    // A size the decoder did not learn from the sets is reported as 0.
    f.width = probe->width > 0 ? static_cast<std::uint32_t>(probe->width) : 0;
    f.height = probe->height > 0 ? static_cast<std::uint32_t>(probe->height) : 0;
    avcodec_free_context(&probe);
    return f;
  }

  std::int32_t create_session(const vt::FormatDescription& format, bool hardware,
                              vt::DecompressionOutputCallback callback, void* context,
                              std::unique_ptr<vt::DecompressionSession>& session) override {
    // decode() calls the callback without testing it, so a null one is refused here.
    if (!callback || !vt::check_parameter_set_count(format.codec, format.parameter_sets)) return vt::kParameterErr;
    if (hardware && env_is_one(kNoHardwareDecoderVariable)) return vt::kCouldNotFindVideoDecoderErr;
    auto s = std::make_unique<AvDecompressionSession>(callback, context);
    const std::int32_t status = s->open(format);
    // On failure s is destroyed and the caller's session pointer stays untouched.
    if (status != vt::kStatusOk) return status;
    session = std::move(s);
    return vt::kStatusOk;
  }
};

}  // namespace

// One decoder object for the process, built on the first call; it holds no state, so callers can
// share it.
vt::VideoDecoder& video_decoder() {
  static AvVideoDecoder decoder;
  return decoder;
}

}  // namespace qs::platform::linux_impl
