#include "viewer/media/video_decode.h"

#include <fmt/format.h>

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

std::atomic<vt::VideoDecoder*> g_decoder{nullptr};
std::atomic<platform::PictureSink*> g_sink{nullptr};

vt::VideoDecoder& decoder() {
  vt::VideoDecoder* d = g_decoder.load();
  return d ? *d : platform::linux_impl::video_decoder();
}

std::span<const std::uint8_t> bytes(const std::uint8_t* p, std::size_t n) {
  return p ? std::span<const std::uint8_t>(p, n) : std::span<const std::uint8_t>();
}

// The parameter sets when every one is present, else none (the format stays).
Sets complete_sets(std::initializer_list<std::span<const std::uint8_t>> sets) {
  Sets out;
  for (auto s : sets) {
    if (s.empty()) return {};
    out.emplace_back(s.begin(), s.end());
  }
  return out;
}

Sets hevc_sets(const std::uint8_t* const sets[3], const std::size_t lens[3]) {
  if (!sets || !lens) return {};
  return complete_sets({bytes(sets[0], lens[0]), bytes(sets[1], lens[1]), bytes(sets[2], lens[2])});
}

// A decoding session kept for the current format.
struct KeptSession {
  enum class Update { unchanged, rebuilt, bad_format, no_session };

  std::optional<vt::FormatDescription> format;
  std::unique_ptr<vt::DecompressionSession> session;

  void drop() {
    if (session) session->invalidate();
    session.reset();
    format.reset();
  }

  bool holds(vt::Codec codec) const { return session && format && format->codec == codec; }

  // A new session when `sets` differ from the current format's (or the codec
  // changed); the old one answers its pending frames first.
  Update update(vt::Codec codec, Sets sets, vt::DecompressionOutputCallback callback, void* context) {
    if (format && format->codec == codec && format->parameter_sets == sets) {
      return session ? Update::unchanged : Update::no_session;
    }
    drop();
    auto f = vt::make_format_description(codec, std::move(sets));
    if (!f) {
      QS_DEBUG("quillstone_client", "video format refused: {}", f.error().to_string());
      return Update::bad_format;
    }
    std::unique_ptr<vt::DecompressionSession> s;
    const std::int32_t status = decoder().create_session(*f, callback, context, s);
    format = std::move(*f);  // remembered, so that the same sets do not retry at every frame
    if (status != vt::kStatusOk || !s) {
      QS_DEBUG("quillstone_client", "no decoding session for the video format: {}", status);
      return Update::no_session;
    }
    session = std::move(s);
    return Update::rebuilt;
  }
};

// ---- the window path ----

struct WindowPath {
  std::mutex mutex;
  KeptSession kept;
  std::atomic<bool> need_keyframe{true};
};

WindowPath& window_path() {
  static WindowPath w;
  return w;
}

// On the decoder's thread.
void window_output(void*, std::uint32_t frame_id, std::int32_t status, std::shared_ptr<platform::PixelBuffer> image) {
  platform::PictureSink* sink = g_sink.load();
  if (status != vt::kStatusOk) {
    window_path().need_keyframe = true;
    if (sink) sink->failed(frame_id, status);
    return;
  }
  if (!image) return;  // the decoder dropped the frame
  decode_output::complete(frame_id);
  macos::SELFTEST_DECODED.fetch_add(1);
  if (sink) sink->picture(frame_id, std::move(image));
}

int submit(vt::Codec codec, std::span<const std::uint8_t> sample, Sets sets, bool keyframe, std::uint32_t frame_id) {
  const bool hevc = codec == vt::Codec::hevc;
  if (hevc && !decoder().hardware_decode_supported(codec)) return kDecodeHevcUnsupported;
  WindowPath& w = window_path();
  std::lock_guard lock(w.mutex);
  if (!sets.empty()) {
    switch (w.kept.update(codec, std::move(sets), window_output, nullptr)) {
      case KeptSession::Update::unchanged:
        break;
      case KeptSession::Update::rebuilt:
        w.need_keyframe = true;
        break;
      case KeptSession::Update::bad_format:
        return kDecodeNoDecoder;
      case KeptSession::Update::no_session:
        return hevc ? kDecodeHevcUnsupported : kDecodeNoDecoder;
    }
  }
  if (!w.kept.holds(codec)) return kDecodeNoFormat;
  if (sample.empty()) return kDecodeRefused;
  if (!keyframe && w.need_keyframe) return kDecodeAwaitingKeyframe;
  w.need_keyframe = false;
  decode_output::begin(frame_id);
  if (w.kept.session->decode_frame(sample, frame_id, true) != vt::kStatusOk) {
    w.need_keyframe = true;
    return kDecodeRefused;
  }
  return kDecodeAccepted;
}

// ---- the self-test's session ----

struct SelftestPath {
  std::mutex mutex;
  KeptSession kept;
};

