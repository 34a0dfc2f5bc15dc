#include "platform/linux/video_toolbox.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/byte_order.h"

namespace qs::platform::linux_impl {
namespace {

constexpr const char* kSpecEnable = "EnableHardwareAcceleratedVideoEncoder";
constexpr const char* kSpecRequire = "RequireHardwareAcceleratedVideoEncoder";
constexpr const char* kSpecLowLatency = "EnableLowLatencyRateControl";

bool is_parameter_set(vt::Codec codec, std::uint8_t header) {
  if (codec == vt::Codec::h264) {
    const int type = header & 0x1F;
    return type == 7 || type == 8 || type == 9;  // SPS, PPS, access unit delimiter
  }
  const int type = (header >> 1) & 0x3F;
  return type == 32 || type == 33 || type == 34 || type == 35;  // VPS, SPS, PPS, AUD
}

void append_length_prefixed(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& nal) {
  big_endian::put32(out, static_cast<std::uint32_t>(nal.size()));
  out.insert(out.end(), nal.begin(), nal.end());
}

// The rate control's buffer for the data rate limits: each pair (bytes over
// seconds) bounds what any stretch of that length may carry, so the buffer
// holds the smallest byte count and fills at the lowest of the pairs' rates.
// With the session's two pairs (1.5 times the average in a second, twice the
// average over four frame intervals) no picture, a keyframe included, holds
// more than eight frames' share of the bitrate, which follows the path.
//
// For H.264 the buffer also fills no faster than the average bitrate.
// libx264 takes a new average only as the buffer's rate: its long-run aim
// stays the average it was opened with, so after the path narrowed from
// 6,000 to 1,300 kbit/s the stream would run at the buffer's 1.5 times the
// new average for good, into a path that cannot carry it. (libx265 is
// opened again with each new rate and aims for it.)
struct RateBuffer {
  std::int64_t max_rate = 0;  // bit/s; 0: no limit
  int size = 0;               // bits
};

RateBuffer rate_buffer(const vt::DataRateLimits& l, std::int64_t average) {
  RateBuffer b;
  const auto add = [&b](std::int64_t bytes, double seconds) {
    if (bytes <= 0 || !(seconds > 0)) return;
    const double bits = std::min<double>(static_cast<double>(bytes) * 8.0, 2e9);
    const auto rate = static_cast<std::int64_t>(std::min<double>(static_cast<double>(bytes) * 8.0 / seconds, 4e18));
    if (b.max_rate == 0 || rate < b.max_rate) b.max_rate = rate;
    if (b.size == 0 || bits < b.size) b.size = static_cast<int>(bits);
  };
  add(l.bytes1, l.seconds1);
  add(l.bytes2, l.seconds2);
  if (b.max_rate > 0 && average > 0) b.max_rate = std::min(b.max_rate, average);
  return b;
}

// The average and the buffer of the limits, onto an open or opening codec;
// `cap` holds the buffer's rate to the average. With `one_frame_at` (frames
// a second) the buffer holds only one frame's share of its rate, for the
// picture after a fall (see AvSession::run).
void apply_rate(AVCodecContext& ctx, std::int64_t average, const vt::DataRateLimits& limits, bool cap,
                int one_frame_at = 0) {
  ctx.bit_rate = average;
  if (RateBuffer b = rate_buffer(limits, cap ? average : 0); b.max_rate > 0) {
    if (one_frame_at > 0)
      b.size = static_cast<int>(std::min<std::int64_t>(b.size, b.max_rate / one_frame_at + 1000));
    ctx.rc_max_rate = b.max_rate;
    ctx.rc_buffer_size = b.size;
  }
}

struct Job {
  std::shared_ptr<PixelBuffer> image;
  vt::Time pts;
  bool force_keyframe = false;
};

class AvSession final : public vt::CompressionSession {
 public:
  AvSession(std::uint32_t w, std::uint32_t h, vt::Codec codec, vt::OutputCallback cb, void* context)
      : width_(w), height_(h), codec_(codec), callback_(cb), context_(context) {}
  ~AvSession() override { invalidate(); }

