/*
 * Drives one VideoToolbox compression session with at most one picture inside it. encode stamps a
 * picture, submits it and polls; the session's callback converts the result to Annex-B and queues
 * it in Channel, and poll takes one message and matches it with the in-flight fields. Only the
 * channel is guarded by a mutex. The timestamps, in-flight fields and keyframe flags have no lock,
 * so calls to encode and poll must not overlap. Creation first tries low-latency rate control and
 * then falls back to plain hardware mode.
 */
#include "host/encode/videotoolbox_encoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/byte_order.h"
#include "base/log.h"
#include "platform/linux/video_toolbox.h"

namespace qs::host::encode {
namespace {

namespace vt = platform::vt;
constexpr std::string_view kTarget = "quillstone_host::encode::videotoolbox";

std::int64_t to_i64_saturating(double v) {
  // The negated test also catches NaN. Converting a double outside the integer's range is
  // undefined, so the next line stops just below 2^63.
  if (!(v > 0)) return 0;
  if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v);
}

void callback(void* context, std::int32_t status, const vt::EncodedSample* sample) {
  if (!context) return;
  auto* ch = static_cast<VideoToolboxEncoder::Channel*>(context);
  // The conversion runs before the lock is taken, so poll waits at most for a queue insertion.
  EncoderOutput out = output_of(status, sample);
  std::lock_guard lock(ch->mutex);
  ch->queue.push_back(std::move(out));
}

}  // namespace

// The average is in bits, the two limits are in bytes per window: 1.5 times the rate over one
// second and twice the rate over four pictures. At 8000 kbps and 60 fps the rate is 1,000,000
// bytes a second, which allows 1,500,000 bytes in a second and 133,333 in 0.067 s.
RateLimits rate_limits(std::uint32_t kbps, std::uint32_t fps) {
  RateLimits r;
  const std::uint64_t bps = std::min<std::uint64_t>(static_cast<std::uint64_t>(kbps) * 1000, 0xFFFFFFFFu);
  // The number goes to the session as a signed 32-bit value: larger rates are
  // held at its maximum instead of turning negative.
  r.average_bit_rate = static_cast<std::int32_t>(std::min<std::uint64_t>(bps, 0x7FFFFFFF));
  const double rate = static_cast<double>(kbps) * 1000.0 / 8.0;
  const double window = 4.0 / static_cast<double>(fps == 0 ? 1 : fps);
  r.data_rate_limits = vt::DataRateLimits{to_i64_saturating(rate * 1.5), 1.0, to_i64_saturating(rate * 2.0 * window),
                                          window};
  return r;
}