SelftestPath& selftest_path() {
  static SelftestPath s;
  return s;
}

std::atomic<int> g_selftest_produced{0};

void selftest_output(void*, std::uint32_t, std::int32_t status, std::shared_ptr<platform::PixelBuffer> image) {
  if (status == vt::kStatusOk && image) g_selftest_produced.fetch_add(1);
}

// ---- the measuring session ----

struct MeasurePath {
  std::mutex mutex;  // the format, the session and the answer
  KeptSession kept;
  std::int32_t status = 0;
  std::shared_ptr<platform::PixelBuffer> image;
};

MeasurePath& measure_path() {
  static MeasurePath m;
  return m;
}

// Synchronous: on the measuring thread, under the path's lock.
void measure_output(void* context, std::uint32_t, std::int32_t status, std::shared_ptr<platform::PixelBuffer> image) {
  auto* m = static_cast<MeasurePath*>(context);
  m->status = status;
  m->image = std::move(image);
}

std::int64_t measure(vt::Codec codec, std::span<const std::uint8_t> sample, Sets sets) {
  MeasurePath& m = measure_path();
  std::lock_guard lock(m.mutex);
  if (!sets.empty()) {
    const auto u = m.kept.update(codec, std::move(sets), measure_output, &m);
    if (u == KeptSession::Update::bad_format || u == KeptSession::Update::no_session) return kDecodeFailed;
  }
  if (!m.kept.holds(codec) || sample.empty()) return kDecodeFailed;
  m.status = vt::kVideoDecoderMalfunctionErr;
  m.image.reset();
  if (m.kept.session->decode_frame(sample, 0, false) != vt::kStatusOk) return kDecodeFailed;
  std::shared_ptr<platform::PixelBuffer> image = std::move(m.image);
  if (m.status != vt::kStatusOk || !image) return kDecodeFailed;
  return read_stamp(*image);
}

}  // namespace

void use_video_decoder(vt::VideoDecoder& d) {
  {
    WindowPath& w = window_path();
    std::lock_guard lock(w.mutex);
    w.kept.drop();
    w.need_keyframe = true;
  }
  {
    SelftestPath& s = selftest_path();
    std::lock_guard lock(s.mutex);
    s.kept.drop();
  }
  {
    MeasurePath& m = measure_path();
    std::lock_guard lock(m.mutex);
    m.kept.drop();
  }
  g_decoder = &d;
}

void use_picture_sink(platform::PictureSink* sink) { g_sink = sink; }

int qs_hevc_supported() { return decoder().hardware_decode_supported(vt::Codec::hevc) ? 1 : 0; }

int qs_video_decode(const std::uint8_t* sample, std::size_t sample_len, const std::uint8_t* sps, std::size_t sps_len,
                    const std::uint8_t* pps, std::size_t pps_len, bool keyframe, std::uint32_t frame_id) {
  return submit(vt::Codec::h264, bytes(sample, sample_len), complete_sets({bytes(sps, sps_len), bytes(pps, pps_len)}),
                keyframe, frame_id);
}

int qs_video_decode_hevc(const std::uint8_t* sample, std::size_t sample_len, const std::uint8_t* const sets[3],
                         const std::size_t lens[3], bool keyframe, std::uint32_t frame_id) {
  return submit(vt::Codec::hevc, bytes(sample, sample_len), hevc_sets(sets, lens), keyframe, frame_id);
}

int qs_selftest_decode(const std::uint8_t* sample, std::size_t sample_len, const std::uint8_t* sps,
                       std::size_t sps_len, const std::uint8_t* pps, std::size_t pps_len) {
  SelftestPath& s = selftest_path();
  std::lock_guard lock(s.mutex);
  Sets sets = complete_sets({bytes(sps, sps_len), bytes(pps, pps_len)});
  if (!sets.empty()) (void)s.kept.update(vt::Codec::h264, std::move(sets), selftest_output, nullptr);
  if (s.kept.holds(vt::Codec::h264) && sample && sample_len > 0) {
    (void)s.kept.session->decode_frame(bytes(sample, sample_len), 0, false);
  }
  return g_selftest_produced.load();
}

std::int64_t qs_measure_decode(const std::uint8_t* sample, std::size_t sample_len, const std::uint8_t* sps,
                               std::size_t sps_len, const std::uint8_t* pps, std::size_t pps_len) {
  return measure(vt::Codec::h264, bytes(sample, sample_len), complete_sets({bytes(sps, sps_len), bytes(pps, pps_len)}));
}

std::int64_t qs_measure_decode_hevc(const std::uint8_t* sample, std::size_t sample_len,
                                    const std::uint8_t* const sets[3], const std::size_t lens[3]) {
  return measure(vt::Codec::hevc, bytes(sample, sample_len), hevc_sets(sets, lens));
}

}  // namespace qs::viewer