  std::int32_t set_property(const std::string& key, const vt::PropertyValue& value) override {
    std::lock_guard lock(mutex_);
    if (key == "RealTime" || key == "AllowFrameReordering" || key == "PrioritizeEncodingSpeedOverQuality") {
      if (!std::holds_alternative<bool>(value)) return vt::kParameterErr;
      if (key == "AllowFrameReordering" && std::get<bool>(value)) return vt::kPropertyNotSupportedErr;
      return vt::kStatusOk;
    }
    if (key == "ProfileLevel") {
      if (!std::holds_alternative<std::string>(value)) return vt::kParameterErr;
      const std::string& p = std::get<std::string>(value);
      const bool ok = codec_ == vt::Codec::hevc
                          ? p == "HEVC_Main_AutoLevel"
                          : p == "H264_ConstrainedBaseline_AutoLevel" || p == "H264_Baseline_AutoLevel";
      return ok ? vt::kStatusOk : vt::kPropertyNotSupportedErr;
    }
    if (key == "MaxFrameDelayCount" || key == "MaxKeyFrameInterval" || key == "MaxKeyFrameIntervalDuration") {
      if (!std::holds_alternative<std::int32_t>(value)) return vt::kParameterErr;
      return std::get<std::int32_t>(value) == 0 ? vt::kStatusOk : vt::kPropertyNotSupportedErr;
    }
    if (key == "ExpectedFrameRate") {
      if (!std::holds_alternative<std::int32_t>(value) || std::get<std::int32_t>(value) < 0) return vt::kParameterErr;
      fps_ = std::max(std::get<std::int32_t>(value), 1);
      return vt::kStatusOk;
    }
    if (key == "AverageBitRate") {
      if (!std::holds_alternative<std::int32_t>(value) || std::get<std::int32_t>(value) <= 0) return vt::kParameterErr;
      bitrate_ = std::get<std::int32_t>(value);
      rate_changed_ = true;
      return vt::kStatusOk;
    }
    if (key == "DataRateLimits") {
      if (!std::holds_alternative<vt::DataRateLimits>(value)) return vt::kParameterErr;
      limits_ = std::get<vt::DataRateLimits>(value);
      rate_changed_ = true;
      return vt::kStatusOk;
    }
    return vt::kPropertyNotSupportedErr;
  }

  std::int32_t prepare_to_encode_frames() override {
    std::lock_guard lock(mutex_);
    if (invalid_) return vt::kInvalidSessionErr;
    if (!open_codec()) return vt::kCouldNotFindVideoEncoderErr;
    if (!warm_up()) return vt::kVideoEncoderMalfunctionErr;
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
    return vt::kStatusOk;
  }

  std::int32_t encode_frame(std::shared_ptr<PixelBuffer> image, vt::Time pts, vt::Time,
                            bool force_keyframe) override {
    if (!image) return vt::kParameterErr;
    {
      std::lock_guard lock(mutex_);
      if (invalid_ || !ctx_) return vt::kInvalidSessionErr;
      if (image->width() != width_ || image->height() != height_) return vt::kParameterErr;
      jobs_.push_back(Job{std::move(image), pts, force_keyframe});
    }
    wake_.notify_all();
    return vt::kStatusOk;
  }

  std::int32_t complete_frames(std::optional<vt::Time>) override {
    std::unique_lock lock(mutex_);
    if (invalid_) return vt::kInvalidSessionErr;
    idle_.wait(lock, [&] { return (jobs_.empty() && !busy_) || invalid_; });
    return vt::kStatusOk;
  }