// Uses the real gap when it is at least one nominal picture long, up to 100 ms or the nominal
// length if that is longer. At 60 fps the nominal length is 16,666: a gap of 20,000 stays, 5,000
// becomes 16,666 and 500,000 becomes 100,000.
std::int64_t frame_duration_us(std::int64_t pts_us, std::int64_t prev_us, std::uint32_t fps) {
  const std::int64_t d = 1'000'000 / std::max<std::uint32_t>(fps, 1);
  if (prev_us >= 0) {
    const std::int64_t gap = pts_us - prev_us;
    if (gap >= d) return std::min(gap, std::max<std::int64_t>(d, 100'000));
  }
  return d;
}

// The message starts as dropped, so each early return below that sets no kind reports a dropped
// picture: no sample, no data, or a keyframe without its parameter sets.
EncoderOutput output_of(std::int32_t status, const vt::EncodedSample* sample) {
  EncoderOutput out;
  if (status != 0) {
    out.kind = EncoderOutput::Kind::failed;
    out.status = status;
    return out;
  }
  if (!sample) return out;  // dropped
  // A picture counts as a keyframe unless its attachments say NotSync; a missing table or entry
  // means it is one.
  bool keyframe = true;
  if (sample->attachments) {
    auto it = sample->attachments->find("NotSync");
    keyframe = it == sample->attachments->end() || !it->second;
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(98'304);
  static constexpr std::uint8_t kStart[4] = {0, 0, 0, 1};
  if (keyframe) {
    if (!sample->parameter_sets) return out;
    for (const auto& set : *sample->parameter_sets) {
      if (!set) continue;
      bytes.insert(bytes.end(), kStart, kStart + 4);
      bytes.insert(bytes.end(), set->begin(), set->end());
    }
  }
  if (!sample->data) return out;
  const std::vector<std::uint8_t>& d = *sample->data;
  std::size_t at = 0;
  // Swaps each four-byte big-endian length for a start code: 00 00 00 05 and five bytes become 00
  // 00 00 01 and the same five, and the position moves on by 9. A length that runs past the end
  // stops the loop and keeps the units before it.
  while (d.size() - at >= 4) {
    const std::uint64_t n = big_endian::get32(d, at);
    if (n > d.size() - at - 4) break;
    bytes.insert(bytes.end(), kStart, kStart + 4);
    bytes.insert(bytes.end(), d.begin() + static_cast<std::ptrdiff_t>(at + 4),
                 d.begin() + static_cast<std::ptrdiff_t>(at + 4 + n));
    at += 4 + n;
  }
  out.kind = EncoderOutput::Kind::encoded;
  out.bytes = std::move(bytes);
  out.keyframe = keyframe;
  return out;
}

Result<std::unique_ptr<VideoToolboxEncoder>> VideoToolboxEncoder::create(const EncoderSettings& s, bool hevc) {
  return create(s, hevc, platform::linux_impl::video_toolbox(), real_clock());
}

Result<std::unique_ptr<VideoToolboxEncoder>> VideoToolboxEncoder::create(const EncoderSettings& s, bool hevc,
                                                                         vt::VideoToolbox& vt, Clock& clock) {
  // Each attempt builds its own encoder, channel and session, so nothing of a refused one carries
  // over. The first error is only logged; the caller gets the second.
  auto first = attempt(s, hevc, true, vt, clock);
  if (first) return first;
  QS_INFO(kTarget, "VideoToolbox {} low-latency mode unavailable ({}); trying compatible hardware mode",
          hevc ? "H.265" : "H.264", first.error().to_string());
  return attempt(s, hevc, false, vt, clock);
}

Result<std::unique_ptr<VideoToolboxEncoder>> VideoToolboxEncoder::attempt(const EncoderSettings& s, bool hevc,
                                                                          bool low_latency, vt::VideoToolbox& vt,
                                                                          Clock& clock) {
  std::unique_ptr<VideoToolboxEncoder> e(new VideoToolboxEncoder(s, hevc, clock));
  e->low_latency_ = low_latency;
  e->channel_ = std::make_shared<Channel>();
  e->channel_->hevc = hevc;
  // Requiring hardware makes session creation fail where VideoToolbox would otherwise pick a
  // software encoder.
  std::map<std::string, bool> spec{{"EnableHardwareAcceleratedVideoEncoder", true},
                                   {"RequireHardwareAcceleratedVideoEncoder", true}};
  if (low_latency) spec["EnableLowLatencyRateControl"] = true;
  std::unique_ptr<vt::CompressionSession> session;
  // The callback gets a bare pointer to the channel, so the encoder has to keep the channel alive
  // as long as the session.
  const std::int32_t status = vt.create_session(s.width, s.height, hevc ? vt::Codec::hevc : vt::Codec::h264, spec,
                                                callback, e->channel_.get(), session);
  if (status != 0 || !session) return fail(fmt::format("VTCompressionSessionCreate failed ({})", status));
  e->session_ = std::move(session);

  const std::string profile = hevc ? "HEVC_Main_AutoLevel"
                                   : low_latency ? "H264_ConstrainedBaseline_AutoLevel" : "H264_Baseline_AutoLevel";
  struct Property {
    const char* key;
    vt::PropertyValue value;
    bool required;
  };
  // A refused required property ends this attempt, which in low-latency mode leads to the
  // fallback; a refused optional one is only logged.
  const Property properties[] = {
      {"RealTime", true, true},
      {"AllowFrameReordering", false, true},
      {"ProfileLevel", profile, true},
      {"MaxFrameDelayCount", std::int32_t{0}, false},
      {"ExpectedFrameRate", static_cast<std::int32_t>(std::min<std::uint32_t>(s.fps, 0x7FFFFFFF)), true},
      {"MaxKeyFrameInterval", std::int32_t{0}, false},
      {"MaxKeyFrameIntervalDuration", std::int32_t{0}, false},
      {"PrioritizeEncodingSpeedOverQuality", true, false},
  };
  for (const auto& p : properties) {
    const std::int32_t st = e->session_->set_property(p.key, p.value);
    if (st == 0) continue;
    const std::string text = fmt::format("VideoToolbox rejected property {} ({})", p.key, st);
    if (p.required) return fail(text);
    QS_DEBUG(kTarget, "{}", text);
  }
  QS_TRY(e->apply_rate());
  if (const std::int32_t st = e->session_->prepare_to_encode_frames(); st != 0) {
    return fail(fmt::format("VTCompressionSessionPrepareToEncodeFrames failed ({})", st));
  }
  return e;
}

VideoToolboxEncoder::~VideoToolboxEncoder() {
  // Pending pictures are finished first and the session is then shut down, because its callbacks
  // still write into the channel. The channel may only go after that.
  if (session_) {
    (void)session_->complete_frames(std::nullopt);
    session_->invalidate();
    session_.reset();
  }
  if (channel_) {
    std::lock_guard lock(channel_->mutex);
    channel_->sender_closed = true;
  }
}

std::string VideoToolboxEncoder::name() const {
  if (hevc_) return low_latency_ ? "VideoToolbox H.265 (low latency)" : "VideoToolbox H.265 (hardware)";
  return low_latency_ ? "VideoToolbox (low latency)" : "VideoToolbox (hardware)";
}

Result<void> VideoToolboxEncoder::apply_rate() {
  const RateLimits r = rate_limits(settings_.bitrate_kbps, settings_.fps);
  // The average rate must be accepted, while a refusal of the limits below is only logged.
  if (const std::int32_t st = session_->set_property("AverageBitRate", r.average_bit_rate); st != 0) {
    return fail(fmt::format("VideoToolbox rejected property AverageBitRate ({})", st));
  }
  if (const std::int32_t st = session_->set_property("DataRateLimits", r.data_rate_limits); st != 0) {
    QS_DEBUG(kTarget, "VideoToolbox rejected property DataRateLimits ({})", st);
  }
  return {};
}

Result<void> VideoToolboxEncoder::set_bitrate(std::uint32_t kbps) {
  // Stored first because apply_rate reads it from the settings. The running session takes the new
  // rate in place, without being recreated.
  settings_.bitrate_kbps = kbps;
  return apply_rate();
}

Output VideoToolboxEncoder::encode(const capture::CapturedFrame& frame, bool force_keyframe) {
  if (frame.width != settings_.width || frame.height != settings_.height) {
    return fail(fmt::format("frame size changed to {}x{}; encoder must be recreated", frame.width, frame.height));
  }
  // Merged before the busy check, so a request that comes with a turned-away picture stays for the
  // next one submitted.
  keyframe_pending_ |= force_keyframe;
  // While a picture is in flight the new one is not submitted, and whatever this returns belongs
  // to the earlier one.
  if (in_flight_captured_) return poll();
  const auto* native = std::get_if<capture::NativePixels>(&frame.pixels);
  if (!native || !*native) return fail("VideoToolbox needs native pixel buffers");

  in_flight_keyframe_ = keyframe_pending_;
  keyframe_pending_ = false;
  if (!base_) base_ = frame.captured_at;
  const auto since = frame.captured_at - *base_;
  std::int64_t elapsed_us = 0;
  if (since.count() > 0) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    elapsed_us = us < 0 ? std::numeric_limits<std::int64_t>::max() : us;
  }
  // Times must keep rising, so a picture captured no later than the previous one gets one
  // microsecond more: 33,000 after 33,000 becomes 33,001. The first picture gets 0, and the
  // maximum is repeated rather than overflowed.
  const std::int64_t pts_us = std::max(elapsed_us, last_pts_us_ == std::numeric_limits<std::int64_t>::max()
                                                       ? last_pts_us_
                                                       : last_pts_us_ + 1);
  const std::int64_t prev = last_pts_us_;
  last_pts_us_ = pts_us;
  const std::int64_t duration = frame_duration_us(pts_us, prev, settings_.fps);

  in_flight_captured_ = frame.captured_at;
  in_flight_submitted_ = clock_.now();
  const vt::Time pts{pts_us, 1'000'000};
  if (const std::int32_t st = session_->encode_frame(*native, pts, vt::Time{duration, 1'000'000}, in_flight_keyframe_);
      st != 0) {
    // No output follows a refused picture. Left set, these marks would keep is_idle false and turn
    // later pictures away.
    in_flight_captured_.reset();
    in_flight_submitted_.reset();
    return fail(fmt::format("VTCompressionSessionEncodeFrame failed ({})", st));
  }
  // Waits here until the session has finished this picture, so its output is normally queued when
  // poll looks.
  if (!low_latency_) {
    if (const std::int32_t st = session_->complete_frames(pts); st != 0) {
      return fail(fmt::format("VTCompressionSessionCompleteFrames failed ({})", st));
    }
  }
  return poll();
}

Output VideoToolboxEncoder::poll() {
  std::optional<EncoderOutput> msg;
  bool closed = false;
  {
    std::lock_guard lock(channel_->mutex);
    if (!channel_->queue.empty()) {
      msg = std::move(channel_->queue.front());
      channel_->queue.pop_front();
    }
    // Read under the same lock as the queue, but used only when there was no message, so queued
    // output is delivered before the closing is reported.
    closed = channel_->sender_closed;
  }
  if (msg) {
    if (msg->kind == EncoderOutput::Kind::failed) {
      in_flight_captured_.reset();
      in_flight_submitted_.reset();
      in_flight_keyframe_ = false;
      return fail(fmt::format("VideoToolbox callback failed ({})", msg->status));
    }
    // A requested keyframe that was dropped or came back as an ordinary picture is requested again
    // with the next submission.
    if (in_flight_keyframe_ && (msg->kind == EncoderOutput::Kind::dropped || !msg->keyframe)) keyframe_pending_ = true;
    in_flight_keyframe_ = false;
    const auto captured = in_flight_captured_;
    const auto submitted = in_flight_submitted_;
    in_flight_captured_.reset();
    in_flight_submitted_.reset();
    if (msg->kind == EncoderOutput::Kind::dropped) return std::optional<EncodedFrame>();
    EncodedFrame f;
    f.data = std::move(msg->bytes);
    f.keyframe = msg->keyframe;
    f.captured_at = captured.value_or(Instant{});
    f.submitted_at = submitted;
    return std::optional<EncodedFrame>(std::move(f));
  }
  if (closed) return fail("VideoToolbox output channel closed");
  if (!in_flight_submitted_) return std::optional<EncodedFrame>();
  // The in-flight marks stay set, so this error repeats on later polls until a message arrives.
  if (clock_.now() - *in_flight_submitted_ > std::chrono::seconds(1)) return fail("VideoToolbox output stalled");
  return std::optional<EncodedFrame>();
}

}  // namespace qs::host::encode
