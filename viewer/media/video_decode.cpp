#include "viewer/media/video_decode.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/log.h"
#include "platform/linux/video_decoder.h"
#include "viewer/media/decode_output.h"
#include "viewer/media/stamp.h"

namespace qs::viewer {

namespace macos {
std::atomic<std::uint32_t> SELFTEST_DECODED{0};
}  // namespace macos

namespace {

namespace vt = platform::vt;
using Sets = std::vector<std::vector<std::uint8_t>>;
using Format = std::shared_ptr<const vt::FormatDescription>;
using Session = std::shared_ptr<vt::DecompressionSession>;

constexpr std::string_view kTarget = "quillstone_client::video";
constexpr std::uint32_t kWindowDecodeFlags =
    vt::kDecodeFrameEnableAsynchronousDecompression | vt::kDecodeFrame1xRealTimePlayback;

std::atomic<vt::VideoDecoder*> g_decoder_layer{nullptr};
std::atomic<platform::PictureSink*> g_sink{nullptr};
std::atomic<RendererCallback> g_renderer{nullptr};
std::atomic<ViewChangedCallback> g_view_changed{nullptr};

vt::VideoDecoder& decoder() {
  vt::VideoDecoder* d = g_decoder_layer.load();
  return d ? *d : platform::linux_impl::video_decoder();
}

std::span<const std::uint8_t> bytes(const std::uint8_t* p, std::size_t n) {
  return p && n > 0 ? std::span<const std::uint8_t>(p, n) : std::span<const std::uint8_t>();
}

std::vector<std::uint8_t> copy(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

void end_session(Session& s) {
  if (s) s->invalidate();
  s.reset();
}

// Everything `g_lock` guards. Formats are compared by identity: a session
// belongs to the format object it was made for.
struct Shared {
  std::mutex g_lock;
  Format format;                     // g_format, with its parameter sets
  Session decoder;                   // g_decoder
  Format decoder_format;             // g_decoder_format
  Format no_decoder_format;          // g_no_decoder_format
  bool decoder_waiting_for_idr = false;
  bool layer_waiting_for_idr = false;
  platform::DisplayLayer* layer = nullptr;
  VideoSize size;
};

Shared& shared() {
  static Shared s;
  return s;
}

// Under g_lock.
void set_format(Shared& s, vt::FormatDescription f) {
  if (s.format && s.format->codec != f.codec && s.layer) s.layer->flush();
  s.size = {static_cast<double>(f.width), static_cast<double>(f.height)};
  s.format = std::make_shared<const vt::FormatDescription>(std::move(f));
  if (ViewChangedCallback cb = g_view_changed.load()) cb();
}

bool same_sets(const Format& f, vt::Codec codec, const Sets& sets) {
  return f && f->codec == codec && f->parameter_sets == sets;
}

// H.264, under g_lock: a new format when both sets came and differ from the
// current ones (or the current format is H.265); a refused one keeps the old.
void update_format(Shared& s, std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps) {
  if (sps.empty() || pps.empty()) return;
  Sets sets{copy(sps), copy(pps)};
  if (same_sets(s.format, vt::Codec::h264, sets)) return;
  auto f = decoder().make_format_description(vt::Codec::h264, std::move(sets));
  if (!f) {
    QS_DEBUG(kTarget, "H.264 format refused: {}", f.error().to_string());
    return;
  }
  set_format(s, std::move(*f));
}

// H.265, under g_lock, with all three sets present: false when no format
// could be made from them.
bool update_format_hevc(Shared& s, Sets sets) {
  if (same_sets(s.format, vt::Codec::hevc, sets)) return true;
  auto f = decoder().make_format_description(vt::Codec::hevc, std::move(sets));
  if (!f) {
    QS_DEBUG(kTarget, "H.265 format refused: {}", f.error().to_string());
    return false;
  }
  set_format(s, std::move(*f));
  return true;
}

// The three H.265 sets when every one is present.
std::optional<Sets> hevc_sets(const std::uint8_t* const sets[3], const std::size_t lens[3]) {
  if (!sets || !lens) return std::nullopt;
  Sets out;
  for (int i = 0; i < 3; ++i) {
    const auto b = bytes(sets[i], lens[i]);
    if (b.empty()) return std::nullopt;
    out.push_back(copy(b));
  }
  return out;
}

void tell_renderer(int kind) {
  if (RendererCallback cb = g_renderer.load()) cb(kind);
}

// ---- the window path ----

// On the decoder's thread.
void window_output(void*, std::uint32_t frame_id, std::int32_t status, std::uint32_t info_flags,
                   std::shared_ptr<platform::PixelBuffer> image) {
  platform::PictureSink* sink = g_sink.load();
  if (status != vt::kStatusOk) {
    if (sink) sink->failed(frame_id, status);
    return;
  }
  if ((info_flags & vt::kDecodeInfoFrameDropped) != 0 || !image) return;
  decode_output::complete(frame_id);
  if (sink) {
    sink->picture(frame_id, std::move(image));
    return;
  }
  macos::SELFTEST_DECODED.fetch_add(1);
}

// The display layer's path, under g_lock, for a format of the call's codec.
int enqueue(Shared& s, std::span<const std::uint8_t> sample, bool keyframe, std::uint32_t frame_id) {
  platform::DisplayLayer* layer = s.layer;
  if (!layer) return kDecodeNotDecoded;  // no window: nothing can show it
  if (layer->status() == platform::DisplayLayer::Status::failed || layer->requires_flush()) {
    QS_WARN(kTarget, "quillstone: display layer needs a flush: {}", layer->error());
    layer->flush();
    s.layer_waiting_for_idr = true;
  }
  if (!keyframe && s.layer_waiting_for_idr) return kDecodeNotDecoded;
  s.layer_waiting_for_idr = false;
  if (!sample.empty()) layer->enqueue(*s.format, sample, frame_id);
  return kDecodeDisplayLayer;
}

// Routes one sample; entered with g_lock held in `lock`, which every path
// releases.
int decode_unlocking(std::unique_lock<std::mutex>& lock, vt::Codec codec, std::span<const std::uint8_t> sample,
                     bool keyframe, std::uint32_t frame_id) {
  Shared& s = shared();
  if (!s.format || s.format->codec != codec || (!keyframe && s.decoder_waiting_for_idr)) {
    lock.unlock();
    return kDecodeNotDecoded;
  }
  Session replaced;
  if (!(s.decoder && s.decoder_format == s.format)) {
    if (s.no_decoder_format == s.format) {
      const int status = enqueue(s, sample, keyframe, frame_id);
      lock.unlock();
      return status;
    }
    // The session of the format before is ended once the lock is let go:
    // its last pictures may reach a sink that takes the lock to show them.
    replaced = std::move(s.decoder);
    s.decoder_format.reset();
    std::unique_ptr<vt::DecompressionSession> made;
    const std::int32_t created = decoder().create_session(*s.format, true, window_output, nullptr, made);
    if (created != vt::kStatusOk || !made) {
      QS_DEBUG(kTarget, "no decompression session for the format: {}", created);
      tell_renderer(1);
      s.no_decoder_format = s.format;  // not retried while it stays current
      const int status = enqueue(s, sample, keyframe, frame_id);
      lock.unlock();
      end_session(replaced);
      return status;
    }
    (void)made->set_real_time(true);
    tell_renderer(0);
    s.decoder = std::move(made);
    s.decoder_format = s.format;
  }
  Session session = s.decoder;  // held across the unlocked call
  lock.unlock();
  end_session(replaced);  // its pictures all answered before the new session's first
  const std::int32_t st = sample.empty() ? vt::kParameterErr : session->decode_frame(sample, frame_id, kWindowDecodeFlags);
  lock.lock();
  if (st == vt::kStatusOk) {
    s.decoder_waiting_for_idr = false;
    lock.unlock();
    return kDecodeSubmitted;
  }
  s.decoder_waiting_for_idr = true;
  Session invalid;
  if (st == vt::kInvalidSessionErr && s.decoder == session) {
    invalid = std::move(s.decoder);
    s.decoder_format.reset();
  }
  lock.unlock();
  end_session(invalid);  // its pending frames answer outside the lock
  return kDecodeNotDecoded;
}

// ---- the self-test's session ----

struct OwnSession {
  std::mutex mutex;  // taken before g_lock: one call of the path at a time
  Session session;
  Format format;
};

OwnSession& selftest_path() {
  static OwnSession s;
  return s;
}

std::atomic<std::uint32_t> g_decoded{0};

void selftest_output(void*, std::uint32_t, std::int32_t status, std::uint32_t, std::shared_ptr<platform::PixelBuffer> image) {
  if (status == vt::kStatusOk && image) g_decoded.fetch_add(1);
}

// ---- the measuring session ----

struct MeasurePath : OwnSession {
  std::int64_t stamp = kDecodeFailed;  // g_stamp, under `mutex`
};

MeasurePath& measure_path() {
  static MeasurePath m;
  return m;
}

// Synchronous: on the measuring thread, under the path's mutex.
void stamp_decoded(void* context, std::uint32_t, std::int32_t status, std::uint32_t,
                   std::shared_ptr<platform::PixelBuffer> image) {
  auto* m = static_cast<MeasurePath*>(context);
  m->stamp = status != vt::kStatusOk || !image ? kDecodeFailed : read_stamp(*image);
}

// Under g_lock: a new session of `own` when the shared format differs from
// the one it was made for (the format is held even when creation failed).
void renew(OwnSession& own, Shared& s, bool hardware, vt::DecompressionOutputCallback callback, void* context) {
  if (!s.format || s.format == own.format) return;
  end_session(own.session);
  own.format = s.format;
  std::unique_ptr<vt::DecompressionSession> made;
  if (decoder().create_session(*s.format, hardware, callback, context, made) != vt::kStatusOk || !made) return;
  if (hardware) (void)made->set_real_time(true);
  own.session = std::move(made);
}

std::int64_t measure(vt::Codec codec, std::span<const std::uint8_t> sample, const std::uint8_t* const sets[3],
                     const std::size_t lens[3], std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps) {
  MeasurePath& m = measure_path();
  std::lock_guard path(m.mutex);
  Session session;
  {
    Shared& s = shared();
    std::lock_guard lock(s.g_lock);
    if (codec == vt::Codec::h264) {
      update_format(s, sps, pps);
    } else if (auto all = hevc_sets(sets, lens)) {
      (void)update_format_hevc(s, std::move(*all));
    }
    renew(m, s, true, stamp_decoded, &m);
    session = m.session;
  }
  m.stamp = kDecodeFailed;
  if (!session || sample.empty()) return kDecodeFailed;
  if (session->decode_frame(sample, 0, 0) != vt::kStatusOk) return kDecodeFailed;
  session->wait_for_asynchronous_frames();
  return m.stamp;
}

}  // namespace

namespace {

// Drops the format and every session (waiting for their output to end);
// then `next` decodes, unless it is null.
void switch_decoder(vt::VideoDecoder* next) {
  Session window, selftest, measuring;
  {
    std::lock_guard path1(selftest_path().mutex);
    std::lock_guard path2(measure_path().mutex);
    Shared& s = shared();
    std::lock_guard lock(s.g_lock);
    window = std::move(s.decoder);
    selftest = std::move(selftest_path().session);
    measuring = std::move(measure_path().session);
    s.format.reset();
    s.decoder_format.reset();
    s.no_decoder_format.reset();
    selftest_path().format.reset();
    measure_path().format.reset();
    s.decoder_waiting_for_idr = false;
    s.layer_waiting_for_idr = false;
    s.size = {};
    if (next) g_decoder_layer = next;
  }
  end_session(window);
  end_session(selftest);
  end_session(measuring);
}

}  // namespace

void use_video_decoder(vt::VideoDecoder& d) { switch_decoder(&d); }

void end_video_sessions() { switch_decoder(nullptr); }

void use_picture_sink(platform::PictureSink* sink) { g_sink = sink; }

void use_display_layer(platform::DisplayLayer* layer) {
  Shared& s = shared();
  std::lock_guard lock(s.g_lock);
  s.layer = layer;
  s.layer_waiting_for_idr = false;
}

void recover_failed_display_layer() {
  Shared& s = shared();
  std::lock_guard lock(s.g_lock);
  if (!s.layer || s.layer->status() != platform::DisplayLayer::Status::failed) return;
  QS_WARN(kTarget, "quillstone: display layer failed: {}", s.layer->error());
  s.layer->flush();
}

void use_renderer_callback(RendererCallback callback) { g_renderer = callback; }

void use_view_changed_callback(ViewChangedCallback callback) { g_view_changed = callback; }

VideoSize video_size() {
  Shared& s = shared();
  std::lock_guard lock(s.g_lock);
  return s.size;
}

int qs_hevc_supported() { return decoder().hardware_decode_supported(vt::Codec::hevc) ? 1 : 0; }

int qs_video_decode(const std::uint8_t* sample, std::size_t sample_len, const std::uint8_t* sps, std::size_t sps_len,
                    const std::uint8_t* pps, std::size_t pps_len, bool keyframe, std::uint32_t frame_id) {
  Shared& s = shared();
  std::unique_lock lock(s.g_lock);
  update_format(s, bytes(sps, sps_len), bytes(pps, pps_len));
  return decode_unlocking(lock, vt::Codec::h264, bytes(sample, sample_len), keyframe, frame_id);
}

int qs_video_decode_hevc(const std::uint8_t* sample, std::size_t sample_len, const std::uint8_t* const sets[3],
                         const std::size_t lens[3], bool keyframe, std::uint32_t frame_id) {
  Shared& s = shared();
  std::unique_lock lock(s.g_lock);
  if (auto all = hevc_sets(sets, lens); all && !update_format_hevc(s, std::move(*all))) return kDecodeHevcNoFormat;
  return decode_unlocking(lock, vt::Codec::hevc, bytes(sample, sample_len), keyframe, frame_id);
}

std::uint32_t qs_selftest_decode(const std::uint8_t* sample, std::size_t sample_len, const std::uint8_t* sps,
                                 std::size_t sps_len, const std::uint8_t* pps, std::size_t pps_len) {
  OwnSession& own = selftest_path();
  std::lock_guard path(own.mutex);
  Session session;
  {
    Shared& s = shared();
    std::lock_guard lock(s.g_lock);
    update_format(s, bytes(sps, sps_len), bytes(pps, pps_len));
    renew(own, s, false, selftest_output, nullptr);
    session = own.session;
  }
  if (session && !bytes(sample, sample_len).empty()) {
    (void)session->decode_frame(bytes(sample, sample_len), 0, 0);
    session->wait_for_asynchronous_frames();
  }
  return g_decoded.load();
}

std::int64_t qs_measure_decode(const std::uint8_t* sample, std::size_t sample_len, const std::uint8_t* sps,
                               std::size_t sps_len, const std::uint8_t* pps, std::size_t pps_len) {
  return measure(vt::Codec::h264, bytes(sample, sample_len), nullptr, nullptr, bytes(sps, sps_len),
                 bytes(pps, pps_len));
}

std::int64_t qs_measure_decode_hevc(const std::uint8_t* sample, std::size_t sample_len,
                                    const std::uint8_t* const sets[3], const std::size_t lens[3]) {
  return measure(vt::Codec::hevc, bytes(sample, sample_len), sets, lens, {}, {});
}

}  // namespace qs::viewer