  void invalidate() override {
    {
      std::lock_guard lock(mutex_);
      invalid_ = true;
    }
    wake_.notify_all();
    idle_.notify_all();
    if (worker_.joinable()) worker_.join();
    avcodec_free_context(&ctx_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    sws_freeContext(sws_);
    sws_ = nullptr;
  }

 private:
  // Under mutex_.
  bool open_codec() {
    avcodec_free_context(&ctx_);
    const AVCodec* codec = avcodec_find_encoder_by_name(codec_ == vt::Codec::h264 ? "libx264" : "libx265");
    if (!codec) return false;
    ctx_ = avcodec_alloc_context3(codec);
    if (!ctx_) return false;
    ctx_->width = static_cast<int>(width_);
    ctx_->height = static_cast<int>(height_);
    ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx_->time_base = AVRational{1, 1'000'000};
    ctx_->framerate = AVRational{fps_, 1};
    apply_rate(*ctx_, bitrate_, limits_, codec_ == vt::Codec::h264);
    ctx_->max_b_frames = 0;
    ctx_->gop_size = -1;
    ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ctx_->colorspace = AVCOL_SPC_BT709;
    ctx_->color_primaries = AVCOL_PRI_BT709;
    ctx_->color_trc = AVCOL_TRC_BT709;
    ctx_->color_range = AVCOL_RANGE_MPEG;
    ctx_->thread_count = 4;
    av_opt_set(ctx_->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
    av_opt_set_int(ctx_->priv_data, "forced-idr", 1, 0);
    if (codec_ == vt::Codec::h264) {
      av_opt_set(ctx_->priv_data, "profile", "baseline", 0);
      av_opt_set(ctx_->priv_data, "x264-params", "keyint=infinite:scenecut=0:log=-1", 0);
    } else {
      av_opt_set(ctx_->priv_data, "profile", "main", 0);
      av_opt_set(ctx_->priv_data, "x265-params", "keyint=-1:scenecut=0:log-level=none:bframes=0:frame-threads=1:rc-lookahead=0", 0);
    }
    if (avcodec_open2(ctx_, codec, nullptr) < 0) {
      avcodec_free_context(&ctx_);
      return false;
    }
    parameter_sets_.clear();
    for (auto& nal : split_annex_b(ctx_->extradata, static_cast<std::size_t>(ctx_->extradata_size))) {
      if (!nal.empty() && is_parameter_set(codec_, nal[0])) parameter_sets_.push_back(std::move(nal));
    }
    if (!frame_) frame_ = av_frame_alloc();
    if (!packet_) packet_ = av_packet_alloc();
    rate_changed_ = false;
    emptied_ = false;
    applied_bitrate_ = bitrate_;
    return frame_ && packet_;
  }

  // Encodes one grey picture and drops its output: the library starts its
  // threads on the first picture, which would otherwise make the session's
  // first picture late. The first real picture is then forced to be a keyframe.
  // Under mutex_, before the worker starts.
  bool warm_up() {
    av_frame_unref(frame_);
    frame_->format = AV_PIX_FMT_YUV420P;
    frame_->width = static_cast<int>(width_);
    frame_->height = static_cast<int>(height_);
    if (av_frame_get_buffer(frame_, 0) < 0) return false;
    for (int p = 0; p < 3; ++p) {
      const int rows = p == 0 ? frame_->height : frame_->height / 2;
      std::fill_n(frame_->data[p], static_cast<std::size_t>(frame_->linesize[p]) * rows, std::uint8_t{128});
    }
    frame_->pts = -1'000'000;
    frame_->pict_type = AV_PICTURE_TYPE_I;
    if (avcodec_send_frame(ctx_, frame_) < 0) return false;
    while (avcodec_receive_packet(ctx_, packet_) == 0) av_packet_unref(packet_);
    next_is_key_ = true;
    return true;
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), "qs-vt-encode");
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return invalid_ || !jobs_.empty(); });
        if (invalid_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        busy_ = true;
        // A new rate: libx264 takes it on the next picture; libx265 is reopened.
        //
        // A lower one takes effect at once. libx264 keeps what its buffer
        // holds across a new rate, and the buffer fills while pictures take
        // less than the average: spent at the new rate, that kept the
        // pictures at their old size for a third of a second after the path
        // narrowed. The picture after a fall of more than a tenth (the path
        // rate comes down by 15 % and more; the small steps in between are
        // the encoder's own overhead followed) therefore gets a buffer of
        // one frame's share (what is left in it goes), the next ones the
        // buffer of the limits again, filling from there.
        if (rate_changed_) {
          if (codec_ == vt::Codec::h264) {
            const bool fell = bitrate_ * 10 < applied_bitrate_ * 9;
            apply_rate(*ctx_, bitrate_, limits_, true, fell ? fps_ : 0);
            emptied_ = fell;
            applied_bitrate_ = bitrate_;
            rate_changed_ = false;
          } else if (!open_codec()) {
            busy_ = false;
            idle_.notify_all();
            callback_(context_, vt::kVideoEncoderMalfunctionErr, nullptr);
            continue;
          }
        } else if (emptied_) {
          apply_rate(*ctx_, bitrate_, limits_, true);
          emptied_ = false;
        }
      }
      encode(job);
      {
        std::lock_guard lock(mutex_);
        busy_ = false;
      }
      idle_.notify_all();
    }
  }

  bool convert(const Job& job) {
    PixelBuffer& src = *job.image;
    const AVPixelFormat in = src.format() == PixelFormat::bgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_NV12;
    sws_ = sws_getCachedContext(sws_, static_cast<int>(width_), static_cast<int>(height_), in,
                                static_cast<int>(width_), static_cast<int>(height_), AV_PIX_FMT_YUV420P,
                                SWS_POINT, nullptr, nullptr, nullptr);
    if (!sws_) return false;
    if (in == AV_PIX_FMT_BGRA) {
      const int* coeffs = sws_getCoefficients(SWS_CS_ITU709);
      sws_setColorspaceDetails(sws_, coeffs, 1, coeffs, 0, 0, 1 << 16, 1 << 16);
    }
    av_frame_unref(frame_);
    frame_->format = AV_PIX_FMT_YUV420P;
    frame_->width = static_cast<int>(width_);
    frame_->height = static_cast<int>(height_);
    if (av_frame_get_buffer(frame_, 0) < 0) return false;
    if (!src.lock(true)) return false;
    const std::uint8_t* planes[2] = {src.base_address(0), src.plane_count() > 1 ? src.base_address(1) : nullptr};
    const int strides[2] = {static_cast<int>(src.bytes_per_row(0)),
                            src.plane_count() > 1 ? static_cast<int>(src.bytes_per_row(1)) : 0};
    sws_scale(sws_, planes, strides, 0, static_cast<int>(height_), frame_->data, frame_->linesize);
    src.unlock();
    return true;
  }

  void encode(const Job& job) {
    if (!convert(job)) {
      callback_(context_, vt::kStatusOk, nullptr);
      return;
    }
    const std::int64_t ts = job.pts.timescale > 0 ? job.pts.value * 1'000'000 / job.pts.timescale : job.pts.value;
    frame_->pts = ts;
    frame_->pict_type = job.force_keyframe || next_is_key_ ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    next_is_key_ = false;
    if (avcodec_send_frame(ctx_, frame_) < 0) {
      callback_(context_, vt::kVideoEncoderMalfunctionErr, nullptr);
      return;
    }
    bool any = false;
    for (;;) {
      const int rc = avcodec_receive_packet(ctx_, packet_);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
      if (rc < 0) {
        callback_(context_, vt::kVideoEncoderMalfunctionErr, nullptr);
        return;
      }
      any = true;
      deliver(*packet_);
      av_packet_unref(packet_);
    }
    if (!any) callback_(context_, vt::kStatusOk, nullptr);
  }

  void deliver(const AVPacket& pkt) {
    const bool key = (pkt.flags & AV_PKT_FLAG_KEY) != 0;
    vt::EncodedSample s;
    s.attachments = std::map<std::string, bool>{{"NotSync", !key}};
    std::vector<std::optional<std::vector<std::uint8_t>>> sets;
    for (const auto& p : parameter_sets_) sets.emplace_back(p);
    s.parameter_sets = std::move(sets);
    std::vector<std::uint8_t> data;
    data.reserve(static_cast<std::size_t>(pkt.size) + 64);
    for (auto& nal : split_annex_b(pkt.data, static_cast<std::size_t>(pkt.size))) {
      if (nal.empty() || is_parameter_set(codec_, nal[0])) continue;
      append_length_prefixed(data, nal);
    }
    s.data = std::move(data);
    callback_(context_, vt::kStatusOk, &s);
  }

  const std::uint32_t width_, height_;
  const vt::Codec codec_;
  const vt::OutputCallback callback_;
  void* const context_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  bool invalid_ = false;
  std::thread worker_;

  int fps_ = 60;
  std::int64_t bitrate_ = 10'000'000;
  vt::DataRateLimits limits_;
  bool rate_changed_ = false;
  std::int64_t applied_bitrate_ = 0;  // the average the codec has now
  bool emptied_ = false;              // its buffer holds one frame's share
  bool next_is_key_ = false;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* sws_ = nullptr;
  std::vector<std::vector<std::uint8_t>> parameter_sets_;
};

