// Real streams for the decoder's tests and benchmark: the host's synthetic
// picture (with its time stamp) encoded by the host's own encoders, and each
// Annex-B access unit rewritten as the viewer hands it to its decoder (the
// viewer's own conversion): a sample of 4-byte length-prefixed NAL units plus
// the parameter sets apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_order.h"
#include "base/result.h"
#include "host/capture/screen_capture.h"
#include "host/capture/synthetic.h"
#include "host/encode/openh264_encoder.h"
#include "host/encode/videotoolbox_encoder.h"
#include "platform/linux/video_toolbox.h"
#include "viewer/media/h264.h"

namespace qs::test {

namespace capture = qs::host::capture;
namespace encode = qs::host::encode;

enum class HostEncoder { openh264, x264, x265 };

inline bool is_hevc(HostEncoder e) { return e == HostEncoder::x265; }

struct HostFrame {
  std::vector<std::uint8_t> annex_b;  // the encoder's access unit
  bool keyframe = false;
  std::uint32_t stamp = 0;  // the milliseconds drawn into the picture (low 24 bits)
};

// The wall-clock milliseconds picture `i` of a stream shows.
inline std::uint64_t stamp_ms(int i) { return 0x10101u * static_cast<std::uint64_t>(i) + 0xA5C3u; }

// `n` pictures of the synthetic source encoded by `kind`, the first a keyframe.
inline Result<std::vector<HostFrame>> encode_stream(HostEncoder kind, std::uint32_t width, std::uint32_t height,
                                                    int n, std::uint32_t kbps = 4000) {
  const encode::EncoderSettings s{width, height, 30, kbps};
  encode::EncoderBox encoder;
  if (kind == HostEncoder::openh264) {
    auto e = encode::open_software_encoder(s);
    if (!e) return fail(e.error());
    encoder = std::move(*e);
  } else {
    auto e = encode::VideoToolboxEncoder::create(s, kind == HostEncoder::x265);
    if (!e) return fail(e.error());
    encoder = std::move(*e);
  }
  std::vector<HostFrame> out;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    auto buf = platform::PixelBuffer::create(width, height, platform::PixelFormat::bgra);
    if (!buf || !buf->lock(false)) return fail("no pixel buffer");
    const std::uint64_t ms = stamp_ms(i);
    capture::render_synthetic({width, height, 0.1f * float(i), std::uint64_t(i), false, ms},
                              buf->mutable_base_address(), buf->bytes_per_row());
    buf->unlock();
    capture::CapturedFrame f;
    f.pixels = capture::NativePixels(buf);
    f.width = width;
    f.height = height;
    f.captured_at = start + std::chrono::milliseconds(33 * i);
    f.seq = std::uint64_t(i + 1);
    auto r = encoder->encode(f, i == 0);
    if (!r) return fail(r.error());
    std::optional<encode::EncodedFrame> got = std::move(*r);
    // The hardware stand-in answers on its own thread.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!got && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      auto p = encoder->poll();
      if (p && *p) got = std::move(**p);
    }
    if (!got) return fail("no output for picture " + std::to_string(i));
    out.push_back({std::move(got->data), got->keyframe, static_cast<std::uint32_t>(ms & 0xFFFFFF)});
  }
  return out;
}

struct DecoderSample {
  std::vector<std::uint8_t> data;                 // length-prefixed NAL units
  std::vector<std::vector<std::uint8_t>> sets;    // SPS, PPS or VPS, SPS, PPS; empty when the unit has none
  bool keyframe = false;
};

inline DecoderSample to_decoder_sample(const HostFrame& frame, bool hevc) {
  DecoderSample s;
  s.keyframe = frame.keyframe;
  const auto nals = viewer::h264::nal_units(frame.annex_b);
  auto keep = [&](std::initializer_list<const std::optional<viewer::SharedBytes>*> sets) {
    for (const auto* set : sets)
      if (!*set) return;
    for (const auto* set : sets) s.sets.emplace_back((*set)->span().begin(), (*set)->span().end());
  };
  if (hevc) {
    auto unit = viewer::h264::to_hvcc(nals);
    s.data = std::move(unit.sample);
    keep({&unit.vps, &unit.sps, &unit.pps});
  } else {
    auto unit = viewer::h264::to_avcc(nals);
    s.data = std::move(unit.sample);
    keep({&unit.sps, &unit.pps});
  }
  return s;
}

}  // namespace qs::test