class AvVideoToolbox final : public vt::VideoToolbox {
 public:
  std::int32_t create_session(std::uint32_t width, std::uint32_t height, vt::Codec codec,
                              const std::map<std::string, bool>& encoder_settings, vt::OutputCallback callback, void* context,
                              std::unique_ptr<vt::CompressionSession>& session) override {
    for (const auto& [key, v] : encoder_settings) {
      if (key != kSpecEnable && key != kSpecRequire && key != kSpecLowLatency) return vt::kParameterErr;
    }
    if (width == 0 || height == 0 || width % 2 || height % 2 || width > 8192 || height > 8192 || !callback) {
      return vt::kParameterErr;
    }
    const char* name = codec == vt::Codec::h264 ? "libx264" : "libx265";
    if (!avcodec_find_encoder_by_name(name)) return vt::kCouldNotFindVideoEncoderErr;
    session = std::make_unique<AvSession>(width, height, codec, callback, context);
    return vt::kStatusOk;
  }
};

}  // namespace

std::vector<std::vector<std::uint8_t>> split_annex_b(const std::uint8_t* data, std::size_t size) {
  std::vector<std::vector<std::uint8_t>> out;
  if (!data) return out;
  std::size_t i = 0;
  auto start_code_at = [&](std::size_t p) -> std::size_t {
    if (p + 3 <= size && data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1) return 3;
    if (p + 4 <= size && data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 0 && data[p + 3] == 1) return 4;
    return 0;
  };
  // Skip to the first start code.
  while (i < size && !start_code_at(i)) ++i;
  while (i < size) {
    const std::size_t begin = i + start_code_at(i);
    std::size_t j = begin;
    while (j < size && !start_code_at(j)) ++j;
    std::size_t end = j;
    while (end > begin && data[end - 1] == 0 && j < size) --end;  // trailing zero bytes before the next code
    out.emplace_back(data + begin, data + end);
    i = j;
  }
  return out;
}

vt::VideoToolbox& video_toolbox() {
  static AvVideoToolbox vt;
  return vt;
}

}  // namespace qs::platform::linux_impl
